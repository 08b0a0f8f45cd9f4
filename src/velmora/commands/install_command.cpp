#include <memory>
#include <optional>
#include <string>

#include "platform/cli.h"
#include "velmora/commands/install.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::install {

namespace cli = platform::cli;

namespace {

const char* INSTALL_HELP =
    "Install agent as the main agent for workspace\n"
    "\n"
    "Examples:\n"
    "    velmora install brenlow/diabetes-agent\n"
    "    velmora install brenlow/diabetes-agent --branch develop\n"
    "    velmora install private/agent --key=work\n"
    "    velmora install test/agent --test-url https://github.com/brenlow/test-agent\n"
    "\n"
    "By default, installs the agent's tracked branch (configured in registry).\n"
    "Use --branch to install a specific branch, tag, or commit.";

struct InstallOptions {
  std::string agent_name;
  std::string branch, workspace, key, test_url;
};

// An option's value when it was given on the command line.
std::optional<std::string> given(const CLI::App* command, const char* name, const std::string& value) {
  if (command->count(name) == 0) return std::nullopt;
  return value;
}

}  // namespace

CLI::App* install_command(CLI::App& parent) {
  auto options = std::make_shared<InstallOptions>();
  CLI::App* command = cli::add_command(parent, "install", INSTALL_HELP);
  command->add_option("agent_name", options->agent_name)->required()->type_name("AGENT_NAME");
  command->add_option("--branch,-b", options->branch, "Branch/tag/commit to install (default: agent's tracked branch)");
  command->add_option("--workspace,-w", options->workspace, "Target workspace (default: current)");
  command->add_option("--key,-k", options->key, "Specific auth key to use for private repos");
  // For tests of the install itself: names the repository in place of the registry's record.
  command->add_option("--test-url", options->test_url, "Override GitHub URL for testing")->group("");
  cli::on_run(command, [command, options] {
    // This command is no entry of the command table, so it resolves its workspace here, as the
    // boundary does for `agent install`.
    cli::Args values;
    values.texts["ws"] = options->workspace;
    const cli::Entry entry = core::acts_on(target_workspace(), {});
    std::unique_ptr<cli::Context> context = cli::tree_context(entry, values);
    // Only a tree whose boundary builds contexts runs it: core::command_context refuses any other.
    if (!context) context = std::make_unique<cli::Context>(cli::tree_console());
    install(core::command_context(*context), options->agent_name, given(command, "--branch", options->branch),
            given(command, "--key", options->key), given(command, "--test-url", options->test_url));
  });
  return command;
}

}  // namespace velmora::commands::install

VELMORA_COMMAND(agent_install) {
  // Without --branch the agent's tracked branch is installed; `--branch ""` asks for the empty one.
  std::optional<std::string> key = args.given("key") ? args.non_empty("key") : std::nullopt;
  velmora::commands::install::install(context, args.text("agent_source"), args.given_text("branch"), key, std::nullopt);
}
