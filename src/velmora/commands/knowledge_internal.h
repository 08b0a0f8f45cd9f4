// Helpers that the knowledge command files share; not part of the module's interface.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The owner, repository and investigation of an owner/repo/investigation source, each one plain
// name; otherwise the error is printed and nothing is given.
std::optional<std::vector<std::string>> source_parts(const std::string& source);

struct CachedSnapshot {
  std::filesystem::path file;
  std::string version;                // the file name without .vlmr
  std::optional<std::string> commit;  // commit_hash of its .meta file
};
// The newest snapshot of the source in the per-user cache; otherwise the error is printed.
std::optional<CachedSnapshot> cached_snapshot(const std::string& source, const std::vector<std::string>& parts);

// The integer under key as text, "0" when it is missing or no integer.
std::string count_text(const Json& mapping, const char* key);

// The value under key as a user reads it: text as it is, other values in their YAML/JSON form,
// `fallback` when the key is missing or null.
std::string text_or(const Json& mapping, const char* key, const std::string& fallback);

}  // namespace velmora::commands::knowledge
