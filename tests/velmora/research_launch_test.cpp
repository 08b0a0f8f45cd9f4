// research, stop-research and shutdown through the real program, with the local runtime, a
// real redis-server and a small agent package that records what it was given.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/neo4j/value_json.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "support/velmora_cli.h"
#include "support/env_guard.h"
#include "support/graphd_server.h"
#include "support/local_workspace.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "velmora/registry/key_store.h"

namespace velmora {
namespace {

using test::CliRun;
using test::velmora_run;

namespace fs = std::filesystem;

// The agent writes its whole environment to seen_env.json in its working directory, so the tests
// find the file only if the launcher starts it in the workspace's agent directory. It then sleeps,
// 60 seconds unless AGENT_SECONDS says otherwise, which keeps it running until a test stops it.
const char* RECORDING_AGENT =
    "import os, sys, time, json\n"
    "with open('seen_env.json', 'w') as f:\n"
    "    json.dump(dict(os.environ), f)\n"
    "print('agent up', flush=True)\n"
    "time.sleep(float(os.environ.get('AGENT_SECONDS', '60')))\n";

// Each test gets a new HOME, a Redis port of its own and a managed workspace, demo, with the
// recording agent in place. Tests drive the real program and then look at what it leaves behind:
// the PID file, the investigation records, the agent's log and the environment the agent saw.
// Agents and Redis are real processes that outlive the command that started them, so TearDown
// shuts them down while HOME still points at this test's directory.
class ResearchLaunch : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, with ws_ empty.
    if (!test::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    env_.set("VELMORA_RUNTIME", "local");
    env_.unset("VELMORA_AGENT_INTERPRETER");
    // A known value, so that a test can check that the launcher puts its own directory ahead of it
    // and keeps it.
    env_.set("PYTHONPATH", "/inherited");
    // A port of its own keeps the test away from a Redis already running on the machine and from
    // tests running beside it.
    redis_port_ = test::free_port();
    fs::create_directories(home_ / ".velmora");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next command reads it.
    std::ofstream(home_ / ".velmora" / "config.yaml") << "redis:\n  port: " << redis_port_ << "\n";
    ASSERT_EQ(velmora_run({"init", "demo", "--db-type", "managed"}).status, 0);
    // Set only once init has succeeded, since TearDown takes a non-empty ws_ to mean that there
    // may be something to shut down.
    ws_ = home_ / ".velmora" / "workspaces" / "demo";
    fs::create_directories(ws_ / "agent");
    std::ofstream(ws_ / "agent" / "Agent.py") << RECORDING_AGENT;
  }
  void TearDown() override {
    // Also ends what a test left running when one of its assertions returned early.
    if (!ws_.empty()) velmora_run({"shutdown"});
  }

