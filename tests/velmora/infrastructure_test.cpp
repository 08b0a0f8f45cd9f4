// start, stop and the db commands with the local runtime: a real velmora-graphd for the
// workspace database and a real redis-server for the global service.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "support/velmora_cli.h"
#include "support/env_guard.h"
#include "support/graphd_server.h"
#include "support/port_squatter.h"
#include "support/redis_server.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

using test::CliRun;
using test::velmora_run;

namespace fs = std::filesystem;

// Gives each test a temporary home with a real workspace "demo" on its own free ports, and shuts
// the services down afterwards. The tests drive the program through its command line and then look
// at its output, its files and the processes named in its pid files. Setup starts no server; a
// test that needs one runs start or db start itself.
class Infrastructure : public testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once and the test body does not run, but TearDown still does.
    // That is why TearDown looks at ws_ first.
    if (!fs::exists(test::build_dir() / "bin" / "velmora-graphd")) GTEST_SKIP() << "velmora-graphd is not built";
    if (!test::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    env_.set("VELMORA_RUNTIME", "local");
    fs::create_directories(home_ / ".velmora");
    // The Redis port is written before the first command runs, so no command of the test falls
    // back to a default port that a Redis on this machine may hold.
    std::ofstream(home_ / ".velmora" / "config.yaml") << "redis:\n  port: " << test::free_port() << "\n";
    // If init fails the assertion leaves SetUp with ws_ still empty, and TearDown then has nothing
    // to shut down.
    ASSERT_EQ(velmora_run({"init", "demo"}).status, 0);
    ws_ = home_ / ".velmora" / "workspaces" / "demo";
    // Free ports in place of the ones the name gives, so parallel runs never meet.
    bolt_ = test::free_port();
    http_ = test::free_port();
    // The ports stand in two files, velmora.yaml for the clients and docker-compose.yml for the
    // server, and both must get the same numbers. Changing one alone would send clients to a port
    // nobody serves.
    Json cfg = platform::yaml::load_file(ws_ / "velmora.yaml");
    cfg["database"]["bolt_port"] = bolt_;
    cfg["database"]["http_port"] = http_;
    platform::fs::write_file_atomic(ws_ / "velmora.yaml", platform::yaml::dump(cfg), 0600);
    std::string compose = platform::fs::read_file(ws_ / "docker-compose.yml");
    compose =
        platform::text::replace_all(compose, "127.0.0.1:7712:7687", "127.0.0.1:" + std::to_string(bolt_) + ":7687");
    compose =
        platform::text::replace_all(compose, "127.0.0.1:7499:7474", "127.0.0.1:" + std::to_string(http_) + ":7474");
    platform::fs::write_file_atomic(ws_ / "docker-compose.yml", compose, 0600);
  }
  void TearDown() override {
    // The result is not checked, because a test may have stopped everything already. The call
    // matters for tests that end early on a failed assertion with servers still running.
    if (!ws_.empty()) velmora_run({"shutdown"});
  }
  fs::path graph_pid_file() const { return ws_ / ".graphd.pid"; }
  fs::path redis_pid_file() const { return home_ / ".velmora" / "redis" / "redis.pid"; }
  // stoi reads the leading digits and stops at the newline, so "4321\n" gives 4321. Text without a
  // leading number throws and fails the test.
  static pid_t pid_in(const fs::path& file) { return std::stoi(platform::fs::read_file(file)); }
  // Signal 0 delivers nothing and just asks whether the pid exists. A process that has exited but
  // has not been reaped still counts as alive, so tests that expect an end poll for a while before
  // they check.
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  test::TempHome home_;
  test::EnvGuard env_;
  fs::path ws_;
  int bolt_ = 0, http_ = 0;
};

