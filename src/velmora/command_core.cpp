#include "velmora/command_core.h"

#include <filesystem>

#include "platform/cli.h"
#include "platform/yaml.h"
#include "velmora/commands/init.h"
#include "velmora/config.h"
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
  static std::string setdefault_name;
  CLI::App* setdefault = cli::add_command(
      *ws, "setdefault", "Set default workspace (skip --ws flag)\n\nExamples:\n    velmora ws setdefault my-workspace");
  setdefault->add_option("name", setdefault_name)->required()->type_name("NAME");
  cli::on_run(setdefault, [] { use(setdefault_name); });
}

}  // namespace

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
  attach_ws(*root);
  return root;
}

}  // namespace velmora::command_core

extern "C" int velmora_command_main(int argc, char** argv) {
  auto root = velmora::command_core::build_cli();
  return velmora::platform::cli::run(*root, argc, argv);
}
