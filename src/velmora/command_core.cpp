#include "velmora/command_core.h"

#include <filesystem>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/command_core/internal.h"
#include "velmora/commands/agent.h"
#include "velmora/commands/auth.h"
#include "velmora/commands/events.h"
#include "velmora/commands/install.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/init.h"
#include "velmora/commands/query.h"
#include "velmora/commands/workspace.h"
#include "velmora/commands/workspace_overview.h"
#include "velmora/commands/workspace_remotes.h"
#include "velmora/commands/workspace_settings.h"
#include "velmora/config.h"
#include "velmora/core/investigation.h"
#include "velmora/constants.h"
#include "velmora/utils/setup.h"
#include "velmora/version.h"

namespace velmora::command_core {

namespace cli = platform::cli;

namespace {

std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool counts_as_empty(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
         (v.is_string() && v.get<std::string>().empty()) || ((v.is_object() || v.is_array()) && v.empty());
}

}  // namespace

void load_context() {
  Json& ctx = cli::context_object();
  if (!ctx.is_object()) ctx = Json::object();
  auto path = constants::CONFIG_FILE();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  Json data;
  try {
    data = platform::yaml::load_file(path);
  } catch (const std::exception& e) {
    throw cli::CommandError("Cannot read the global configuration " + path.string() + ": " + e.what());
  }
  if (counts_as_empty(data)) return;
  if (!data.is_object())
    throw cli::CommandError("The global configuration " + path.string() + " is not a mapping");
  auto it = data.find("current_workspace");
  if (it == data.end() || it->is_null()) return;
  if (!it->is_string())
    throw cli::CommandError("The global configuration's current_workspace is not text: " + path.string());
  std::string value = it->get<std::string>();
  if (value.empty()) return;
  ctx["current_workspace"] = last_component(value);
}

void use(const std::string& workspace_name) {
  utils::ensure_directories();
  auto path = constants::WORKSPACES_DIR() / workspace_name;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    cli::echo("Error: Workspace '" + workspace_name + "' not found", true);
    return;
  }
  Json data = config::read_config_mapping(constants::CONFIG_FILE());
  data["current_workspace"] = path.string();
  config::write_config_mapping(constants::CONFIG_FILE(), data);
  cli::echo("✓ Now using workspace: " + workspace_name);
}

void current() {
  auto path = constants::CONFIG_FILE();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    cli::echo("No configuration found");
    cli::echo("Initialize a workspace with 'velmora init <name>'");
    return;
  }
  Json data = config::read_config_mapping(path);
  auto it = data.find("current_workspace");
  std::string value = (it != data.end() && it->is_string()) ? it->get<std::string>() : "";
  if (value.empty()) {
    cli::echo("No workspace set");
    cli::echo("Use 'velmora use <workspace>' to set one");
    return;
  }
  cli::echo("Current workspace: " + last_component(value));
  cli::echo("Path: " + value);
  if (!std::filesystem::exists(value, ec)) {
    cli::echo("Warning: This workspace no longer exists", true);
    cli::echo("Use 'velmora use <workspace>' to set a different one");
  }
}

void quickstart() {
  auto step = [](const char* label, const char* title, const char* command) {
    cli::echo(cli::style(label, cli::Color::yellow) + title);
    cli::echo(command);
    cli::echo("");
  };
  cli::echo("");
  cli::echo(cli::style("  Velmora Quickstart", cli::Color::cyan, true));
  cli::echo("");
  step("  1.", " Create workspace", "     velmora init my-research");
  step("  2.", " Set your LLM API key", "     velmora ws env my-research");
  step("  3.", " Install an agent", "     velmora agent install velmora/orvane --ws my-research");
  step("  4.", " Start research", "     velmora research \"What causes Alzheimer's?\" --ws my-research");
  step("  5.", " Open web interface", "     velmora web --ws my-research");
  cli::echo(cli::style("  Docs:", cli::Color::blue) + " " + constants::VELMORA_WEB_URL() + "/docs");
  cli::echo("");
}