  Json seen_env() { return seen_env_of(ws_); }
  // Waits for the agent to write the file, looking up to 50 times at 100 ms, about five seconds in
  // all. It takes the workspace as a parameter because some tests launch the agent outside demo.
  static Json seen_env_of(const fs::path& ws) {
    for (int i = 0; i < 50 && !fs::exists(ws / "agent" / "seen_env.json"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Json::parse(platform::fs::read_file(ws / "agent" / "seen_env.json"));
  }
  // The recording agent installed in another workspace of this HOME.
  fs::path with_recording_agent(const std::string& name) {
    // Puts only the agent in place; the workspace itself must have been initialised for the
    // program to know it.
    fs::path ws = home_ / ".velmora" / "workspaces" / name;
    fs::create_directories(ws / "agent");
    std::ofstream(ws / "agent" / "Agent.py") << RECORDING_AGENT;
    return ws;
  }

  // A workspace whose database is the given server, its password in the variable init names.
  int init_external(const std::string& name, const test::GraphdServer& server) {
    // The password never appears among the arguments: it goes into the variable, and the two lines
    // of input answer init's questions with the user name and the choice "environment". The
    // variable stays set after init because later commands of the workspace read the password from
    // it. There is one variable, so a second server with another password would take the place of
    // the first.
    env_.set("NEO4J_PASSWORD", server.password());
    return velmora_run({"init", name, "--db-type", "external", "--db-uri", server.uri()},
                       server.user() + "\nenvironment\n")
        .status;
  }

  // Declared first and so destroyed last, after the environment guard and after TearDown has run
  // its shutdown.
  test::TempHome home_;
  test::EnvGuard env_;
  // Kept as a member because one test writes the configuration file anew and needs the same port.
  int redis_port_ = 0;
  fs::path ws_;
};

// Runs started at once in one workspace: one agent; the others are refused while it runs.
TEST_F(ResearchLaunch, ConcurrentRunsInOneWorkspaceLaunchOneAgent) {
  // Sized before the threads start and not resized after, so each reference stays valid; each
  // thread writes only its own element and needs no lock.
  std::vector<CliRun> runs(3);
  std::vector<std::thread> threads;
  for (auto& r : runs) threads.emplace_back([&r] { r = velmora_run({"research", "Why?", "--ws", "demo"}); });
  for (auto& t : threads) t.join();
  int launched = 0, refused = 0;
  for (const auto& r : runs) {
    // Each comparison adds 0 or 1. Launched and refused runs are counted apart, so a run that
    // failed in some third way leaves the sums short of 1 and 2.
    launched += r.out.find("✓ Velmorating (PID: ") != std::string::npos;
    refused += r.err.find("Research already running (PID: ") != std::string::npos;
  }
  EXPECT_EQ(launched, 1) << runs[0].out << runs[0].err << "\n---\n"
                         << runs[1].out << runs[1].err << "\n---\n"
                         << runs[2].out << runs[2].err;
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(velmora_run({"stop-research", "--ws", "demo"}).status, 0);
}

// Follows one agent through its life: the launch, the environment it got, a second launch refused,
// a mistyped stop that must not touch it, and the real stop.
TEST_F(ResearchLaunch, StartsTheAgentWithItsEnvironmentAndStopsIt) {
  // One line for each case of the .env reader: a comment, quoted values, a value containing "=",
  // names that are refused (PATH, systemroot), a line without "=", a value that is only a comment,
  // and "#" with and without a blank before it.
  std::ofstream(ws_ / ".env")
      << "# keys\nOPENAI_API_KEY = 'sk-test'\nPATH=/evil\nsystemroot=x\nQUOTED=\"a=b\"\n"
         "REDIS_PORT=7000\nexport X=1\nNOEQUALS\nMISTRAL_API_KEY=       # https://console.mistral.ai\n"
         "GROQ_API_KEY=gsk-1   # https://console.groq.com/keys\nHASHED='a #b'\n"
         "ANCHOR=http://x/#top\n\n";
  CliRun r = velmora_run({"research", "What limits battery life?", "--ws", "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Starting Redis service...\n  ✓ "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ Created investigation: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Question: What limits battery life?\n"), std::string::npos);
  // Eight are OPENAI_API_KEY, QUOTED, REDIS_PORT, "export X", MISTRAL_API_KEY, GROQ_API_KEY,
  // HASHED and ANCHOR. The empty MISTRAL_API_KEY counts; PATH, systemroot and NOEQUALS do not.
  EXPECT_NE(r.out.find("  Loading environment variables...\n  ✓ Loaded 8 environment variables\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("🧠 Velmorating...\n✓ Velmorating (PID: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("When done, stop your agent: velmora stop-research --ws demo"), std::string::npos);

  // The file holds the PID, a newline and the investigation's id with nothing after it, so the
  // rest of the text is exactly eight characters.
  std::string pid_text = platform::fs::read_file(ws_ / ".agent.pid");
  auto nl = pid_text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  pid_t pid = std::stoi(pid_text.substr(0, nl));
  std::string inv = pid_text.substr(nl + 1);
  EXPECT_EQ(inv.size(), 8u);
  EXPECT_TRUE(fs::exists(ws_ / ".investigations" / (inv + ".yaml")));

  Json env = seen_env();
  EXPECT_EQ(env["VELMORA_WORKSPACE"], "demo");
  EXPECT_EQ(env["VELMORA_INVESTIGATION_ID"], inv);
  EXPECT_EQ(env["VELMORA_RESEARCH_QUESTION"], "What limits battery life?");
  EXPECT_EQ(env["VELMORA_NO_INTERACTIVE"], "1");
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["OPENAI_API_KEY"], "sk-test");
  // The line is split at its first "=", so the second one belongs to the value.
  EXPECT_EQ(env["QUOTED"], "a=b");
  EXPECT_EQ(env["REDIS_PORT"], "7000");  // .env entries override the launcher's rows
  // The local Redis answers only to the password made when it started, kept in the global
  // configuration; the agent gets it in its environment.
  Json global = platform::yaml::load_file(home_ / ".velmora" / "config.yaml");
  // Fatal, because get<std::string>() below throws on a value that is not a string.
  ASSERT_TRUE(global["redis"]["password"].is_string());
  EXPECT_EQ(global["redis"]["password"].get<std::string>().size(), 32u);
  EXPECT_EQ(env["REDIS_PASSWORD"], global["redis"]["password"]);
  // The name is everything before the "=", so the word "export" stays part of it.
  EXPECT_EQ(env["export X"], "1");
  EXPECT_EQ(env["MISTRAL_API_KEY"], "");    // a value that is only a comment sets nothing
  EXPECT_EQ(env["GROQ_API_KEY"], "gsk-1");  // an unquoted value ends at a "#" after a blank
  EXPECT_EQ(env["HASHED"], "a #b");         // a quoted one keeps it
  EXPECT_EQ(env["ANCHOR"], "http://x/#top");
  // The agent gets this installation's Python face first, whatever the caller's PYTHONPATH.
  EXPECT_EQ(env["PYTHONPATH"].get<std::string>().rfind(
                fs::weakly_canonical(test::build_dir() / "python").string() + ":/inherited", 0),
            0u)
      << env["PYTHONPATH"];
  // The refused entries leave the PATH the agent was launched with and add no systemroot.
  EXPECT_NE(env["PATH"], "/evil");
  EXPECT_FALSE(env.contains("systemroot"));

  // The refusal names the PID read from the file above, so it is the first agent that stands in
  // the way.
  CliRun again = velmora_run({"research", "Another question", "--ws", "demo"});
  EXPECT_NE(again.err.find("Research already running (PID: " + std::to_string(pid) + ")"), std::string::npos)
      << again.err;

  // stop-research takes its workspace only through --ws. A bare name is a usage error that
  // suggests the right command, and nothing is stopped.
  CliRun stray = velmora_run({"stop-research", "demo"});
  EXPECT_EQ(stray.status, 2);
  EXPECT_EQ(stray.err, "Error: Got unexpected argument 'demo'\nDid you mean: velmora stop-research --ws demo\n");
  // Signal 0 delivers nothing and only tells whether the process exists: the agent survived the
  // mistyped command.
  EXPECT_EQ(::kill(pid, 0), 0);

  CliRun stopped = velmora_run({"stop-research", "--ws", "demo"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out.rfind("Stopping research (PID: " + std::to_string(pid) + ")...\n✓ Research stopped\n", 0), 0u)
      << stopped.out;
  EXPECT_NE(stopped.out.find("To resume: velmora research -i <investigation-id> --ws demo"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws_ / ".agent.pid"));
  // Stopping removed the PID file, so a second stop finds nothing to do and says so without an
  // error.
  EXPECT_EQ(velmora_run({"stop-research", "--ws", "demo"}).out, "No research is running\n");
}

TEST_F(ResearchLaunch, AnAgentThatExitsAtOnceIsReported) {
  // Opening the file for writing empties it, so this script takes the place of the recording
  // agent.
  std::ofstream(ws_ / "agent" / "Agent.py") << "import sys\nprint('boom: missing key', file=sys.stderr)\nsys.exit(3)\n";
  CliRun r = velmora_run({"research", "Q", "--ws", "demo"});
  // The launch exits with 0 although the agent failed; the failure shows in the message on
  // standard error.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Error: Research exited immediately. Check logs:\nboom: missing key"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(ws_ / ".agent.pid"));
  // The agent's standard error goes to the log, and the text after "Check logs:" above is the same
  // line.
  EXPECT_EQ(platform::fs::read_file(ws_ / "logs" / "agent.log"), "boom: missing key\n");
}

TEST_F(ResearchLaunch, AnAgentThatFinishesAtOnceIsReportedAsFinished) {
  // Its own HOME and no PYTHONPATH: the face still comes from the installation.
  env_.unset("PYTHONPATH");
  // The import works only if the launcher itself provides the path to the Python package, now that
  // PYTHONPATH is unset. The eighty lines are more than the report shows, so it can be checked
  // that the last lines appear and the first does not.
  std::ofstream(ws_ / "agent" / "Agent.py") << "import velmora.core.agents\nfor i in range(80): print('line', i)\n"
                                               "print('Research finished after 1 iteration(s)')\n";
  CliRun r = velmora_run({"research", "Q", "--ws", "demo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("✓ Research finished. Last lines of the log:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("line 79\nResearch finished after 1 iteration(s)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("line 0\n"), std::string::npos);  // the tail, not the head
  EXPECT_NE(r.out.find("Full log: velmora agent logs demo"), std::string::npos);
  // A finished agent leaves no PID file, so it does not block the next launch.
  EXPECT_FALSE(fs::exists(ws_ / ".agent.pid"));
}

// Resuming B leaves an investigation A that is in progress as it is.
TEST_F(ResearchLaunch, ResumingOneInvestigationPausesNoOther) {
  // Gives an empty string when nothing was created, which the length checks below turn into a
  // fatal failure.
  auto created = [&](const std::string& question) {
    CliRun r = velmora_run({"inv", "create", question, "--ws", "demo"});
    const std::string marker = "✓ Created investigation: ";
    auto at = r.out.find(marker);
    return at == std::string::npos ? std::string() : r.out.substr(at + marker.size(), 8);
  };
  const std::string a = created("First question"), b = created("Second question");
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(b.size(), 8u);
  fs::path a_file = ws_ / ".investigations" / (a + ".yaml");
  Json a_record = platform::yaml::load_file(a_file);
  // Written straight into the record, so A is in progress without any agent running for it.
  a_record["status"] = "in_progress";
  platform::fs::write_file_atomic(a_file, platform::yaml::dump(a_record));

  CliRun r = velmora_run({"research", "-i", b, "--ws", "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("✓ Resuming investigation: " + b), std::string::npos) << r.out;
  EXPECT_EQ(platform::yaml::load_file(a_file)["status"], "in_progress");
  // Both are now in progress: launching B marks B and leaves A's record alone.
  EXPECT_EQ(platform::yaml::load_file(ws_ / ".investigations" / (b + ".yaml"))["status"], "in_progress");
  EXPECT_EQ(velmora_run({"stop-research", "--ws", "demo"}).status, 0);
}

TEST_F(ResearchLaunch, StalePidFilesAreNeverSignalled) {
  // A live process that is not this workspace's agent: the record is stale.
  platform::process::ProcessSpec sleeper;
  // Alive long enough to still be running when the command checks the PID, but with nothing to
  // show that it is this workspace's agent.
  sleeper.argv = {"sleep", "30"};
  pid_t stranger = platform::process::spawn_detached(sleeper);
  platform::fs::write_file_atomic(ws_ / ".agent.pid", std::to_string(stranger) + "\nabcd1234");
  CliRun r = velmora_run({"stop-research", "--ws", "demo"});
  EXPECT_EQ(r.out, "Research was not running (removing stale PID file)\n");
  // The stranger is still alive: a PID in the file is not enough for a signal to be sent to it.
  EXPECT_EQ(::kill(stranger, 0), 0);
  ::kill(stranger, SIGKILL);

  // No number can be read from this one. Unlike the stale record above, which is removed, the file
  // is left in place and an error is reported.
  platform::fs::write_file_atomic(ws_ / ".agent.pid", "abc\n");
  CliRun bad = velmora_run({"stop-research", "--ws", "demo"});
  EXPECT_NE(bad.err.find("Error stopping research: "), std::string::npos);
  EXPECT_TRUE(fs::exists(ws_ / ".agent.pid"));
}

TEST_F(ResearchLaunch, RefusalsBeforeAnythingStarts) {
  // Standard error is compared as a whole for each row, so no second message may come with the
  // expected one.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"research", "Q"}, "Error: No workspace specified. Use --ws or 'velmora use <name>'\n"},
      {{"research", "--ws", "demo"}, "Error: Provide a research question or --investigation to resume\n"},
      {{"research", "Q", "--ws", "nope"}, "Error: Workspace 'nope' not found\n"},
      {{"stop-research"}, "Error: No workspace specified. Use --ws or 'velmora use <name>'\n"},
  };
  // Reduces the configuration to the Redis port, so that no default workspace can come from it and
  // the rows without --ws meet the refusal they expect.
  fs::remove(home_ / ".velmora" / "config.yaml");
  std::ofstream(home_ / ".velmora" / "config.yaml") << "redis:\n  port: " << redis_port_ << "\n";
  for (const auto& tc : cases) {
    CliRun r = velmora_run(tc.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, tc.err) << tc.args[0];
  }
  // Done after the table, as its rows must fail for their own reasons and not for a missing agent.
  fs::remove(ws_ / "agent" / "Agent.py");
  CliRun none = velmora_run({"research", "Q", "--ws", "demo"});
  // The complaint goes to standard error and the advice on how to install an agent to standard
  // output.
  EXPECT_NE(none.err.find("\nNo agent installed in workspace\n"), std::string::npos) << none.err;
  EXPECT_NE(none.out.find("Install an agent with: velmora agent install <agent-name> --ws demo"), std::string::npos);
}

TEST_F(ResearchLaunch, ShutdownStopsAgentsThenRedis) {
  ASSERT_EQ(velmora_run({"research", "Q", "--ws", "demo"}).status, 0);
  ASSERT_TRUE(fs::exists(ws_ / ".agent.pid"));
  // Answering "n" lists what would be stopped and then leaves it running, as the PID file shows.
  CliRun declined = velmora_run({"shutdown", "--confirm", "true"}, "n\n");
  EXPECT_NE(declined.out.find("Found 1 workspace(s):\n  • demo (research running)\n"), std::string::npos)
      << declined.out;
  EXPECT_NE(declined.out.find("Cancelled"), std::string::npos);
  EXPECT_TRUE(fs::exists(ws_ / ".agent.pid"));
  // Asked where no answer can be read (a script), it stops nothing and names the way without the
  // question.
  CliRun unanswered = velmora_run({"shutdown", "--confirm", "true"});
  // An unreadable answer is an error with exit code 1 and is not taken as either yes or no.
  EXPECT_EQ(unanswered.status, 1);
  EXPECT_EQ(unanswered.err, "Error: No answer could be read; use --confirm false to go ahead without the question\n");
  EXPECT_TRUE(fs::exists(ws_ / ".agent.pid"));

  // Without --confirm no question is asked, so the command needs no input.
  CliRun r = velmora_run({"shutdown"});
  EXPECT_NE(r.out.find("Stopping research agents...\n  ✓ Stopped research in demo\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Stopping global services...\n  ✓ Redis stopped\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("All services stopped."), std::string::npos);
  EXPECT_FALSE(fs::exists(ws_ / ".agent.pid"));
  // The whole output is compared: after a full shutdown neither an agent nor Redis is found.
  EXPECT_EQ(velmora_run({"shutdown"}).out, "Stopping all Velmora services...\n\nNothing is running.\n");
}

// The agent reaches the database every other command of the workspace reaches: an external one
// at its own address with its login (the password from the variable password_env names), a local
// one at the loopback address of its port, never at "localhost".
TEST_F(ResearchLaunch, TheAgentGetsTheWorkspacesOwnDatabase) {
  if (!test::GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
  // Plays the far server; ext points at it, while loc has a database of its own.
  test::GraphdServer elsewhere;
  ASSERT_EQ(init_external("ext", elsewhere), 0);
  test::LocalWorkspace local("loc");
  // The address and login each workspace's agent should see. For loc the password is the one in
  // its velmora.yaml, for ext the one init_external put into the variable.
  struct Case {
    std::string workspace, uri, user, password;
  } cases[] = {
      {"ext", elsewhere.uri(), elsewhere.user(), elsewhere.password()},
      {"loc", "bolt://127.0.0.1:" + std::to_string(local.bolt_port()), "neo4j",
       platform::yaml::load_file(local.dir() / "velmora.yaml")["database"]["auth"]["password"].get<std::string>()},
  };
  for (const auto& c : cases) {
    const fs::path ws = with_recording_agent(c.workspace);
    CliRun r = velmora_run({"research", "Q", "--ws", c.workspace});
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << c.workspace << "\n" << r.err;
    // Read from this workspace's directory; seen_env() would look in demo.
    Json env = seen_env_of(ws);
    EXPECT_EQ(env["VELMORA_NEO4J_URI"], c.uri) << c.workspace;
    EXPECT_EQ(env["VELMORA_NEO4J_USER"], c.user) << c.workspace;
    EXPECT_EQ(env["VELMORA_NEO4J_PASS"], c.password) << c.workspace;
    // Stopped before the next row starts. For ext this is also the step that sets the "paused"
    // status checked in the graph below.
    EXPECT_EQ(velmora_run({"stop-research", "--ws", c.workspace}).status, 0);
  }
  // The investigation is in the graph the agent stores into.
  platform::neo4j::Driver driver(elsewhere.uri(), platform::neo4j::basic_auth(elsewhere.user(), elsewhere.password()));
  auto session = driver.session();
  // An aggregate without grouping returns one row even on an empty graph, so it is the count that
  // shows the investigation was stored.
  auto rows = session.run("MATCH (i:Investigation) RETURN count(i) AS n, collect(i.status) AS s").list();
  ASSERT_EQ(rows.size(), 1u);
  // The server is new, so the only investigation there is the one research created for ext.
  EXPECT_EQ(rows[0]["n"].as_int(), 1);
  // stop-research paused it there, as it pauses a local one.
  EXPECT_EQ(platform::neo4j::to_json(rows[0]["s"]), Json::array({"paused"}));
}

// A run that ends while the launch still watches it is reported with its outcome, and only an
// agent still at work is pointed to the dashboard.
TEST_F(ResearchLaunch, ARunThatEndsInItsFirstSecondsIsReportedWithItsOutcome) {
  // One agent that succeeds after three seconds and one that fails at once. The first row holds
  // only if the launch watches its agent for longer than those three seconds.
  struct Case {
    const char* agent;
    const char* said;  // on standard output, or on standard error for a failure
    bool failed;
  } cases[] = {
      {"import time\ntime.sleep(3)\nprint('Research finished after 1 iteration(s)')\n",
       "✓ Research finished. Last lines of the log:\n", false},
      {"import sys\nprint('Research failed: no model call succeeded (4 failed); the last error: OpenAI API key not "
       "configured', flush=True)\nsys.exit(1)\n",
       "Error: Research failed: no model call succeeded (4 failed); the last error: OpenAI API key not configured\n",
       true},
  };
  for (const auto& c : cases) {
    std::ofstream(ws_ / "agent" / "Agent.py", std::ios::trunc) << c.agent;
    CliRun r = velmora_run({"research", "Q", "--ws", "demo"});
    // Both outcomes exit with 0; the stream and the text tell them apart.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE((c.failed ? r.err : r.out).find(c.said), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("Next:"), std::string::npos) << r.out;
    // The left side is true when the success line is absent, which has to match the row: absent
    // (true) for the failed agent, present (false) for the one that finished.
    EXPECT_EQ(r.out.find("✓ Research finished") == std::string::npos, c.failed) << r.out;
    EXPECT_FALSE(fs::exists(ws_ / ".agent.pid"));
  }
}

// stop-research pauses the investigation its agent was launched for, not an older one left in
// progress (by a shutdown, say).
TEST_F(ResearchLaunch, StopResearchPausesTheInvestigationOfItsAgent) {
  // Here the records live in a graph, so the two statuses are read back with Cypher queries
  // instead of from files.
  test::LocalWorkspace local("loc");
  const fs::path ws = with_recording_agent("loc");
  auto created = [&](const std::string& question) {
    CliRun r = velmora_run({"inv", "create", question, "--ws", "loc"});
    const std::string marker = "✓ Created investigation: ";
    auto at = r.out.find(marker);
    return at == std::string::npos ? std::string() : r.out.substr(at + marker.size(), 8);
  };
  const std::string old_one = created("Old question"), new_one = created("New question");
  // Makes the old one look like a run cut short. Once the new one is launched two investigations
  // are in progress, so the status alone could not tell stop-research which to pause.
  ASSERT_EQ(velmora_run({"inv", "update", old_one, "--status", "in_progress", "--ws", "loc"}).status, 0);
  ASSERT_EQ(velmora_run({"research", "-i", new_one, "--ws", "loc"}).status, 0);
  CliRun stopped = velmora_run({"stop-research", "--ws", "loc"});
  EXPECT_NE(stopped.out.find("  Investigation '" + new_one + "' paused\n"), std::string::npos) << stopped.out;
  // The old one must keep its status: only the investigation of the stopped agent is paused.
  EXPECT_NE(local.shell("MATCH (i:Investigation {id: '" + old_one + "'}) RETURN i.status AS s").find("in_progress"),
            std::string::npos);
  EXPECT_NE(local.shell("MATCH (i:Investigation {id: '" + new_one + "'}) RETURN i.status AS s").find("paused"),
            std::string::npos);
}

// The first id after a "✓ Created investigation: " line.
std::string created_id(const CliRun& r) {
  const std::string marker = "✓ Created investigation: ";
  auto at = r.out.find(marker);
  return at == std::string::npos ? std::string() : r.out.substr(at + marker.size(), 8);
}

// A workspace whose graph server is elsewhere: the reference agent's mock run stores there, and
// every command that reads or writes its investigations, knowledge or status goes there too.
TEST_F(ResearchLaunch, AFarDatabaseIsTheWorkspacesDatabaseForEveryCommand) {
  if (!test::GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
  platform::process::ProcessSpec face;
  // Tries the imports in a process of its own with the build's Python directory on the path; if
  // they fail, the reference agent could not run and the test is skipped.
  face.argv = {"env", "PYTHONPATH=" + (test::build_dir() / "python").string(), "python3", "-c",
               "import velmora.core.agents, velmora.orchestrators.swarm"};
  if (platform::process::run(face).exit_code != 0) GTEST_SKIP() << "the Python face is not built";
  test::GraphdServer elsewhere;
  ASSERT_EQ(init_external("far", elsewhere), 0);
  const fs::path ws = home_ / ".velmora" / "workspaces" / "far";
  CliRun installed =
      velmora_run({"agent", "install", (test::source_dir() / "agents" / "research").string(), "--ws", "far"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  {
    // Every outside service the run could reach points at a closed loopback port.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());
    // The stream lives only in this block, so the file is written out and closed before research
    // loads it.
    std::ofstream env(ws / ".env");
    // The mock provider and a single iteration keep the run short and free of real model calls.
    env << "LLM_PROVIDER=mock\nVELMORA_MAX_ITERATIONS=1\n";
    for (const char* var : {"VELMORA_HF_ENDPOINT", "VELMORA_PUBMED_URL", "VELMORA_OPENALEX_URL",
                            "VELMORA_SEMANTIC_SCHOLAR_URL", "VELMORA_BIORXIV_API", "VELMORA_ARXIV_URL",
                            "VELMORA_PERPLEXITY_URL", "VELMORA_MISTRAL_URL", "VELMORA_GOOGLE_SEARCH_URL"})
      env << var << "=" << closed << "\n";
  }
  CliRun research = velmora_run({"research", "Why is the sky blue?", "--ws", "far"});
  const std::string id = created_id(research);
  ASSERT_EQ(id.size(), 8u) << research.out << research.err;
  // Asks once a second until the agent is gone, at most 240 times, so about four minutes plus the
  // time the commands take. Running out of tries is not an error here; the status check below then
  // fails.
  for (int i = 0; i < 240 && velmora_run({"agent", "status", "far"}).out.find("Agent running") != std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::seconds(1));

  // Reads the far graph directly, so the checks do not depend on the commands under test.
  platform::neo4j::Driver far(elsewhere.uri(), platform::neo4j::basic_auth(elsewhere.user(), elsewhere.password()));
  auto status_in_far_graph = [&](const std::string& investigation) {
    auto session = far.session();
    auto rows = session.run("MATCH (i:Investigation {id: $id}) RETURN i.status AS s", {{"id", investigation}}).list();
    // An investigation that is not in that graph gives an empty string, which equals none of the
    // expected statuses.
    return rows.empty() ? std::string() : rows[0]["s"].as_string();
  };
  // Fatal, since the commands below all work on a completed run; the agent's log is shown to
  // explain a failure.
  ASSERT_EQ(status_in_far_graph(id), "completed") << platform::fs::read_file(ws / "logs" / "agent.log");

  registry::key_store::save_config(Json{{"auth", {{"velmora_user", "alice"}}}});
  const std::string exported = (home_ / "far.vlmr").string();
  // Each row is a command and a piece of the output it can give only with this workspace's data or
  // database. The rows run in order, and the file that export writes is read after the loop.
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"inv", "list", "--ws", "far"}, "completed"},
      {{"inv", "status", id, "--ws", "far"}, "\nDatabase:\n  Findings: "},
      {{"status", id, "--ws", "far"}, "Status: completed\n"},
      {{"db", "status", "--ws", "far"}, "Database: Up, external"},
      {{"export", id, "--ws", "far", "-o", exported}, "✓ Exported to: " + exported},
      {{"commit", id, "--ws", "far", "-m", "First"}, "✓ Commit created: "},
  };
  for (const auto& c : cases) {
    CliRun r = velmora_run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << c.args[0] << "\n" << r.out << r.err;
  }
  EXPECT_NE(platform::fs::read_file(exported).find(id), std::string::npos);

  // A PID file left by an agent that is gone: the run it was launched for is paused there.
  const std::string second = created_id(velmora_run({"inv", "create", "Second question", "--ws", "far"}));
  ASSERT_EQ(second.size(), 8u);
  // Marked by hand, as no agent was launched for it; a run whose agent died would leave the same
  // status.
  ASSERT_EQ(velmora_run({"inv", "update", second, "--status", "in_progress", "--ws", "far"}).status, 0);
  ASSERT_EQ(status_in_far_graph(second), "in_progress");
  // The number is above the highest PID Linux gives out, so no live process can have it. The
  // second line names the investigation to pause.
  platform::fs::write_file_atomic(ws / ".agent.pid", "999999999\n" + second);
  CliRun stopped = velmora_run({"stop-research", "--ws", "far"});
  EXPECT_NE(
      stopped.out.find("Research was not running (removing stale PID file)\n  Investigation '" + second + "' paused\n"),
      std::string::npos)
      << stopped.out << stopped.err;
  EXPECT_EQ(status_in_far_graph(second), "paused");
  // Only the investigation named in the PID file changes; the finished one keeps its status.
  EXPECT_EQ(status_in_far_graph(id), "completed");
}

// `stop` of one workspace leaves the shared Redis to an agent that still runs elsewhere (here
// the agent of a workspace whose database is not on this machine's runtime at all).
TEST_F(ResearchLaunch, StopKeepsRedisForAnAgentOfAnyWorkspace) {
  if (!test::GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
  // This agent needs the shared Redis and must still be running when the other workspace is
  // stopped.
  ASSERT_EQ(velmora_run({"research", "Q", "--ws", "demo"}).status, 0);
  ASSERT_TRUE(fs::exists(ws_ / ".agent.pid"));
  test::LocalWorkspace local("loc");
  CliRun r = velmora_run({"stop", "loc"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The message names the workspace whose agent keeps Redis up, which is demo and not the one
  // being stopped.
  EXPECT_NE(r.out.find("  (Redis still running for research in demo)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("stopping Redis"), std::string::npos) << r.out;
  // Asks the services themselves, since the text printed by stop would not show whether Redis
  // really stayed up.
  CliRun listed = velmora_run({"services", "status"});
  EXPECT_NE(listed.out.find("Redis:   ✓ Running"), std::string::npos) << listed.out;
  EXPECT_EQ(velmora_run({"stop-research", "--ws", "demo"}).status, 0);
}

}  // namespace
}  // namespace velmora
