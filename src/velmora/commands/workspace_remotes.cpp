#include "velmora/commands/workspace_remotes.h"

#include <filesystem>
#include <regex>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/commands/init.h"
#include "velmora/constants.h"

namespace velmora::commands::workspace {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> workspace_dir(const std::string& name) {
  fs::path dir = constants::WORKSPACES_DIR() / name;
  std::error_code ec;
  if (init::valid_workspace_name(name) && fs::is_directory(dir, ec)) return dir;
  cli::echo("Error: Workspace '" + name + "' not found", true);
  return std::nullopt;
}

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
    Json cfg = platform::yaml::load_file(dir / "velmora.yaml");
    if (cfg.is_null()) cfg = Json::object();
    if (!cfg.is_object()) throw std::runtime_error("velmora.yaml does not hold a mapping");
    return cfg;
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
  platform::yaml::DumpOptions sorted;
  sorted.sort_keys = true;
  platform::fs::write_file_atomic(dir / "velmora.yaml", platform::yaml::dump(cfg, sorted), 0600);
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

void attach_remotes(CLI::App* workspace_group) {
  CLI::App* group = cli::add_group(*workspace_group, "remote", "Manage workspace remotes (like git remote)");
  static std::string ws, name, url, old_name, new_name;
  static bool verbose = false;
  CLI::App* add = cli::add_command(
      *group, "add",
      "Add a remote to the workspace.\n\nThis is a local operation - no authentication required.\n"
      "Write permissions are verified at push time.\n\nExamples:\n"
      "    velmora workspace remote add my-research origin {VELMORA_WEB_URL}/tovan1/main-repo\n"
      "    velmora workspace remote add my-research backup {VELMORA_WEB_URL}/tovan1/backup");
  add->add_option("workspace_name", ws)->required()->type_name("WORKSPACE_NAME");
  add->add_option("name", name)->required()->type_name("NAME");
  add->add_option("url", url)->required()->type_name("URL");
  cli::on_run(add, [] { remote_add(ws, name, url); });

  CLI::App* list = cli::add_command(*group, "list",
                                    "List remotes for a workspace.\n\nExamples:\n"
                                    "    velmora workspace remote list my-research\n"
                                    "    velmora workspace remote list my-research -v");
  list->add_option("workspace_name", ws)->required()->type_name("WORKSPACE_NAME");
  list->add_flag("-v,--verbose", verbose, "Show full URLs");
  cli::on_run(list, [] { remote_list(ws, verbose); });

  CLI::App* rm = cli::add_command(*group, "remove",
                                  "Remove a remote from the workspace.\n\nExamples:\n"
                                  "    velmora workspace remote remove my-research backup");
  rm->add_option("workspace_name", ws)->required()->type_name("WORKSPACE_NAME");
  rm->add_option("name", name)->required()->type_name("NAME");
  cli::on_run(rm, [] { remote_remove(ws, name); });

  CLI::App* rename = cli::add_command(*group, "rename",
                                      "Rename a remote.\n\nExamples:\n"
                                      "    velmora workspace remote rename my-research origin upstream");
  rename->add_option("workspace_name", ws)->required()->type_name("WORKSPACE_NAME");
  rename->add_option("old_name", old_name)->required()->type_name("OLD_NAME");
  rename->add_option("new_name", new_name)->required()->type_name("NEW_NAME");
  cli::on_run(rename, [] { remote_rename(ws, old_name, new_name); });

  CLI::App* set_url = cli::add_command(*group, "set-url",
                                       "Change the URL for a remote.\n\nExamples:\n"
                                       "    velmora workspace remote set-url my-research origin {VELMORA_WEB_URL}/newuser/repo");
  set_url->add_option("workspace_name", ws)->required()->type_name("WORKSPACE_NAME");
  set_url->add_option("name", name)->required()->type_name("NAME");
  set_url->add_option("url", url)->required()->type_name("URL");
  cli::on_run(set_url, [] { remote_set_url(ws, name, url); });
}

}  // namespace velmora::commands::workspace
