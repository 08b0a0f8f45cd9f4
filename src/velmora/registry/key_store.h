// The key store: the hosted service's account and token, and named GitHub keys for private
// agent repositories. It lives in the product home as auth.yaml, readable by its owner alone;
// nothing ever prints a token. The auth commands write it; the knowledge, install and pull
// commands read it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

#pragma GCC visibility push(default)

namespace velmora::registry::key_store {

// <product home>/auth.yaml
std::filesystem::path store_path();

// The store as a mapping: {auth: {velmora_user, keys: {velmora}}, github_keys: {...},
// current_github_key}. An empty mapping when nothing is stored or the file cannot be read.
Json load_config();
// The store that a change is written into. Readers take a damaged store as empty, but a writer
// that did so would replace it with its one new entry and lose the rest: a store that does not
// parse or is not a mapping is an error naming the file, which is left as it is.
Json load_config_for_update();
// Writes the whole store, atomically, mode 0600.
void save_config(const Json& store);

// The hosted service's account name (`auth` -> `velmora_user`) and bearer token (`auth` -> `keys`
// -> `velmora`) from the store; nullopt when missing, empty or not a text.
std::optional<std::string> hosted_user();
std::optional<std::string> hosted_token();

// The token of the named GitHub key, or of the current key when no name is given; nullopt when
// there is none.
std::optional<std::string> get_github_token(const std::optional<std::string>& key_name = std::nullopt);

}  // namespace velmora::registry::key_store

#pragma GCC visibility pop
