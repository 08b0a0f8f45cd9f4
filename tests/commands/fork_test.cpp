// The fork command's function (no command line names it): a copy of an installed agent package
// under a new name, its origin recorded in the copy's manifest.
#include "velmora/commands/fork.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/cli.h"
#include "platform/fs.h"
#include "support/command_tree.h"
#include "platform/yaml.h"
#include "support/temp_home.h"
#include "velmora/constants.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct Printed {
  std::string out, err;
};

Printed fork(const std::string& source, const std::string& name, bool empty = false) {
  platform::cli::Outcome outcome;
  platform::cli::OutcomeConsole console(outcome);
  platform::cli::guarded([&] { commands::fork::fork(console, source, name, empty); }, console);
  return Printed{outcome.out, outcome.err};
}

class Fork : public testing::Test {
 protected:
  void SetUp() override {
    // An installed package "velmora/orvane" with a nested file, an executable and a link.
    src_ = constants::AGENTS_DIR() / "velmora_orvane";
    fs::create_directories(src_ / "lib");
    std::ofstream(src_ / "agent.yaml")
        << "name: velmora/orvane\ntype: researcher\nversion: '1.0'\ninterfaces: [IQueryable]\n";
    std::ofstream(src_ / "Agent.py") << "print('hi')\n";
    fs::permissions(src_ / "Agent.py", fs::perms::owner_all | fs::perms::group_read);
    std::ofstream(src_ / "lib" / "util.py") << "X = 1\n";
    fs::create_symlink("util.py", src_ / "lib" / "link.py");
    manifest_before_ = platform::fs::read_file(src_ / "agent.yaml");
  }
  Json manifest(const std::string& dir) const {
    return platform::yaml::load_file(constants::AGENTS_DIR() / dir / "agent.yaml");
  }

  test::TempHome home_;
  fs::path src_;
  std::string manifest_before_;
};

TEST_F(Fork, CopiesThePackageAndRecordsItsOrigin) {
  Printed p = fork("velmora/orvane", "me/mine");
  EXPECT_EQ(p.out, "✓ Forked velmora/orvane to me/mine\n");
  EXPECT_EQ(p.err, "");
  const fs::path copy = constants::AGENTS_DIR() / "me_mine";
  EXPECT_EQ(manifest("me_mine"), Json::parse(R"({"name":"me/mine","type":"researcher","version":"1.0",
                                                 "interfaces":["IQueryable"],"forked_from":"velmora/orvane"})"));
  EXPECT_EQ(platform::fs::read_file(copy / "lib" / "util.py"), "X = 1\n");
  // The link became a copy of what it points to; permission bits and times came along.
  EXPECT_FALSE(fs::is_symlink(copy / "lib" / "link.py"));
  EXPECT_EQ(platform::fs::read_file(copy / "lib" / "link.py"), "X = 1\n");
  EXPECT_EQ(fs::status(copy / "Agent.py").permissions(), fs::status(src_ / "Agent.py").permissions());
  EXPECT_EQ(fs::last_write_time(copy / "Agent.py"), fs::last_write_time(src_ / "Agent.py"));
  EXPECT_EQ(platform::fs::read_file(src_ / "agent.yaml"), manifest_before_);

  // A fork of the fork names its immediate source; --empty copies the same and adds a note.
  Printed again = fork("me/mine", "third", true);
  EXPECT_EQ(again.out, "✓ Forked me/mine to third\n  Note: --empty flag not yet implemented\n");
  EXPECT_EQ(manifest("third")["forked_from"], "me/mine");
  EXPECT_TRUE(fs::exists(constants::AGENTS_DIR() / "third" / "lib" / "link.py"));
}

TEST_F(Fork, RefusalsChangeNothing) {
  struct Case {
    std::string source, name, err;
  };
  ASSERT_EQ(fork("velmora/orvane", "a/b").err, "");
  const std::vector<Case> cases = {
      {"nobody", "x", "Error: Failed to fork agent: Agent nobody not found\n"},
      {"velmora/orvane", "a_b", "Error: Agent a_b already exists\n"},  // shares a/b's directory
      {"velmora/orvane", "velmora/orvane", "Error: Agent velmora/orvane already exists\n"},
  };
  for (const auto& c : cases) {
    Printed p = fork(c.source, c.name);
    EXPECT_EQ(p.err, c.err) << c.source << " -> " << c.name;
    EXPECT_EQ(p.out, "");
  }
  EXPECT_FALSE(fs::exists(constants::AGENTS_DIR() / "x"));
  EXPECT_EQ(manifest("a_b")["name"], "a/b");
  EXPECT_EQ(platform::fs::read_file(src_ / "agent.yaml"), manifest_before_);

  // A link that leads back up the tree ends the copy with an error instead of recursing.
  fs::create_directory_symlink("..", src_ / "lib" / "up");
  Printed loop = fork("velmora/orvane", "looped");
  EXPECT_EQ(loop.err.rfind("Error: Failed to fork agent: symbolic link loop at ", 0), 0u) << loop.err;
}

// The command object, through a tree of its own (the root group attaches it nowhere).
TEST_F(Fork, TheCommandObjectTakesItsArgumentsAndHelp) {
  auto invoke = [](std::vector<std::string> args) {
    return test::run_in_tree([](CLI::App& root) { commands::fork::fork_command(root); }, std::move(args));
  };
  test::TreeRun made = invoke({"fork", "velmora/orvane", "--name", "me/copy", "--empty"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "✓ Forked velmora/orvane to me/copy\n  Note: --empty flag not yet implemented\n");
  EXPECT_EQ(manifest("me_copy")["forked_from"], "velmora/orvane");

  EXPECT_EQ(invoke({"fork", "velmora/orvane"}).status, 2);  // --name is required
  EXPECT_EQ(invoke({"fork", "--name", "x"}).status, 2);
  EXPECT_FALSE(fs::exists(constants::AGENTS_DIR() / "x"));

  test::TreeRun help = invoke({"fork", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* shown : {"Fork an existing agent", "SOURCE_AGENT", "--name", "Name for the forked agent", "--empty",
                            "Create empty fork without knowledge"})
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown << "\n" << help.out;
}

}  // namespace
}  // namespace velmora
