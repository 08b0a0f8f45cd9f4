// The container runtime: choosing it, the Docker command lines it runs, the pid checks of the
// local runtime, and the local runtime with a real redis-server and a stand-in graph server.
#include "velmora/utils/container_runtime.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "platform/gzip.h"
#include "platform/process.h"
#include "platform/redis.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "minimal_path.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/docker.h"
#include "velmora/utils/docker_runtime.h"
#include "velmora/utils/process_supervisor.h"

namespace velmora::utils {
namespace {

namespace fs = std::filesystem;
namespace proc = velmora::platform::process;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Keeps the order of the listing, so the tests can compare both the names and their order.
std::vector<std::string> names(const ContainerList& listed) {
  std::vector<std::string> out;
  for (const auto& c : listed.containers) out.push_back(c.name);
  return out;
}

// Leaves the other fields of the spec at their defaults; in particular there is no input, which
// decides whether the Docker call gets "-i".
ExecSpec command_of(std::vector<std::string> command) {
  ExecSpec spec;
  spec.command = std::move(command);
  return spec;
}

std::string slurp(const fs::path& p) { return platform::fs::read_file(p); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Creates the parent directories and replaces what the file held. The stream is a temporary that
// closes at the end of the statement, so the text is on disk before the next call reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
}

// ---- choosing the runtime ----

class RuntimeSetting : public ::testing::Test {
 protected:
  // A value set in the shell that runs the tests would otherwise win over the configuration file.
  void SetUp() override { env_.unset("VELMORA_RUNTIME"); }
  test::TempHome home_;
  test::EnvGuard env_;
  test::FakePrograms fakes_;
};

TEST_F(RuntimeSetting, EnvironmentThenConfigurationThenAuto) {
  write(home_ / ".velmora" / "config.yaml", "docker:\n  runtime: local\n");
  EXPECT_EQ(configured_runtime(config::Config()), "local");
  // The file still says "local"; the variable must win over it.
  env_.set("VELMORA_RUNTIME", "docker");
  EXPECT_EQ(configured_runtime(config::Config()), "docker");
  EXPECT_EQ(MachineRuntimes(config::Config()).machine().name(), "docker");

  // A bad value in the variable throws although the file holds a valid one: it does not fall
  // through to the next source.
  env_.set("VELMORA_RUNTIME", "podman");
  EXPECT_THROW(configured_runtime(config::Config()), std::invalid_argument);
  env_.unset("VELMORA_RUNTIME");
  // With the variable unset the file decides again, and its value is checked in the same way.
  write(home_ / ".velmora" / "config.yaml", "docker:\n  runtime: kubernetes\n");
  EXPECT_THROW(configured_runtime(config::Config()), std::invalid_argument);
  EXPECT_THROW(make_runtime("podman"), std::invalid_argument);
}

TEST_F(RuntimeSetting, AutoAsksTheEngine) {
  // No configuration file: "auto".
  EXPECT_EQ(configured_runtime(config::Config()), "auto");
  // The fake takes a name, its output and its exit code, with an optional error text. Exit code 0
  // from "docker info" means that an engine answers.
  fakes_.add("docker", "", 0);
  EXPECT_EQ(MachineRuntimes(config::Config()).machine().name(), "docker");
  EXPECT_EQ(fakes_.calls("docker"), (std::vector<Args>{{"info"}}));
  // A client without an engine answers with an error.
  fakes_.add("docker", "", 1, "Cannot connect to the Docker daemon\n");
  // The client exists but exits with 1, so finding the program is not enough for "auto" to choose
  // Docker.
  EXPECT_EQ(MachineRuntimes(config::Config()).machine().name(), "local");
}

// A set of the machine's runtimes settles "auto" once: later asks, the engine's availability
// among them, take what that probe found.
TEST_F(RuntimeSetting, TheMachinesRuntimesSettleAutoOnce) {
  fakes_.add("docker", "", 0);
  MachineRuntimes runtimes{config::Config()};
  EXPECT_EQ(runtimes.machine().name(), "docker");
  // The addresses are compared, not the names: an empty name and the chosen runtime's own name
  // must both return the object already made.
  EXPECT_EQ(&runtimes.named(""), &runtimes.machine());
  EXPECT_EQ(&runtimes.named("docker"), &runtimes.machine());
  EXPECT_EQ(runtimes.named("local").name(), "local");
  // Answered from what the first probe found, so the log below still holds a single "docker info".
  EXPECT_TRUE(runtimes.engine_answers(1s));
  EXPECT_EQ(fakes_.calls("docker"), (std::vector<Args>{{"info"}}));
}

// ---- the Docker command lines ----

class DockerRuntimeLines : public ::testing::Test {
 protected:
  test::TempHome home_;
  test::FakePrograms fakes_;
  std::unique_ptr<DockerRuntime> rt_ = std::make_unique<DockerRuntime>();
};

TEST_F(DockerRuntimeLines, ArgumentLists) {
  fakes_.add("docker");
  // Pairs a call with the exact argument list it must hand to the docker program.
  struct Case {
    std::function<RuntimeResult()> call;
    Args expected;
  };
  const std::string c = "velmora-demo-neo4j";
  std::vector<Case> cases{
      {[&] {
         return rt_->logs(c, LogsSpec{50, true, true, 5s});
       },
       {"logs", c, "--tail", "50", "--follow"}},
      {[&] { return rt_->stop(c, 5s); }, {"stop", c}},
      {[&] { return rt_->restart(c, 5s); }, {"restart", c}},
      {[&] { return rt_->copy_to(c, "/tmp/a.dump", "/data/restore.dump", true); },
       {"cp", "/tmp/a.dump", c + ":/data/restore.dump"}},
      {[&] { return rt_->copy_from(c, "/data/backup.dump", "/tmp/b.dump", true); },
       {"cp", c + ":/data/backup.dump", "/tmp/b.dump"}},
      {[&] {
         return rt_->exec(c, command_of({"neo4j", "stop"}));
       },
       {"exec", c, "neo4j", "stop"}},
  };
  for (const auto& k : cases) {
    // The log collects calls over time, so it is emptied for each case; exactly one call must then
    // be in it.
    fakes_.clear_log("docker");
    EXPECT_TRUE(k.call().ok());
    ASSERT_EQ(fakes_.calls("docker").size(), 1u);
    EXPECT_EQ(fakes_.calls("docker")[0], k.expected);
  }
}

TEST_F(DockerRuntimeLines, ComposeRunsInTheProjectDirectory) {
  const fs::path project = home_ / "ws";
  fs::create_directories(project);
  // The fake writes the directory it was started in to a file, which is the only way to see the
  // working directory from outside.
  fakes_.add_script("docker-compose", "pwd > '" + (home_ / "cwd").string() + "'");
  // A target with a directory and no file runs there without "-f", and docker-compose finds the
  // file itself. The target with a file below is passed with "-f" instead.
  EXPECT_TRUE(rt_->compose_up(ComposeTarget{std::nullopt, project}, std::nullopt).ok());
  EXPECT_EQ(fakes_.calls("docker-compose"), (std::vector<Args>{{"up", "-d"}}));
  EXPECT_EQ(slurp(home_ / "cwd"), project.string() + "\n");
  EXPECT_TRUE(rt_->compose_down(ComposeTarget{project / "x.yml", std::nullopt}, 5s).ok());
  EXPECT_EQ(fakes_.calls("docker-compose").back(), (Args{"-f", (project / "x.yml").string(), "down"}));
}

TEST_F(DockerRuntimeLines, PasswordsTravelInTheEnvironmentNotTheArguments) {
  const fs::path seen = home_ / "seen";
  // The fake saves the password it finds in its environment, copies its input to its output and
  // then prints "done". One call thus shows both ways in.
  fakes_.add_script("docker", "printf '%s' \"$NEO4J_PASSWORD\" > '" + seen.string() + "'; cat; echo done");
  ExecSpec spec = command_of({"cypher-shell", "-u", "neo4j", "-p", "s3cret", "--format", "plain"});
  spec.stdin_data = "RETURN 1;\n";
  auto r = rt_->exec("velmora-demo-neo4j", spec);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "RETURN 1;\ndone\n");
  // "-p" and its value are gone from the arguments. "-e" with a name alone makes Docker take the
  // value from the environment of its own client. "-i" is there because the spec has input.
  EXPECT_EQ(fakes_.calls("docker")[0], (Args{"exec", "-i", "-e", "NEO4J_PASSWORD", "velmora-demo-neo4j", "cypher-shell",
                                             "-u", "neo4j", "--format", "plain"}));
  EXPECT_EQ(slurp(seen), "s3cret");
  EXPECT_FALSE(contains(fakes_.log("docker"), "s3cret"));

