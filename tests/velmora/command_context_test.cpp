// The command boundary resolves the workspace a command declares before the command runs: the
// table's declarations, and the lines a missing workspace gets from the boundary alone.
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/in_process.h"
#include "support/recording_runtime.h"
#include "support/temp_home.h"
#include "velmora/command_core/table.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/core/command_context.h"

namespace fs = std::filesystem;
namespace cli = velmora::platform::cli;
using velmora::core::WorkspaceUse;

namespace {

void each_command(const cli::Command& c, const std::string& path,
                  const std::function<void(const cli::Command&, const std::string&)>& visit) {
  const std::string here = path.empty() ? c.name : path + " " + c.name;
  if (!c.group) visit(c, here);
  for (const cli::Command& sub : c.commands) each_command(sub, here, visit);
}

// A declaration naming a parameter the command does not have would resolve an empty name: every
// such command would report its workspace missing whatever the user typed.
TEST(CommandTable, EveryDeclaredWorkspaceIsOneOfTheCommandsParameters) {
  int declared = 0;
  for (const cli::Command& top : velmora::command_core::command_table()) {
    each_command(top, "", [&](const cli::Command& c, const std::string& path) {
      if (!c.entry.subject.has_value()) return;
      const auto* use = std::any_cast<WorkspaceUse>(&c.entry.subject);
      ASSERT_NE(use, nullptr) << path;
      // The handler sees the parameters under the target's names, and the fixed texts.
      std::set<std::string> keys;
      for (const cli::Param& p : c.params) {
        std::string key = p.key();
        for (const auto& [own, theirs] : c.entry.renamed)
          if (own == key) key = theirs;
        keys.insert(key);
      }
      for (const auto& fixed : c.entry.fixed) keys.insert(fixed.first);
      EXPECT_TRUE(keys.count(use->param)) << path << " declares its workspace in '" << use->param << "'";
      EXPECT_FALSE(use->or_current && use->when_none.empty()) << path << " has no words for no workspace";
      ++declared;
    });
  }
  EXPECT_GT(declared, 0);
}

class Boundary : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path dir = velmora::constants::WORKSPACES_DIR() / "alpha";
    fs::create_directories(dir);
    std::ofstream(dir / "velmora.yaml") << "name: alpha\nruntime: docker\ndatabase:\n  type: local\n";
    fs::create_directories(velmora::constants::WORKSPACES_DIR() / "bare");  // no velmora.yaml
  }
  static void make_current(const std::string& name) {
    fs::create_directories(velmora::constants::CONFIG_FILE().parent_path());
    std::ofstream(velmora::constants::CONFIG_FILE())
        << "current_workspace: " << (velmora::constants::WORKSPACES_DIR() / name).string() << "\n";
  }
  velmora::test::TempHome home_;
};

