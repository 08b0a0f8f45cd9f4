/*
 * Lists workspaces, shows one workspace's configuration or container state, and deletes a
 * workspace. The state lookups go through own_container, which turns a runtime that cannot be
 * chosen into an ordinary result, so its callers decide whether that is an error (list_row) or an
 * empty state (container_state). Listing treats each workspace on its own: a failure becomes a
 * warning and the next one is read. Removal runs in a fixed order after the confirmation: research
 * agent, database, then directory, since the first two are found through that directory.
 */
#include "velmora/commands/workspace_overview.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/cli.h"
#include "platform/cli_rendered_error.h"
#include "platform/json.h"
#include "platform/table.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/commands/workspace_remotes.h"
#include "velmora/constants.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/setup.h"

namespace velmora::commands::workspace {

namespace fs = std::filesystem;
namespace cli = platform::cli;

namespace {

// Scalars of the configuration shown as the user wrote them: 7690 rather than "7690".
std::string scalar_text(const Json& v) {
  // A string is returned as is because dump() would put quotes around it; the number 7690 dumps as
  // 7690 and a boolean as true.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

std::string text_or(const Json& map, const char* key, const std::string& fallback) {
  // The fallback covers a map that is not an object, an absent key and a null value. A key holding
  // an empty string is kept as empty, so the fallback does not replace it.
  if (!map.is_object() || !map.contains(key) || map.at(key).is_null()) return fallback;
  return scalar_text(map.at(key));
}

// The container of the workspace in `dir` as its runtime lists it; a runtime that cannot even be
// chosen reads as a missing Docker program.
utils::ContainerList own_container(const core::CommandContext& ctx, const fs::path& dir, bool all) {
  try {
    const utils::DatabaseTarget db = core::database_target(dir, ctx.runtimes());
    return db.runtime->list({db.container, all}, std::nullopt);
  } catch (const std::exception& e) {
    // The exception's text travels in the error field: list_row throws it again as its own
    // message, while container_state reads the result as empty.
    utils::ContainerList missing;
    missing.program_missing = true;
    missing.error = e.what();
    return missing;
  }
}

std::vector<std::string> list_row(const core::CommandContext& ctx, const fs::path& dir) {
  const std::string dir_name = dir.filename().string();
  // An exception here or further down costs this workspace its whole row; list() catches it and
  // prints a warning instead.
  Json cfg = core::read_workspace_config(dir);

  std::string type = "unknown";
  if (cfg.contains("main_agent")) {
    const Json& agent = cfg.at("main_agent");
    // Null is let through and leaves the type at "unknown". A plain string or a list is refused,
    // since text_or would otherwise quietly hide the malformed entry behind its fallback.
    if (!agent.is_null() && !agent.is_object()) throw std::runtime_error("main_agent is not a mapping");
    type = text_or(agent, "type", "unknown");
  }
  // Keeps the column narrow: "researcher" becomes "research", while the seven letters of "unknown"
  // fit.
  type = platform::text::slice(type, 0, 8);

  int subagents = 0;
  // Iterating over a missing directory would throw and lose the row, so its absence counts as 0.
  // Plain files inside are not counted.
  if (fs::is_directory(dir / "subagents"))
    for (const auto& e : fs::directory_iterator(dir / "subagents"))
      if (e.is_directory()) ++subagents;

  std::size_t knowledge = 0;
  // The count stays 0 when the manifest is missing or empty, or when its "imported" key is absent
  // or null. Any other shape than a mapping with a list throws, so a damaged manifest is not shown
  // as 0.
  if (fs::exists(dir / "knowledge_manifest.yaml")) {
    Json manifest = platform::yaml::load_file(dir / "knowledge_manifest.yaml");
    if (manifest.is_object() && manifest.contains("imported")) {
      const Json& imported = manifest.at("imported");
      if (imported.is_array())
        knowledge = imported.size();
      else if (!imported.is_null())
        throw std::runtime_error("imported is not a list");
    } else if (!manifest.is_null() && !manifest.is_object()) {
      throw std::runtime_error("knowledge_manifest.yaml is not a mapping");
    }
  }

  // The listing marks the current workspace among all of them: the one path it asks core for.
  auto current = core::current_workspace_path(ctx.global());
  // The paths are compared as text, so the mark appears only when both are spelled the same way.
  std::string mark = current && current->string() == dir.string() ? "*" : "";

  std::string port = text_or(cfg, "port", "-");

  const auto listed = own_container(ctx, dir, false);
  if (listed.program_missing)
    throw std::runtime_error(listed.error.empty() ? "docker: program not found" : listed.error);
  // The container name is derived from the directory name, not from the configured name shown in
  // the Name column; the two may differ.
  const bool up = listed.running(core::database_container_name(dir_name));
  std::string state = up ? "●" : "○";

  // The order of these seven cells must match the headers that list() gives to format_table.
  return {mark, text_or(cfg, "name", dir_name), state, type, std::to_string(subagents), std::to_string(knowledge),
          port};
}

// Directories of WORKSPACES_DIR that hold velmora.yaml, in file-system order; a directory that
// cannot be read ends the command (status 0).
std::optional<std::vector<fs::path>> workspace_dirs() {
  try {
    std::vector<fs::path> out;
    // A directory without the configuration file is not a workspace and is skipped without a
    // warning.
    for (const auto& e : fs::directory_iterator(constants::WORKSPACES_DIR()))
      if (e.is_directory() && fs::exists(core::workspace_config_file(e.path()))) out.push_back(e.path());
    return out;
  } catch (const std::exception& e) {
    throw cli::RenderedError(std::string("Error reading workspaces directory: ") + e.what(), "", 0);
  }
}

// The database container's status line, empty when it is not running (`all`: or not created)
// or no runtime answers.
std::string container_state(const core::CommandContext& ctx, const fs::path& dir, bool all) {
  const auto listed = own_container(ctx, dir, all);
  // Only the first container returned is used; its status text is passed on unchanged.
  return listed.ok() && !listed.containers.empty() ? listed.containers.front().status : "";
}

}  // namespace

void list(const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  utils::ensure_directories();
  std::vector<std::vector<std::string>> rows;
  if (fs::exists(constants::WORKSPACES_DIR())) {
    auto dirs = workspace_dirs();
    if (!dirs) return;
    for (const auto& dir : *dirs) {
      // The try sits inside the loop so that one unreadable workspace does not hide the others.
      try {
        rows.push_back(list_row(ctx, dir));
      } catch (const std::exception& e) {
        console.echo("Warning: Could not read workspace " + dir.filename().string() + ": " + e.what(), true);
      }
    }
  }
  if (rows.empty()) {
    console.echo("No workspaces found. Create one with: velmora init <name>");
    return;
  }
  std::string table =
      platform::table::format_table({"", "Name", "Status", "Type", "SubAgents", "Knowledge", "Port"}, rows);
  // echo ends the line itself, so the table's own final newline would leave an extra blank line.
  if (!table.empty() && table.back() == '\n') table.pop_back();
  console.echo(table);
  console.echo();
  console.echo("* = current workspace");
  console.echo("● = running  ○ = stopped");
}

void info(const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  const fs::path& path = ctx.workspace_dir();
  const std::string& ws_name = ctx.workspace_name();
  try {
    Json cfg = core::read_workspace_config(path);
    console.echo("Workspace: " + text_or(cfg, "name", ""));
    console.echo("Path: " + path.string());
    Json remotes = core::workspace_remotes(cfg);
    if (remotes.is_object() && !remotes.empty()) {
      console.echo("Remotes:");
      for (const auto& [remote, entry] : remotes.items())
        console.echo("  " + remote + "\t" + text_or(entry, "agent", "unknown"));
    } else {
      console.echo("Remotes: (none)");
    }
    console.echo("Service Port: " + text_or(cfg, "port", "Not set"));
    // A missing section becomes a null value, for which text_or returns its fallback, so the lines
    // below need no check of their own.
    Json agent = cfg.contains("main_agent") ? cfg.at("main_agent") : Json();
    console.echo("Agent Type: " + text_or(agent, "type", "unknown"));
    std::string source = text_or(agent, "source", "");
    if (!source.empty()) console.echo("  Installed from: " + source);
    Json db = cfg.contains("database") ? cfg.at("database") : Json();
    std::string db_type = text_or(db, "type", "unknown");
    console.echo("Database Type: " + db_type);
    // Everything below concerns a local container. A missing database section reads as "unknown"
    // and stops here too.
    if (db_type != "local") return;

    auto details = core::workspace_database(cfg, ctx.global());
    std::string state = container_state(ctx, path, false);
    console.echo(state.empty() ? "Status: Stopped" : "Status: Running (" + state + ")");
    console.echo();
    console.echo("Connection Details:");
    console.echo("  Neo4j Browser URL: " + details.http_uri());
    console.echo("  Connection url: " + details.bolt_uri());
    console.echo("  Username: neo4j");
    // The mask is a fixed text; neither the password nor its length is shown.
    console.echo("  Password: ********");
  } catch (const cli::CommandError&) {
    // This handler must come before the general one, which would wrap an already finished command
    // error in a second message.
    throw;
  } catch (const std::exception& e) {
    throw cli::CommandError("Could not read workspace '" + ws_name + "': " + e.what(), "", 0);
  }
}

void status(const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  if (!ctx.has_workspace()) {
    utils::ensure_directories();
    if (!fs::exists(constants::WORKSPACES_DIR())) return;
    auto dirs = workspace_dirs();
    if (!dirs) return;
    for (const auto& dir : *dirs) {
      // Only running containers are asked for here, so a stopped one and one never created both
      // print "Stopped".
      console.echo(dir.filename().string() + ": " + (container_state(ctx, dir, false).empty() ? "Stopped" : "Running"));
    }
    return;
  }
  // Stopped containers are included this time: an existing one shows its own status text, and an
  // empty result is reported as "Not created".
  std::string state = container_state(ctx, ctx.workspace_dir(), true);
  console.echo(ctx.workspace_name() + ": " + (state.empty() ? "Not created" : state));
}

void remove(const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  utils::ensure_directories();
  const fs::path& path = ctx.workspace_dir();
  const std::string& name = ctx.workspace_name();
  std::error_code ec;
  // Nothing has been stopped or deleted up to this point, so declining leaves the workspace as it
  // was.
  if (!console.confirm("Delete workspace '" + name + "' and all its contents?", false)) return;

  // Its research agent goes before its directory: once that is gone no command could reach it.
  if (const auto pid = core::running_agent(path)) {
    console.echo("Stopping research (PID: " + std::to_string(*pid) + ")...");
    try {
      core::stop_process(*pid);
    } catch (const std::exception& e) {
      // Throwing here keeps the database and the directory, so the command can be run again once
      // the agent is stopped.
      throw cli::CommandError("Could not stop the research agent of '" + name + "': " + e.what(), "", 0);
    }
  }

  // The database goes first: failures are silent, and a program that is missing or hangs ends it.
  try {
    // The target is worked out from the workspace directory, so this has to run before the
    // directory is deleted.
    const utils::DatabaseTarget target = core::database_target(path, ctx.runtimes());
    target.runtime->remove_database(target, std::chrono::seconds(5));
  } catch (const std::exception&) {
    // No runtime to ask: the directory goes all the same.
  }

  // With an error code, remove_all reports failure instead of throwing. Files deleted before the
  // failure stay deleted, and the agent and database steps are not undone.
  fs::remove_all(path, ec);
  if (!ec) {
    console.echo("✓ Removed workspace: " + name);
  } else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    // Files written by a container can belong to another user, which the current user may not
    // delete; the command then prints the manual step and returns normally.
    console.echo("Permission error. Some files may be owned by Docker.", true);
    console.echo("Try: sudo rm -rf " + path.string());
  } else {
    throw cli::CommandError("Could not remove workspace '" + name + "': " + ec.message(), "", 0);
  }
}

}  // namespace velmora::commands::workspace

namespace ws = velmora::commands::workspace;

VELMORA_COMMAND(workspace_list) { ws::list(context); }
VELMORA_COMMAND(workspace_remove) { ws::remove(context); }
VELMORA_COMMAND(workspace_info) { ws::info(context); }
// A second command name for the same function as workspace_info, so a change to info() affects
// both.
VELMORA_COMMAND(ws_info) { ws::info(context); }
VELMORA_COMMAND(workspace_status) { ws::status(context); }