  fakes_.clear_log("docker");
  // The password may also be written as one argument with "=", and it must be taken out in the
  // same way. This call has no input, so "-i" is absent from the expected list.
  rt_->exec("c", command_of({"cypher-shell", "--password=other", "RETURN 1"}));
  EXPECT_EQ(fakes_.calls("docker")[0], (Args{"exec", "-e", "NEO4J_PASSWORD", "c", "cypher-shell", "RETURN 1"}));
  EXPECT_EQ(slurp(seen), "other");
}

TEST_F(DockerRuntimeLines, AnUnverifiedLoadIsRefusedBeforeAnythingRuns) {
  fakes_.add("docker");
  const DatabaseTarget db{"velmora-demo-neo4j", rt_.get(), {}, "demo"};
  // The flag says that unverified loading was allowed, yet this runtime still refuses it. The
  // returned text is an error; an empty optional would mean success.
  auto refused = rt_->load_store(db, {home_ / "old.dump", true});
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(contains(*refused, "--allow-unverified")) << *refused;
  // No docker call at all, so the database was not stopped before the refusal.
  EXPECT_TRUE(fakes_.calls("docker").empty());
}

// Removing a database goes on past a step that fails (a container already gone) but not past one
// whose program is missing or hangs.
TEST_F(DockerRuntimeLines, RemovingADatabaseStepsOnWhileTheEngineAnswers) {
  const DatabaseTarget db{"velmora-demo-neo4j", rt_.get(), {}, "demo"};
  // The three steps in order. The volume name is built from the workspace name, not from the
  // container name.
  const std::vector<Args> all{{"stop", db.container}, {"rm", db.container}, {"volume", "rm", "velmora-demo-data"}};
  // Every step fails with an ordinary error, as when the container is already gone. All three are
  // still tried, and the result as a whole is not ok.
  fakes_.add("docker", "", 1, "Error: No such container");
  EXPECT_FALSE(rt_->remove_database(db, 5s).ok());
  EXPECT_EQ(fakes_.calls("docker"), all);
  fakes_.clear_log("docker");
  fakes_.add_script("docker", "sleep 30");
  // The first step hangs for 30 seconds against a limit of 300 ms. The removal gives up there, so
  // only the stop appears in the log.
  EXPECT_TRUE(rt_->remove_database(db, 300ms).timed_out);
  EXPECT_EQ(fakes_.calls("docker"), (std::vector<Args>{all[0]}));
}

// Docker's name filter matches any part of a name; the listing keeps the exact name asked for and
// reads whether it runs from its status.
TEST_F(DockerRuntimeLines, ListingKeepsTheExactName) {
  // The rows have the form the format string asks for: name, a tab, then the status. The first
  // name contains the second, which is how a substring filter lets it through.
  fakes_.add("docker", "velmora-a-neo4j-neo4j\tUp 3 minutes\nvelmora-a-neo4j\tExited (0) 2 hours ago\n");
  const auto own = rt_->list({"velmora-a-neo4j", true}, 5s);
  ASSERT_TRUE(own.ok()) << own.error;
  ASSERT_EQ(names(own), (Args{"velmora-a-neo4j"}));
  EXPECT_FALSE(own.containers.front().running);
  EXPECT_EQ(own.containers.front().status, "Exited (0) 2 hours ago");
  EXPECT_FALSE(own.running("velmora-a-neo4j"));

  // Without -a Docker lists running containers only; no name lists every one.
  const auto every = rt_->list({"", false}, 5s);
  EXPECT_EQ(names(every), (Args{"velmora-a-neo4j-neo4j", "velmora-a-neo4j"}));
  // The status text still says "Exited", but this listing was made without "-a", so being listed
  // is what counts as running. In the listing above, made with "-a", the same row is not running.
  EXPECT_TRUE(every.running("velmora-a-neo4j"));
  EXPECT_EQ(fakes_.calls("docker"),
            (std::vector<Args>{{"ps", "-a", "--filter", "name=velmora-a-neo4j", "--format", "{{.Names}}\t{{.Status}}"},
                               {"ps", "--format", "{{.Names}}\t{{.Status}}"}}));

  fakes_.add("docker", "", 1, "Cannot connect to the Docker daemon\n");
  const auto failed = rt_->list({"velmora-a-neo4j", false}, 5s);
  EXPECT_FALSE(failed.ok());
  // The program ran and reported an error, which is a different failure from the program not being
  // there. Its own words are kept in the error text.
  EXPECT_FALSE(failed.program_missing);
  EXPECT_NE(failed.error.find("Cannot connect to the Docker daemon"), std::string::npos) << failed.error;
}

TEST_F(DockerRuntimeLines, TimeOutAndMissingProgramAreToldApart) {
  fakes_.add_script("docker", "sleep 30");
  const auto listed = rt_->list({"x", false}, 300ms);
  EXPECT_TRUE(listed.timed_out);
  EXPECT_FALSE(listed.ok());
  // Taking the fake away is not enough, as the machine may have its own docker-compose; the
  // reduced PATH below keeps that one from being found.
  fs::remove(fakes_.bin_dir() / "docker-compose");
  test::EnvGuard path("PATH", test::minimal_path(fakes_));
  const auto r = rt_->compose_up(ComposeTarget{home_ / "x.yml", std::nullopt}, 5s);
  EXPECT_TRUE(r.not_found);
}

// ---- pid files ----

// Returns once the child runs its program: just after the start its command line may still
// be empty.
pid_t start_detached(std::vector<std::string> argv) {
  proc::ProcessSpec spec;
  spec.argv = std::move(argv);
  // The process is detached, so the test has to end it itself through its pid file.
  pid_t pid = proc::spawn_detached(spec);
  const fs::path cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  // Polls up to 200 times at 5 ms, about one second. After that it goes on without an error, and
  // the caller's own checks would fail.
  for (int i = 0; i < 200 && slurp(cmdline).empty(); ++i) std::this_thread::sleep_for(5ms);
  return pid;
}

// Waits up to 200 times 10 ms, about two seconds, and returns in either case. Callers must
// therefore check pid_alive themselves afterwards.
void wait_gone(pid_t pid) {
  for (int i = 0; i < 200 && proc::pid_alive(pid); ++i) std::this_thread::sleep_for(10ms);
}

// A pid can be reused by another process, so a pid file is acted on only if the process runs the
// expected program. The test goes through pids with special meaning, a stranger's pid, unusable
// text and finally a true match.
TEST(PidFiles, OnlyTheExpectedProgramIsTrusted) {
  // To kill(), 0 stands for the caller's process group and -1 for every process it may signal; 1
  // is init. None of these, nor the test's own pid, may pass as the expected program.
  for (long pid : {-1L, 0L, 1L, static_cast<long>(::getpid())}) EXPECT_FALSE(pid_runs_program(pid, "sleep")) << pid;
  pid_t child = start_detached({"sleep", "30"});
  EXPECT_TRUE(pid_runs_program(child, "sleep"));
  EXPECT_FALSE(pid_runs_program(child, "redis-server"));

  platform::fs::TempDir dir;
  const fs::path pid_file = dir / "x.pid";
  // A pid file naming a stranger: the stranger is left alone, the stale file goes.
  write(pid_file, std::to_string(child) + "\n");
  EXPECT_FALSE(stop_pid_file(pid_file, "redis-server"));
  EXPECT_TRUE(proc::pid_alive(child));
  EXPECT_FALSE(fs::exists(pid_file));

  // Each text is unusable as a target: nothing is stopped, the call returns false, and the file is
  // removed all the same.
  for (const char* text : {"1\n", "0\n", "-1\n", "garbage\n"}) {
    write(pid_file, text);
    EXPECT_FALSE(stop_pid_file(pid_file, "sleep")) << text;
    EXPECT_FALSE(fs::exists(pid_file));
  }

  // The earlier calls removed the file, so it is written again, this time to be read with the
  // right program name.
  write(pid_file, std::to_string(child) + "\n");
  EXPECT_TRUE(stop_pid_file(pid_file, "sleep"));
  wait_gone(child);
  EXPECT_FALSE(proc::pid_alive(child));
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST(PidFiles, AProcessIgnoringTerminationIsKilledAfterTheGrace) {
  // The shell ignores TERM, so the polite request cannot end it and only KILL can. The short
  // sleeps in its loop keep it from using the processor while it waits.
  pid_t child = start_detached({"sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"});
  std::this_thread::sleep_for(100ms);  // let the shell install its trap
  platform::fs::TempDir dir;
  write(dir / "x.pid", std::to_string(child) + "\n");
  auto start = std::chrono::steady_clock::now();
  // The grace is passed in as 300 ms, which keeps the test short; the 5 second bound below leaves
  // room for a slow machine.
  EXPECT_TRUE(stop_pid_file(dir / "x.pid", "sh", 300ms));
  wait_gone(child);
  EXPECT_FALSE(proc::pid_alive(child));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---- the local runtime ----

class LocalRuntimeTest : public ::testing::Test {
 protected:
  // The variable must be set before the runtimes are made from the configuration, since it is what
  // makes them local.
  void SetUp() override {
    env_.set("VELMORA_RUNTIME", "local");
    runtimes_.emplace(config::Config());
    home_dir_ = home_ / ".velmora";
    fs::create_directories(home_dir_);
  }
  void TearDown() override {
    // Nothing a test started may outlive it.
    for (const auto& e : fs::directory_iterator(local_runtime_dir(), ec_)) {
      auto rec = slurp(e.path());
      // The record is searched as plain text, not parsed: the path is whatever lies between this
      // key and the next quote. A record without the key is skipped.
      auto key = std::string("\"pid_file\": \"");
      auto at = rec.find(key);
      if (at == std::string::npos) continue;
      auto end = rec.find('"', at + key.size());
      fs::path pid_file = rec.substr(at + key.size(), end - at - key.size());
      for (const char* program : {"redis-server", "velmora-graphd"}) stop_pid_file(pid_file, program, 2s);
    }
    runtimes_.reset();
  }

  // Throws if the file holds no number, which fails the test instead of passing on a wrong pid.
  long pid_in(const fs::path& pid_file) { return std::stol(slurp(pid_file)); }
  // The machine's runtime, as the setting of the test (VELMORA_RUNTIME) chooses it.
  ContainerRuntime& runtime() { return runtimes_->machine(); }

  // Optional because it can only be built in SetUp, once the environment has been prepared.
  std::optional<MachineRuntimes> runtimes_;

  test::TempHome home_;
  test::EnvGuard env_;
  fs::path home_dir_;
  std::error_code ec_;
};

// Follows one Redis server through its whole life: started, asked for its password, kept for the
// same port, replaced for another port and stopped.
TEST_F(LocalRuntimeTest, GlobalRedisAsALocalServer) {
  if (!proc::which("redis-server")) GTEST_SKIP() << "redis-server is not installed";
  const int port = test::free_port();
  EXPECT_FALSE(is_redis_running(runtime()));
  EXPECT_EQ(start_global_services(runtime(), config::Config(), home_dir_, port),
            (ServiceResult{true, "Started global Redis service"}));
  EXPECT_TRUE(is_redis_running(runtime()));
  test::FakePrograms fakes;
  // Makes "docker info" fail on any machine, so that the availability checked below is false even
  // where Docker is installed.
  fakes.add("docker", "", 1, "Cannot connect to the Docker daemon");
  auto status = get_services_status(*runtimes_);
  EXPECT_EQ(status.redis, "running");
  // Available says whether an engine answers, not which runtime serves Redis.
  EXPECT_FALSE(status.docker_available);

  const fs::path pid_file = home_dir_ / "redis" / "redis.pid";
  const long pid = pid_in(pid_file);
  EXPECT_TRUE(pid_runs_program(pid, "redis-server"));
  // The server asks for the password made and kept in the owner-only global configuration, which
  // never shows on its command line.
  const std::string password = config::Config().get("redis.password", "").get<std::string>();
  // Nothing was configured before the start, so this password was generated by it. The
  // configuration is read anew here because the start wrote it to the file.
  EXPECT_EQ(password.size(), 32u);
  // The mask limits the comparison to the permission bits, and equality then means that the owner
  // can read and write and nobody else has any access.
  EXPECT_EQ(fs::status(constants::CONFIG_FILE()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    // Connects without a password. The command must be refused, as otherwise any local program
    // could send control messages.
    platform::redis::Connection stranger("127.0.0.1", port);
    EXPECT_TRUE(stranger.command({"PUBLISH", "control:demo", "{\"type\":\"stop\"}"}).is_error());
    platform::redis::Connection conn("127.0.0.1", port, std::chrono::seconds(2), password);
    EXPECT_TRUE(conn.ping());
  }
  // The kernel separates the arguments in this file with zero bytes, which a std::string search
  // passes over.
  const std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_TRUE(contains(cmdline, "127.0.0.1")) << cmdline;
  EXPECT_FALSE(contains(cmdline, password)) << cmdline;

  // Started again for the same port: the running server stays.
  EXPECT_TRUE(start_global_services(runtime(), config::Config(), home_dir_, port).ok);
  // An unchanged pid shows that the second start kept the server rather than restarting it.
  EXPECT_EQ(pid_in(pid_file), pid);

  // For another port: replaced.
  const int port2 = test::free_port();
  EXPECT_TRUE(start_global_services(runtime(), config::Config(), home_dir_, port2).ok);
  EXPECT_NE(pid_in(pid_file), pid);
  wait_gone(static_cast<pid_t>(pid));
  EXPECT_FALSE(proc::pid_alive(static_cast<pid_t>(pid)));
  {
    // The replacement must ask for the same password, because clients read it from the
    // configuration, which did not change.
    platform::redis::Connection conn("127.0.0.1", port2, std::chrono::seconds(2), password);
    EXPECT_TRUE(conn.ping());
  }

  const long pid2 = pid_in(pid_file);
  EXPECT_EQ(stop_global_services(runtime(), home_dir_), (ServiceResult{true, "Stopped global services"}));
  EXPECT_FALSE(is_redis_running(runtime()));
  EXPECT_FALSE(fs::exists(pid_file));
  wait_gone(static_cast<pid_t>(pid2));
  EXPECT_FALSE(proc::pid_alive(static_cast<pid_t>(pid2)));
  EXPECT_EQ(get_services_status(*runtimes_).redis, "not running");
}

// Redis decodes escapes inside the quotes of its configuration file: the password it asks for is
// the one configured, byte for byte, whatever it holds, and the server counts as started only
// once a client logged in with it.
TEST_F(LocalRuntimeTest, TheRedisPasswordIsTheConfiguredOneByteForByte) {
  if (!proc::which("redis-server")) GTEST_SKIP() << "redis-server is not installed";
  // Each entry holds the password and what a careless reading would make of it. For instance,
  // decoding the escape in ab\x41c gives abAc, and a raw line break would start a second
  // requirepass line whose password is "two".
  const std::vector<std::pair<std::string, std::string>> passwords = {
      {"ab\\x41c", "abAc"},
      {"say \"hi\" ", "say hi"},
      {"one\nrequirepass two", "two"},
      {"  spaces\tand tabs  ", "spaces"},
      {"back\\slash\\", "backslash"},
      {"quote at the end\"", "quote at the end"},
      {"\xc3\xa9t\xc3\xa9 \x01\x7f", "\\x01"},
  };
  for (const auto& [password, decoded] : passwords) {
    SCOPED_TRACE(password);
    Json config = Json::object();
    config["redis"]["password"] = password;
    // Written over the previous pass's file before the configuration is read again for the start.
    write(constants::CONFIG_FILE(), platform::yaml::dump(config));
    const int port = test::free_port();
    ASSERT_EQ(start_global_services(runtime(), config::Config(), home_dir_, port),
              (ServiceResult{true, "Started global Redis service"}));
    {
      platform::redis::Connection conn("127.0.0.1", port, std::chrono::seconds(2), password);
      EXPECT_TRUE(conn.ping());
      // The connection logs in as it is made, so a wrong password throws here. This shows that the
      // server asks for the configured text and not for its altered reading.
      EXPECT_THROW(platform::redis::Connection("127.0.0.1", port, std::chrono::seconds(2), decoded),
                   platform::redis::RedisError);
    }
    // The next pass needs a server started with its own password, so this one has to be gone
    // first.
    EXPECT_TRUE(stop_global_services(runtime(), home_dir_).ok);
  }
}

TEST_F(LocalRuntimeTest, RedisPortTakenBySomeoneElse) {
  if (!proc::which("redis-server")) GTEST_SKIP() << "redis-server is not installed";
  // A server the runtime did not start holds the port. The start must fail with a message and must
  // not take that server for its own.
  test::RedisServer other;
  const auto started = start_global_services(runtime(), config::Config(), home_dir_, other.port());
  EXPECT_FALSE(started.ok);
  // The runtime's own words, which the commands quote as its error.
  EXPECT_TRUE(started.by_runtime);
  EXPECT_EQ(started.message, "cannot start velmora-redis-global: port 127.0.0.1:" + std::to_string(other.port()) +
                                 " is already in use\n");
  EXPECT_FALSE(is_redis_running(runtime()));
}

// The workspace compose file as workspace creation writes it, on free ports.
std::string workspace_compose(const std::string& dir, int http_port, int bolt_port, const std::string& pw) {
  // Only the directory name, the two host ports and the password vary. The local runtime reads the
  // Bolt port and the login from this text, so the port mapping to 7687 and the NEO4J_AUTH line
  // must keep their form.
  return "version: '3.8'\n\nservices:\n  neo4j:\n    image: neo4j:5\n    container_name: velmora-" + dir +
         "-neo4j\n    ports:\n      - \"" + std::to_string(http_port) + ":7474\"  # HTTP/Browser port\n      - \"" +
         std::to_string(bolt_port) + ":7687\"  # Bolt port\n    environment:\n      - NEO4J_AUTH=neo4j/" + pw +
         "\n      - NEO4J_dbms_connector_bolt_enabled=true\n    volumes:\n      - neo4j-data:/data\n"
         "    networks:\n      - velmora-network\n\nnetworks:\n  velmora-network:\n    external: true\n"
         "    name: velmora-network\n\nvolumes:\n  neo4j-data:\n    name: velmora-" +
         dir + "-data\n";
}

// Runs the local runtime against a fake server that logs how it is called. The steps share one
// database and build on each other: start, query, dump, load, stop, start again, remove a second
// database, and take the first one down.
TEST_F(LocalRuntimeTest, WorkspaceDatabaseAsAGraphServerProcess) {
  const fs::path fake_program = test::build_dir() / "tests" / "fake_graphd";
  ASSERT_TRUE(fs::exists(fake_program)) << fake_program;
  // Under the real program's name, which is what the local runtime trusts in a pid file.
  const fs::path fake = home_ / "bin" / "velmora-graphd";
  fs::create_directories(fake.parent_path());
  fs::create_symlink(fake_program, fake);
  env_.set("VELMORA_GRAPHD", fake.string());
  const fs::path calls = home_ / "graphd-calls";
  // The fake appends a line for each call with its arguments, login and input. The test removes
  // the file before a step to see that step's calls alone.
  env_.set("FAKE_GRAPHD_LOG", calls.string());

  const fs::path workspaces = home_dir_ / "workspaces";
  const fs::path ws = workspaces / "demo";
  const int bolt = test::free_port();
  write(ws / "velmora.yaml", "name: demo\n");
  write(ws / "docker-compose.yml", workspace_compose("demo", test::free_port(), bolt, "pw-123"));
  // A workspace that exists but was never started, to show that the list of running workspaces
  // leaves it out.
  write(workspaces / "idle" / "velmora.yaml", "name: idle\n");
  auto& rt = runtime();
  const std::string c = "velmora-demo-neo4j";

  auto up = rt.compose_up(ComposeTarget{std::nullopt, ws}, 20s);
  ASSERT_TRUE(up.ok()) << up.err;
  EXPECT_EQ(names(rt.list({c, false}, 5s)), (std::vector<std::string>{c}));
  EXPECT_EQ(velmora::core::get_running_workspaces(workspaces, *runtimes_), (std::vector<std::string>{"demo"}));
  // The last argument names a workspace to leave out; demo is the only one running, so nothing
  // remains.
  EXPECT_TRUE(velmora::core::get_running_workspaces(workspaces, *runtimes_, "demo").empty());
  EXPECT_TRUE(pid_runs_program(pid_in(ws / ".graphd.pid"), "velmora-graphd"));
  // The login goes to the server in its environment, so the password appears in that part of the
  // log line and not among the arguments.
  EXPECT_EQ(slurp(calls), "args=serve --data " + (ws / kLocalGraphDataDir).string() + " --port " +
                              std::to_string(bolt) + "|user=neo4j|password=pw-123|stdin=\n");

  // The database shell is the graph server's own, pointed at the workspace's port, the login in
  // its environment.
  fs::remove(calls);
  const DatabaseTarget db{c, &rt, {"neo4j", "pw-123"}, "demo"};
  // The first text is a statement given as an argument and the second one is sent as input. The
  // log below shows it arriving on stdin.
  auto r = rt.run_cypher(db, {"", "RETURN 1;", std::nullopt});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "1\n1\n");
  EXPECT_EQ(slurp(calls), "args=shell -a bolt://127.0.0.1:" + std::to_string(bolt) +
                              " --format plain|user=neo4j|password=pw-123|stdin=RETURN 1;\n");

  // A store dump and load are its admin tool on the data directory, with the server stopped
  // meanwhile and started again after.
  const long before = pid_in(ws / ".graphd.pid");
  fs::remove(calls);
  EXPECT_EQ(rt.dump_store(db, home_ / "out.dump"), std::nullopt);
  EXPECT_EQ(slurp(home_ / "out.dump"), "DUMP");
  // The dump is written to a ".part" file and moved into place at the end, so a dump that breaks
  // off does not leave a file under the final name.
  EXPECT_FALSE(fs::exists(home_ / "out.dump.part"));
  const std::string dump_call = "args=admin dump --data " + (ws / "graph").string() + " --to " +
                                (home_ / "out.dump.part").string() + "|user=-|password=-|stdin=\n";
  // A position of 0 asks only that the dump is the first logged call, since the restart of the
  // server adds its own line after it.
  EXPECT_EQ(slurp(calls).find(dump_call), 0u) << slurp(calls);
  EXPECT_NE(pid_in(ws / ".graphd.pid"), before);
  EXPECT_TRUE(rt.list({c, false}, 5s).running(c));
  struct LoadCase {
    bool allow_unverified;
    std::string flags;
  };
  for (const LoadCase& k :
       {LoadCase{false, " --overwrite-destination"}, LoadCase{true, " --overwrite-destination --allow-unverified"}}) {
    fs::remove(calls);
    EXPECT_EQ(rt.load_store(db, {home_ / "in.dump", k.allow_unverified}), std::nullopt);
    // The "|" after the flags closes the argument list. Without it, the case that must not pass
    // "--allow-unverified" would also match a call that did.
    EXPECT_EQ(slurp(calls).find("args=admin load --data " + (ws / "graph").string() + " --from " +
                                (home_ / "in.dump").string() + k.flags + "|"),
              0u)
        << slurp(calls);
  }
  const DatabaseTarget nowhere{"velmora-nope-neo4j", &rt, {}, "nope"};
  // The local runtime says in its own words what it lacks, never in Docker's.
  EXPECT_EQ(rt.run_cypher(nowhere, {"RETURN 1", "", std::nullopt}).err,
            "the local runtime has no container velmora-nope-neo4j\n");
  EXPECT_EQ(rt.stop_database(nowhere, 5s).err, "the local runtime has no container velmora-nope-neo4j\n");
  EXPECT_EQ(rt.dump_store(nowhere, home_ / "x.dump"), "Database not running. Start with: velmora start nope");

  // Stopping the database stops the server; starting brings it back.
  EXPECT_TRUE(rt.stop_database(db, 5s).ok());
  EXPECT_TRUE(rt.list({c, false}, 5s).containers.empty());
  // A stopped database and an unknown container give different messages, so a user can tell
  // whether to start it or to check the name.
  EXPECT_EQ(rt.run_cypher(db, {"RETURN 1", "", std::nullopt}).err,
            "the database in container velmora-demo-neo4j is not running\n");
  EXPECT_FALSE(rt.status(db, 5s).running);
  // Asking for all containers also returns the stopped one, because stopping keeps its record.
  const auto stopped = rt.list({c, true}, 5s);
  ASSERT_EQ(names(stopped), (std::vector<std::string>{c}));
  EXPECT_FALSE(stopped.containers.front().running);
  EXPECT_TRUE(rt.start_database(db, 20s).ok());
  EXPECT_TRUE(rt.status(db, 5s).running);

  // Removing a database stops its server and forgets its record, and no other workspace's.
  const fs::path other = workspaces / "other";
  write(other / "velmora.yaml", "name: other\n");
  write(other / "docker-compose.yml", workspace_compose("other", test::free_port(), test::free_port(), "pw-9"));
  ASSERT_TRUE(rt.compose_up(ComposeTarget{std::nullopt, other}, 20s).ok());
  const DatabaseTarget other_db{"velmora-other-neo4j", &rt, {}, "other"};
  const long other_pid = pid_in(other / ".graphd.pid");
  EXPECT_TRUE(rt.remove_database(other_db, 5s).ok());
  wait_gone(static_cast<pid_t>(other_pid));
  EXPECT_FALSE(proc::pid_alive(static_cast<pid_t>(other_pid)));
  EXPECT_TRUE(rt.list({other_db.container, true}, 5s).containers.empty());
  EXPECT_TRUE(rt.status(db, 5s).running);
  // Removing something that does not exist counts as done, so a repeated removal does not fail.
  EXPECT_TRUE(rt.remove_database(nowhere, 5s).ok());

  const long pid = pid_in(ws / ".graphd.pid");
  EXPECT_TRUE(rt.compose_down(ComposeTarget{std::nullopt, ws}, 20s).ok());
  wait_gone(static_cast<pid_t>(pid));
  EXPECT_FALSE(proc::pid_alive(static_cast<pid_t>(pid)));
  // Taking the project down removes the pid file and the record, whereas stopping the database
  // only ended its process.
  EXPECT_FALSE(fs::exists(ws / ".graphd.pid"));
  EXPECT_TRUE(velmora::core::get_running_workspaces(workspaces, *runtimes_).empty());
  EXPECT_TRUE(rt.list({c, true}, 5s).containers.empty());
}

// A server still there after it was ended (under the pid it was asked to end, or another one)
// is not stopped: the stop says so and keeps its record, and a later stop that ends it succeeds.
TEST_F(LocalRuntimeTest, AStopIsReportedOnlyOnceTheServerIsGone) {
  const fs::path fake = home_ / "bin" / "velmora-graphd";
  fs::create_directories(fake.parent_path());
  fs::create_symlink(test::build_dir() / "tests" / "fake_graphd", fake);
  env_.set("VELMORA_GRAPHD", fake.string());
  // Makes the fake keep a server alive through the first stop, so that the failure path can be
  // reached.
  env_.set("FAKE_GRAPHD_OUTLIVE_STOP", "1");
  const fs::path ws = home_dir_ / "workspaces" / "demo";
  write(ws / "docker-compose.yml", workspace_compose("demo", test::free_port(), test::free_port(), "pw"));
  auto& rt = runtime();
  const std::string c = "velmora-demo-neo4j";
  ASSERT_TRUE(rt.compose_up(ComposeTarget{std::nullopt, ws}, 20s).ok());

  auto down = rt.compose_down(ComposeTarget{std::nullopt, ws}, 20s);
  EXPECT_FALSE(down.ok());
  // The pid is not known beforehand, so the message is checked in two pieces around it.
  EXPECT_TRUE(contains(down.err, "velmora-graphd (pid ")) << down.err;
  EXPECT_TRUE(contains(down.err, "of " + c + " is still running")) << down.err;
  // The record must survive the failed stop, since the second attempt needs it to find the server.
  EXPECT_TRUE(rt.list({c, false}, 5s).running(c));

  down = rt.compose_down(ComposeTarget{std::nullopt, ws}, 20s);
  EXPECT_TRUE(down.ok()) << down.err;
  EXPECT_TRUE(rt.list({c, false}, 5s).containers.empty());
}

// The graph server runs under the memory limits of its service, by the names Neo4j reads them
// under, and under limits of its own without them.
TEST_F(LocalRuntimeTest, TheGraphServerRunsUnderTheMemoryLimitsOfItsService) {
  const fs::path graphd = test::build_dir() / "bin" / "velmora-graphd";
  if (!fs::exists(graphd)) GTEST_SKIP() << "velmora-graphd is not built";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the server sets no memory limit under the address sanitizer";
#endif
  env_.set("VELMORA_GRAPHD", graphd.string());
  // Without a setting the limit is 8 GiB. A transaction maximum of 64 MiB gives twice that plus 4
  // GiB, and a heap maximum of 3g gives exactly 3 GiB. In these variable names a double underscore
  // stands for an underscore and a single one for a dot.
  const struct {
    const char* settings;
    rlim_t limit;
  } cases[] = {
      {"", (rlim_t{8} << 30)},
      {"      - NEO4J_db_memory_transaction_max=64m\n", (rlim_t{128} << 20) + (rlim_t{4} << 30)},
      {"      - NEO4J_server_memory_heap_max__size=3g\n", rlim_t{3} << 30},
  };
  const fs::path ws = home_dir_ / "workspaces" / "bounded";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    std::string compose = workspace_compose("bounded", test::free_port(), test::free_port(), "pw");
    // Inserts the setting as one more entry of the environment list, so its indentation and line
    // break must match the lines around it. The empty case leaves the file as it was.
    compose.insert(compose.find("      - NEO4J_dbms_connector_bolt_enabled"), c.settings);
    write(ws / "docker-compose.yml", compose);
    auto up = runtime().compose_up(ComposeTarget{std::nullopt, ws}, 30s);
    ASSERT_TRUE(up.ok()) << up.err;
    rlimit data{};
    // With a null new limit, prlimit only reads the limits of the other process. This checks what
    // the running server really has, not what it was told.
    ASSERT_EQ(::prlimit(static_cast<pid_t>(pid_in(ws / ".graphd.pid")), RLIMIT_DATA, nullptr, &data), 0);
    EXPECT_EQ(data.rlim_cur, c.limit);
    // The limit is set when the server starts, so each case needs a new process.
    EXPECT_TRUE(runtime().compose_down(ComposeTarget{std::nullopt, ws}, 30s).ok());
  }
}

TEST_F(LocalRuntimeTest, MissingGraphServerIsNotFound) {
  env_.set("VELMORA_GRAPHD", (home_ / "no-such-graphd").string());
  const fs::path ws = home_dir_ / "workspaces" / "demo";
  write(ws / "docker-compose.yml", workspace_compose("demo", test::free_port(), test::free_port(), "pw"));
  auto r = runtime().compose_up(ComposeTarget{std::nullopt, ws}, 5s);
  // A missing program is reported apart from other failures. The directory without a compose file
  // below only has to fail.
  EXPECT_TRUE(r.not_found);
  EXPECT_FALSE(runtime().compose_up(ComposeTarget{std::nullopt, home_ / "empty"}, 5s).ok());
}

// Uses the real graph server where the other test uses a fake, so logins, dumps and exports are
// checked by the data that comes back.
TEST_F(LocalRuntimeTest, RealGraphServer) {
  const fs::path graphd = test::build_dir() / "bin" / "velmora-graphd";
  if (!fs::exists(graphd)) GTEST_SKIP() << "velmora-graphd is not built";
  env_.set("VELMORA_GRAPHD", graphd.string());
  const fs::path ws = home_dir_ / "workspaces" / "real";
  write(ws / "velmora.yaml", "name: real\n");
  write(ws / "docker-compose.yml", workspace_compose("real", test::free_port(), test::free_port(), "pw-real"));
  // Both variables are set before the server starts, as a child process would normally inherit
  // them.
  env_.set(kRedisPasswordVariable, "redis-secret");
  env_.set(kUserRedisPasswordVariable, "redis-secret");
  auto& rt = runtime();
  auto up = rt.compose_up(ComposeTarget{std::nullopt, ws}, 30s);
  ASSERT_TRUE(up.ok()) << up.err;
  const std::string c = "velmora-real-neo4j";
  // The graph server never uses the Redis password, so it is not given it.
  const std::string environ = slurp("/proc/" + std::to_string(pid_in(ws / kLocalGraphPidFile)) + "/environ");
  // This file shows the environment the process was started with, which is where an inherited
  // password would be visible.
  EXPECT_FALSE(contains(environ, "redis-secret"));
  auto query = [&](const std::string& pw, const std::string& cypher) {
    return rt.run_cypher({c, &rt, {"neo4j", pw}, "real"}, {cypher, "", 30s});
  };
  auto r = query("pw-real", "CREATE (:Probe {v: 7})");
  ASSERT_TRUE(r.ok()) << r.err;
  // Shows that the server checks the password, so the successful query above is not just an open
  // door.
  EXPECT_FALSE(query("wrong", "RETURN 1").ok());

  // Backup and restore the way the database commands do them.
  const DatabaseTarget db{c, &rt, {"neo4j", "pw-real"}, "real"};
  ASSERT_EQ(rt.dump_store(db, home_ / "backup.dump"), std::nullopt);
  // Added after the dump. The load must replace the data and not merge into it, so this node has
  // to be gone and only 7 may remain.
  ASSERT_TRUE(query("pw-real", "CREATE (:Probe {v: 8})").ok());
  ASSERT_EQ(rt.load_store(db, {home_ / "backup.dump"}), std::nullopt);
  r = query("pw-real", "MATCH (p:Probe) RETURN p.v AS v ORDER BY v");
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "v\n7\n");

  // The Cypher dump: the export statement's script, compressed, in place; nothing left beside it.
  const fs::path dump = home_ / "graph.cypher.gz";
  // The second field asks for compression, and the result is read back through gzip.
  ASSERT_TRUE(rt.export_cypher(db, {dump, true, 30s}).ok());
  EXPECT_TRUE(contains(platform::gzip::read_file(dump, {1u << 30, "test"}), "Probe"))
      << platform::gzip::read_file(dump, {1u << 30, "test"});
  // The server writes its export inside its own data directory first. That file and the partial
  // output must both be removed once the dump is in place.
  EXPECT_FALSE(fs::exists(ws / kLocalGraphDataDir / "import" / "export.cypher"));
  EXPECT_FALSE(fs::exists(home_ / "graph.cypher.gz.part"));
  EXPECT_TRUE(rt.compose_down(ComposeTarget{std::nullopt, ws}, 30s).ok());
  EXPECT_TRUE(rt.list({"velmora-real-neo4j", false}, 5s).containers.empty());
}

}  // namespace
}  // namespace velmora::utils