// A redis-server of someone else's: another port, another directory.
class StrangerRedis {
 public:
  // dir_ is declared before the other members, so it exists when the body passes it to
  // redis-server. The empty --save value turns snapshots off.
  StrangerRedis() : port_(test::free_port()) {
    platform::process::ProcessSpec spec;
    spec.argv = {"redis-server", "--port",           std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                 "--dir",        dir_.get().string()};
    spec.cwd = dir_.get();
    pid_ = platform::process::spawn_detached(spec);
    // A moment for the child to become redis-server. Tests use its pid and do not connect to it,
    // so no reply is waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The process is killed in the destructor body, before dir_ is destroyed, so the server is
  // signalled while its directory still exists.
  ~StrangerRedis() { ::kill(pid_, SIGKILL); }
  pid_t pid() const { return pid_; }

 private:
  platform::fs::TempDir dir_;
  int port_;
  pid_t pid_;
};

// One long scenario in which each step builds on the state the last one left: start, repeat the
// start, create and query an investigation, stop, try an update while stopped, then start again
// and look for the old data. Moving a step changes what the later ones see.
TEST_F(Infrastructure, StartAndStopAWorkspace) {
  CliRun started = velmora_run({"start", "demo"});
  ASSERT_EQ(started.status, 0) << started.err;
  // The expected text breaks off before the port and, below, before the waiting time, since both
  // differ from run to run.
  EXPECT_NE(started.out.find("Starting Redis...\n  ✓ Redis started (port "), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("✓ Database started\n  ✓ Neo4j ready (connected after "), std::string::npos)
      << started.out;
  EXPECT_NE(started.out.find("  Bolt connection: bolt://localhost:" + std::to_string(bolt_)), std::string::npos);
  // Nothing serves the Browser address under the local runtime, so none is printed.
  EXPECT_NE(
      started.out.find("  Neo4j Browser: none (the local runtime serves Bolt only; query with 'velmora db query')\n"),
      std::string::npos)
      << started.out;
  // The HTTP port is searched for in the whole output, so it may not turn up in some other line
  // either.
  EXPECT_EQ(started.out.find(":" + std::to_string(http_)), std::string::npos) << started.out;
  EXPECT_EQ(started.err, "");

  // Starting twice is harmless: the second run reports the running database and does not launch
  // another.
  EXPECT_NE(velmora_run({"start", "demo"}).out.find("  Database already running\n"), std::string::npos);
  EXPECT_EQ(velmora_run({"db", "start", "--ws", "demo"}).out, "Database already running\n");
  CliRun status = velmora_run({"db", "status", "--ws", "demo"});
  // rfind with position 0 can match at index 0 alone, so this is a "starts with" check. The rest
  // of the status line is left open.
  EXPECT_EQ(status.out.rfind("Database: Up", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("  Bolt: bolt://localhost:" + std::to_string(bolt_)), std::string::npos);

  CliRun created = velmora_run({"inv", "create", "Why is the sky blue?", "--ws", "demo"});
  EXPECT_NE(created.out.find("✓ Connected to Neo4j database"), std::string::npos) << created.out;
  EXPECT_NE(created.out.find("  Storage: Neo4j + Files"), std::string::npos);
  CliRun listed = velmora_run({"inv", "list", "--ws", "demo"});
  EXPECT_NE(listed.out.find("Statistics:\n  Total: 1\n"), std::string::npos) << listed.out;

  // db query: only a main agent that declares IQueryable may query.
  fs::create_directories(ws_ / "agent");
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the next command reads it.
  std::ofstream(ws_ / "agent" / "agent.yaml") << "type: researcher\ninterfaces: [IResearchable, IMergeable]\n";
  CliRun refused = velmora_run({"db", "query", "MATCH (n) RETURN n", "--ws", "demo"});
  // The refusal goes to standard error while the list of declared interfaces goes to standard
  // output. The list keeps the order of agent.yaml.
  EXPECT_EQ(refused.err, "Error: Main agent (type: researcher) doesn't support queries\n");
  EXPECT_EQ(refused.out, "Supported interfaces: IResearchable, IMergeable\n");
  std::ofstream(ws_ / "agent" / "agent.yaml") << "type: researcher\ninterfaces: [IQueryable]\n";
  CliRun queried = velmora_run(
      {"db", "query", "MATCH (i:Investigation) RETURN i.research_question AS q, i AS node", "--ws", "demo"});
  // The columns come out in the order of the RETURN clause, q before node. The check ends after q
  // because the node holds values that vary, such as the id.
  EXPECT_EQ(queried.out.rfind("Querying workspace/demo...\n[\n  {\n    \"q\": \"Why is the sky blue?\",", 0), 0u)
      << queried.out << queried.err;
  // A valid query that matches nothing prints "No results" rather than an empty list. The next
  // query lacks a closing parenthesis and must end in an error instead.
  EXPECT_EQ(velmora_run({"db", "query", "MATCH (n:Nothing) RETURN n", "--ws", "demo"}).out,
            "Querying workspace/demo...\nNo results\n");
  EXPECT_NE(velmora_run({"db", "query", "MATCH (n RETURN n", "--ws", "demo"}).err.find("Error: "), std::string::npos);

  CliRun stopped = velmora_run({"stop", "demo"});
  // Redis is shared by the workspaces. It goes down here because demo was the last one running.
  EXPECT_EQ(stopped.out,
            "Stopping infrastructure for workspace 'demo'...\n✓ Neo4j stopped\n"
            "No other workspaces running, stopping Redis...\n✓ Redis stopped\n")
      << stopped.err;
  // Asking for the status of a stopped database still prints a status line.
  EXPECT_EQ(velmora_run({"db", "status", "--ws", "demo"}).out.rfind("Database: ", 0), 0u);

  // With the database down an update fails and leaves the side file as it was.
  const std::string marker = "✓ Created investigation: ";
  // The id is the 8 characters right after the marker. marker.size() counts bytes, which is what
  // substr needs, because the check mark takes three bytes in UTF-8.
  const std::string id = created.out.substr(created.out.find(marker) + marker.size(), 8);
  const fs::path side_file = ws_ / ".investigations" / (id + ".yaml");
  const std::string before = platform::fs::read_file(side_file);
  CliRun update = velmora_run({"inv", "update", id, "--ws", "demo", "--status", "completed"});
  // The update needs the database and must fail before it touches the side file; otherwise the
  // file would say "completed" while the graph kept the old status.
  EXPECT_EQ(update.err.rfind("Error: Could not update investigation " + id, 0), 0u) << update.err;
  EXPECT_EQ(platform::fs::read_file(side_file), before);

  // The data outlived the stop.
  ASSERT_EQ(velmora_run({"db", "start", "--ws", "demo"}).status, 0);
  EXPECT_NE(velmora_run({"inv", "list", "--ws", "demo"}).out.find("Why is the sky blue?"), std::string::npos);
  // db stop reports on the database alone, unlike stop, which also printed what it did with Redis.
  EXPECT_EQ(velmora_run({"db", "stop", "--ws", "demo"}).out,
            "Stopping database for workspace 'demo'...\n✓ Database stopped\n");
}

// Refusals that need no running server. They go from no workspace at all, over an unknown name, to
// a workspace without its compose file, so the files are removed step by step.
TEST_F(Infrastructure, Refusals) {
  fs::remove(home_ / ".velmora" / "config.yaml");  // init made demo the current workspace
  EXPECT_EQ(velmora_run({"start"}).err,
            "Error: No workspace specified. Use 'velmora use <name>' or provide workspace name\n");
  EXPECT_EQ(velmora_run({"start", "nope"}).err, "Error: Workspace 'nope' not found\n");
  EXPECT_EQ(velmora_run({"stop", "nope"}).err, "Error: Workspace 'nope' not found\n");
  // With config.yaml gone there is no current workspace, and without --ws the command exits with
  // 2.
  EXPECT_EQ(velmora_run({"db", "status"}).status, 2);
  fs::remove(ws_ / "docker-compose.yml");
  // Without a compose file, stopping has nothing to do and says so on standard output, while
  // starting cannot go on and is an error.
  EXPECT_EQ(velmora_run({"db", "stop", "--ws", "demo"}).out, "No database configuration found\n");
  EXPECT_EQ(velmora_run({"db", "start", "--ws", "demo"}).err, "Error: No docker-compose.yml in workspace 'demo'\n");
}

// Every local client reaches the graph server from 127.0.0.1: another process guessing its
// password must not lock velmora out. With a wrong password of its own velmora says that its
// login was held back, not that the database may be down.
TEST_F(Infrastructure, WrongPasswordsFromAnotherProcessLockNobodyOut) {
  ASSERT_EQ(velmora_run({"start", "demo"}).status, 0);
  fs::create_directories(ws_ / "agent");
  std::ofstream(ws_ / "agent" / "agent.yaml") << "type: research\ninterfaces: [IQueryable]\n";
  // Runs the server binary's own shell client with a wrong password, as another local program
  // might. It returns the finished run, so the caller can check that the login failed.
  auto guess = [&] {
    platform::process::ProcessSpec spec;
    spec.argv = {(test::build_dir() / "bin" / "velmora-graphd").string(),
                 "shell",
                 "-a",
                 "bolt://127.0.0.1:" + std::to_string(bolt_),
                 "-u",
                 "neo4j",
                 "RETURN 1"};
    std::map<std::string, std::string> env;
    // The password is changed in a copy of the environment and not in this process, so the velmora
    // commands that follow are unaffected by it.
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      // Splits at the first equals sign, so "A=b=c" becomes the name A with the value "b=c".
      env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    env["NEO4J_PASSWORD"] = "guess";
    spec.env = env;
    // A login that the server holds back may take long; after 20 seconds the run is given up
    // instead of hanging the test.
    spec.timeout = std::chrono::milliseconds(20000);
    return platform::process::run(spec);
  };
  // The five failures come first, from the same address velmora uses. The query after them has the
  // right password and must get through.
  for (int i = 0; i < 5; ++i) EXPECT_NE(guess().exit_code, 0);
  CliRun queried = velmora_run({"db", "query", "RETURN 1 AS one", "--ws", "demo"});
  EXPECT_NE(queried.out.find("\"one\": 1"), std::string::npos) << queried.out << queried.err;

  Json cfg = platform::yaml::load_file(ws_ / "velmora.yaml");
  // The server keeps running with the old password, so from here velmora's own login is the wrong
  // one. The earlier guesses have already used up the server's patience, which is why the answer
  // is a throttled login.
  cfg["database"]["auth"]["password"] = "also-wrong";
  platform::fs::write_file_atomic(ws_ / "velmora.yaml", platform::yaml::dump(cfg), 0600);
  CliRun refused = velmora_run({"db", "query", "RETURN 1 AS one", "--ws", "demo"});
  EXPECT_NE(refused.err.find("Error: Cannot connect to database: the login was throttled after repeated wrong "
                             "passwords: "),
            std::string::npos)
      << refused.out << refused.err;
  // The hint that the server may be down would mislead here, because it did answer.
  EXPECT_EQ(refused.out.find("Is Neo4j running"), std::string::npos) << refused.out;
}

// While the workspace's database is stopped, a stranger listening on its Bolt port, at either
// loopback address, is refused: the commands that log in end with an error and the password never
// reaches it.
TEST_F(Infrastructure, AStrangerOnAStoppedWorkspacesPortGetsNoPassword) {
  // The real password, kept to search for it in whatever the squatter receives.
  const std::string password = platform::yaml::load_file(ws_ / "velmora.yaml")["database"]["auth"]["password"];
  fs::create_directories(ws_ / "agent");
  std::ofstream(ws_ / "agent" / "agent.yaml") << "type: research\ninterfaces: [IQueryable]\n";
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    // The squatter lives for one pass of the loop, so the port is free again before the other
    // address is tried. It listens from inside this test process, which is why the error must name
    // getpid().
    test::PortSquatter squatter(bolt_, address);
    // Without a listening squatter the checks below would pass or fail for the wrong reason.
    ASSERT_TRUE(squatter.listening());
    CliRun listed = velmora_run({"inv", "list", "--ws", "demo"});
    EXPECT_NE(listed.err.find("Error: Port " + std::to_string(bolt_) +
                              " of workspace 'demo' is held by a process that is not its graph server (pid " +
                              std::to_string(::getpid()) + ")"),
              std::string::npos)
        << listed.out << listed.err;
    CliRun queried = velmora_run({"db", "query", "RETURN 1", "--ws", "demo"});
    EXPECT_NE(queried.err.find("Error: Port " + std::to_string(bolt_) + " of workspace 'demo' is held by a process"),
              std::string::npos)
        << queried.out << queried.err;
    // Creating falls back to file storage, as with any database it cannot reach.
    CliRun created = velmora_run({"inv", "create", "A question?", "--ws", "demo"});
    // The exception among the three commands: create does not fail, it keeps the investigation in
    // files and reports that.
    EXPECT_NE(created.out.find("Storage: Files only"), std::string::npos) << created.out << created.err;
    EXPECT_EQ(squatter.received().find(password), std::string::npos);
    // Stronger than the password check: a client that connected and then thought better of it
    // would already have sent its handshake.
    EXPECT_EQ(squatter.received(), "") << "nothing, not even a handshake, goes to the stranger";
  }
}

// A stranger beside the running server, on the loopback address of the other family: a client
// that resolves "localhost" may reach either, so the server must hold every listener.
TEST_F(Infrastructure, AStrangerBesideTheServerOnTheOtherLoopbackAddressGetsNoPassword) {
  ASSERT_EQ(velmora_run({"start", "demo"}).status, 0);
  // The same command works without an error before the squatter appears, so the later error can be
  // put down to the squatter.
  ASSERT_EQ(velmora_run({"inv", "list", "--ws", "demo"}).err, "");
  // IPv4 and IPv6 loopback are separate addresses, so ::1 can be taken while the server holds the
  // same port on 127.0.0.1.
  test::PortSquatter squatter(bolt_, "::1");
  ASSERT_TRUE(squatter.listening());
  CliRun listed = velmora_run({"inv", "list", "--ws", "demo"});
  EXPECT_NE(listed.err.find("Error: Port " + std::to_string(bolt_) +
                            " of workspace 'demo' is held by a process that is not its graph server"),
            std::string::npos)
      << listed.out << listed.err;
  EXPECT_EQ(squatter.received(), "");
}

// While velmora's Redis is down, a stranger listening on its port gets neither the password nor a
// byte of the workspaces' traffic, and `start` fails rather than going on without Redis.
TEST_F(Infrastructure, AStrangerOnTheRedisPortGetsNothing) {
  // The squatter will take the port read from config.yaml, so the environment must not point the
  // commands at another one.
  env_.unset("REDIS_PORT");
  env_.unset("REDIS_HOST");
  const int redis_port = platform::yaml::load_file(home_ / ".velmora" / "config.yaml")["redis"]["port"];
  // A full round with the real Redis first: events stats works, and stopping the last workspace
  // frees the port for the squatter.
  ASSERT_EQ(velmora_run({"start", "demo"}).status, 0);
  CliRun stats = velmora_run({"events", "stats", "demo"});
  ASSERT_EQ(stats.status, 0) << stats.out << stats.err;
  ASSERT_EQ(velmora_run({"stop", "demo"}).status, 0);
  // The pid is this process's own, since the squatter runs inside it. The same text is expected
  // from both events commands and for both addresses.
  const std::string held = "Port " + std::to_string(redis_port) +
                           " of Redis is held by a process that is not velmora's redis-server (pid " +
                           std::to_string(::getpid()) + "); the password was not sent.";
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    test::PortSquatter squatter(redis_port, address);
    ASSERT_TRUE(squatter.listening());
    // The first list spells out its type so that the compiler can deduce what the loop runs over;
    // the second is then converted to it.
    for (const auto& args : {std::vector<std::string>{"events", "stats", "demo"}, {"events", "show", "demo"}}) {
      CliRun refused = velmora_run(args);
      EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
      EXPECT_NE(refused.err.find("Error: " + held), std::string::npos) << refused.err;
    }
    CliRun started = velmora_run({"start", "demo"});
    EXPECT_EQ(started.status, 1) << started.out << started.err;
    EXPECT_NE(started.err.find("Error: Could not start Redis: port " + std::to_string(redis_port) +
                               " is held by another process. Stop that process, then run: velmora start demo"),
              std::string::npos)
        << started.out << started.err;
    // Redis comes before the database in start, so a failure there must end the command before the
    // database is begun.
    EXPECT_EQ(started.out.find("Starting database"), std::string::npos) << started.out;
    // Checked after all three commands, so it covers the two events commands and start together.
    EXPECT_EQ(squatter.received(), "") << "not a byte goes to the stranger";
  }
}

