// Every command of the table is bound to its code by two strings, a module path and a symbol name,
// that nothing checks until a user runs that command. Resolve each one with the module loader, as
// running the command does, and check that the launcher is built with exactly the modules the
// table names.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cli.h"
#include "platform/module_loader.h"
#include "velmora/command_core/table.h"

namespace velmora {
namespace {

namespace cli = platform::cli;
namespace loader = platform::module_loader;

struct Binding {
  std::string command;  // "workspace remote add"
  std::string module_path;
  std::string symbol;
};

// The symbols cli::mount and cli::call_entry look up: a module that attaches its own subtree
// exports velmora_attach_<name>, a command's handler velmora_command_<name>.
void collect(const cli::Command& c, const std::string& parent, std::vector<Binding>& out) {
  const std::string here = parent.empty() ? c.name : parent + " " + c.name;
  if (c.attached) {
    out.push_back({here, c.attached->module_path, "velmora_attach_" + c.attached->name});
  } else if (!c.group) {
    out.push_back({here, c.entry.module_path, "velmora_command_" + c.entry.name});
  }
  for (const cli::Command& sub : c.commands) collect(sub, here, out);
}

std::vector<Binding> table_bindings() {
  std::vector<Binding> out;
  for (const cli::Command& c : command_core::command_table()) collect(c, "", out);
  return out;
}

TEST(CommandModules, EveryEntryResolvesToAnExportedSymbol) {
  const auto bindings = table_bindings();
  // Commands of nested groups, attached modules and the root's own commands are all walked.
  std::set<std::string> names;
  for (const Binding& b : bindings) names.insert(b.command);
  for (const char* expected : {"workspace remote add", "db query", "start", "web"}) {
    EXPECT_TRUE(names.count(expected)) << "the walk missed `velmora " << expected << "`";
  }

  std::ostringstream failures;
  for (const Binding& b : bindings) {
    try {
      EXPECT_NE(loader::module_symbol_address(b.module_path, b.symbol.c_str()), nullptr);
    } catch (const std::exception& e) {
      failures << "  velmora " << b.command << ": " << b.module_path << " " << b.symbol << ": " << e.what() << "\n";
    }
  }
  EXPECT_TRUE(failures.str().empty()) << "entries that do not resolve:\n" << failures.str();
}

TEST(CommandModules, LauncherIsBuiltWithTheModulesTheTableNames) {
  std::set<std::string> from_table;
  for (const Binding& b : table_bindings()) from_table.insert(b.module_path);

  // The list src/launcher/CMakeLists.txt derived from the table's source, joined with ",".
  std::set<std::string> launcher;
  std::istringstream in(VELMORA_LAUNCHER_MODULES);
  for (std::string path; std::getline(in, path, ',');) launcher.insert(path);

  EXPECT_EQ(launcher, from_table);
}

}  // namespace
}  // namespace velmora
