// The key store: the hosted service's account and token, and named GitHub keys for private
// agent repositories. It lives in the product home as auth.yaml, readable by its owner alone;
// no command ever prints a token.
#pragma once

#include <optional>
#include <string>

#include "platform/json.h"

#pragma GCC visibility push(default)

namespace velmora::commands::auth {

// The store as a mapping: {auth: {velmora_user, keys: {velmora}}, github_keys: {...},
// current_github_key}. An empty mapping when nothing is stored or the file cannot be read.
Json load_config();
// Writes the whole store, atomically, mode 0600.
void save_config(const Json& store);

// The hosted service's account name (`auth` -> `velmora_user`) and bearer token (`auth` -> `keys`
// -> `velmora`) from the store; nullopt when missing, empty or not a text.
std::optional<std::string> hosted_user();
std::optional<std::string> hosted_token();

// The token of the named GitHub key, or of the current key when no name is given; nullopt when
// there is none.
std::optional<std::string> get_github_token(const std::optional<std::string>& key_name = std::nullopt);

// Asks the hosted service whether user and token belong together. The answer, and a text that
// says why when it is no.
std::pair<bool, std::string> verify_velmora_credentials(const std::string& user, const std::string& token);

// The commands of the `auth` group. A token is asked for without echo, never taken from argv.
void login(const std::string& user);
void addkey(const std::string& name);
void usekey(const std::string& name);
void listkeys();

}  // namespace velmora::commands::auth

#pragma GCC visibility pop
