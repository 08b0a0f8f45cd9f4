// `velmora services` through the real program in a temporary HOME: the Docker runtime's
// argument lists against a fake engine, and the local runtime with a real redis-server.
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/fake_engine.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/yaml.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::velmora_run;
using Args = std::vector<std::string>;

// Expected on stdout after the "Starting ..." line when a start fails, while the error itself goes
// to stderr. It is compared byte for byte, so a change to the program's wording has to be repeated
// here.
const char* const kTroubleshooting =
    "\nTroubleshooting:\n  1. Ensure Docker is installed and running\n  2. Check Docker daemon: docker ps\n"
    "  3. Check logs: docker logs velmora-redis-global\n";

// Fixture for the Docker runtime. Tests arrange state through files under velmora_home() and
// containers marked as running in engine_, run the program with velmora_run, then check its
// output, the recorded docker and compose calls, and which containers are left.
class ServicesOnDocker : public testing::Test {
 protected:
  void SetUp() override { env_.set("VELMORA_RUNTIME", "docker"); }
  void TearDown() override {
    for (pid_t pid : agents_) ::kill(pid, SIGKILL);
  }

  fs::path velmora_home() const { return home_ / ".velmora"; }
  fs::path compose_file() const { return velmora_home() / "docker-compose.global.yml"; }
  // Replaces the whole file, including anything an earlier command stored there. The temporary
  // stream closes at the end of its statement, so the text is written before the next command
  // starts.
  void config(const std::string& yaml) {
    fs::create_directories(velmora_home());
    std::ofstream(velmora_home() / "config.yaml") << yaml;
  }
  // A workspace directory whose database runs (and is stopped through its compose file).
  fs::path running_workspace(const std::string& name) {
    fs::path ws = velmora_home() / "workspaces" / name;
    fs::create_directories(ws / "agent");
    std::ofstream(ws / "velmora.yaml") << "name: " << name << "\n";
    std::ofstream(ws / "docker-compose.yml") << "services: {}\n";
    // The container name ties the directory to its database: "alpha" counts as running through
    // velmora-alpha-neo4j.
    engine_.run("velmora-" + name + "-neo4j");
    return ws;
  }
  // A process that passes for the workspace's research agent.
  void start_agent(const fs::path& ws) {
    platform::process::ProcessSpec spec;
    // With -c, Python runs the inline sleep and takes "Agent.py" as a plain argument. No such
    // script has to exist, yet the name appears in the process's command line.
    spec.argv = {"python3", "-c", "import time; time.sleep(60)", "Agent.py"};
    // The agent directory must exist before the spawn. running_workspace creates it, and a test
    // that builds a workspace by hand has to do the same.
    spec.cwd = ws / "agent";
    pid_t pid = platform::process::spawn_detached(spec);
    agents_.push_back(pid);
    // The pid stands alone on the first line. Starting a second agent in the same workspace
    // overwrites the file, which then points to the newer process, while agents_ keeps both pids
    // for TearDown.
    std::ofstream(ws / ".agent.pid") << pid << "\ninv_1\n";
  }
  // An exited process that nobody has reaped still answers kill(pid, 0), but its /proc cwd link no
  // longer resolves. Checking both keeps such a zombie from counting as alive.
  bool alive(pid_t pid) const { return fs::exists("/proc/" + std::to_string(pid) + "/cwd") && ::kill(pid, 0) == 0; }

  test::TempHome home_;
  test::EnvGuard env_;
  test::FakePrograms fakes_;
  // Built from fakes_ and home_, so it must stay declared after them: members are initialized in
  // declaration order.
  test::FakeEngine engine_{fakes_, home_ / "engine"};
  std::vector<pid_t> agents_;
};

