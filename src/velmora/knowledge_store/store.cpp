/*
 * Turns investigation ids and commit hashes into paths below a workspace, and reads what a store
 * holds there. A missing file or folder is an ordinary answer (nothing, or an empty list), while
 * content of the wrong shape throws with the file's name. The check of HEAD builds on the plain
 * read of HEAD and on the test for a recorded commit.
 */
#include "velmora/knowledge_store/store.h"

#include <algorithm>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/yaml.h"

namespace velmora::knowledge_store {

bool plain_component(const std::string& part) {
  // Explicit ranges rather than isalnum, so the locale cannot admit further letters and non-ASCII
  // bytes are refused. all_of is true for an empty text, so refusing that is left to
  // is_plain_component.
  auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  return platform::fs::is_plain_component(part) && std::all_of(part.begin(), part.end(), plain);
}

void check_investigation_id(const std::string& inv_id) {
  if (!plain_component(inv_id)) throw InvalidName("Invalid investigation ID: '" + inv_id + "'");
}

fs::path stores_dir(const fs::path& workspace_path) { return workspace_path / ".velmora" / "investigations"; }

fs::path store_dir(const fs::path& workspace_path, const std::string& inv_id) {
  // Must precede the join: an id such as "../x" would lead out of the folder, and an absolute one
  // would replace the whole path.
  check_investigation_id(inv_id);
  return stores_dir(workspace_path) / inv_id;
}

// Joins the hash unchecked; is_commit tests its form before asking for this path.
fs::path commit_meta_file(const fs::path& inv_dir, const std::string& commit_hash) {
  return inv_dir / "commits" / (commit_hash + ".meta");
}

fs::path commit_snapshot_file(const fs::path& inv_dir, const std::string& commit_hash) {
  return inv_dir / "commits" / (commit_hash + ".vlmr");
}

namespace {

// Upper-case digits are refused too. A text that passes holds no "/" or ".", so it can only name a
// file directly inside commits.
bool commit_hash_text(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool is_commit(const fs::path& inv_dir, const std::string& commit_hash) {
  std::error_code ec;
  // The form is tested first, so the file system is asked only about real hashes. An error from it
  // counts as no commit.
  return commit_hash_text(commit_hash) && fs::is_regular_file(commit_meta_file(inv_dir, commit_hash), ec);
}

std::optional<std::string> get_head_commit(const fs::path& inv_dir) {
  const fs::path head = inv_dir / "HEAD";
  std::error_code ec;
  if (!fs::exists(head, ec)) return std::nullopt;
  return platform::text::strip(platform::fs::read_file(head));
}

std::optional<std::string> verified_head_commit(const fs::path& inv_dir) {
  const fs::path head = inv_dir / "HEAD";
  std::optional<std::string> hash = get_head_commit(inv_dir);
  // An empty HEAD is the documented empty parent, not damage.
  if (!hash || hash->empty()) return hash;
  if (!commit_hash_text(*hash)) throw platform::cli::CommandError(head.string() + " does not hold a commit hash");
  // The hash has 64 characters by now, so the eight shown in the message exist.
  if (!is_commit(inv_dir, *hash))
    throw platform::cli::CommandError(head.string() + " names commit " + hash->substr(0, 8) +
                                      ", which is not in the commit store");
  return hash;
}

std::vector<Json> commit_records(const fs::path& inv_dir) {
  const fs::path commits = inv_dir / "commits";
  std::vector<Json> metas;
  std::error_code ec;
  if (!fs::is_directory(commits, ec)) return metas;
  // Unlike the folder test above, this takes no error code, so a folder that cannot be listed
  // throws instead of passing for an empty store.
  for (const auto& entry : fs::directory_iterator(commits)) {
    // Skips the .vlmr snapshots, so a snapshot without its record yields no entry.
    if (entry.path().extension() != ".meta") continue;
    Json meta = platform::yaml::load_file(entry.path());
    if (!meta.is_object()) throw std::runtime_error(entry.path().string() + " does not hold a commit record");
    metas.push_back(std::move(meta));
  }
  return metas;
}

fs::path intent_file(const fs::path& inv_dir) { return inv_dir / "intent.yaml"; }

std::optional<Json> read_intent(const fs::path& inv_dir) {
  const fs::path file = intent_file(inv_dir);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  Json intent = platform::yaml::load_file(file);
  // The order matters: each lookup runs only after the tests that the document is a mapping and
  // has that key.
  if (!intent.is_object() || !intent.contains("operation") || !intent["operation"].is_string() ||
      !intent.contains("commit") || !intent["commit"].is_string())
    throw std::runtime_error(file.string() + " holds no record of a write");
  return intent;
}

fs::path import_history_file(const fs::path& inv_dir) { return inv_dir / "import_history.yaml"; }

Json read_import_history(const fs::path& inv_dir) {
  const fs::path file = import_history_file(inv_dir);
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json{{"imports", Json::array()}};
  Json history = platform::yaml::load_file(file);
  // Null, false, {}, [] and an empty string count as an empty history. The number 0 does not: it
  // falls through to the check for a mapping and throws.
  const bool falsy = history.is_null() || (history.is_boolean() && !history.get<bool>()) ||
                     ((history.is_object() || history.is_array() || history.is_string()) && history.empty());
  if (falsy) return Json{{"imports", Json::array()}};
  if (!history.is_object() || !history.contains("imports") || !history["imports"].is_array())
    throw std::runtime_error(file.string() + " holds no list of imports");
  // One entry of another kind fails the whole read, so callers can treat each entry as a mapping.
  for (const Json& entry : history["imports"])
    if (!entry.is_object()) throw std::runtime_error(file.string() + " holds an import entry that is not a mapping");
  return history;
}

}  // namespace velmora::knowledge_store