// The line a command gets when it names no workspace or one that is not there, with its status,
// comes from the declaration; a command that refuses something else first still does so first.
TEST_F(Boundary, MissingWorkspacesAreToldByTheBoundary) {
  struct Case {
    std::vector<std::string> args;
    std::string current;  // the current workspace, when set
    std::string first_err_line;
    int status;
    std::string out_begins = {};  // what the command said before the error, when it says something
  };
  const std::string none = "Error: No workspace specified. Use --ws or 'velmora use <name>'";
  const std::vector<Case> cases = {
      {{"db", "status", "--ws", "nope"}, "", "Error: Workspace 'nope' not found", 0},
      {{"db", "status", "--ws", "../alpha"}, "", "Error: Invalid workspace name '../alpha'", 0},
      {{"db", "listbackups", "--ws", "nope"}, "", "Error: Workspace 'nope' not found", 1},
      {{"use", "nope"}, "", "Error: Workspace 'nope' not found", 0},
      {{"ws", "setdefault", "nope"}, "", "Error: Workspace 'nope' not found", 0},
      {{"stop-research"}, "", none, 0},
      {{"stop-research"}, "gone", "Error: Workspace 'gone' not found", 0},
      {{"stop"}, "", "Error: No workspace specified", 0},
      {{"research", "--ws", "nope"}, "", "Error: Provide a research question or --investigation to resume", 0},
      {{"research", "q", "--ws", "nope"}, "", "Error: Workspace 'nope' not found", 0},
      {{"research", "q"}, "", none, 0},
      // The export says what it is about to do before it looks for the workspace.
      {{"tavik", "export", "abc"},
       "",
       "Error: No workspace specified. Use -w <workspace>",
       0,
       "Exporting investigation abc as Tavik Artefact..."},
      {{"tavik", "export", "abc", "-w", "nope"},
       "",
       "Error: Workspace 'nope' not found",
       0,
       "Exporting investigation abc as Tavik Artefact..."},
      // A command that reads the workspace's velmora.yaml finds no workspace without it.
      {{"workspace", "info", "bare"}, "", "Error: Workspace 'bare' not found", 0},
      {{"artifacts", "bare"}, "", "Error: Workspace 'bare' not found", 0},
      {{"agent", "init", "nope"}, "", "Error: Workspace 'nope' not found", 0, "Create it first: velmora init nope"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(velmora::constants::CONFIG_FILE(), ec);
    if (!c.current.empty()) make_current(c.current);
    velmora::test::RecordingRuntime rt;
    const auto r = velmora::test::velmora_in_process(c.args, rt);
    const std::string line = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(line.rfind(c.first_err_line, 0), 0u) << c.args[0] << " " << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out.rfind(c.out_begins, 0), 0u) << c.args[0] << ": " << r.out;
    EXPECT_TRUE(rt.intents().empty()) << c.args[0] << " reached the runtime";
  }
}

// The current workspace stands in for a missing --ws, and the command acts on it.
TEST_F(Boundary, TheCurrentWorkspaceIsTheOneActedOn) {
  make_current("alpha");
  velmora::test::RecordingRuntime rt;
  const auto r = velmora::test::velmora_in_process({"stop-research"}, rt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No research is running\n");
}

}  // namespace

namespace {

void write_config(const fs::path& home, const std::string& text) {
  fs::create_directories(home / ".velmora");
  std::ofstream(home / ".velmora" / "config.yaml", std::ios::trunc) << text;
}

}  // namespace

// Every command of one invocation, a command called by another included, shares its one read of
// the global configuration and its runtimes; a command that wrote the file asks for a new read,
// and what it read before stays as it was.
TEST(Invocation, ItsCommandsShareOneReadOfTheConfigurationUntilOneWritesIt) {
  velmora::test::TempHome home;
  write_config(home.path(), "redis:\n  port: 7001\n");
  velmora::test::RecordingRuntime runtime;
  const auto invocation = std::make_shared<velmora::core::Invocation>(runtime);
  const auto outer = velmora::core::build_command_context({}, {}, cli::process_console(), invocation);
  const auto inner = velmora::core::build_command_context({}, {}, cli::process_console(), invocation);
  const auto& outer_context = velmora::core::command_context(*outer);
  const auto& inner_context = velmora::core::command_context(*inner);

  const velmora::config::Config& first = outer_context.global();
  write_config(home.path(), "redis:\n  port: 7002\n");
  EXPECT_EQ(&inner_context.global(), &first);
  EXPECT_EQ(first.get("redis.port"), 7001);

  inner_context.global_written();
  EXPECT_EQ(outer_context.global().get("redis.port"), 7002);
  EXPECT_EQ(first.get("redis.port"), 7001);

  // The test's runtime stands for every name a workspace may record.
  for (const char* name : {"", "docker", "local"}) EXPECT_EQ(&inner_context.runtimes().named(name), &runtime) << name;
  EXPECT_EQ(&outer_context.runtime(), &runtime);
}
