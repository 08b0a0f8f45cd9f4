// The commit store of an investigation: content hashes, commit files, HEAD.
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;

namespace {

// "<kind> <length>\0<content>", hashed: the typed header keeps a tree and a commit record with
// the same bytes apart. The content may come in consecutive pieces.
std::string typed_hash(std::string_view kind, const std::vector<std::string_view>& content) {
  // The header needs the total before any content is hashed, hence two passes over the pieces. For
  // a kind "k", the pieces "ab" and "cde" hash as "k 5", a NUL and "abcde", exactly as the single
  // piece "abcde" would.
  std::size_t length = 0;
  for (auto piece : content) length += piece.size();
  platform::digest::Sha256 sha;
  std::string header(kind);
  header += ' ';
  header += std::to_string(length);
  // Appended as a char on purpose: the literal "\0" would be read as an empty C string and add
  // nothing.
  header += '\0';
  sha.update(header);
  for (auto piece : content) sha.update(piece);
  return sha.hex_digest();
}

// Anything but an integer becomes 0, so a missing count, a text or 2.0 all give 0 and statistics
// of an odd shape cannot stop a commit.
std::int64_t count_or_zero(const Json& statistics, const char* key) {
  if (!statistics.is_object()) return 0;
  auto it = statistics.find(key);
  return it != statistics.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// Creates the commits directory as a side effect, so it belongs on paths that go on to write. Code
// that only looks, such as check_store_before_write(), calls store_dir() instead.
fs::path get_investigation_dir(const fs::path& workspace_path, const std::string& inv_id) {
  fs::path dir = knowledge_store::store_dir(workspace_path, inv_id);
  platform::fs::ensure_dir(dir / "commits");
  return dir;
}

// Both results are dropped: the only way this stops a write is an exception from one of the two
// reads. Call it before anything is changed.
void check_store_before_write(const fs::path& workspace_path, const std::string& inv_id) {
  const fs::path inv_dir = knowledge_store::store_dir(workspace_path, inv_id);
  verified_head_commit(inv_dir);
  knowledge_store::read_import_history(inv_dir);
}

// Replaces HEAD in one step, so a reader finds the old hash or the new one, not a part. Call it
// after the commit's snapshot and record are on disk, or HEAD would name a commit that cannot be
// loaded.
void set_head_commit(const fs::path& inv_dir, const std::string& commit_hash) {
  platform::fs::write_file_atomic(inv_dir / "HEAD", commit_hash);
}

std::string calculate_tree_hash(std::string_view vlmr_content) { return typed_hash("velmora-tree", {vlmr_content}); }

// Hashes the canonical form piece by piece, under the same header as calculate_tree_hash(),
// without building the whole text. The length callback has to run before the first piece because
// the header is hashed first.
std::string snapshot_tree_hash(const Json& vlmr_data) {
  platform::digest::Sha256 sha;
  platform::json::canonical_stream(
      vlmr_data,
      [&](std::size_t length) { sha.update("velmora-tree " + std::to_string(length) + std::string(1, '\0')); },
      [&](std::string_view piece) { sha.update(piece); });
  return sha.hex_digest();
}

// Every argument enters the hash, so the same tree committed at another time or on another parent
// gets another hash. A first commit has a null parent; the key is still present. Adding or
// renaming a key here changes the hash computed for the same inputs.
std::string calculate_commit_hash(const std::string& tree_hash, const std::optional<std::string>& parent_hash,
                                  const std::string& author, const std::string& timestamp, const std::string& message,
                                  const std::string& investigation_id) {
  Json record = Json::object();
  record["tree"] = tree_hash;
  record["parent"] = parent_hash ? Json(*parent_hash) : Json(nullptr);
  record["investigation"] = investigation_id;
  record["author"] = author;
  record["timestamp"] = timestamp;
  record["message"] = message;
  return typed_hash("velmora-commit", {platform::json::canonical(record)});
}

// This is the text on disk, not the bytes that are hashed. committed_snapshot() parses it and
// hashes the canonical form again, so the values have to survive that round trip.
std::string snapshot_file_text(const Json& vlmr_data) { return platform::json::dump_file_text(vlmr_data); }

// Writes the snapshot file only and hands the record back unwritten. HEAD is untouched, so a
// caller can change the graph before the commit counts as made.
PreparedCommit write_commit_snapshot(const fs::path& workspace_path, const std::string& inv_id,
                                     const std::string& message, const std::string& commit_type,
                                     const std::string& author, const Json& vlmr_data, const Json& source) {
  const fs::path inv_dir = get_investigation_dir(workspace_path, inv_id);
  const std::optional<std::string> parent = verified_head_commit(inv_dir);
  // The clock is read once, so the timestamp in the record is the one that went into the commit
  // hash.
  const std::string timestamp = platform::time::isoformat(platform::time::now());

  const std::string tree_hash = snapshot_tree_hash(vlmr_data);
  std::string commit_hash = calculate_commit_hash(tree_hash, parent, author, timestamp, message, inv_id);

  platform::fs::write_file_atomic(knowledge_store::commit_snapshot_file(inv_dir, commit_hash),
                                  snapshot_file_text(vlmr_data));

  // A named object, because the references below may bind to it and have to stay valid until the
  // record is built.
  const Json empty = Json::object();
  const Json& header = vlmr_data.contains("investigation") ? vlmr_data["investigation"] : empty;
  const Json& statistics = vlmr_data.contains("statistics") ? vlmr_data["statistics"] : empty;
  Json meta = Json::object();
  meta["version"] = "1.0";
  meta["type"] = commit_type;
  meta["commit_hash"] = commit_hash;
  meta["parent_hash"] = parent ? Json(*parent) : Json(nullptr);
  meta["tree_hash"] = tree_hash;
  meta["investigation"] = {
      {"id", inv_id},
      {"question", header.is_object() && header.contains("question") && header["question"].is_string()
                       ? header["question"]
                       : Json("")}};
  meta["message"] = message;
  meta["author"] = author;
  meta["timestamp"] = timestamp;
  // Counts are copied from the snapshot's statistics under new names, not recounted from its
  // lists: a findings_count of 4 becomes a findings_total of 4.
  meta["stats"] = {{"findings_total", count_or_zero(statistics, "findings_count")},
                   {"hypotheses_total", count_or_zero(statistics, "hypotheses_count")},
                   {"challenges_total", count_or_zero(statistics, "challenges_count")}};
  meta["pushed"] = false;
  meta["pushed_at"] = nullptr;
  if (commit_type == "import" && source.is_object() && !source.empty()) meta["source"] = source;
  return {commit_hash, std::move(meta)};
}

// The file name comes from the record's own commit_hash. Writing the same record twice gives the
// same file, which lets settle_interrupted_write() write it early and complete_write() write it
// again.
void write_commit_record(const fs::path& inv_dir, const Json& record) {
  platform::fs::write_file_atomic(knowledge_store::commit_meta_file(inv_dir, text_or(record, "commit_hash", "")),
                                  platform::yaml::dump(record, {.sort_keys = true}));
}

// The order is snapshot, record, HEAD. A stop before the last step leaves HEAD on the previous
// commit, with at most unreferenced files beside it.
std::string create_commit(const fs::path& workspace_path, const std::string& inv_id, const std::string& message,
                          const std::string& commit_type, const std::string& author, const Json& vlmr_data,
                          const Json& source) {
  PreparedCommit commit =
      write_commit_snapshot(workspace_path, inv_id, message, commit_type, author, vlmr_data, source);
  const fs::path inv_dir = knowledge_store::store_dir(workspace_path, inv_id);
  write_commit_record(inv_dir, commit.record);
  set_head_commit(inv_dir, commit.hash);
  return commit.hash;
}

// Returns the snapshot only after the record exists, the file parses, its shape is valid and its
// tree hash matches. Each failure is a CommandError naming the commit by its first 8 characters.
Json committed_snapshot(const fs::path& inv_dir, const std::string& hash) {
  const std::string short_hash = hash.substr(0, 8);
  if (!knowledge_store::is_commit(inv_dir, hash))
    throw cli::CommandError("Commit " + short_hash + " has no commit record (" + hash + ".meta) in the store");
  const Json meta = platform::yaml::load_file(knowledge_store::commit_meta_file(inv_dir, hash));
  // A record that is not a mapping, or has no tree hash, leaves this empty, and the last check
  // refuses an empty value.
  const std::string recorded = meta.is_object() ? text_or(meta, "tree_hash", "") : "";
  Json snapshot;
  try {
    snapshot = platform::json::parse(platform::fs::read_file(knowledge_store::commit_snapshot_file(inv_dir, hash)));
  } catch (const std::exception& e) {
    throw cli::CommandError("The snapshot of commit " + short_hash + " cannot be read: " + e.what());
  }
  // Shape is tested before the hash, so a document of another format is reported as such and not
  // as a changed file.
  if (auto fault = snapshot_fault(snapshot))
    throw cli::CommandError("The snapshot of commit " + short_hash + " cannot be restored: " + *fault);
  // The file is what the commit names only while its content hashes to the recorded tree: one
  // changed after the commit is someone else's data under the commit's name.
  if (recorded.empty() || snapshot_tree_hash(snapshot) != recorded)
    throw cli::CommandError("The snapshot of commit " + short_hash +
                            " does not match its commit record (its tree hash differs): it was changed after the "
                            "commit, and is refused");
  return snapshot;
}

}  // namespace velmora::commands::knowledge
