// The root command group of the `velmora` program and its command table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/cli.h"
#include "velmora/core/command_context.h"
#include "velmora/utils/container_runtime.h"

#pragma GCC visibility push(default)

namespace velmora::command_core {

// Builds the command tree, root first, from the command table. With `chosen` (the first word of
// the command line) only that command is built in full and every other one is a placeholder with
// its name and help line, which is all the root's help and its usage errors need; without it the
// whole tree is built, but a command that its module attaches itself stays a placeholder. Every
// command the tree runs shares `invocation` (a new one on the machine's runtimes when none is given).
std::unique_ptr<CLI::App> build_cli(const std::optional<std::string>& chosen = std::nullopt,
                                    std::shared_ptr<core::Invocation> invocation = nullptr);

// Checks, before any command runs, that the global configuration's current workspace can be read:
// a configuration that cannot be read, or is not a mapping, ends the invocation with a
// CommandError. Commands then ask core::current_workspace_name() of their context's configuration.
void load_context(core::Invocation& invocation);

// What the boundary hands every command of one invocation besides its values.
struct Services {
  // The container runtime every command of the invocation uses (the machine's when null): how a
  // test hands the commands a runtime that records what they ask of it.
  utils::ContainerRuntime* runtime = nullptr;
  // Where everything the invocation prints goes (colour removed), in place of the process's
  // standard streams when set, and where its questions take their answers (none: refused).
  platform::cli::Outcome* output = nullptr;
  std::function<std::optional<std::string>()> answers = {};
};

// The boundary: builds the tree for args (the command line without the program name), runs it
// with each command's context made from its declaration and the services given, and returns the
// exit status (also kept in services.output when there is one).
int run_command(std::vector<std::string> args, const Services& services = {});

// The stop-research check for a stray positional argument: throws cli::BareUsageError (exit
// status 2) when it applies.
void stray_argument_check(const std::vector<std::string>& args);

}  // namespace velmora::command_core

// The launcher's entry point.
extern "C" int velmora_command_main(int argc, char** argv);

#pragma GCC visibility pop
