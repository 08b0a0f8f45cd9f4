/*
 * Looks credentials up by path in one YAML mapping on disk. Nothing is cached: each lookup loads
 * the file again, so a saved change shows at the next call. A change starts from
 * load_config_for_update, edits the mapping it returns and hands the whole of it to save_config.
 */
#include "velmora/registry/key_store.h"

#include <initializer_list>
#include <stdexcept>
#include <system_error>

#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/constants.h"

namespace velmora::registry::key_store {

namespace fs = std::filesystem;

namespace {

// Follows the keys down one level at a time by pointer and copies only the final text. A level
// that is not a mapping ends the walk with nullopt, so {auth: "x"} has no token and raises no
// error.
std::optional<std::string> text_at(const Json& store, std::initializer_list<const char*> keys) {
  const Json* at = &store;
  for (const char* key : keys) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string() || at->get<std::string>().empty()) return std::nullopt;
  return at->get<std::string>();
}

}  // namespace

fs::path store_path() { return constants::VELMORA_HOME() / "auth.yaml"; }

Json load_config() {
  std::error_code ec;
  // With the error code, a failed check does not throw and counts as no store.
  if (!fs::exists(store_path(), ec)) return Json::object();
  try {
    Json data = platform::yaml::load_file(store_path());
    return data.is_object() ? data : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

Json load_config_for_update() {
  std::error_code ec;
  if (!fs::exists(store_path(), ec)) return Json::object();
  Json data = platform::yaml::load_file(store_path());
  // A null document holds no entries that a write could lose.
  if (data.is_null()) return Json::object();
  if (!data.is_object())
    throw std::runtime_error(store_path().string() + " does not hold a mapping; it is left as it is");
  return data;
}

void save_config(const Json& store) {
  platform::fs::ensure_dir(constants::VELMORA_HOME(), 0700, true);
  platform::fs::write_file_atomic(store_path(), platform::yaml::dump(store), 0600);
}

std::optional<std::string> hosted_user() { return text_at(load_config(), {"auth", "velmora_user"}); }
std::optional<std::string> hosted_token() { return text_at(load_config(), {"auth", "keys", "velmora"}); }

std::optional<std::string> get_github_token(const std::optional<std::string>& key_name) {
  Json store = load_config();
  std::string name;
  // A given name never falls back to the current key: with "work" current, an unstored "home"
  // yields nullopt, while "" yields the token of "work".
  if (key_name && !key_name->empty()) {
    name = *key_name;
  } else if (store.contains("current_github_key") && store["current_github_key"].is_string()) {
    name = store["current_github_key"].get<std::string>();
  }
  if (name.empty() || !store.contains("github_keys") || !store["github_keys"].is_object()) return std::nullopt;
  const Json& keys = store["github_keys"];
  auto it = keys.find(name);
  if (it == keys.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace velmora::registry::key_store