namespace {

struct InitOptions {
  std::string name;
  bool here = false;
  std::string db_type = "local";
  std::string db_uri;
  std::string agent_type = "researcher";
  std::string from_agent;
};

void add_creation_options(CLI::App* cmd, InitOptions& o) {
  cmd->add_option("name", o.name)->required()->type_name("NAME");
  cmd->add_option("--db-type", o.db_type)
      ->check(CLI::IsMember({"local", "managed", "external"}))
      ->type_name("[local|managed|external]");
  cmd->add_option("--db-uri", o.db_uri, "External database URI");
  cmd->add_option("--agent-type", o.agent_type)
      ->check(CLI::IsMember({"researcher", "knowledge_base", "analyzer", "custom"}))
      ->type_name("[researcher|knowledge_base|analyzer|custom]");
}

std::optional<std::string> given(const CLI::App* cmd, const char* option, const std::string& value) {
  if (cmd->count(option) == 0) return std::nullopt;
  return value;
}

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

void attach_init(CLI::App& root) {
  static InitOptions o;
  CLI::App* cmd = cli::add_command(root, "init", "Initialize a new workspace");
  add_creation_options(cmd, o);
  cmd->add_flag("--here", o.here, "Create workspace in current directory");
  cmd->add_option("--from-agent", o.from_agent, "Base this workspace on existing agent");
  cli::on_run(cmd, [cmd] {
    try {
      commands::init::init(o.name, o.here, o.db_type, given(cmd, "--db-uri", o.db_uri), o.agent_type,
                           given(cmd, "--from-agent", o.from_agent));
    } catch (const std::exception& e) {
      cli::echo(std::string("Error creating workspace: ") + e.what(), true);
      print_init_tip(e.what());
      throw cli::Exit{1};
    }
  });
}

void attach_ws(CLI::App& root) {
  CLI::App* ws = cli::add_group(root, "ws",
                                "Workspace management (shortcut for 'workspace')\n\nExamples:\n"
                                "    velmora ws create my-workspace\n    velmora ws list\n"
                                "    velmora ws info --ws my-workspace");
  static InitOptions o;
  CLI::App* create = cli::add_command(*ws, "create",
                                      "Create a new workspace\n\nExamples:\n    velmora ws create my-workspace\n"
                                      "    velmora ws create research-project --db-type local");
  add_creation_options(create, o);
  cli::on_run(create, [create] {
    try {
      commands::init::init(o.name, false, o.db_type, given(create, "--db-uri", o.db_uri), o.agent_type, std::nullopt);
    } catch (const std::exception& e) {
      cli::echo(std::string("Error creating workspace: ") + e.what(), true);
    }
  });
  static std::string info_name, remove_name, config_ws, config_key, config_value, env_name;
  CLI::App* list = cli::add_command(*ws, "list", "List all workspaces");
  cli::on_run(list, [] { commands::workspace::list(); });
  CLI::App* info = cli::add_command(*ws, "info", "Show workspace details");
  info->add_option("--ws,-w", info_name, "Workspace name");
  cli::on_run(info, [] {
    commands::workspace::info(info_name.empty() ? std::nullopt : std::optional<std::string>(info_name));
  });
  CLI::App* remove = cli::add_command(*ws, "remove", "Delete a workspace");
  remove->add_option("name", remove_name)->required()->type_name("NAME");
  cli::on_run(remove, [] { commands::workspace::remove(remove_name); });
  CLI::App* config = cli::add_command(*ws, "config", "Set config value");
  config->add_option("key", config_key)->required()->type_name("KEY");
  config->add_option("value", config_value)->required()->type_name("VALUE");
  config->add_option("--ws,-w", config_ws, "Workspace name")->required();
  cli::on_run(config, [] { commands::workspace::config(config_ws, config_key, config_value); });
  CLI::App* env = cli::add_command(*ws, "env", "Edit .env file");
  env->add_option("name", env_name)->required()->type_name("NAME");
  cli::on_run(env, [] { commands::workspace::env(env_name); });
  static std::string setdefault_name;
  CLI::App* setdefault = cli::add_command(
      *ws, "setdefault", "Set default workspace (skip --ws flag)\n\nExamples:\n    velmora ws setdefault my-workspace");
  setdefault->add_option("name", setdefault_name)->required()->type_name("NAME");
  cli::on_run(setdefault, [] { use(setdefault_name); });
}

void attach_infrastructure(CLI::App& root) {
  static std::string start_ws, stop_ws;
  CLI::App* start_cmd = cli::add_command(
      root, "start",
      "Start workspace infrastructure.\n\nStarts all services required for the workspace to operate.\n"
      "To run research, use 'velmora research' after starting.\n\nCurrent infrastructure services:\n"
      "- Neo4j (graph database for knowledge storage)\n- Redis (event system and caching)\n\n"
      "Future services may include: vector databases, Meilisearch, etc.\n\nExamples:\n"
      "    velmora start my-workspace\n    velmora research \"Your investigation question\" --ws my-workspace");
  start_cmd->add_option("workspace", start_ws)->type_name("WORKSPACE");
  cli::on_run(start_cmd, [] { start(start_ws); });

  CLI::App* stop_cmd = cli::add_command(
      root, "stop",
      "Stop workspace infrastructure.\n\nStops all services for this workspace. Global services (like Redis) are only\n"
      "stopped if no other workspaces are still running.\n\n"
      "To stop research without stopping infrastructure, use 'velmora stop-research'.\n\n"
      "Current infrastructure services:\n- Neo4j (graph database for knowledge storage)\n"
      "- Redis (event system and caching) - stopped only if last workspace\n\n"
      "Future services may include: vector databases, Meilisearch, etc.\n\nExamples:\n"
      "    velmora stop my-workspace\n    velmora stop-research --ws my-workspace");
  stop_cmd->add_option("workspace", stop_ws)->type_name("WORKSPACE");
  cli::on_run(stop_cmd, [] { stop(stop_ws); });

  static bool shutdown_confirm = false;
  CLI::App* shutdown_cmd = cli::add_command(
      root, "shutdown",
      "Shutdown all Velmora services.\n\nGracefully shuts down everything in the correct order:\n"
      "1. All running research agents\n2. All workspace databases (Neo4j)\n3. Global services (Redis)\n\n"
      "Future services (vector DBs, Meilisearch, etc.) will also be stopped here.\n\nExamples:\n"
      "    velmora shutdown                    # Stop everything immediately\n"
      "    velmora shutdown --confirm true     # Ask for confirmation first");
  shutdown_cmd->add_option("--confirm", shutdown_confirm, "Ask for confirmation before stopping")->type_name("BOOLEAN");
  cli::on_run(shutdown_cmd, [] { shutdown(shutdown_confirm); });
}

void attach_research(CLI::App& root) {
  static std::string question, ws, investigation;
  CLI::App* cmd = cli::add_command(
      root, "research",
      "Start new research or resume an existing investigation.\n\n"
      "This command starts the infrastructure if needed, then runs the research agent.\n\nExamples:\n"
      "    velmora research \"How do mRNA vaccines work?\" --ws my-workspace\n"
      "    velmora research -i inv_abc123 --ws my-workspace");
  cmd->add_option("question", question)->type_name("QUESTION");
  cmd->add_option("--ws,-w", ws, "Target workspace");
  cmd->add_option("--investigation,-i", investigation, "Investigation ID to resume");
  cli::on_run(cmd, [] { research(question, ws, investigation); });

  static std::string stop_ws;
  CLI::App* stop_cmd = cli::add_command(
      root, "stop-research",
      "Stop running research.\n\nThis stops the research agent. The database remains running.\n\nExamples:\n"
      "    velmora stop-research --ws my-workspace");
  stop_cmd->add_option("--ws,-w", stop_ws, "Target workspace");
  cli::on_run(stop_cmd, [] { stop_research(stop_ws); });
}

void attach_db(CLI::App& root) {
  CLI::App* db = commands::knowledge::attach(root);  // the knowledge commands, and the db group they declare
  static std::string start_ws, stop_ws, status_ws;
  struct Entry {
    const char* name;
    const char* help;
    std::string* ws;
    void (*handler)(const std::string&);
  } entries[] = {
      {"start", "Start workspace database\n\nExamples:\n    velmora db start --ws my-workspace", &start_ws, db_start},
      {"stop", "Stop workspace database\n\nExamples:\n    velmora db stop --ws my-workspace", &stop_ws, db_stop},
      {"status", "Check database status\n\nExamples:\n    velmora db status --ws my-workspace", &status_ws, db_status},
  };
  static std::string query_text, query_ws;
  CLI::App* q = cli::add_command(*db, "query",
                                 "Run Cypher query\n\nExamples:\n    velmora db query \"MATCH (n) RETURN n LIMIT 5\" --ws my-workspace");
  q->add_option("cypher_query", query_text)->required()->type_name("CYPHER_QUERY");
  q->add_option("--ws,-w", query_ws, "Target workspace")->required();
  cli::on_run(q, [] { commands::query::query(query_text, query_ws); });
  for (const auto& e : entries) {
    CLI::App* cmd = cli::add_command(*db, e.name, e.help);
    cmd->add_option("--ws,-w", *e.ws, "Target workspace")->required();
    auto handler = e.handler;
    std::string* ws = e.ws;
    cli::on_run(cmd, [handler, ws] { handler(*ws); });
  }
}

// Edits the display name in the investigation's record file, .investigations/<id>.yaml, where the
// investigation store writes it, so a rename finds the investigations the system created.
void inv_rename(const std::string& ws_name, const std::string& investigation_id, const std::string& new_name) {
  auto ws = constants::WORKSPACES_DIR() / ws_name;
  std::error_code ec;
  if (!std::filesystem::exists(ws, ec)) {
    cli::echo("Error: Workspace '" + ws_name + "' not found", true);
    return;
  }
  auto file = ws / ".investigations" / (investigation_id + ".yaml");
  if (!core::is_plain_file_name(investigation_id) || !std::filesystem::exists(file, ec)) {
    cli::echo("Error: Investigation '" + investigation_id + "' not found", true);
    return;
  }
  Json data;
  try {
    data = platform::yaml::load_file(file);
    if (data.is_null()) data = Json::object();
    if (!data.is_object()) throw std::runtime_error(file.string() + " does not hold a mapping");
  } catch (const std::exception& e) {
    cli::echo(std::string("Error: ") + e.what(), true);
    return;
  }
  std::string old_name = data.contains("name") && data["name"].is_string() ? data["name"].get<std::string>() : investigation_id;
  data["name"] = new_name;
  platform::fs::write_file_atomic(file, platform::yaml::dump(data), 0644);
  cli::echo("✓ Renamed investigation");
  cli::echo("  Old name: " + old_name);
  cli::echo("  New name: " + new_name);
}

void attach_remote_shortcuts(CLI::App& root) {
  CLI::App* remote = cli::add_group(root, "remote",
                                    "Manage workspace remotes (like git remote).\n\n"
                                    "Remotes define where you can push investigations.\n\nExamples:\n"
                                    "    velmora remote add origin " + constants::VELMORA_WEB_URL() + "/user/repo --ws my-workspace\n"
                                    "    velmora remote list --ws my-workspace\n"
                                    "    velmora remote remove backup --ws my-workspace");
  static std::string ws, name, url, old_name, new_name;
  static bool verbose = false;
  auto ws_option = [](CLI::App* cmd) { cmd->add_option("--ws,-w", ws, "Target workspace")->required(); };
  const std::string web = constants::VELMORA_WEB_URL();
  CLI::App* add = cli::add_command(*remote, "add",
                                   "Add a remote to the workspace.\n\nExamples:\n    velmora remote add origin " + web +
                                       "/user/repo --ws my-workspace\n    velmora remote add backup " + web +
                                       "/user/backup --ws my-workspace");
  add->add_option("name", name)->required()->type_name("NAME");
  add->add_option("url", url)->required()->type_name("URL");
  ws_option(add);
  cli::on_run(add, [] { commands::workspace::remote_add(ws, name, url); });
  CLI::App* list = cli::add_command(*remote, "list",
                                    "List remotes for a workspace.\n\nExamples:\n"
                                    "    velmora remote list --ws my-workspace\n    velmora remote list --ws my-workspace -v");
  ws_option(list);
  list->add_flag("-v,--verbose", verbose, "Show full URLs");
  cli::on_run(list, [] { commands::workspace::remote_list(ws, verbose); });
  CLI::App* rm = cli::add_command(*remote, "remove", "Remove a remote from the workspace.\n\nExamples:\n"
                                                     "    velmora remote remove backup --ws my-workspace");
  rm->add_option("name", name)->required()->type_name("NAME");
  ws_option(rm);
  cli::on_run(rm, [] { commands::workspace::remote_remove(ws, name); });
  CLI::App* rename = cli::add_command(*remote, "rename", "Rename a remote.\n\nExamples:\n"
                                                         "    velmora remote rename origin upstream --ws my-workspace");
  rename->add_option("old_name", old_name)->required()->type_name("OLD_NAME");
  rename->add_option("new_name", new_name)->required()->type_name("NEW_NAME");
  ws_option(rename);
  cli::on_run(rename, [] { commands::workspace::remote_rename(ws, old_name, new_name); });
  CLI::App* set_url = cli::add_command(*remote, "set-url",
                                       "Change the URL for a remote.\n\nExamples:\n    velmora remote set-url origin " + web +
                                           "/newuser/repo --ws my-workspace");
  set_url->add_option("name", name)->required()->type_name("NAME");
  set_url->add_option("url", url)->required()->type_name("URL");
  ws_option(set_url);
  cli::on_run(set_url, [] { commands::workspace::remote_set_url(ws, name, url); });
}

void attach_inv(CLI::App& root) {
  CLI::App* inv = cli::add_group(root, "inv",
                                 "Investigation management (shortcut)\n\nExamples:\n"
                                 "    velmora inv create \"Research question\" --ws my-workspace\n"
                                 "    velmora inv list --ws my-workspace\n"
                                 "    velmora inv status my-study --ws my-workspace");
  auto ws_option = [](CLI::App* cmd, std::string& target) {
    cmd->add_option("--ws,-w", target, "Target workspace")->required();
  };
  static std::string c_ws, c_question, c_meta;
  CLI::App* create = cli::add_command(*inv, "create", "Create a new investigation\n\nExamples:\n"
                                                      "    velmora inv create \"How do T-cells target tumors?\" --ws my-workspace");
  create->add_option("question", c_question)->required()->type_name("QUESTION");
  ws_option(create, c_ws);
  create->add_option("--metadata,-m", c_meta, "JSON metadata");
  cli::on_run(create, [] { commands::workspace::create_investigation(c_ws, c_question, c_meta); });

  static std::string l_ws;
  static bool l_detailed = false;
  CLI::App* list = cli::add_command(*inv, "list", "List all investigations\n\nExamples:\n    velmora inv list --ws my-workspace");
  ws_option(list, l_ws);
  list->add_flag("--detailed,-d", l_detailed, "Show detailed info");
  cli::on_run(list, [] { commands::workspace::list_investigations(l_ws, l_detailed, "table"); });

  static std::string s_ws, s_id;
  CLI::App* status = cli::add_command(*inv, "status", "Show investigation status\n\nExamples:\n"
                                                      "    velmora inv status inv_abc123 --ws my-workspace");
  status->add_option("investigation_id", s_id)->required()->type_name("INVESTIGATION_ID");
  ws_option(status, s_ws);
  cli::on_run(status, [] { commands::workspace::status_investigation(s_ws, s_id); });

  static std::string u_ws, u_id, u_status;
  CLI::App* update = cli::add_command(*inv, "update", "Update investigation settings\n\nExamples:\n"
                                                      "    velmora inv update inv_abc123 --ws my-workspace --status completed");
  update->add_option("investigation_id", u_id)->required()->type_name("INVESTIGATION_ID");
  ws_option(update, u_ws);
  update->add_option("--status", u_status)
      ->check(CLI::IsMember({"in_progress", "paused", "completed", "archived"}))
      ->type_name("[in_progress|paused|completed|archived]");
  cli::on_run(update, [] { commands::workspace::update_investigation(u_ws, u_id, u_status); });

  static std::string r_ws, r_id, r_name;
  CLI::App* rename = cli::add_command(*inv, "rename", "Rename an investigation\n\nExamples:\n"
                                                      "    velmora inv rename inv_abc123 my-study --ws my-workspace");
  rename->add_option("investigation_id", r_id)->required()->type_name("INVESTIGATION_ID");
  rename->add_option("new_name", r_name)->required()->type_name("NEW_NAME");
  ws_option(rename, r_ws);
  cli::on_run(rename, [] { inv_rename(r_ws, r_id, r_name); });
}

void attach_agent_install(CLI::App& agent_group) {
  static std::string source, ws, branch, key;
  CLI::App* cmd = cli::add_command(
      agent_group, "install",
      "Install agent as main agent for workspace\n\n"
      "By default, installs the agent's tracked branch from the registry.\n"
      "Use --branch to install a specific branch, tag, or commit.\n\nExamples:\n"
      "    velmora agent install velmora/orvane --ws my-workspace\n"
      "    velmora agent install velmora/orvane --ws my-workspace --branch develop\n"
      "    velmora agent install ./my-agent --ws my-workspace");
  cmd->add_option("agent_source", source)->required()->type_name("AGENT_SOURCE");
  cmd->add_option("--ws,-w", ws, "Target workspace")->required();
  cmd->add_option("--branch,-b", branch, "Branch/tag/commit to install (default: agent's tracked branch)");
  cmd->add_option("--key,-k", key, "Specific auth key for private repos");
  cli::on_run(cmd, [cmd] {
    // An empty --branch counts as none, so the agent's tracked branch is installed.
    std::optional<std::string> b = branch.empty() ? std::nullopt : std::optional<std::string>(branch);
    std::optional<std::string> k = cmd->count("--key") && !key.empty() ? std::optional<std::string>(key) : std::nullopt;
    commands::install::install(source, b, ws, k, std::nullopt);
  });
}

}  // namespace

