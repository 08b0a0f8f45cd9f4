#include "velmora/command_core.h"

#include "platform/cli.h"
#include "velmora/command_core/table.h"
#include "velmora/config.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"
#include "velmora/version.h"

namespace velmora::command_core {

namespace cli = platform::cli;

void load_context(core::Invocation& invocation) {
  try {
    core::current_workspace_name(invocation.global());
  } catch (const core::WorkspaceConfigError& e) {
    throw cli::CommandError(e.what());
  }
}

namespace {

// The web address the help texts show, from the invocation's configuration. One that cannot be
// read is reported when a command runs; its help, which runs none, shows the address a
// configuration of no file gives (the environment's, else the default).
std::string help_web_address(core::Invocation& invocation) {
  try {
    return config::web_url(invocation.global());
  } catch (const core::WorkspaceConfigError&) {
    return config::web_url(config::Config(std::filesystem::path()));
  }
}

}  // namespace

// stop-research takes its workspace only through --ws: a bare name is almost always that
// workspace typed without the option, so it is caught before parsing, with the right form.
void stray_argument_check(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "stop-research" && !args[1].empty() && args[1][0] != '-')
    throw cli::BareUsageError("Got unexpected argument '" + args[1] + "'\nDid you mean: velmora stop-research --ws " +
                              args[1]);
}

std::unique_ptr<CLI::App> build_cli(const std::optional<std::string>& chosen,
                                    std::shared_ptr<core::Invocation> invocation) {
  if (!invocation) invocation = std::make_shared<core::Invocation>();
  auto root = cli::make_root("velmora", "Velmora - AI Research Agent Infrastructure", VERSION);
  cli::before_commands(root.get(), [invocation] { load_context(*invocation); });
  cli::set_context_builder([invocation](const cli::Entry& entry, const cli::Args& args, cli::Console& console) {
    return core::build_command_context(entry, args, console, invocation);
  });
  auto web = [invocation] { return help_web_address(*invocation); };
  for (const cli::Command& c : command_table()) {
    const bool full = chosen ? c.name == *chosen : !c.attached;
    cli::mount(*root, full ? with_web_address(c, web) : c, full);
  }
  return root;
}

int run_command(std::vector<std::string> args, const Services& services) {
  // What the invocation's commands share: the test's one runtime for every name, or the machine's.
  auto invocation = services.runtime != nullptr ? std::make_shared<core::Invocation>(*services.runtime)
                                                : std::make_shared<core::Invocation>();
  std::optional<cli::OutcomeConsole> kept;
  if (services.output != nullptr) kept.emplace(*services.output, services.answers);
  cli::Console& console = kept ? static_cast<cli::Console&>(*kept) : cli::process_console();
  // Only the command the command line names is built in full (and its module loaded, when the
  // module attaches it itself).
  const std::string chosen = !args.empty() ? args[0] : "";
  const int status = cli::run(
      [&] {
        stray_argument_check(args);
        return build_cli(chosen, invocation);
      },
      args, console);
  if (services.output != nullptr) services.output->status = status;
  return status;
}

}  // namespace velmora::command_core

extern "C" __attribute__((visibility("default"))) int velmora_command_main(int argc, char** argv) {
  return velmora::command_core::run_command(std::vector<std::string>(argv + 1, argv + argc));
}
