// The handlers of `velmora init` and `velmora workspace create`, loaded when one of them runs.
#include <exception>
#include <optional>
#include <string>

#include "platform/cli.h"
#include "velmora/commands/init.h"

namespace velmora::commands::init {

namespace cli = platform::cli;

namespace {

// The tips that follow "Error creating workspace: ...", chosen by what the message says.
void print_init_tip(const std::string& message) {
  cli::echo("");
  if (message.find("Permission denied") != std::string::npos) {
    cli::echo("Tip: Check you have write permissions in ~/.velmora/workspaces/");
    cli::echo("     You may need to run with appropriate permissions or change the directory.");
  } else if (message.find("already exists") != std::string::npos) {
    cli::echo("Tip: A workspace with this name already exists.");
    cli::echo("     Use 'velmora workspace list' to see existing workspaces.");
    cli::echo("     Use 'velmora workspace remove <name>' to delete old workspaces.");
  } else if (message.find("Docker") != std::string::npos) {
    cli::echo("Tip: Docker appears to not be installed or running.");
    cli::echo("     Install Docker from https://docs.docker.com/get-docker/");
    cli::echo("     Or use --db-type=external to use your own database.");
  } else {
    cli::echo("For help, run: velmora init --help");
  }
}

}  // namespace

}  // namespace velmora::commands::init

namespace init = velmora::commands::init;
namespace cli = velmora::platform::cli;

VELMORA_COMMAND(init) {
  try {
    init::init(args.text("name"), args.flag("here"), args.text("db_type"), args.given_text("db_uri"),
               args.text("agent_type"), args.given_text("from_agent"));
  } catch (const init::DirectoryTaken&) {
    throw;
  } catch (const std::exception& e) {
    // A question left unanswered (end of input, Ctrl-C) fails with an empty message.
    const std::string message = dynamic_cast<const cli::Abort*>(&e) ? "" : e.what();
    cli::echo("Error creating workspace: " + message, true);
    init::print_init_tip(message);
    throw cli::Exit{1};
  }
}

VELMORA_COMMAND(ws_create) {
  try {
    init::init(args.text("name"), false, args.text("db_type"), args.given_text("db_uri"), args.text("agent_type"),
               std::nullopt);
  } catch (const init::DirectoryTaken&) {
    throw;
  } catch (const std::exception& e) {
    cli::echo(std::string("Error creating workspace: ") + e.what(), true);
  }
}
