// Every `--help` text of the real program, root to leaves, against a recorded copy: the command
// tree is declared in one table and its modules load lazily, and neither may change a help text.
// The tree is walked through the help texts themselves (their "Commands:" rows), so a command
// that appears or disappears shows up here too.
//
// To record the current tree after an intended change:
//   VELMORA_WRITE_HELP_GOLDEN=1 build/tests/help_golden_test
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"

namespace velmora {
namespace {

std::filesystem::path golden_file() { return test::source_dir() / "tests/velmora/data/help.golden"; }

// The names listed under "Commands:" of one help text.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help);
  bool in_commands = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Commands:") {
      in_commands = true;
      continue;
    }
    if (!in_commands) continue;
    if (line.rfind("  ", 0) != 0) break;
    if (line.size() > 2 && line[2] != ' ') names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

void walk(std::vector<std::string> path, std::string& out) {
  std::vector<std::string> args = path;
  args.push_back("--help");
  auto r = test::velmora_run(args);
  std::string shown = "velmora";
  for (const auto& p : path) shown += " " + p;
  out += "==> " + shown + " --help (status " + std::to_string(r.status) + ")\n" + r.out;
  if (!r.err.empty()) out += "--> stderr\n" + r.err;
  for (const auto& name : listed_commands(r.out)) {
    auto next = path;
    next.push_back(name);
    walk(next, out);
  }
}

TEST(HelpGolden, EveryHelpTextIsUnchanged) {
  test::TempHome home;
  std::string actual;
  walk({}, actual);
  if (std::getenv("VELMORA_WRITE_HELP_GOLDEN") != nullptr) {
    std::ofstream(golden_file(), std::ios::binary) << actual;
    GTEST_SKIP() << "recorded " << golden_file();
  }
  std::ifstream in(golden_file(), std::ios::binary);
  ASSERT_TRUE(in) << "missing " << golden_file();
  std::stringstream expected;
  expected << in.rdbuf();
  if (actual != expected.str()) {
    auto dump = test::build_dir() / "help.actual";
    std::ofstream(dump, std::ios::binary) << actual;
    FAIL() << "help texts differ from " << golden_file() << "; the current ones are in " << dump << " (diff the two)";
  }
}

}  // namespace
}  // namespace velmora
