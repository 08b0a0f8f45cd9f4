// The root command group of the `velmora` program and its command table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace velmora::command_core {

// Builds the whole command tree, root first, from the command table. The command named `chosen`
// (the first word of the command line), when its module attaches it itself, is built by that module.
std::unique_ptr<CLI::App> build_cli(const std::string& chosen = "");

// Fills the invocation's context object before any command runs: `current_workspace` is the last
// component of the path stored under that key of the global configuration. A configuration that
// cannot be read, or is not a mapping, ends the invocation with a CommandError.
void load_context();

// The stop-research check for a stray positional argument; the exit status when it applies.
std::optional<int> stray_argument_check(const std::vector<std::string>& args);

}  // namespace velmora::command_core

// The launcher's entry point.
extern "C" int velmora_command_main(int argc, char** argv);
