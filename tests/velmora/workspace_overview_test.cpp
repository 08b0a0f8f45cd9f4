/*
 * Runs the workspace list, info, status and remove commands against a temporary home and a
 * scripted docker, then checks the text they print and what they leave on disk. A test lays out
 * workspace directories and container files, hands a command to capture(), and compares the output
 * and error text it returns, in places also the docker log. The search path, the runtime choice
 * and the fake's directory live in the process environment, so SetUp sets them and TearDown puts
 * them back. Most tests call a handler directly through a built context; the last one goes through
 * the full command tree, to check that typed arguments reach the handlers.
 */
#include "velmora/commands/workspace_overview.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/build_paths.h"
#include "support/declared_context.h"
#include "support/local_workspace.h"
#include "support/temp_home.h"
#include "velmora/command_core.h"
#include "velmora/constants.h"
#include "velmora/utils/container_runtime.h"

namespace fs = std::filesystem;
namespace ws = velmora::commands::workspace;
namespace cli = velmora::platform::cli;
using velmora::constants::CONFIG_FILE;
using velmora::constants::WORKSPACES_DIR;

namespace {

// A stand-in for the Docker program: `ps` answers from files under $FAKE_DOCKER (running/<name>
// and exited/<name> hold the status text), every call is logged to $FAKE_DOCKER/log.
const char* kFakeDocker = R"(#!/bin/sh
echo "$*" >> "$FAKE_DOCKER/log"
if [ "$1" = ps ]; then
  shift; all=0; name=""; fmt=""
  while [ $# -gt 0 ]; do
    case "$1" in -a) all=1;; --filter) shift; name="${1#name=}";; --format) shift; fmt="$1";; esac
    shift
  done
  dirs="running"; [ $all = 1 ] && dirs="running exited"
  for d in $dirs; do
    for f in "$FAKE_DOCKER/$d"/*; do
      [ -e "$f" ] || continue
      c=$(basename "$f")
      case "$c" in *"$name"*) if [ "$fmt" = "{{.Names}}" ]; then echo "$c"; else printf '%s\t' "$c"; cat "$f"; fi;; esac
    done
  done
  exit 0
fi
[ "$1" = stop ] && [ -e "$FAKE_DOCKER/no-such" ] && exit 1
exit 0
)";

// Replaces whatever the file held, so a test can rewrite the config between two commands. The
// stream is a temporary that closes at the end of its statement, so the text is on disk before the
// next command reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The script and the fixture share one directory through FAKE_DOCKER, so a test changes what
// docker reports just by adding a file. The helpers take no file away again: a container once
// added stays listed until the test ends.
class WorkspaceOverviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = home_ / "fake";
    fs::create_directories(fake_ / "bin");
    fs::create_directories(fake_ / "running");
    fs::create_directories(fake_ / "exited");
    write(fake_ / "bin" / "docker", kFakeDocker);
    // The shell script can only be started from the search path once it has its execute bit.
    fs::permissions(fake_ / "bin" / "docker", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    old_path_ = path ? path : "";
    // The fake's directory comes first, so it wins over a real docker on the machine. The old path
    // stays behind it, since the script itself needs basename and cat.
    setenv("PATH", ((fake_ / "bin").string() + ":" + old_path_).c_str(), 1);
    setenv("FAKE_DOCKER", fake_.c_str(), 1);
    // Fixes the runtime so that results don't depend on the machine; tests about runtime choice
    // unset or change it themselves.
    setenv("VELMORA_RUNTIME", "docker", 1);
    fs::create_directories(WORKSPACES_DIR());
  }
  // Tests also overwrite these variables in mid-run, for example pointing PATH at a directory that
  // doesn't exist, so the restore happens here rather than in each test.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_DOCKER");
    unsetenv("VELMORA_RUNTIME");
  }

  // The commands as the boundary runs them, their workspace resolved from the name (or the current
  // workspace) first.
  void run_info(const std::optional<std::string>& name) {
    // With no name the map stays empty, which is not the same input as a name that is the empty
    // string. InfoErrors covers both.
    std::map<std::string, std::string> texts;
    if (name) texts["name"] = *name;
    velmora::test::with_context({"workspace", "info"}, texts, console_, [](const auto& ctx) { ws::info(ctx); });
  }
  void run_list() {
    velmora::test::with_context({"workspace", "list"}, {}, console_, [](const auto& ctx) { ws::list(ctx); });
  }
  void run_status(const std::optional<std::string>& name) {
    std::map<std::string, std::string> texts;
    if (name) texts["name"] = *name;
    velmora::test::with_context({"workspace", "status"}, texts, console_, [](const auto& ctx) { ws::status(ctx); });
  }
  void run_remove(const std::string& name) {
    velmora::test::with_context({"workspace", "remove"}, {{"name", name}}, console_,
                                [](const auto& ctx) { ws::remove(ctx); });
  }

  // The directory name is the workspace's identity on disk; the yaml may give a name of its own or
  // none, as beta does in the first list test.
  fs::path make_ws(const std::string& name, const std::string& yaml) {
    fs::path dir = WORKSPACES_DIR() / name;
    write(dir / "velmora.yaml", yaml);
    return dir;
  }
  // Makes docker report a live container. For alpha this writes running/velmora-alpha-neo4j
  // holding "Up 3 minutes", which the fake's ps prints as the name, a tab and that status.
  void running(const std::string& ws, const std::string& status = "Up 3 minutes") {
    write(fake_ / "running" / ("velmora-" + ws + "-neo4j"), status + "\n");
  }
  // A container recorded here shows up only when ps is called with -a, so a plain ps sees the
  // workspace as having nothing running.
  void exited(const std::string& ws) {
    write(fake_ / "exited" / ("velmora-" + ws + "-neo4j"), "Exited (0) 2 hours ago\n");
  }
  // The log file first appears with the first docker call, so an empty result means docker was not
  // called since the test began or since the log was removed.
  std::string docker_log() { return fs::exists(fake_ / "log") ? velmora::platform::fs::read_file(fake_ / "log") : ""; }

  template <class F>
  // What the command prints, its errors as the boundary prints them; each ends it with status 0.
  std::pair<std::string, std::string> capture(F f) {
    // Cleared in place because console_ is bound to this very object. Without it a second capture
    // in the same test would also return the first one's text.
    outcome_ = {};
    // A command that fails with a printed error still ends with status 0 here, so tests tell
    // success from failure by the error text, not by the status.
    const int status = cli::guarded(f, console_);
    EXPECT_EQ(status, 0) << outcome_.err;
    // Returns copies, so an earlier result stays usable after a later capture clears outcome_.
    return {outcome_.out, outcome_.err};
  }

  velmora::test::TempHome home_;
  fs::path fake_;
  std::string old_path_;
  // What each question is answered (none: no answer can be read).
  std::function<std::optional<std::string>()> answer_;
  // Declared before console_, which refers to it, so it is built first and destroyed last.
  cli::Outcome outcome_;
  // The lambda looks at answer_ when a question is asked, not when the console is built, so a test
  // can change the answer between commands. An unset answer_ is checked first, since calling an
  // empty std::function throws.
  cli::OutcomeConsole console_{outcome_, [this] { return answer_ ? answer_() : std::nullopt; }};
};

// Three kinds of directory sit side by side: readable workspaces get a row, one with unreadable
// yaml gets a warning instead, and one with no velmora.yaml is passed over without a word.
TEST_F(WorkspaceOverviewTest, ListShowsRowsMarksAndWarnings) {
  fs::path a = make_ws("alpha", "name: alpha\nmain_agent:\n  type: researcher\nport: 8100\ndatabase:\n  type: local\n");
  fs::create_directories(a / "subagents" / "one");
  fs::create_directories(a / "subagents" / "two");
  // A plain file among the subagents must not be counted: alpha has two subagent directories and
  // this file, and its row must show 2.
  write(a / "subagents" / "file.txt", "x");
  write(a / "knowledge_manifest.yaml", "imported:\n  - a\n  - b\n  - c\n");
  // This yaml has no name key, so beta can only appear in the listing under its directory name. It
  // also leaves out the agent type and the port.
  fs::path b = make_ws("beta", "main_agent:\n  source: acct/agent\ndatabase:\n  type: managed\n");
  // An empty manifest must neither fail the row nor raise a warning.
  write(b / "knowledge_manifest.yaml", "");
  fs::create_directories(b / "subagents");
  write(b / "subagents" / "only-a-file", "x");
  make_ws("broken", "name: [unclosed\n");
  fs::create_directories(WORKSPACES_DIR() / "no-config");
  running("alpha");
  write(CONFIG_FILE(), "current_workspace: " + (WORKSPACES_DIR() / "alpha").string() + "\n");

  auto [out, err] = capture([&] { run_list(); });
  EXPECT_NE(err.find("Warning: Could not read workspace broken: "), std::string::npos) << err;
  EXPECT_EQ(out.find("no-config"), std::string::npos);
  EXPECT_EQ(out.find("broken"), std::string::npos);
  std::string alpha_line, beta_line;
  std::istringstream lines(out);
  // Picks out each workspace's row so that the checks below can't be satisfied by text from
  // another row or from the legend.
  for (std::string line; std::getline(lines, line);) {
    if (line.find("alpha") != std::string::npos) alpha_line = line;
    if (line.find("beta") != std::string::npos) beta_line = line;
  }
  EXPECT_EQ(alpha_line.rfind('*', 0), 0u) << alpha_line;
  EXPECT_NE(alpha_line.find("●"), std::string::npos);
  // The type is cut to its first eight letters: "researcher" must appear as "research" followed by
  // a space, and the whole word must be absent.
  EXPECT_NE(alpha_line.find("research "), std::string::npos);
  EXPECT_EQ(alpha_line.find("researcher"), std::string::npos);
  // The two subagent directories, and below them the three imported entries of the manifest.
  EXPECT_NE(alpha_line.find("2  "), std::string::npos);
  EXPECT_NE(alpha_line.find("3  "), std::string::npos);
  EXPECT_NE(alpha_line.find("8100"), std::string::npos);
  EXPECT_EQ(beta_line.find('*'), std::string::npos) << beta_line;
  EXPECT_NE(beta_line.find("○"), std::string::npos);
  EXPECT_NE(beta_line.find("unknown"), std::string::npos);
  EXPECT_NE(beta_line.find('-'), std::string::npos);
  EXPECT_NE(out.find("\n\n* = current workspace\n● = running  ○ = stopped\n"), std::string::npos) << out;
}

// The current mark depends on comparing path text as stored. The same directory with a trailing
// slash, or just the bare name, marks nothing.
TEST_F(WorkspaceOverviewTest, ListMarksOnlyTheExactStoredPath) {
  make_ws("alpha", "name: alpha\n");
  for (const std::string& stored : {(WORKSPACES_DIR() / "alpha").string() + "/", std::string("alpha")}) {
    write(CONFIG_FILE(), "current_workspace: " + stored + "\n");
    auto [out, err] = capture([&] { run_list(); });
    // Two spaces after the star tell a marked row from the legend, which reads "* = current
    // workspace" with one space and is printed in both cases.
    EXPECT_EQ(out.find("*  "), std::string::npos) << stored << "\n" << out;
  }
}

// The listing's name filter matches any name that contains the container's: only the
// workspace's own container makes it running.
TEST_F(WorkspaceOverviewTest, ListCountsOnlyTheWorkspacesOwnContainer) {
  make_ws("demo", "name: demo\n");
  // The fake matches names by substring, as docker's filter does, so asking for velmora-demo-neo4j
  // returns this longer name too. The command has to compare the names it gets back.
  write(fake_ / "running" / "velmora-demo-neo4j-old", "Up 2 hours\n");
  auto [out, err] = capture([&] { run_list(); });
  // The name is padded to eight characters before the mark: "demo" and four spaces here, "alpha"
  // and three spaces in a later test.
  EXPECT_NE(out.find("demo    ○"), std::string::npos) << out;
  running("demo");
  auto [out2, err2] = capture([&] { run_list(); });
  EXPECT_NE(out2.find("demo    ●"), std::string::npos) << out2;
}

// The workspaces directory exists but is empty. The listing then offers a hint, while status
// without a name prints nothing.
TEST_F(WorkspaceOverviewTest, ListAndStatusWithNoWorkspace) {
  auto [out, err] = capture([&] { run_list(); });
  EXPECT_EQ(out, "No workspaces found. Create one with: velmora init <name>\n");
  auto [sout, serr] = capture([&] { run_status(std::nullopt); });
  EXPECT_EQ(sout, "");
}

TEST_F(WorkspaceOverviewTest, ListWithoutDockerWarnsPerWorkspace) {
  make_ws("alpha", "name: alpha\n");
  // Hides the fake and a real docker alike, so the runtime can't be started at all. The workspace
  // then drops out of the listing with a warning, and with no rows left the text for an empty list
  // is printed.
  setenv("PATH", "/nonexistent", 1);
  auto [out, err] = capture([&] { run_list(); });
  EXPECT_NE(err.find("Warning: Could not read workspace alpha: "), std::string::npos) << err;
  EXPECT_EQ(out, "No workspaces found. Create one with: velmora init <name>\n");
}

// Under the "auto" setting the engine is probed (`docker info`) only for a workspace that
// records no runtime of its own.
TEST_F(WorkspaceOverviewTest, ListAsksEachWorkspaceTheRuntimeItRecords) {
  // Removes the fixture's fixed choice, leaving the decision to each workspace's yaml.
  unsetenv("VELMORA_RUNTIME");
  make_ws("alpha", "name: alpha\nruntime: docker\n");
  make_ws("gamma", "name: gamma\nruntime: local\n");
  running("alpha");
  running("gamma");  // Docker's, not the local runtime's: gamma's database is not running
  auto [out, err] = capture([&] { run_list(); });
  // Must be checked before omega is added, because the log keeps growing through the test and
  // omega's probe puts "info" into it.
  EXPECT_EQ(docker_log().find("info"), std::string::npos) << docker_log();
  EXPECT_NE(docker_log().find("ps --filter name=velmora-alpha-neo4j"), std::string::npos) << docker_log();
  EXPECT_EQ(docker_log().find("velmora-gamma-neo4j"), std::string::npos) << docker_log();
  EXPECT_NE(out.find("alpha   ●"), std::string::npos) << out;
  EXPECT_NE(out.find("gamma   ○"), std::string::npos) << out;

  // Records no runtime, so this is the workspace that makes the listing probe the engine.
  make_ws("omega", "name: omega\n");
  capture([&] { run_list(); });
  EXPECT_NE(docker_log().find("info"), std::string::npos) << docker_log();
}

// Compares the whole output, so a change in the order, wording or spacing of the lines fails here.
// The backup remote has no agent entry and must show as unknown.
TEST_F(WorkspaceOverviewTest, InfoLocalDatabaseShowsDetailsButNoPassword) {
  make_ws("alpha",
          "name: alpha\nport: 8100\nmain_agent:\n  type: researcher\n  source: acct/pkg\n"
          "database:\n  type: local\n  http_port: 7500\n  bolt_port: 7700\n  password: hunter22\n"
          "remotes:\n  origin:\n    agent: tovan1/main\n  backup:\n    url: x\n");
  running("alpha", "Up 5 minutes");
  auto [out, err] = capture([&] { run_info(std::string("alpha")); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "Workspace: alpha\nPath: " + (WORKSPACES_DIR() / "alpha").string() +
                     "\nRemotes:\n  origin\ttovan1/main\n  backup\tunknown\nService Port: 8100\n"
                     "Agent Type: researcher\n  Installed from: acct/pkg\nDatabase Type: local\n"
                     "Status: Running (Up 5 minutes)\n\nConnection Details:\n"
                     "  Neo4j Browser URL: http://localhost:7500\n  Connection url: bolt://localhost:7700\n"
                     "  Username: neo4j\n  Password: ********\n");
  // The full comparison above already covers this, but the separate check keeps the rule visible
  // if the expected text is edited: the stored password must not reach the output.
  EXPECT_EQ(out.find("hunter22"), std::string::npos);
}

// A single "remote" entry is read as a remote called origin. For a managed database the output
// stops at its type: the exited container recorded for beta brings no status or connection lines.
TEST_F(WorkspaceOverviewTest, InfoManagedDatabaseEndsWithTypeAndReadsOldRemote) {
  make_ws("beta", "name: beta\nremote:\n  agent: acct/old\ndatabase:\n  type: managed\n");
  exited("beta");
  auto [out, err] = capture([&] { run_info(std::string("beta")); });
  EXPECT_EQ(out, "Workspace: beta\nPath: " + (WORKSPACES_DIR() / "beta").string() +
                     "\nRemotes:\n  origin\tacct/old\nService Port: Not set\nAgent Type: unknown\n"
                     "Database Type: managed\n");
}

TEST_F(WorkspaceOverviewTest, InfoStoppedLocalAndCurrentWorkspace) {
  // Sets no ports, so the connection url below shows the default, 7687.
  const fs::path gamma = make_ws("gamma", "name: gamma\ndatabase:\n  type: local\n");
  exited("gamma");
  write(CONFIG_FILE(), "current_workspace: " + gamma.string() + "\n");
  // With no name given, the workspace comes from the path stored in the config file.
  auto [out, err] = capture([&] { run_info(std::nullopt); });
  EXPECT_NE(out.find("Path: " + gamma.string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Remotes: (none)\n"), std::string::npos);
  EXPECT_NE(out.find("Status: Stopped\n"), std::string::npos);
  EXPECT_NE(out.find("  Connection url: bolt://localhost:7687\n"), std::string::npos);
}

TEST_F(WorkspaceOverviewTest, InfoErrors) {
  fs::create_directories(WORKSPACES_DIR() / "no-config");
  // Each row pairs a name and a config file, either of which may be absent, with the exact error
  // expected. A stored path that leads nowhere is reported by its last part, so a path ending in
  // "gone" gives "Workspace 'gone' not found". An empty name counts as no name and falls back to
  // the current workspace.
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> config;
    std::string err;
  } cases[] = {
      {std::string("missing"), std::nullopt, "Error: Workspace 'missing' not found\n"},
      {std::string("no-config"), std::nullopt, "Error: Workspace 'no-config' not found\n"},
      {std::string(".."), std::nullopt,
       "Error: Invalid workspace name '..': use letters, digits, '.', '_' and '-', starting with a letter or digit\n"},
      {std::string("../.."), std::nullopt,
       "Error: Invalid workspace name '../..': use letters, digits, '.', '_' and '-', starting with a letter or digit\n"},
      {std::nullopt, std::nullopt, "Error: No current workspace set\n"},
      {std::nullopt, std::string(""), "Error: No current workspace set\n"},
      {std::nullopt, std::string("other: 1\n"), "Error: No current workspace set\n"},
      {std::string(""), std::string("other: 1\n"), "Error: No current workspace set\n"},
      {std::nullopt, "current_workspace: " + (WORKSPACES_DIR() / "no-config").string() + "\n",
       "Error: Workspace 'no-config' not found\n"},
      {std::nullopt, "current_workspace: " + (WORKSPACES_DIR() / "gone").string() + "\n",
       "Error: Workspace 'gone' not found\n"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's config, so rows without one really run with no file. Removing a
    // file that isn't there is not an error.
    fs::remove(CONFIG_FILE());
    if (c.config) write(CONFIG_FILE(), *c.config);
    auto [out, err] = capture([&] { run_info(c.name); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(WorkspaceOverviewTest, StatusWithAndWithoutName) {
  make_ws("alpha", "name: alpha\n");
  make_ws("beta", "name: beta\n");
  // Has a directory but no velmora.yaml. The overall status leaves it out, yet asking for it by
  // name works, because there the directory is enough.
  fs::create_directories(WORKSPACES_DIR() / "bare");
  running("alpha");
  exited("beta");
  exited("bare");
  auto [all, e1] = capture([&] { run_status(std::nullopt); });
  EXPECT_NE(all.find("alpha: Running\n"), std::string::npos) << all;
  EXPECT_NE(all.find("beta: Stopped\n"), std::string::npos);
  EXPECT_EQ(all.find("bare"), std::string::npos);

  auto [b, e2] = capture([&] { run_status(std::string("beta")); });
  // A named status passes on docker's own wording, while the overall status reduces it to Running
  // or Stopped.
  EXPECT_EQ(b, "beta: Exited (0) 2 hours ago\n");
  auto [bare, e3] = capture([&] { run_status(std::string("bare")); });
  EXPECT_EQ(bare, "bare: Exited (0) 2 hours ago\n");
  fs::create_directories(WORKSPACES_DIR() / "fresh");
  auto [fresh, e4] = capture([&] { run_status(std::string("fresh")); });
  // No container exists under either state. Asked by name this is "Not created"; in the overall
  // listing such a workspace counts as Stopped.
  EXPECT_EQ(fresh, "fresh: Not created\n");
  // A well-formed name with no directory is "not found", while ".." and "a/b" are refused for
  // their form.
  for (std::string bad : {"missing", "..", "a/b"}) {
    auto [out, err] = capture([&] { run_status(bad); });
    EXPECT_EQ(err, bad == "missing"
                       ? "Error: Workspace 'missing' not found\n"
                       : "Error: Invalid workspace name '" + bad +
                             "': use letters, digits, '.', '_' and '-', starting with a letter or digit\n");
  }
}

// Runs the same removal twice, answering no and then yes, to show that the question comes before
// docker or the disk is touched.
TEST_F(WorkspaceOverviewTest, RemoveAsksThenCleansDockerAndDeletes) {
  fs::path dir = make_ws("alpha", "name: alpha\n");
  write(CONFIG_FILE(), "current_workspace: " + dir.string() + "\n");
  answer_ = [] { return std::optional<std::string>("n"); };
  auto [out1, err1] = capture([&] { run_remove("alpha"); });
  EXPECT_TRUE(fs::exists(dir));
  // After a refusal docker has not been called, not even to look at the container.
  EXPECT_EQ(docker_log(), "");
  EXPECT_EQ(out1.find("Removed"), std::string::npos);

  answer_ = [] { return std::optional<std::string>("y"); };
  auto [out2, err2] = capture([&] { run_remove("alpha"); });
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_NE(out2.find("✓ Removed workspace: alpha\n"), std::string::npos) << out2;
  // The order matters: docker won't remove a volume that a container still uses, so the container
  // is stopped and removed before its data volume.
  EXPECT_EQ(docker_log(), "stop velmora-alpha-neo4j\nrm velmora-alpha-neo4j\nvolume rm velmora-alpha-data\n");
  // Removal leaves the config file alone, so it still names the deleted directory as the current
  // workspace.
  EXPECT_NE(velmora::platform::fs::read_file(CONFIG_FILE()).find(dir.string()), std::string::npos);
}

// A workspace removed beside its running research agent: the agent is stopped first, since no
// command could reach it once its directory is gone.
TEST_F(WorkspaceOverviewTest, RemoveStopsTheResearchAgentFirst) {
  fs::path dir = make_ws("alpha", "name: alpha\n");
  fs::create_directories(dir / "agent");
  velmora::platform::process::ProcessSpec spec;
  // The last item is only an argument to the inline program, so no such file needs to exist. It
  // puts "Agent.py" on the process's command line, and the sleep ends the process by itself after
  // a minute.
  spec.argv = {"python3", "-c", "import time; time.sleep(60)", "Agent.py"};
  spec.cwd = dir / "agent";
  const pid_t agent = velmora::platform::process::spawn_detached(spec);
  // Until it starts python, the child may still show another command line, and removal could then
  // meet a process that doesn't look like the agent. The wait is bounded: 200 tries of 10 ms,
  // about two seconds.
  for (int i = 0; i < 200; ++i) {  // until the child runs the interpreter
    const std::string cmdline = velmora::platform::fs::read_file("/proc/" + std::to_string(agent) + "/cmdline");
    if (cmdline.find("Agent.py") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The record holds the process id on its first line and a second value after it; removal reads
  // the id from here.
  write(dir / ".agent.pid", std::to_string(agent) + "\ninv_1");
  answer_ = [] { return std::optional<std::string>("y"); };
  auto [out, err] = capture([&] { run_remove("alpha"); });
  EXPECT_NE(out.find("Stopping research (PID: " + std::to_string(agent) + ")...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("✓ Removed workspace: alpha\n"), std::string::npos) << out << err;
  bool gone = false;
  // The process may take a moment to disappear after the command returns, so this polls for up to
  // 100 times 50 ms, five seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !velmora::platform::process::pid_alive(agent);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  // Keeps a surviving process from outliving a failed test.
  if (!gone) ::kill(agent, SIGKILL);
}

TEST_F(WorkspaceOverviewTest, RemoveGoesOnWhenDockerFailsOrIsMissing) {
  // A directory without a velmora.yaml can be removed too, and the nested one shows that the
  // deletion goes all the way down.
  fs::path bare = WORKSPACES_DIR() / "bare";
  fs::create_directories(bare / "inner");
  // With this file present the fake's stop exits with 1, as for a container docker doesn't know.
  // The volume removal must still follow.
  write(fake_ / "no-such", "");
  answer_ = [] { return std::optional<std::string>("y"); };
  auto [out, err] = capture([&] { run_remove("bare"); });
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_NE(docker_log().find("volume rm velmora-bare-data"), std::string::npos);

  fs::path dir = make_ws("alpha", "name: alpha\n");
  // Now docker can't be started at all. The directory still goes, and no error text is printed.
  setenv("PATH", "/nonexistent", 1);
  auto [out2, err2] = capture([&] { run_remove("alpha"); });
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_NE(out2.find("Removed workspace: alpha"), std::string::npos);
  EXPECT_EQ(err2, "");
}

// On the local runtime the graph server stops and the runtime's record of it goes with the
// workspace, as `docker rm` removes a container; the runtime asked is the one the workspace
// records, not the machine's.
TEST_F(WorkspaceOverviewTest, RemoveOnTheLocalRuntimeStopsTheServerAndForgetsItsRecord) {
  if (!fs::exists(velmora::test::build_dir() / "bin" / "velmora-graphd")) GTEST_SKIP() << "velmora-graphd is not built";
  // The local setting holds only while the workspace is created. Switching back to docker before
  // the removal gives the two sources different answers, so the test shows that the workspace's
  // own record decides.
  setenv("VELMORA_RUNTIME", "local", 1);
  velmora::test::LocalWorkspace north("north");
  setenv("VELMORA_RUNTIME", "docker", 1);
  // Drops calls logged during setup, so the empty log expected at the end speaks for the removal
  // alone.
  fs::remove(fake_ / "log");
  const fs::path record = velmora::utils::local_runtime_dir() / (north.container() + ".json");
  ASSERT_TRUE(fs::exists(record));
  // Shows that the server answers beforehand; otherwise the failure expected after removal would
  // prove nothing.
  ASSERT_NO_THROW(north.shell("RETURN 1"));

  answer_ = [] { return std::optional<std::string>("y"); };
  auto [out, err] = capture([&] { run_remove("north"); });
  // The question and the result share a line because the question ends without a line break and
  // the scripted answer isn't echoed.
  EXPECT_EQ(out, "Delete workspace 'north' and all its contents? [y/N]: ✓ Removed workspace: north\n") << err;
  EXPECT_FALSE(fs::exists(north.dir()));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_THROW(north.shell("RETURN 1"), std::runtime_error);
  EXPECT_EQ(docker_log(), "");
}

TEST_F(WorkspaceOverviewTest, RemoveRefusesNamesOutsideAndSymlinks) {
  fs::path outside = home_ / "precious";
  write(outside / "data.txt", "keep");
  fs::create_symlink(outside, WORKSPACES_DIR() / "link");
  // Answers yes on purpose: if a bad name got as far as the question, the deletion would go ahead
  // and the checks below would catch it.
  answer_ = [] { return std::optional<std::string>("y"); };
  for (std::string bad : {"", ".", "..", "../precious", "link", "missing"}) {
    auto [out, err] = capture([&] { run_remove(bad); });
    // Two kinds of refusal: the empty name, the link and the missing one are "not found", while
    // ".", ".." and "../precious" are invalid as names. A symlink doesn't count as a workspace
    // even though it leads to a real directory.
    const bool plain = bad.empty() || bad == "link" || bad == "missing";
    EXPECT_EQ(
        err.rfind(plain ? "Error: Workspace '" + bad + "' not found\n" : "Error: Invalid workspace name '" + bad + "'",
                  0),
        0u)
        << err;
    EXPECT_EQ(out.find("Delete workspace"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(outside / "data.txt"));
  EXPECT_TRUE(fs::exists(WORKSPACES_DIR()));
  EXPECT_EQ(docker_log(), "");
}

TEST_F(WorkspaceOverviewTest, CommandLineReachesHandlers) {
  make_ws("alpha", "name: alpha\n");
  // A tree for each command line, as the program builds one for each invocation.
  auto run = [this](std::vector<std::string> args) {
    // Here a status comes back from the command tree itself. capture() sees only the lambda around
    // it, so each call checks this status on its own.
    return cli::run(*velmora::command_core::build_cli(), args, console_);
  };
  auto [out, err] = capture([&] { EXPECT_EQ(run({"workspace", "status", "alpha"}), 0); });
  EXPECT_EQ(out, "alpha: Not created\n");
  auto [out2, err2] = capture([&] { EXPECT_EQ(run({"workspace", "status"}), 0); });
  EXPECT_EQ(out2, "alpha: Stopped\n");
  // An empty name names no workspace: it lists none of them.
  auto [out3, err3] = capture([&] { EXPECT_EQ(run({"workspace", "status", ""}), 0); });
  EXPECT_EQ(out3, "");
  EXPECT_EQ(err3, "Error: Workspace '' not found\n");
  // Leaving out a required argument is a usage error with status 2, unlike a missing workspace,
  // which prints an error and returns 0.
  auto [out4, err4] = capture([&] { EXPECT_EQ(run({"workspace", "remove"}), 2); });

  // Every name of the commands that act on one workspace, on a missing one and without one.
  const std::string missing = "Error: Workspace 'nope' not found\n";
  // The info rows without a name depend on no config file having been written yet. In the row that
  // sets port to "soon" the value is rejected before the workspace is looked up, so the missing
  // "nope" isn't mentioned.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"ws", "info"}, "Error: No current workspace set\n"},
      {{"workspace", "info"}, "Error: No current workspace set\n"},
      {{"ws", "info", "--ws", "nope"}, missing},
      {{"workspace", "info", "nope"}, missing},
      {{"workspace", "status", "nope"}, missing},
      {{"ws", "remove", "nope"}, missing},
      {{"workspace", "setport", "nope", "8100"}, missing},
      {{"ws", "config", "author", "x", "--ws", "nope"}, missing},
      {{"workspace", "config", "nope", "port", "soon"}, "Error: port expects int value\n"},
      {{"ws", "env", "nope"}, missing},
      {{"workspace", "env", "nope"}, missing},
  };
  for (const auto& c : refusals) {
    auto [o, e] = capture([&] { EXPECT_EQ(run(c.args), 0) << c.args[1]; });
    EXPECT_EQ(o, "") << c.args[1];
    EXPECT_EQ(e, c.err) << c.args[0] << " " << c.args[1];
  }
  write(CONFIG_FILE(), "current_workspace: " + (WORKSPACES_DIR() / "alpha").string() + "\n");
  // An empty name given to info means the current workspace, unlike status above, where it is
  // reported as not found.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ws", "info"}, {"workspace", "info", ""}}) {
    auto [o, e] = capture([&] { EXPECT_EQ(run(args), 0); });
    EXPECT_EQ(o.rfind("Workspace: alpha\nPath: " + (WORKSPACES_DIR() / "alpha").string() + "\n", 0), 0u) << o << e;
  }
}

}  // namespace
