// The auth commands: they sign in to the hosted service and keep GitHub keys in the key store
// (registry/key_store.h). No command ever prints a token.
#pragma once

#include <optional>
#include <string>

#include "platform/json.h"
#include "velmora/config.h"

#pragma GCC visibility push(default)

namespace velmora::platform::cli {
class Console;
}

namespace velmora::commands::auth {

// Asks the hosted service (its address and the limit on its answer from `global`) whether user
// and token belong together. The answer, and a text that says why when it is no.
std::pair<bool, std::string> verify_velmora_credentials(const config::Config& global, const std::string& user,
                                                        const std::string& token);

// The commands of the `auth` group, printing and asking on `console`. A token is asked for
// without echo, never taken from argv.
void login(platform::cli::Console& console, const config::Config& global, const std::string& user);
void addkey(platform::cli::Console& console, const std::string& name);
void usekey(platform::cli::Console& console, const std::string& name);
void listkeys(platform::cli::Console& console);

}  // namespace velmora::commands::auth

#pragma GCC visibility pop
