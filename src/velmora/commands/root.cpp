// The handlers of the root's own commands and of the commands it adds to other groups, loaded
// when one of them runs (command_core/table.cpp binds them).
#include <filesystem>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/commands/root_internal.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/core/investigation.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/setup.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::root {

namespace cli = platform::cli;

// Makes the context's workspace the current one by changing a single key of the global config
// file. The whole mapping is read, changed and written back, so the other settings are carried
// over.
void use(const CommandContext& ctx) {
  utils::ensure_directories();
  const std::filesystem::path& path = ctx.workspace_dir();
  Json data = config::read_config_mapping(constants::CONFIG_FILE());
  data["current_workspace"] = path.string();
  config::write_config_mapping(constants::CONFIG_FILE(), data);
  // Has to follow the write: it tells the context that the global config file has changed under
  // it.
  ctx.global_written();
  ctx.console().echo("✓ Now using workspace: " + ctx.workspace_name());
}

// Only prints; the global config is read for nothing but the web address in the Docs line.
void quickstart(const CommandContext& ctx) {
  cli::Console& console = ctx.console();
  // Only the label is coloured. A step with two commands passes both in one string with a newline
  // between them, as step 3 does.
  auto step = [&console](const char* label, const char* title, const char* command) {
    console.echo(cli::style(label, cli::Color::yellow) + title);
    console.echo(command);
    console.echo("");
  };
  console.echo("");
  console.echo(cli::style("  Velmora Quickstart", cli::Color::cyan, true));
  console.echo("");
  step("  1.", " Create workspace", "     velmora init my-research");
  step("  2.", " Set your LLM API key (or LLM_PROVIDER=mock: the mock backend, no key)",
       "     velmora ws env my-research");
  step("  3.", " Install an agent (from the registry, or the bundled one: agents/research)",
       "     velmora agent install velmora/orvane --ws my-research\n"
       "     velmora agent install ./agents/research --ws my-research");
  step("  4.", " Start research", "     velmora research \"What causes Alzheimer's?\" --ws my-research");
  step("  5.", " Open web interface", "     velmora web --ws my-research");
  console.echo(cli::style("  Docs:", cli::Color::blue) + " " + config::web_url(ctx.global()) + "/docs");
  console.echo("");
}

// Edits the display name in the investigation's record file, .investigations/<id>.yaml, where the
// investigation store writes it, so a rename finds the investigations the system created.
void inv_rename(const CommandContext& ctx, const std::string& investigation_id, const std::string& new_name) {
  const std::filesystem::path& ws = ctx.workspace_dir();
  std::error_code ec;
  // This only builds the path. The condition below asks is_plain_component first, so an id it
  // turns down is never looked up on disk and gets the same "not found" answer as an unknown one.
  auto file = ws / ".investigations" / (investigation_id + ".yaml");
  // Its refusals end the command normally, with status 0.
  if (!platform::fs::is_plain_component(investigation_id) || !std::filesystem::exists(file, ec))
    throw cli::CommandError("Investigation '" + investigation_id + "' not found", "", 0);
  Json data;
  try {
    data = platform::yaml::load_file(file);
    // An empty file loads as null and is taken as a record without fields. Other content that is
    // no mapping, such as a list, is refused, so the rename does not replace it.
    if (data.is_null()) data = Json::object();
    if (!data.is_object()) throw std::runtime_error(file.string() + " does not hold a mapping");
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what(), "", 0);
  }
  // Must be read before the assignment below overwrites it. For a record inv-7 without a name, the
  // output gives "inv-7" as the old name.
  std::string old_name =
      data.contains("name") && data["name"].is_string() ? data["name"].get<std::string>() : investigation_id;
  data["name"] = new_name;
  // The atomic write means a reader finds either the old record or the new one, not half of it. It
  // stands outside the try, so a failed write is not turned into a status 0 refusal.
  platform::fs::write_file_atomic(file, platform::yaml::dump(data), 0644);
  cli::Console& console = ctx.console();
  console.echo("✓ Renamed investigation");
  console.echo("  Old name: " + old_name);
  console.echo("  New name: " + new_name);
}

}  // namespace velmora::commands::root

// The root's own commands, apart from velmora::core.
namespace root = velmora::commands::root;
namespace cli = velmora::platform::cli;

VELMORA_COMMAND(quickstart) { root::quickstart(context); }
VELMORA_COMMAND(use) { root::use(context); }

// The bodies of start, stop, shutdown, db_start and db_stop are in root_infrastructure.cpp.
VELMORA_COMMAND(start) { root::start(context); }
VELMORA_COMMAND(stop) { root::stop(context); }
// Here a true confirm means "ask first", so passing false is what skips the question.
VELMORA_COMMAND(shutdown) { root::shutdown(context, args.flag("confirm")); }
VELMORA_COMMAND(research) { root::research(context, args.text("question"), args.text("investigation")); }
VELMORA_COMMAND(stop_research) { root::stop_research(context); }
VELMORA_COMMAND(db_start) { root::db_start(context); }
// The opposite sense to shutdown's flag: a true force skips the question about a running agent.
VELMORA_COMMAND(db_stop) { root::db_stop(context, args.flag("force")); }
VELMORA_COMMAND(inv_rename) { root::inv_rename(context, args.text("investigation_id"), args.text("new_name")); }