// stop-research takes its workspace only through --ws: a bare name is almost always that
// workspace typed without the option, so it is caught before parsing, with the right form.
std::optional<int> stray_argument_check(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "stop-research" && !args[1].empty() && args[1][0] != '-') {
    cli::echo("Error: Got unexpected argument '" + args[1] + "'", true);
    cli::echo("Did you mean: velmora stop-research --ws " + args[1], true);
    return 2;
  }
  return std::nullopt;
}

std::unique_ptr<CLI::App> build_cli() {
  auto root = cli::make_root("velmora", "Velmora - AI Research Agent Infrastructure", VERSION);
  cli::before_commands(root.get(), load_context);

  CLI::App* qs = cli::add_command(*root, "quickstart", "Show quickstart commands to get researching fast");
  cli::on_run(qs, quickstart);
  attach_init(*root);
  static std::string use_name;
  CLI::App* use_cmd = cli::add_command(*root, "use", "Set current workspace");
  use_cmd->add_option("workspace_name", use_name)->required()->type_name("WORKSPACE_NAME");
  cli::on_run(use_cmd, [] { use(use_name); });
  CLI::App* current_cmd = cli::add_command(*root, "current", "Show current workspace");
  cli::on_run(current_cmd, current);
  commands::workspace::attach(*root);
  commands::auth::attach(*root);
  attach_agent_install(*commands::agent::attach(*root));
  commands::events::attach(*root);
  attach_ws(*root);
  attach_infrastructure(*root);
  attach_research(*root);
  attach_db(*root);
  attach_remote_shortcuts(*root);
  attach_inv(*root);
  return root;
}

}  // namespace velmora::command_core

extern "C" int velmora_command_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = velmora::command_core::stray_argument_check(args)) return *status;
  auto root = velmora::command_core::build_cli();
  return velmora::platform::cli::run(*root, std::move(args));
}
