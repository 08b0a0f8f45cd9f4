#include "velmora/commands/workspace_remotes.h"

#include <filesystem>
#include <regex>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/commands/init.h"
#include "velmora/constants.h"
#include "velmora/core/workspace.h"

namespace velmora::commands::workspace {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> workspace_dir(const std::string& name) { return core::existing_workspace(name); }

// The full agent name of a URL, or nullopt after printing the URL error.
std::optional<std::string> agent_of(const std::string& url) {
  auto parsed = parse_remote_url(url);
  if (!parsed) {
    cli::echo("Error: Invalid remote URL format", true);
    cli::echo("Expected: {VELMORA_WEB_URL}/account/agent");
    return std::nullopt;
  }
  return parsed->first + "/" + parsed->second;
}

std::optional<Json> load(const fs::path& dir) {
  try {
    return core::read_workspace_config(dir);
  } catch (const std::exception& e) {
    cli::echo(std::string("Error: ") + e.what(), true);
    return std::nullopt;
  }
}

// Writes the remotes back, drops the old single-remote key, and the whole file in sorted key
// order; written whole and private, since velmora.yaml holds the database password.
void save(const fs::path& dir, Json cfg, const Json& remotes) {
  cfg["remotes"] = remotes;
  cfg.erase("remote");
  core::write_workspace_config(dir, cfg, true);
}

Json entry(const std::string& url, const std::string& agent) {
  Json e = Json::object();
  e["agent"] = agent;
  e["api_base"] = constants::VELMORA_API_URL();
  e["url"] = url;
  return e;
}

bool has(const Json& remotes, const std::string& name) { return remotes.is_object() && remotes.contains(name); }

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_remote_url(const std::string& url) {
  static const std::regex pattern("https?://[^/]+/([^/]+)/([^/]+?)(?:\\.velq)?");
  std::smatch m;
  if (!std::regex_match(url, m, pattern)) return std::nullopt;
  return std::make_pair(m[1].str(), m[2].str());
}

Json get_workspace_remotes(const Json& ws_config) {
  if (ws_config.is_object() && ws_config.contains("remotes")) return ws_config["remotes"];
  if (ws_config.is_object() && ws_config.contains("remote") && ws_config["remote"].is_object()) {
    const Json& old = ws_config["remote"];
    if (old.contains("agent") && !old["agent"].is_null() && old["agent"] != "") return Json{{"origin", old}};
  }
  return Json::object();
}

void remote_add(const std::string& workspace_name, const std::string& name, const std::string& url) {
  auto dir = workspace_dir(workspace_name);
  if (!dir) return;
  auto agent = agent_of(url);
  if (!agent) return;
  auto cfg = load(*dir);
  if (!cfg) return;
  Json remotes = get_workspace_remotes(*cfg);
  if (!remotes.is_object()) remotes = Json::object();
  if (has(remotes, name)) {
    cli::echo("Error: Remote '" + name + "' already exists", true);
    cli::echo("Use 'velmora workspace remote set-url " + workspace_name + " " + name + " <url>' to update");
    return;
  }
  remotes[name] = entry(url, *agent);
  save(*dir, *cfg, remotes);
  cli::echo("✓ Added remote '" + name + "': " + *agent);
}

void remote_set_url(const std::string& workspace_name, const std::string& name, const std::string& url) {
  auto dir = workspace_dir(workspace_name);
  if (!dir) return;
  auto agent = agent_of(url);
  if (!agent) return;
  auto cfg = load(*dir);
  if (!cfg) return;
  Json remotes = get_workspace_remotes(*cfg);
  if (!has(remotes, name)) {
    cli::echo("Error: Remote '" + name + "' not found", true);
    return;
  }
  remotes[name] = entry(url, *agent);
  save(*dir, *cfg, remotes);
  cli::echo("✓ Updated remote '" + name + "': " + *agent);
}

void remote_remove(const std::string& workspace_name, const std::string& name) {
  auto dir = workspace_dir(workspace_name);
  if (!dir) return;
  auto cfg = load(*dir);
  if (!cfg) return;
  Json remotes = get_workspace_remotes(*cfg);
  if (!has(remotes, name)) {
    cli::echo("Error: Remote '" + name + "' not found", true);
    return;
  }
  remotes.erase(name);
  save(*dir, *cfg, remotes);
  cli::echo("✓ Removed remote '" + name + "'");
}

void remote_rename(const std::string& workspace_name, const std::string& old_name, const std::string& new_name) {
  auto dir = workspace_dir(workspace_name);
  if (!dir) return;
  auto cfg = load(*dir);
  if (!cfg) return;
  Json remotes = get_workspace_remotes(*cfg);
  if (!has(remotes, old_name)) {
    cli::echo("Error: Remote '" + old_name + "' not found", true);
    return;
  }
  if (has(remotes, new_name)) {
    cli::echo("Error: Remote '" + new_name + "' already exists", true);
    return;
  }
  Json moved = remotes[old_name];
  remotes.erase(old_name);
  remotes[new_name] = moved;
  save(*dir, *cfg, remotes);
  cli::echo("✓ Renamed remote '" + old_name + "' to '" + new_name + "'");
}

void remote_list(const std::string& workspace_name, bool verbose) {
  auto dir = workspace_dir(workspace_name);
  if (!dir) return;
  auto cfg = load(*dir);
  if (!cfg) return;
  Json remotes = get_workspace_remotes(*cfg);
  if (!remotes.is_object() || remotes.empty()) {
    cli::echo("No remotes configured");
    cli::echo("Add one with: velmora workspace remote add " + workspace_name + " origin <url>");
    return;
  }
  for (auto it = remotes.begin(); it != remotes.end(); ++it) {
    if (!verbose) {
      cli::echo(it.key());
      continue;
    }
    const Json& e = it.value();
    std::string where = "unknown";
    if (e.is_object() && e.contains("url") && e["url"].is_string()) where = e["url"].get<std::string>();
    else if (e.is_object() && e.contains("agent") && e["agent"].is_string()) where = e["agent"].get<std::string>();
    cli::echo(it.key() + "\t" + where);
  }
}

}  // namespace velmora::commands::workspace

namespace ws = velmora::commands::workspace;

VELMORA_COMMAND(workspace_remote_add) { ws::remote_add(args.text("workspace_name"), args.text("name"), args.text("url")); }
VELMORA_COMMAND(workspace_remote_list) { ws::remote_list(args.text("workspace_name"), args.flag("verbose")); }
VELMORA_COMMAND(workspace_remote_remove) { ws::remote_remove(args.text("workspace_name"), args.text("name")); }
VELMORA_COMMAND(workspace_remote_rename) {
  ws::remote_rename(args.text("workspace_name"), args.text("old_name"), args.text("new_name"));
}
VELMORA_COMMAND(workspace_remote_set_url) {
  ws::remote_set_url(args.text("workspace_name"), args.text("name"), args.text("url"));
}
