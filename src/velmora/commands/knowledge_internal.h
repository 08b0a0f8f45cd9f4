// Helpers that the knowledge command files share; not part of the module's interface.
#pragma once

#include <optional>
#include <string>

#include "platform/json.h"

namespace velmora::commands::knowledge {

// check_investigation_id, reported as a command error (exit status 1) before anything is read
// or written.
void require_investigation_id(const std::string& inv_id);

// The `velmora_user` of the authentication store, when one is signed in.
std::optional<std::string> signed_in_user();

// The relationship type the snapshot writer gives an imported edge (upper case, a plain
// identifier, RELATED_TO for anything else); throws std::invalid_argument for a type that is no text.
std::string import_edge_type(const Json& edge);

// The integer under key as text, "0" when it is missing or no integer.
std::string count_text(const Json& mapping, const char* key);

// The value under key as a user reads it: text as it is, other values in their YAML/JSON form,
// `fallback` when the key is missing or null.
std::string text_or(const Json& mapping, const char* key, const std::string& fallback);

}  // namespace velmora::commands::knowledge
