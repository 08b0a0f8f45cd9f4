#include "velmora/commands/workspace_remotes.h"

#include <filesystem>
#include <regex>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/config.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"

namespace velmora::commands::workspace {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

// The refusals of the remote commands end them with status 0.

// The full agent name of a URL; a URL of another form ends the command.
std::string agent_of(const std::string& url) {
  auto parsed = parse_remote_url(url);
  if (!parsed) throw cli::CommandError("Invalid remote URL format", "Expected: {VELMORA_WEB_URL}/account/agent", 0);
  return parsed->first + "/" + parsed->second;
}

Json load(const fs::path& dir) {
  try {
    return core::read_workspace_config(dir);
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what(), "", 0);
  }
}

// A workspace's configuration and its remotes, read for one command.
struct Opened {
  fs::path dir;
  Json cfg;
  Json remotes;
  std::string agent;  // the agent the command's URL names, when it has one

  // Writes the remotes back, drops the old single-remote key, and the whole file in sorted key
  // order; written whole and private, since velmora.yaml holds the database password.
  void save() {
    cfg["remotes"] = remotes;
    cfg.erase("remote");
    core::write_workspace_config(dir, cfg, true);
  }
};

// The workspace's configuration and remotes; the command ends when they cannot be had. A given
// URL is checked once the workspace is found and before its configuration is read.
Opened open(const core::CommandContext& ctx, const std::optional<std::string>& url = std::nullopt) {
  fs::path dir = ctx.workspace_dir();
  std::string agent = url ? agent_of(*url) : std::string();
  Json cfg = load(dir);
  Json remotes = core::workspace_remotes(cfg);
  return Opened{std::move(dir), std::move(cfg), std::move(remotes), std::move(agent)};
}

// The remote's record; its API base is the invocation's API address.
Json entry(const config::Config& global, const std::string& url, const std::string& agent) {
  Json e = Json::object();
  e["agent"] = agent;
  e["api_base"] = config::api_url(global);
  e["url"] = url;
  return e;
}

bool has(const Json& remotes, const std::string& name) { return remotes.is_object() && remotes.contains(name); }

// Ends the command when the remote does not exist.
void require_remote(const Json& remotes, const std::string& name) {
  if (!has(remotes, name)) throw cli::CommandError("Remote '" + name + "' not found", "", 0);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_remote_url(const std::string& url) {
  static const std::regex pattern("https?://[^/]+/([^/]+)/([^/]+?)(?:\\.velq)?");
  std::smatch m;
  if (!std::regex_match(url, m, pattern)) return std::nullopt;
  return std::make_pair(m[1].str(), m[2].str());
}

void remote_add(const core::CommandContext& ctx, const std::string& name, const std::string& url) {
  auto ws = open(ctx, url);
  if (!ws.remotes.is_object()) ws.remotes = Json::object();
  if (has(ws.remotes, name))
    throw cli::CommandError(
        "Remote '" + name + "' already exists",
        "Use 'velmora workspace remote set-url " + ctx.workspace_name() + " " + name + " <url>' to update", 0);
  ws.remotes[name] = entry(ctx.global(), url, ws.agent);
  ws.save();
  ctx.console().echo("✓ Added remote '" + name + "': " + ws.agent);
}

void remote_set_url(const core::CommandContext& ctx, const std::string& name, const std::string& url) {
  auto ws = open(ctx, url);
  require_remote(ws.remotes, name);
  ws.remotes[name] = entry(ctx.global(), url, ws.agent);
  ws.save();
  ctx.console().echo("✓ Updated remote '" + name + "': " + ws.agent);
}

void remote_remove(const core::CommandContext& ctx, const std::string& name) {
  auto ws = open(ctx);
  require_remote(ws.remotes, name);
  ws.remotes.erase(name);
  ws.save();
  ctx.console().echo("✓ Removed remote '" + name + "'");
}

void remote_rename(const core::CommandContext& ctx, const std::string& old_name, const std::string& new_name) {
  auto ws = open(ctx);
  require_remote(ws.remotes, old_name);
  if (has(ws.remotes, new_name)) throw cli::CommandError("Remote '" + new_name + "' already exists", "", 0);
  Json moved = ws.remotes[old_name];
  ws.remotes.erase(old_name);
  ws.remotes[new_name] = moved;
  ws.save();
  ctx.console().echo("✓ Renamed remote '" + old_name + "' to '" + new_name + "'");
}

void remote_list(const core::CommandContext& ctx, bool verbose) {
  cli::Console& console = ctx.console();
  const auto ws = open(ctx);
  const Json& remotes = ws.remotes;
  if (!remotes.is_object() || remotes.empty()) {
    console.echo("No remotes configured");
    console.echo("Add one with: velmora workspace remote add " + ctx.workspace_name() + " origin <url>");
    return;
  }
  for (auto it = remotes.begin(); it != remotes.end(); ++it) {
    if (!verbose) {
      console.echo(it.key());
      continue;
    }
    const Json& e = it.value();
    std::string where = "unknown";
    if (e.is_object() && e.contains("url") && e["url"].is_string())
      where = e["url"].get<std::string>();
    else if (e.is_object() && e.contains("agent") && e["agent"].is_string())
      where = e["agent"].get<std::string>();
    console.echo(it.key() + "\t" + where);
  }
}

}  // namespace velmora::commands::workspace

namespace ws = velmora::commands::workspace;

VELMORA_COMMAND(workspace_remote_add) { ws::remote_add(context, args.text("name"), args.text("url")); }
VELMORA_COMMAND(workspace_remote_list) { ws::remote_list(context, args.flag("verbose")); }
VELMORA_COMMAND(workspace_remote_remove) { ws::remote_remove(context, args.text("name")); }
VELMORA_COMMAND(workspace_remote_rename) { ws::remote_rename(context, args.text("old_name"), args.text("new_name")); }
VELMORA_COMMAND(workspace_remote_set_url) { ws::remote_set_url(context, args.text("name"), args.text("url")); }