// A pid file naming another process of the same program (another workspace's server, a second
// Redis) is stale: the stranger is never signalled, and the server that is ours still stops.
TEST_F(Infrastructure, PidFilesNamingStrangersAreStaleAndNeverSignalled) {
  ASSERT_EQ(velmora_run({"start", "demo"}).status, 0);
  // The real pid is read before the file is overwritten, as the file is then of no use for finding
  // it.
  const pid_t graph = pid_in(graph_pid_file());
  test::GraphdServer other_graph;
  StrangerRedis other_redis;
  // The other server is a genuine velmora-graphd, so checking the program name would not tell the
  // two apart. The command has to notice that it is not this workspace's server.
  platform::fs::write_file_atomic(graph_pid_file(), std::to_string(other_graph.pid()) + "\n");
  CliRun stopped = velmora_run({"db", "stop", "--ws", "demo"});
  EXPECT_NE(stopped.err.find(": stale pid file " + graph_pid_file().string() + " removed (pid " +
                             std::to_string(other_graph.pid()) + " is not this server)"),
            std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.out.find("✓ Database stopped"), std::string::npos) << stopped.out;
  EXPECT_TRUE(alive(other_graph.pid()));
  // Stopping may take a moment after the command returns, so the test waits up to 50 times 100 ms,
  // 5 seconds, and goes on as soon as the process is gone.
  for (int i = 0; i < 50 && alive(graph); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(alive(graph));

  const pid_t redis = pid_in(redis_pid_file());
  // The same trick for Redis, where the stranger differs from velmora's server in port and
  // directory but runs the same program.
  platform::fs::write_file_atomic(redis_pid_file(), std::to_string(other_redis.pid()) + "\n");
  CliRun shutdown = velmora_run({"shutdown"});
  EXPECT_NE(shutdown.out.find("  ✓ Redis stopped"), std::string::npos) << shutdown.out << shutdown.err;
  EXPECT_TRUE(alive(other_redis.pid()));
  for (int i = 0; i < 50 && alive(redis); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(alive(redis));
  // Both strangers are still running at this point, yet the second shutdown finds nothing: servers
  // that are not velmora's are not counted.
  EXPECT_EQ(velmora_run({"shutdown"}).out, "Stopping all Velmora services...\n\nNothing is running.\n");
}

// Three starts race for the same workspace. Each must succeed, and together they may leave one
// graph server and one Redis, both recorded in their pid files.
TEST_F(Infrastructure, ConcurrentStartsLeaveOneTrackedServerEach) {
  std::vector<std::thread> starts;
  // The vector has its full size before the threads start, so the references they hold stay valid.
  // Each thread writes its own element, and the results are read after the joins, so no lock is
  // needed.
  std::vector<CliRun> runs(3);
  for (auto& r : runs) starts.emplace_back([&r] { r = velmora_run({"start", "demo"}); });
  for (auto& t : starts) t.join();
  for (const auto& r : runs) EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The pid files name the servers that survived the race. If another had been started and lost,
  // shutdown could not find it by these files.
  const pid_t graph = pid_in(graph_pid_file()), redis = pid_in(redis_pid_file());
  EXPECT_NE(velmora_run({"shutdown"}).out.find("All services stopped."), std::string::npos);
  for (int i = 0; i < 50 && (alive(graph) || alive(redis)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(alive(graph));
  EXPECT_FALSE(alive(redis));
  // Nothing untracked holds a port: a later start works.
  CliRun again = velmora_run({"start", "demo"});
  EXPECT_EQ(again.status, 0) << again.err;
  // "Started" and not "already running" shows that the shutdown really had emptied the port.
  EXPECT_NE(again.out.find("✓ Database started"), std::string::npos) << again.out << again.err;
}

// This is the pid file inside the graph directory, not the .graphd.pid the fixture reads. It names
// the test process, which is alive but is no graph server, so a check for a living pid alone would
// wrongly conclude that the server is running.
TEST_F(Infrastructure, AStaleGraphPidFileNamingALiveStrangerDoesNotBlockTheServer) {
  fs::create_directories(ws_ / "graph");
  std::ofstream(ws_ / "graph" / "velmora-graphd.pid") << ::getpid() << "\n";
  CliRun started = velmora_run({"start", "demo"});
  EXPECT_NE(started.out.find("✓ Database started"), std::string::npos) << started.out << started.err;
  EXPECT_NE(started.out.find("✓ Neo4j ready"), std::string::npos) << started.out;
}

TEST_F(Infrastructure, AWorkspaceFileWithoutItsPortIsAnError) {
  // The text stops in the middle of the auth block, like a file that was cut off, and has no
  // bolt_port. Falling back to a default port would reach for a database that may belong to
  // someone else.
  std::ofstream(ws_ / "velmora.yaml", std::ios::trunc) << "name: demo\ndatabase:\n  type: local\n  auth:\n    pass";
  for (const auto& args : {std::vector<std::string>{"start", "demo"}, {"db", "start", "--ws", "demo"}}) {
    CliRun r = velmora_run(args, "", std::nullopt, std::chrono::seconds(20));
    EXPECT_NE(r.err.find("Error: velmora.yaml of workspace 'demo' names no database.bolt_port"), std::string::npos)
        << r.out << r.err;
    // No address may be announced when none is configured.
    EXPECT_EQ(r.out.find("Bolt connection"), std::string::npos) << r.out;
  }
}

// The port in velmora.yaml is the port served: one that is no port is refused by every command
// that would start or reach the database, before anything starts, and `workspace config` does
// not move it away from the port the database serves.
TEST_F(Infrastructure, TheWorkspaceFilesPortIsThePortServed) {
  const Json good = platform::yaml::load_file(ws_ / "velmora.yaml");
  // Three ways of being no port: text with a letter among the digits, a number below the range and
  // one above 65535. Each starts from the good config, so just this value differs.
  for (const Json& mistyped : {Json("77l2"), Json(0), Json(70000)}) {
    Json cfg = good;
    cfg["database"]["bolt_port"] = mistyped;
    platform::fs::write_file_atomic(ws_ / "velmora.yaml", platform::yaml::dump(cfg), 0600);
    for (const auto& args : {std::vector<std::string>{"research", "Q", "--ws", "demo"}, {"start", "demo"}}) {
      CliRun r = velmora_run(args, "", std::nullopt, std::chrono::seconds(20));
      // The value is shown as JSON writes it, so the text appears in quotes, "77l2", and the
      // numbers appear bare.
      EXPECT_NE(r.err.find("Error: velmora.yaml of workspace 'demo' names no port in database.bolt_port (" +
                           platform::text::strip(mistyped.dump()) + " is not a port from 1 to 65535)"),
                std::string::npos)
          << r.out << r.err;
      // Empty standard output means that the refusal came before the first progress line.
      EXPECT_EQ(r.out, "") << args[0];
    }
    // Neither pid file and no investigations directory: the refused commands left no trace of a
    // start or of a new investigation.
    EXPECT_FALSE(fs::exists(redis_pid_file()));
    EXPECT_FALSE(fs::exists(graph_pid_file()));
    EXPECT_FALSE(fs::exists(ws_ / ".investigations"));
  }
  // The good ports go back first, so that the refusals below are about the key and not about a bad
  // value already in the file.
  platform::fs::write_file_atomic(ws_ / "velmora.yaml", platform::yaml::dump(good), 0600);
  const std::string before = platform::fs::read_file(ws_ / "velmora.yaml");
  for (const char* key : {"database.bolt_port", "database.http_port"}) {
    // 7999 is a valid port and "y" would confirm a question, so neither the value nor a missing
    // answer can be what stops the change.
    CliRun r = velmora_run({"workspace", "config", "demo", key, "7999"}, "y\n");
    // The refusal is printed as an error, but the exit status is 0; a caller has to read the text
    // to notice it.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("Error: '") + key +
                         "' cannot be set here: the workspace's database serves the port its docker-compose.yml was "
                         "created with, and its clients must find it there\n");
    EXPECT_EQ(r.out, "The workspace's service port is set with: velmora workspace setport demo <port>\n");
  }
  EXPECT_EQ(platform::fs::read_file(ws_ / "velmora.yaml"), before);
}

// A shutdown that could not stop a workspace's database names it, keeps the Redis it serves
// running and fails; once the database can be stopped, everything stops.
TEST_F(Infrastructure, AShutdownThatLeavesADatabaseRunningFails) {
  ASSERT_EQ(velmora_run({"start", "demo"}).status, 0);
  const pid_t graph = pid_in(graph_pid_file()), redis = pid_in(redis_pid_file());
  const std::string compose = platform::fs::read_file(ws_ / "docker-compose.yml");
  // The open bracket makes the compose file unreadable as YAML. The running servers do not notice,
  // but shutdown can no longer stop this database.
  platform::fs::write_file_atomic(ws_ / "docker-compose.yml", "services: [\n", 0600);
  CliRun r = velmora_run({"shutdown"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("  ⚠ Could not stop demo: "), std::string::npos) << r.err;
  // Redis is kept because a database that still runs has its workspace depending on it. The
  // closing summary then names both as running.
  EXPECT_NE(r.err.find("  ⚠ Redis left running: the database of demo still runs\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("✗ Still running: the database of demo, Redis\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("All services stopped."), std::string::npos) << r.out;
  EXPECT_TRUE(alive(graph));
  EXPECT_TRUE(alive(redis));

  // With the file restored the same command succeeds. TearDown needs the intact file as well.
  platform::fs::write_file_atomic(ws_ / "docker-compose.yml", compose, 0600);
  CliRun done = velmora_run({"shutdown"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("All services stopped."), std::string::npos);
}

// db stop and cluster stop take the database from under a running research agent only when told
// to: they ask, refuse where no answer can be read, and --force goes ahead naming the agent.
TEST_F(Infrastructure, StoppingADatabaseBesideItsAgentAsksFirst) {
  // The cluster commands below need demo as a member of lab. Its service port is also taken from
  // the free ones, so parallel runs do not meet there.
  ASSERT_EQ(velmora_run({"workspace", "setport", "demo", std::to_string(test::free_port())}).status, 0);
  ASSERT_EQ(velmora_run({"cluster", "create", "lab"}).status, 0);
  ASSERT_EQ(velmora_run({"cluster", "add", "lab", "demo"}).status, 0);
  fs::create_directories(ws_ / "agent");
  platform::process::ProcessSpec spec;
  // A sleeping interpreter plays the agent. The extra argument puts "Agent.py" on its command
  // line, and it runs in the workspace's agent directory, so it looks like the real one from
  // outside.
  spec.argv = {"python3", "-c", "import time; time.sleep(60)", "Agent.py"};
  spec.cwd = ws_ / "agent";
  const pid_t agent = platform::process::spawn_detached(spec);
  // Right after the spawn the command line in /proc may still be that of the parent. The wait is
  // at most 200 times 10 ms, 2 seconds.
  for (int i = 0; i < 200; ++i) {  // until the child runs the interpreter
    const std::string cmdline = platform::fs::read_file("/proc/" + std::to_string(agent) + "/cmdline");
    if (cmdline.find("Agent.py") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pid stands on the first line and the investigation on the second. It is written after the
  // wait, so no command meets the pid before the process looks like an agent.
  platform::fs::write_file_atomic(ws_ / ".agent.pid", std::to_string(agent) + "\ninv_1");
  const std::string named = "Research is still running in 'demo' (PID: " + std::to_string(agent) + ")";
  const std::string left =
      "Warning: Research in 'demo' (PID: " + std::to_string(agent) + ") is left without a database";
  // Each case pairs a command with the same command plus --force, so the two runs differ in that
  // flag alone.
  struct Case {
    std::vector<std::string> ask, force;
  } cases[] = {
      {{"db", "stop", "--ws", "demo"}, {"db", "stop", "--ws", "demo", "--force"}},
      {{"cluster", "stop", "lab"}, {"cluster", "stop", "lab", "--force"}},
  };
  for (const auto& c : cases) {
    // The forced run of the case before has stopped the database, so each case starts it anew and
    // reads the new pid.
    ASSERT_EQ(velmora_run({"db", "start", "--ws", "demo"}).status, 0);
    const pid_t graph = pid_in(graph_pid_file());
    // No input is given, so the question cannot be answered. That is a failure with status 1 and a
    // pointer to --force.
    CliRun unanswered = velmora_run(c.ask);
    EXPECT_EQ(unanswered.status, 1) << c.ask[0];
    EXPECT_NE(unanswered.err.find(named), std::string::npos) << unanswered.err;
    EXPECT_NE(unanswered.err.find("--force"), std::string::npos) << unanswered.err;
    // A plain "n" is a decision and not a failure: status 0, and the database keeps running.
    CliRun declined = velmora_run(c.ask, "n\n");
    EXPECT_EQ(declined.status, 0) << declined.err;
    EXPECT_TRUE(alive(graph)) << c.ask[0];
    CliRun forced = velmora_run(c.force);
    EXPECT_EQ(forced.status, 0) << forced.err;
    // With --force the question is gone and a warning takes its place, naming the agent that loses
    // its database.
    EXPECT_EQ(forced.err.find(named), std::string::npos) << forced.err;
    EXPECT_NE(forced.err.find(left), std::string::npos) << c.force[0] << "\n" << forced.out << forced.err;
    for (int i = 0; i < 100 && alive(graph); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive(graph)) << c.force[0];
  }
  ::kill(agent, SIGKILL);
}

// The investigation commands on a local graph: the counts are of the links the run writes, and
// a JSON listing is the whole of standard output.
TEST_F(Infrastructure, InvestigationStatusAndJsonListingOfALocalGraph) {
  // The database alone is enough for these commands; Redis is not started by this call.
  ASSERT_EQ(velmora_run({"db", "start", "--ws", "demo"}).status, 0);
  CliRun created = velmora_run({"inv", "create", "Why?", "--ws", "demo"});
  const std::string marker = "✓ Created investigation: ";
  // Must hold before the id is cut out. If the marker were missing, find would give npos, and
  // adding the marker's length would wrap round to a small, wrong offset.
  ASSERT_NE(created.out.find(marker), std::string::npos) << created.out << created.err;
  const std::string id = created.out.substr(created.out.find(marker) + marker.size(), 8);
  const Json auth = platform::yaml::load_file(ws_ / "velmora.yaml")["database"]["auth"];
  platform::process::ProcessSpec shell;
  // Writes the links straight into the graph: two findings and one hypothesis hang on the
  // investigation, and no challenge does. The MATCH comes first so that they attach to the
  // existing node.
  shell.argv = {(test::build_dir() / "bin" / "velmora-graphd").string(), "shell", "-a",
                "bolt://127.0.0.1:" + std::to_string(bolt_),
                "MATCH (i:Investigation {id: '" + id +
                    "'}) CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'f1'}), "
                    "(i)-[:HAS_FINDING]->(:Finding {id: 'f2'}), (i)-[:HAS_HYPOTHESIS]->(:Hypothesis {id: 'h1'})"};
  // This shell call has no user or password argument, so the login is passed through the
  // environment and must be set before the run.
  test::EnvGuard login;
  login.set("NEO4J_USERNAME", auth["username"].get<std::string>());
  login.set("NEO4J_PASSWORD", auth["password"].get<std::string>());
  auto wrote = platform::process::run(shell);
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;

  CliRun status = velmora_run({"inv", "status", id, "--ws", "demo"});
  // Two, zero and one, as written above. The kind without links is listed as 0 and not left out.
  EXPECT_NE(status.out.find("  Findings: 2\n  Challenges: 0\n  Hypotheses: 1\n"), std::string::npos) << status.out;
  CliRun listed = velmora_run({"workspace", "investigation", "list", "demo", "--format", "json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  Json parsed;
  // The entire standard output is parsed, so a stray heading or progress line would make it throw.
  ASSERT_NO_THROW(parsed = Json::parse(listed.out)) << listed.out;
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["id"], id);
}

// A port written as text is that port for every client, never the default.
TEST_F(Infrastructure, ABoltPortStoredAsTextIsThatPort) {
  Json cfg = platform::yaml::load_file(ws_ / "velmora.yaml");
  // The same free port as before, now as a string: digits alone are accepted, unlike the "77l2" of
  // the other test.
  cfg["database"]["bolt_port"] = std::to_string(bolt_);
  platform::fs::write_file_atomic(ws_ / "velmora.yaml", platform::yaml::dump(cfg), 0600);
  CliRun r = velmora_run({"start", "demo"});
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
  // The newline closes the match, so a longer number that merely begins with this port would not
  // pass.
  EXPECT_NE(r.out.find("  Bolt connection: bolt://localhost:" + std::to_string(bolt_) + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("✓ Neo4j ready"), std::string::npos) << r.out;
  CliRun created = velmora_run({"inv", "create", "Why?", "--ws", "demo"});
  EXPECT_EQ(created.err.find("Error"), std::string::npos) << created.err;
}

// A backup applied onto a stopped local database: it must be started, in the runtime's words.
TEST_F(Infrastructure, ABackupOntoAStoppedDatabaseSaysToStartIt) {
  // The backup is made while the database runs; it is stopped afterwards so that the restore meets
  // a database that is down.
  ASSERT_EQ(velmora_run({"db", "start", "--ws", "demo"}).status, 0);
  CliRun backed = velmora_run({"db", "backup", "--ws", "demo", "--name", "b1"});
  ASSERT_EQ(backed.status, 0) << backed.out << backed.err;
  ASSERT_EQ(velmora_run({"db", "stop", "--ws", "demo"}).status, 0);
  // Two spellings of the same restore, which must give the same advice.
  for (const auto& args : {std::vector<std::string>{"db", "applybackup", "b1", "--ws", "demo"},
                           {"workspace", "knowledge", "restore", "demo", "b1"}}) {
    // The "y" answers the confirmation, so that the stopped database is what ends the command and
    // not a missing answer.
    CliRun r = velmora_run(args, "y\n");
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_NE(r.err.find("Database not running. Start with: velmora start demo"), std::string::npos) << args[1] << "\n"
                                                                                                     << r.err;
    // The container runtime's wording has no place here, since the local runtime uses no
    // container.
    EXPECT_EQ(r.err.find("No such container"), std::string::npos) << r.err;
  }
}

// The commands that write files, on a home that became read-only: an error, no abort.
TEST_F(Infrastructure, AReadOnlyDiskGivesAnErrorNotAnAbort) {
  if (!platform::process::which("unshare")) GTEST_SKIP() << "unshare is not installed";
  const std::string home = home_.path().string();
  platform::process::ProcessSpec probe_spec;
  // Tries the first mount step alone. Where the user may not create a mount namespace, the test is
  // skipped with the reason instead of failing.
  probe_spec.argv = {"unshare", "-m", "sh", "-c", "mount --bind " + home + " " + home};
  auto probe = platform::process::run(probe_spec);
  if (probe.exit_code != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
  for (const std::string command :
       {"use demo", "start demo", "inv create 'Why?' --ws demo", "research 'Why?' --ws demo", "auth addkey openai"}) {
    platform::process::ProcessSpec spec;
    // The home is first bound onto itself to make it a mount point, because a remount needs one,
    // and is then made read-only. This happens in the child's own mount namespace, so the home
    // stays writable for this process and for TearDown.
    spec.argv = {"unshare", "-m", "sh", "-c",
                 "mount --bind " + home + " " + home + " && mount -o remount,bind,ro " + home + " && " +
                     test::velmora_binary().string() + " " + command};
    // Two lines of input, so that a command which prompts does not end merely for lack of an
    // answer.
    spec.stdin_data = "ghp_example\nghp_example\n";
    auto r = platform::process::run(spec);
    // Status 1 is an ordinary error exit. An uncaught exception would abort instead and print
    // "terminate called", which the last check looks for.
    EXPECT_EQ(r.exit_code, 1) << command << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << command << "\n" << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << command << "\n" << r.err;
  }
}

}  // namespace
}  // namespace velmora
