// The handlers of `velmora init` and `velmora workspace create`, loaded when one of them runs.
#include <exception>
#include <optional>
#include <string>

#include "platform/cli.h"
#include "platform/cli_rendered_error.h"
#include "velmora/commands/init.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::init {

namespace {

// The tips that follow "Error creating workspace: ...", after a blank line, chosen by what the
// message says.
std::string init_tip(const std::string& message) {
  if (message.find("Permission denied") != std::string::npos)
    return "\nTip: Check you have write permissions in ~/.velmora/workspaces/\n"
           "     You may need to run with appropriate permissions or change the directory.";
  if (message.find("already exists") != std::string::npos)
    return "\nTip: A workspace with this name already exists.\n"
           "     Use 'velmora workspace list' to see existing workspaces.\n"
           "     Use 'velmora workspace remove <name>' to delete old workspaces.";
  if (message.find("Docker") != std::string::npos)
    return "\nTip: Docker appears to not be installed or running.\n"
           "     Install Docker from https://docs.docker.com/get-docker/\n"
           "     Or use --db-type=external to use your own database.";
  return "\nFor help, run: velmora init --help";
}

}  // namespace

}  // namespace velmora::commands::init

namespace init = velmora::commands::init;
namespace cli = velmora::platform::cli;

VELMORA_COMMAND(init) {
  try {
    init::init(context, args.text("name"), args.flag("here"), args.text("db_type"), args.given_text("db_uri"),
               args.text("agent_type"), args.given_text("from_agent"));
  } catch (const init::DirectoryTaken&) {
    throw;
  } catch (const std::exception& e) {
    // A question left unanswered (end of input, Ctrl-C) fails with an empty message.
    const std::string message = dynamic_cast<const cli::Abort*>(&e) ? "" : e.what();
    throw cli::RenderedError("Error creating workspace: " + message, init::init_tip(message));
  }
}

VELMORA_COMMAND(ws_create) {
  try {
    init::init(context, args.text("name"), false, args.text("db_type"), args.given_text("db_uri"),
               args.text("agent_type"), std::nullopt);
  } catch (const init::DirectoryTaken&) {
    throw;
  } catch (const std::exception& e) {
    throw cli::RenderedError(std::string("Error creating workspace: ") + e.what(), "", 0);
  }
}
