// The reading side of an investigation's commit store, for every layer that shows what a store
// holds (the investigation listing, the knowledge reports) and for the knowledge commands that
// write it, so the store's layout is known in one place.
//
// A workspace keeps one store per investigation under .velmora/investigations/<id>/: commits/
// with <commit hash>.vlmr (the snapshot) and <commit hash>.meta (YAML metadata), HEAD (the newest
// commit's hash) and import_history.yaml. Nothing here creates or changes a file.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.h"
#include "velmora/errors.h"

#pragma GCC visibility push(default)

namespace velmora::knowledge_store {

namespace fs = std::filesystem;

// An investigation id or a commit name that is to become a path component and is not one plain
// component (empty, "." or "..", a "/" or a NUL in it).
class InvalidName : public VelmoraError {
 public:
  explicit InvalidName(const std::string& message) : VelmoraError(message, platform::ErrorKind::invalid_input) {}
};

// One plain name: a path component by platform::fs::is_plain_component, of the letters, digits, ".",
// "_" and "-" only. What an owner, repository, investigation or commit name must be before it
// becomes a directory or a path segment.
bool plain_component(const std::string& part);

// Throws InvalidName "Invalid investigation ID: '<id>'" unless inv_id is plain_component: the rule
// of every command that takes an id, push's too.
void check_investigation_id(const std::string& inv_id);

// <workspace>/.velmora/investigations: the folder of every store of the workspace.
fs::path stores_dir(const fs::path& workspace_path);
// stores_dir/<inv_id>, whether or not it exists; checks the id first (InvalidName).
fs::path store_dir(const fs::path& workspace_path, const std::string& inv_id);

// The files of one commit in the store at inv_dir.
fs::path commit_meta_file(const fs::path& inv_dir, const std::string& commit_hash);
fs::path commit_snapshot_file(const fs::path& inv_dir, const std::string& commit_hash);

// Whether commit_hash names a commit of the store at inv_dir: a 64-digit lower-case hex hash with
// its record (.meta) in <inv_dir>/commits. A snapshot file alone is a commit whose writing broke
// off, which no listing shows and no push publishes: nothing may build on it.
bool is_commit(const fs::path& inv_dir, const std::string& commit_hash);

// The hash in <inv_dir>/HEAD without surrounding white space; nothing when there is no HEAD.
std::optional<std::string> get_head_commit(const fs::path& inv_dir);
// The HEAD hash that a new commit builds on: nothing without a HEAD, the empty text for an empty
// one; otherwise a hash that is_commit, or a cli::CommandError naming the HEAD file (history built
// on anything else could never be pushed or restored).
std::optional<std::string> verified_head_commit(const fs::path& inv_dir);

// The commit records (.meta files) of the store at inv_dir, in directory listing order; none when
// it has no commits folder. A record that is no mapping throws std::runtime_error naming its file.
std::vector<Json> commit_records(const fs::path& inv_dir);

// <inv_dir>/intent.yaml: the record of a write under way (its operation and the commit it writes),
// present from before the write changes the graph until its HEAD and import history are written.
fs::path intent_file(const fs::path& inv_dir);
// The intent record of the store at inv_dir, or nothing. A record that is no mapping naming an
// operation and a commit throws std::runtime_error naming its file.
std::optional<Json> read_intent(const fs::path& inv_dir);

// <inv_dir>/import_history.yaml.
fs::path import_history_file(const fs::path& inv_dir);
// The store's import history, {"imports": [...]} with one mapping per source. A missing file or an
// empty document (or one that reads as false) is an empty history; anything else without a list of
// mappings under `imports` throws std::runtime_error rather than being taken for one.
Json read_import_history(const fs::path& inv_dir);

}  // namespace velmora::knowledge_store

#pragma GCC visibility pop