TEST_F(ServicesOnDocker, StartStoresAPortThatDiffersAndTheOtherCommandsReadIt) {
  // No configuration at all: the built-in 6379 is read, so nothing is stored.
  CliRun first = velmora_run({"services", "start"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "Starting global Velmora services on port 6379...\n✓ Started global Redis service\n"
            "  Redis: localhost:6379\n\nServices are ready!\n"
            "You can now start workspaces with: velmora start <workspace>\n");
  // The configuration holds only the Redis password made for the server.
  EXPECT_EQ(platform::yaml::load_file(velmora_home() / "config.yaml")["redis"].size(), 1u);
  // The left-hand port is the one on the host, bound to loopback, and it follows the
  // configuration. The right-hand 6379 is the container's and stays the same when the host port
  // moves to 6380 below.
  EXPECT_NE(platform::fs::read_file(compose_file()).find("\"127.0.0.1:6379:6379\""), std::string::npos);
  // The whole call list is compared, so one additional docker call in `services start` fails here.
  // Compose runs are read from the engine's own log, whose entries have the form
  // "project|arguments".
  EXPECT_EQ(fakes_.calls("docker"),
            (std::vector<Args>{{"network", "ls", "--filter", "name=velmora-network", "--format", "{{.Name}}"}}));
  EXPECT_EQ(engine_.compose_log(), (std::vector<std::string>{"global|-f " + compose_file().string() + " up -d"}));

  CliRun moved = velmora_run({"services", "start", "--redis", "6380"});
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // output is left unchecked.
  EXPECT_EQ(
      moved.out.rfind("Updated Redis port in config: 6380\nStarting global Velmora services on port 6380...\n", 0), 0u)
      << moved.out;
  EXPECT_EQ(platform::yaml::load_file(velmora_home() / "config.yaml")["redis"]["port"], 6380);
  EXPECT_NE(platform::fs::read_file(compose_file()).find("\"127.0.0.1:6380:6379\""), std::string::npos);
  // 6380 is already stored by now, so naming it again must not report an update.
  EXPECT_EQ(velmora_run({"services", "start", "--redis", "6380"}).out.find("Updated"), std::string::npos);

  // Neither restart nor status is given a port, so the 6380 they use has to come from the
  // configuration. A fallback to the built-in port would show up as 6379.
  CliRun restarted = velmora_run({"services", "restart"});
  EXPECT_EQ(restarted.out, "Restarting global services...\n  Stopped services\n✓ Started global Redis service\n");
  EXPECT_NE(platform::fs::read_file(compose_file()).find("6380:6379"), std::string::npos);
  EXPECT_EQ(velmora_run({"services", "status"}).out,
            "\nGlobal Services Status\n\n  Docker:  ✓ Installed and Available\n"
            "  Redis:   ✓ Running (localhost:6380)\n\nAll services are running.\n");

  // The stored port compares as a number whether it was written as one or as digits.
  struct Case {
    std::string config, option;
    bool updated;
  };
  // The quoted '6390' equals the option 6390, so nothing is updated; 6390 against 6391 is an
  // update. In the last case no port is stored, and an explicit 6379 is written even though it
  // equals the built-in default.
  for (const Case& c : {Case{"redis:\n  port: '6390'\n", "6390", false}, Case{"redis:\n  port: 6390\n", "6391", true},
                        Case{"user:\n  name: x\n", "6379", true}}) {
    config(c.config);
    CliRun r = velmora_run({"services", "start", "--redis", c.option});
    // Comparing the prefix test with c.updated checks both directions: the line must be there when
    // an update is due and missing when it is not.
    EXPECT_EQ(r.out.rfind("Updated Redis port in config: " + c.option + "\n", 0) == 0, c.updated) << c.config << r.out;
  }
  // Port 0 is rejected with status 2, which sets a bad argument apart from the status 1 of a
  // failed operation.
  EXPECT_EQ(velmora_run({"services", "start", "--redis", "0"}).status, 2);
}

TEST_F(ServicesOnDocker, ComposeFailuresEndWithStatusOne) {
  // The failure stays in force for every later compose run of the "global" project, so the start,
  // both restarts and the stop below all meet it.
  engine_.fail("global");
  CliRun start = velmora_run({"services", "start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, "✗ Error: compose failed for global\n\n");
  // The std::string is needed because a string literal and a const char* cannot be added to each
  // other.
  EXPECT_EQ(start.out, std::string("Starting global Velmora services on port 6379...\n") + kTroubleshooting);
  CliRun restart = velmora_run({"services", "restart"});
  EXPECT_EQ(restart.status, 1);
  EXPECT_EQ(restart.out, "Restarting global services...\n");

  // A restart whose stop fails says so and starts nothing, rather than claiming the stop.
  engine_.run("velmora-redis-global");
  restart = velmora_run({"services", "restart"});
  EXPECT_EQ(restart.status, 1);
  EXPECT_EQ(restart.out, "Restarting global services...\n");
  EXPECT_EQ(restart.err, "✗ Error: compose failed for global\n\n");

  // With --force no prompt is printed, so the output goes straight to the stop itself.
  CliRun stop = velmora_run({"services", "stop", "--force"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "Stopping global Redis service...\n");
  EXPECT_EQ(stop.err, "✗ Error: compose failed for global\n\n");
}

// Without the global compose file there is nothing to take Redis down by: the stop that did
// nothing is a failure, never "All services stopped successfully".
TEST_F(ServicesOnDocker, AStopThatLeavesRedisRunningIsAFailure) {
  engine_.run("velmora-redis-global");
  // The container was marked as running directly, not through `services start`, so no compose file
  // was written. If one existed, the stop would have something to work with and this case would
  // not be tested.
  ASSERT_FALSE(fs::exists(compose_file()));
  CliRun stop = velmora_run({"services", "stop", "--force"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "Stopping global Redis service...\n");
  EXPECT_EQ(stop.err, "✗ Redis is still running (velmora-redis-global) after the stop: No global services running\n");
}

// Each workspace is stopped by `velmora stop`, run in this process: its own output stays unseen,
// and "Stopped" is claimed only for a database that is down afterwards.
TEST_F(ServicesOnDocker, StopStopsEveryRunningWorkspaceThenRedis) {
  EXPECT_EQ(velmora_run({"services", "stop"}).out, "No global services are currently running\n");
  running_workspace("alpha");
  running_workspace("beta");
  engine_.run("velmora-redis-global");
  // Redis is already marked as running; this start is needed for the compose file it writes,
  // without which the final `down` could not happen. Its own "up" entry is then cleared so that
  // the log holds only what the stops do.
  ASSERT_EQ(velmora_run({"services", "start"}).status, 0);
  engine_.clear_compose_log();

  // The second argument is the answer typed at the prompt. Piped input is not echoed, so
  // "Cancelled" follows the prompt on the same line.
  CliRun cancelled = velmora_run({"services", "stop"}, "n\n");
  EXPECT_NE(cancelled.out.find("\nStop all 2 workspace(s) and Redis? [y/N]: Cancelled\n"), std::string::npos)
      << cancelled.out;
  EXPECT_TRUE(engine_.compose_log().empty());

  // A database that could not be stopped still runs, and Redis stays up beside it: the stop names
  // it and fails.
  engine_.fail("beta");
  CliRun stopped = velmora_run({"services", "stop"}, "y\n");
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  // Directory order decides the order; the stops follow the listing.
  const bool alpha_first = stopped.out.find("  • alpha") < stopped.out.find("  • beta");
  const std::string a = alpha_first ? "alpha" : "beta", b = alpha_first ? "beta" : "alpha";
  // Builds the expected lines for one workspace: beta, whose compose is set to fail, gets the
  // warning and any other name the success line. The full text then fits either directory order.
  auto stop_line = [](const std::string& n) {
    return "  Stopping " + n + "...\n" +
           (n == "beta"
                ? std::string("    Warning: Could not stop beta: Error stopping Neo4j: compose failed for beta\n")
                : "    ✓ Stopped " + n + "\n");
  };
  EXPECT_EQ(stopped.out, "\nFound 2 running workspace(s):\n  • " + a + "\n  • " + b +
                             "\n\nStop all 2 workspace(s) and Redis? [y/N]: Stopping all workspaces...\n" +
                             stop_line(a) + stop_line(b) + "\n");
  EXPECT_EQ(stopped.err, "✗ Still running: the database of beta; Redis left running\n");
  // Both workspaces were tried, so a failure of beta does not keep alpha from being stopped
  // whichever comes first. No "global" entry means that Redis was not touched.
  EXPECT_EQ(engine_.compose_log(), (std::vector<std::string>{a + "|down", b + "|down"}));
  EXPECT_FALSE(engine_.running("velmora-alpha-neo4j"));
  EXPECT_TRUE(engine_.running("velmora-beta-neo4j"));
  EXPECT_TRUE(engine_.running("velmora-redis-global"));

  // Once the database stops, so does Redis.
  fs::remove(engine_.state() / "fail-beta");
  engine_.clear_compose_log();
  CliRun again = velmora_run({"services", "stop", "--force"});
  EXPECT_EQ(again.status, 0) << again.err;
  const std::vector<std::string> log = engine_.compose_log();
  // front() and back() below need entries to read. Only the two ends are fixed: alpha is already
  // down, so beta comes first, and Redis must come last.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "beta|down");
  EXPECT_EQ(log.back(), "global|-f " + compose_file().string() + " down");
  EXPECT_NE(again.out.find("\nAll services stopped successfully\n"), std::string::npos) << again.out;
  EXPECT_FALSE(engine_.running("velmora-redis-global"));

  // A workspace without a compose file has nothing to be stopped by, and says so.
  engine_.run("velmora-beta-neo4j");
  // Beta runs again but has lost its compose file, so the stop fails before any compose run could,
  // and Redis must again stay up.
  fs::remove(velmora_home() / "workspaces" / "beta" / "docker-compose.yml");
  engine_.run("velmora-redis-global");
  CliRun unstoppable = velmora_run({"services", "stop", "--force"});
  EXPECT_EQ(unstoppable.status, 1);
  EXPECT_NE(
      unstoppable.out.find("  Stopping beta...\n    Warning: Could not stop beta: No database configuration found\n"),
      std::string::npos)
      << unstoppable.out;
  EXPECT_TRUE(engine_.running("velmora-redis-global"));
}

TEST_F(ServicesOnDocker, NoAgentOutlivesRedis) {
  fs::path ws = running_workspace("alpha");
  engine_.run("velmora-redis-global");
  ASSERT_EQ(velmora_run({"services", "start"}).status, 0);
  engine_.clear_compose_log();
  start_agent(ws);
  // The pid is kept because start_agent adds further ones to agents_, and back() will then name
  // another process.
  const pid_t agent = agents_.back();

  // An agent that `velmora stop-research` cannot reach (its directory's name is no workspace
  // name) keeps every workspace and Redis running, and says so.
  const fs::path stray = velmora_home() / "workspaces" / "_stray";
  // This directory gets an agent but no database, so the output below counts one running workspace
  // while research runs in two places.
  fs::create_directories(stray / "agent");
  start_agent(stray);
  const pid_t stray_agent = agents_.back();
  CliRun refused = velmora_run({"services", "stop", "--force"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("\nFound 1 running workspace(s):\n  • alpha\n\nResearch running in: "), std::string::npos)
      << refused.out;
  EXPECT_NE(refused.err.find("  ✗ Could not stop research in _stray: Error: Invalid workspace name '_stray': "),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("✗ Research still running in: _stray; workspaces and Redis left running\n"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(alive(stray_agent));
  EXPECT_TRUE(engine_.running("velmora-redis-global"));
  EXPECT_TRUE(engine_.running("velmora-alpha-neo4j"));
  // An empty log shows that the refusal comes before any database is stopped, not halfway through.
  EXPECT_TRUE(engine_.compose_log().empty());

  ::kill(stray_agent, SIGKILL);
  // Removing the directory takes its pid file along, so the next stop finds only alpha's agent.
  fs::remove_all(stray);
  start_agent(ws);  // the refused run stopped alpha's agent, as stop-research does
  const pid_t second = agents_.back();
  CliRun stopped = velmora_run({"services", "stop", "--force"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // The order matters: agents end first, then the databases, so no agent is left working against a
  // stopped one.
  EXPECT_NE(stopped.out.find("Stopping research agents...\n  ✓ Stopped research in alpha\nStopping all workspaces...\n"
                             "  Stopping alpha...\n    ✓ Stopped alpha\n"),
            std::string::npos)
      << stopped.out;
  EXPECT_FALSE(alive(agent));
  EXPECT_FALSE(alive(second));
  EXPECT_FALSE(fs::exists(ws / ".agent.pid"));
  EXPECT_FALSE(engine_.running("velmora-redis-global"));
}

TEST_F(ServicesOnDocker, LogsAndStatus) {
  CliRun not_running = velmora_run({"services", "logs"});
  EXPECT_EQ(not_running.status, 1);
  // The error goes to stderr and the hint on how to start goes to stdout, so the two streams are
  // checked separately.
  EXPECT_EQ(not_running.err, "Redis is not running\n");
  EXPECT_EQ(not_running.out, "Start with: velmora services start\n");
  EXPECT_EQ(
      velmora_run({"services", "status"}).out,
      "\nGlobal Services Status\n\n  Docker:  ✓ Installed and Available\n  Redis:   ✗ Not running\n"
      "           Start with: velmora services start\n\nServices are stopped.\nTo start: velmora services start\n");

  engine_.run("velmora-redis-global");
  fakes_.clear_log("docker");
  EXPECT_EQ(velmora_run({"services", "logs", "-n", "50"}).status, 0);
  EXPECT_EQ(velmora_run({"services", "logs", "-f"}).status, 0);
  auto calls = fakes_.calls("docker");
  std::vector<Args> logs;
  // The commands may make other docker calls around these, so just the `logs` calls are picked out
  // and compared.
  for (const auto& c : calls)
    if (!c.empty() && c[0] == "logs") logs.push_back(c);
  // "-n 50" becomes "--tail 50". With "-f" and no count, the tail falls back to 100 and "--follow"
  // is added.
  EXPECT_EQ(logs, (std::vector<Args>{{"logs", "velmora-redis-global", "--tail", "50"},
                                     {"logs", "velmora-redis-global", "--tail", "100", "--follow"}}));

  // Without a docker program at all.
  test::EnvGuard path("PATH", (home_ / "empty-bin").string());
  // PATH now names a directory this test does not create, so no docker can be found. The engine
  // still has Redis marked as running, but without docker to ask, status reports it as not
  // running.
  EXPECT_EQ(velmora_run({"services", "status"}).out,
            "\nGlobal Services Status\n\n  Docker:  ✗ Not available\n"
            "           Install from: https://docs.docker.com/get-docker/\n  Redis:   ✗ Not running\n"
            "           Start with: velmora services start\n\nDocker is not available.\n");
}

// The local runtime: Redis becomes a real redis-server on the stored port.
TEST(ServicesLocal, StartStatusLogsRestartStop) {
  if (!test::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  test::TempHome home;
  test::EnvGuard env("VELMORA_RUNTIME", "local");
  // A free port keeps the real server clear of a Redis that may already be listening on 6379. The
  // start stores it, and the later commands find the server without being told the port.
  const std::string port = std::to_string(test::free_port());
  CliRun started = velmora_run({"services", "start", "--redis", port});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_NE(started.out.find("✓ Started global Redis service\n  Redis: localhost:" + port + "\n"), std::string::npos);
  EXPECT_NE(velmora_run({"services", "status"}).out.find("  Redis:   ✓ Running (localhost:" + port + ")\n"),
            std::string::npos);
  CliRun logs = velmora_run({"services", "logs", "-n", "5"});
  EXPECT_EQ(logs.status, 0) << logs.err;
  // This is redis-server's own startup message, which shows that the log comes from the real
  // server.
  EXPECT_NE(logs.out.find("Ready to accept connections"), std::string::npos) << logs.out;
  EXPECT_EQ(velmora_run({"services", "restart"}).out,
            "Restarting global services...\n  Stopped services\n✓ Started global Redis service\n");
  {
    // Available means an engine answers `docker info`; the local Redis runs all the same.
    test::FakePrograms fakes;
    // Here docker exists but exits with status 1, unlike the Docker test above, where the program
    // is missing. The block limits the fake to these checks.
    fakes.add("docker", "", 1, "Cannot connect to the Docker daemon");
    const std::string status = velmora_run({"services", "status"}).out;
    EXPECT_NE(status.find("  Docker:  ✗ Not available\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nAll services are running.\n"), std::string::npos) << status;
  }
  // `services logs -f` ends its follower with it when velmora alone gets SIGTERM.
  const pid_t velmora = test::velmora_spawn({"services", "logs", "-f"}, home / "follow.out");
  std::vector<pid_t> followers;
  // The follower appears some time after velmora starts, so this polls every 10 ms, up to 500
  // times, or about 5 seconds.
  for (int i = 0; i < 500 && followers.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    followers = test::child_processes(velmora);
  }
  // Must be an ASSERT, because followers[0] is read below. The signal that follows is sent to
  // velmora's pid alone, so the follower can end only if velmora sees to it.
  ASSERT_EQ(followers.size(), 1u);
  ::kill(velmora, SIGTERM);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = !platform::process::pid_alive(velmora) && !platform::process::pid_alive(followers[0]);
  }
  EXPECT_TRUE(ended);
  // A follower that outlived velmora would keep running after the test, so it is killed once the
  // failure has been recorded.
  if (!ended) ::kill(followers[0], SIGKILL);

  CliRun stopped = velmora_run({"services", "stop", "--force"});
  EXPECT_EQ(stopped.out,
            "Stopping global Redis service...\n✓ Stopped global services\n\nAll services stopped successfully\n")
      << stopped.err;
  // Stopping a second time finds nothing to do and says so without asking for confirmation.
  EXPECT_EQ(velmora_run({"services", "stop"}).out, "No global services are currently running\n");
  EXPECT_NE(velmora_run({"services", "status"}).out.find("  Redis:   ✗ Not running\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora
