#include "velmora/constants.h"

#include <cstdlib>

#include "platform/fs.h"
#include "platform/yaml.h"

namespace velmora::constants {

namespace {

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An address setting: the environment first, then the global configuration, then the default.
// A configuration file that cannot be read leaves the default in force; the commands that
// read the configuration themselves report such a file.
std::string address(const char* env_name, const char* config_key, const char* fallback) {
  if (const char* v = std::getenv(env_name); v != nullptr && *v != '\0') return without_trailing_slash(v);
  std::error_code ec;
  if (std::filesystem::is_regular_file(CONFIG_FILE(), ec)) {
    try {
      Json data = platform::yaml::load_file(CONFIG_FILE());
      if (data.is_object()) {
        auto it = data.find(config_key);
        if (it != data.end() && it->is_string() && !it->get<std::string>().empty())
          return without_trailing_slash(it->get<std::string>());
      }
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

}  // namespace

std::filesystem::path VELMORA_HOME() { return platform::fs::home_dir() / ".velmora"; }
std::filesystem::path CONFIG_FILE() { return VELMORA_HOME() / "config.yaml"; }
std::filesystem::path WORKSPACES_DIR() { return VELMORA_HOME() / "workspaces"; }
std::filesystem::path CLUSTERS_DIR() { return VELMORA_HOME() / "clusters"; }
std::filesystem::path AGENTS_DIR() { return VELMORA_HOME() / "agents"; }
std::filesystem::path CACHE_DIR() { return VELMORA_HOME() / "cache"; }

std::string REGISTRY_URL() { return address("VELMORA_REGISTRY_URL", "registry", DEFAULT_REGISTRY_URL); }
std::string VELMORA_API_URL() { return address("VELMORA_API_URL", "api_url", DEFAULT_API_URL); }
std::string VELMORA_SCHEMA_URL() { return address("VELMORA_SCHEMA_URL", "schema_url", DEFAULT_SCHEMA_URL); }
std::string VELMORA_WEB_URL() { return address("VELMORA_WEB_URL", "web_url", DEFAULT_WEB_URL); }

}  // namespace velmora::constants
