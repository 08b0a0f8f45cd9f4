#include "velmora/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/constants.h"

namespace velmora::config {

namespace {

std::vector<std::string> split_key(const std::string& key) {
  std::vector<std::string> steps;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    steps.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return steps;
    start = dot + 1;
  }
}

// What a YAML document counts as empty: null, false, zero, "", {} and [].
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

}  // namespace

Config::Config(std::optional<std::filesystem::path> config_path)
    : config_path_(config_path ? *config_path : constants::CONFIG_FILE()), data_(_load_config()) {}

namespace {

// The registry the default configuration names. The default stands for a missing or empty file,
// so there is no file to read: the environment's address, else the public one.
std::string default_registry() {
  const char* v = std::getenv("VELMORA_REGISTRY_URL");
  return v != nullptr && *v != '\0' ? without_trailing_slash(v) : constants::DEFAULT_REGISTRY_URL;
}

}  // namespace

Json Config::_default_config() {
  Json d = Json::object();
  d["user"] = Json{{"name", ""}, {"email", ""}};
  d["registry"] = default_registry();
  d["redis"] = Json{{"host", constants::DEFAULT_REDIS_HOST}, {"port", constants::DEFAULT_REDIS_PORT}};
  d["neo4j"] = Json{{"uri", "bolt://localhost:7687"}, {"user", "neo4j"}, {"password", kDefaultGraphPassword}};
  d["docker"] = Json{{"network", "velmora-network"}, {"timeout", 300}};
  return d;
}

Json Config::_load_config() const {
  std::error_code ec;
  if (!std::filesystem::exists(config_path_, ec)) return _default_config();
  Json parsed = platform::yaml::load_file(config_path_);
  if (is_empty_value(parsed)) return _default_config();
  return parsed;
}

Json Config::get(const std::string& key, const Json& default_value) const {
  const Json* cur = &data_;
  for (const auto& step : split_key(key)) {
    if (!cur->is_object()) return default_value;
    auto it = cur->find(step);
    if (it == cur->end()) return default_value;
    cur = &*it;
  }
  if (cur->is_null()) return default_value;
  return *cur;
}

void Config::set(const std::string& key, const Json& value) {
  auto steps = split_key(key);
  // Walk once without changing anything, so a type error leaves data as it was.
  if (!data_.is_object()) throw ConfigTypeError("cannot set '" + key + "': the configuration is not a mapping");
  const Json* probe = &data_;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    auto it = probe->find(steps[i]);
    if (it == probe->end()) break;
    if (!it->is_object()) throw ConfigTypeError("cannot set '" + key + "': '" + steps[i] + "' is not a mapping");
    probe = &*it;
  }
  Json* cur = &data_;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    if (!cur->contains(steps[i])) (*cur)[steps[i]] = Json::object();
    cur = &(*cur)[steps[i]];
  }
  (*cur)[steps.back()] = value;
  save();
}

void Config::save() const { write_config_mapping(config_path_, data_); }

Json read_config_mapping(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Json::object();
  Json data = platform::yaml::load_file(path);
  if (is_empty_value(data)) return Json::object();
  if (!data.is_object()) throw ConfigTypeError("the global configuration " + path.string() + " is not a mapping");
  return data;
}

void write_config_mapping(const std::filesystem::path& path, const Json& mapping) {
  auto dir = path.parent_path();
  if (!dir.empty()) {
    // The product home holds secrets; a home made here is for its owner alone.
    mode_t mode = (dir == constants::VELMORA_HOME()) ? 0700 : 0755;
    platform::fs::ensure_dir(dir, mode, true);
  }
  platform::fs::write_file_atomic(path, platform::yaml::dump(mapping), 0600);
}

// ---- Limits on input from outside ------------------------------------------------------------

platform::Bound limit(const Config& global, const char* key) {
  for (const auto& d : limits::kDefaults) {
    if (std::strcmp(d.key, key) != 0) continue;
    const Json value = global.get(key, d.value);
    const bool positive = value.is_number_unsigned() ? value.get<std::uint64_t>() > 0
                                                     : value.is_number_integer() && value.get<std::int64_t>() > 0;
    if (!positive)
      throw std::runtime_error(std::string("the setting ") + key + " in " + global.config_path().string() +
                               " must be a positive whole number, not " + value.dump());
    return {value.get<std::uint64_t>(), key};
  }
  throw std::logic_error(std::string("no limit is named ") + key);
}

platform::archive::Limits archive_limits(const Config& global) {
  return {limit(global, limits::archive_bytes), limit(global, limits::archive_members)};
}

// ---- The hosted services' addresses ----------------------------------------------------------

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string address_setting(const Config& global, const char* env_name, const char* key, const char* fallback) {
  if (const char* v = std::getenv(env_name); v != nullptr && *v != '\0') return without_trailing_slash(v);
  const Json value = global.get(key);
  if (value.is_string() && !value.get<std::string>().empty()) return without_trailing_slash(value.get<std::string>());
  return fallback;
}

std::string registry_url(const Config& global) {
  return address_setting(global, "VELMORA_REGISTRY_URL", "registry", constants::DEFAULT_REGISTRY_URL);
}
std::string api_url(const Config& global) {
  return address_setting(global, "VELMORA_API_URL", "api_url", constants::DEFAULT_API_URL);
}
std::string schema_url(const Config& global) {
  return address_setting(global, "VELMORA_SCHEMA_URL", "schema_url", constants::DEFAULT_SCHEMA_URL);
}
std::string web_url(const Config& global) {
  return address_setting(global, "VELMORA_WEB_URL", "web_url", constants::DEFAULT_WEB_URL);
}

}  // namespace velmora::config
