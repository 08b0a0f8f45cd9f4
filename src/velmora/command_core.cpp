#include "velmora/command_core.h"

#include <filesystem>

#include "platform/cli.h"
#include "platform/yaml.h"
#include "velmora/constants.h"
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

std::unique_ptr<CLI::App> build_cli() {
  auto root = cli::make_root("velmora", "Velmora - AI Research Agent Infrastructure", VERSION);
  cli::before_commands(root.get(), load_context);
  return root;
}

}  // namespace velmora::command_core

extern "C" int velmora_command_main(int argc, char** argv) {
  auto root = velmora::command_core::build_cli();
  return velmora::platform::cli::run(*root, argc, argv);
}
