// The command table of the `velmora` program: every command and group, declared once as data
// (name, help text, parameters, the module entry that runs it) and mounted under every name it
// has. The root builds its tree from this table alone, so `velmora --help`, a group's `--help` and
// every usage error need no command module; a command's module is loaded when that command runs.
//
// Declaring a command (in table.cpp, in its place in the order of the tree):
//
//     command("log", "Show the commit history for an investigation.\n\nExamples:\n    ...",
//             {argument("investigation_id"), option("--ws,-w", "Target workspace")},
//             {"commands/knowledge", "log"})
//
// binds `velmora log` to the function that the module commands/knowledge defines with
//
//     VELMORA_COMMAND(log) { log(args.text("investigation_id"), args.non_empty("ws")); }
//
// (platform/cli.h: `args` holds the parsed values by parameter name, an option by its first long
// name with "-" as "_"). A group is group("name", "help", {commands...}). A module that builds
// its own subtree with CLI11 instead exports VELMORA_ATTACH(name) { ... add to `parent` ... } and
// is declared with attached("name", "help", {"commands/module", "name"}, {extra commands}); its
// module is then loaded whenever the command line names it, --help included.
//
// A shortcut mounts a command under a second name with its own parameters and the target's
// entry; Entry::renamed maps the shortcut's parameter names to the target's.
#pragma once

#include "platform/cli.h"

namespace velmora::command_core {

// The root's commands, in the order they are attached.
const std::vector<platform::cli::Command>& command_table();

}  // namespace velmora::command_core
