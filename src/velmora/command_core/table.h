// The command table of the `velmora` program: every command and group, declared once as data
// (name, help text, parameters, the module entry that runs it) and mounted under every name it
// has. The root builds its tree from this table alone, so `velmora --help`, a group's `--help` and
// every usage error need no command module; a command's module is loaded when that command runs.
//
// Declaring a command (in table.cpp, in its place in the order of the tree):
//
//     command("log", "Show the commit history for an investigation.\n\nExamples:\n    ...",
//             {argument("investigation"), required_option("--ws,-w", "Target workspace")},
//             acts_on(on_ws(), {"commands/knowledge_reports", "knowledge_log"}))
//
// binds `velmora log` to the function that the module commands/knowledge_reports defines, outside
// any namespace, with
//
//     VELMORA_COMMAND(knowledge_log) {
//       velmora::commands::knowledge::log(args.text("investigation"), context);
//     }
//
// (core/command_context.h: `context` is the core::CommandContext the boundary built for the run,
// `context.console()` where it prints and asks; platform/cli.h: `args` holds the parsed values by parameter name, an
// option by its first long name with "-" as "_"; given_text/non_empty give an optional). The module's CMake target
// needs no link from command_core: add it to the launcher's add_dependencies so it is built. A group is group("name",
// "help", {commands...}); a command of another group is added to that group's list (the root's own `db` commands sit in
// db_group()).
//
// A command that acts on a workspace declares it on its entry, and the boundary resolves it before
// the handler runs (core/command_context.h):
//
//     acts_on({.param = "ws"}, entry)     // on_ws() in table.cpp
//
// names the parameter that names the workspace (the current one when `or_current`), and what the
// command says when there is none or it is not found; the handler then asks its `context` for the
// workspace, never the name.
//
// A module that builds its own subtree with CLI11 instead exports
//
//     VELMORA_ATTACH(knowledge_db) { /* add the group "db" to `parent` */ }
//
// and is declared with attached("db", "help", {"commands/knowledge", "knowledge_db"},
// {commands declared here that join its group}); its module is then loaded whenever the command
// line names it, its --help included, so prefer declaring the commands here.
//
// A shortcut mounts a command under a second name with its own parameters and the target's
// entry; Entry::renamed maps the shortcut's parameter names to the target's, Entry::fixed adds
// values the shortcut has no parameter for.
//
// Every help text is recorded in tests/velmora/data/help.golden; after adding or changing a
// command, record it again with VELMORA_WRITE_HELP_GOLDEN=1 build/tests/help_golden_test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/cli.h"

#pragma GCC visibility push(default)

namespace velmora::command_core {

// The root's commands, in the order they are attached.
const std::vector<platform::cli::Command>& command_table();

// Where a help text of the table shows the web address (the `remote` group's examples), which
// only an invocation's configuration knows: the table is built once, before any invocation.
inline constexpr const char* kWebAddress = "{web_address}";
// The declaration to mount for `declared`, an entry of the table: itself when none of its help
// texts shows the web address (`web` is then not asked), else a copy with web() in its place,
// kept for the life of the process as the table is.
const platform::cli::Command& with_web_address(const platform::cli::Command& declared,
                                               const std::function<std::string()>& web);

}  // namespace velmora::command_core

#pragma GCC visibility pop
