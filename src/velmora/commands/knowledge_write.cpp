// One write of an investigation by import, merge or restore, and the settling of one that its
// command could not end (the rule: velmora/commands/knowledge_internal.h).
#include <system_error>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/neo4j/driver.h"
#include "platform/yaml.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;

namespace {

// Returns a reference into the snapshot or to the static empty list, so nothing is copied. The
// snapshot has to outlive the result.
const Json& list_or_empty(const Json& snapshot, const char* key) {
  static const Json empty = Json::array();
  auto it = snapshot.find(key);
  return it != snapshot.end() && it->is_array() ? *it : empty;
}

// The error_code overload does not throw: an intent file that is already gone, or cannot be
// removed, does not fail the caller.
void remove_intent(const fs::path& inv_dir) {
  std::error_code ec;
  fs::remove(knowledge_store::intent_file(inv_dir), ec);
}

}  // namespace

// Deletes commit files only if the intent carries its own commit_record, meaning this write made
// the commit, and HEAD has not reached it. An intent that merely names an existing commit loses
// nothing but the intent file. The name is checked as a plain path component because file paths
// are built from it.
void take_back_write(const fs::path& inv_dir, const Json& intent) {
  const std::string commit = text_or(intent, "commit", "");
  if (intent.contains("commit_record") && knowledge_store::plain_component(commit) &&
      knowledge_store::get_head_commit(inv_dir) != commit) {
    std::error_code ec;
    // The record goes first: a stop between the two removals leaves a snapshot without a record,
    // which committed_snapshot() refuses.
    fs::remove(knowledge_store::commit_meta_file(inv_dir, commit), ec);
    fs::remove(knowledge_store::commit_snapshot_file(inv_dir, commit), ec);
  }
  remove_intent(inv_dir);
}

// The lock is the workspace directory's own, which every store of the workspace lies under: it
// is there before any store is, and taking it creates nothing, so a command that then refuses
// leaves no trace.
StoreWriteLock::StoreWriteLock(cli::Console& console, const fs::path& workspace_path, const std::string& inv_id)
    : lock_(workspace_path, [&] {
        console.echo("Waiting for another knowledge command in workspace '" + workspace_path.filename().string() +
                     "' to finish...");
      }) {
  // lock_ is initialised before this body runs, so the clean-up happens under the lock and cannot
  // take a temporary file that another holder is still writing.
  const fs::path inv_dir = knowledge_store::store_dir(workspace_path, inv_id);
  knowledge_store::remove_stale_temporaries(inv_dir);
  knowledge_store::remove_stale_temporaries(inv_dir / "commits");
}

// Has to come before the graph is touched: a write that stops midway can be settled only from this
// file.
void record_intent(const fs::path& inv_dir, const Json& intent) {
  platform::fs::write_file_atomic(knowledge_store::intent_file(inv_dir),
                                  platform::yaml::dump(intent, {.sort_keys = true}));
  knowledge_store::interruption_point("intent-recorded");
}

// Can be run again for the same intent. An import removes the investigation before writing it, and
// a merge or restore removes the member records first, so a repeat after a committed write
// replaces the content and does not double it.
void write_intended_graph(platform::neo4j::Driver& driver, const Json& intent, const Json& snapshot) {
  const std::string operation = text_or(intent, "operation", "");
  const std::string inv_id = text_or(intent, "investigation", "");
  if (operation == "import") {
    const std::optional<std::string> name = intent.contains("name") && intent["name"].is_string()
                                                ? std::optional(intent["name"].get<std::string>())
                                                : std::nullopt;
    import_to_neo4j(driver, inv_id, text_or(intent, "question", ""), list_or_empty(snapshot, "findings"),
                    list_or_empty(snapshot, "hypotheses"), list_or_empty(snapshot, "challenges"),
                    list_or_empty(snapshot, "edges"), name, /*replace=*/true);
  } else if (operation == "merge" || operation == "restore") {
    // A merge keeps the investigation's own properties, while a restore resets them from the
    // snapshot's header.
    restore_snapshot_content(driver, inv_id, snapshot, /*keep_investigation=*/operation == "merge");
  } else {
    throw std::runtime_error("a write of an unknown kind ('" + operation + "')");
  }
  knowledge_store::interruption_point("graph-written");
}

// Runs after the graph is written, in the order record, HEAD, import history, intent. The intent
// goes last, so a stop at any earlier step leaves it for settle_interrupted_write() to start from.
void complete_write(const fs::path& workspace_path, const std::string& inv_id, const Json& intent) {
  const fs::path inv_dir = knowledge_store::store_dir(workspace_path, inv_id);
  // Absent when the intent names a commit whose record is already in the store; then only HEAD
  // moves.
  if (auto it = intent.find("commit_record"); it != intent.end() && it->is_object()) write_commit_record(inv_dir, *it);
  knowledge_store::interruption_point("record-written");
  set_head_commit(inv_dir, text_or(intent, "commit", ""));
  knowledge_store::interruption_point("head-moved");
  if (auto it = intent.find("history"); it != intent.end() && it->is_object())
    add_import_record(workspace_path, inv_id, text_or(*it, "source", ""), it->value("record", Json::object()));
  knowledge_store::interruption_point("history-written");
  remove_intent(inv_dir);
}

// Ends an interrupted write in one of two ways. If the intent and its commit can be verified, the
// write is carried through again from the graph step; otherwise it is taken back and the graph is
// left alone.
void settle_interrupted_write(cli::Console& console, const fs::path& workspace_path, const std::string& inv_id,
                              platform::neo4j::Driver& driver) {
  const fs::path inv_dir = knowledge_store::store_dir(workspace_path, inv_id);
  std::optional<Json> intent;
  try {
    intent = knowledge_store::read_intent(inv_dir);
  } catch (const std::exception& e) {
    // An unreadable intent gives no commit name to clean up after, so only the intent file goes.
    remove_intent(inv_dir);
    console.echo("Took back an interrupted write of " + inv_id + ": " + e.what());
    return;
  }
  if (!intent) return;
  const std::string operation = text_or(*intent, "operation", "");
  const std::string commit = text_or(*intent, "commit", "");
  const std::string short_hash = commit.substr(0, 8);
  Json snapshot;
  try {
    if (text_or(*intent, "investigation", "") != inv_id) throw std::runtime_error("its record names another one");
    // A new commit's record is written after the graph: the intent holds it until then.
    if (auto it = intent->find("commit_record"); it != intent->end() && it->is_object()) {
      // Checked before writing, since write_commit_record() takes the file name from the record: a
      // mismatch would write the file of a different commit.
      if (text_or(*it, "commit_hash", "") != commit) throw std::runtime_error("its record names another commit");
      // Has to precede committed_snapshot(), which refuses a commit without a record file. If the
      // snapshot then fails its checks, take_back_write() removes this record again.
      write_commit_record(inv_dir, *it);
    }
    snapshot = committed_snapshot(inv_dir, commit);
  } catch (const std::exception& e) {
    take_back_write(inv_dir, *intent);
    console.echo("Took back the interrupted " + operation + " of " + inv_id + " (commit " + short_hash +
                 "): " + e.what());
    return;
  }
  // From here on nothing is caught: if the graph write throws, the intent stays in place and a
  // later command can try again. The object lives to the end of the function, so it spans the
  // graph and the store steps.
  knowledge_store::HeldSignals held;
  write_intended_graph(driver, *intent, snapshot);
  complete_write(workspace_path, inv_id, *intent);
  console.echo("Finished the interrupted " + operation + " of " + inv_id + " from its commit " + short_hash);
}

// Looks for the intent file before asking for a driver, so without an interrupted write no
// database connection is needed here. An error while looking counts as no file.
void settle_if_interrupted(const core::CommandContext& ctx, const std::string& inv_id) {
  std::error_code ec;
  if (!fs::exists(knowledge_store::intent_file(knowledge_store::store_dir(ctx.workspace_dir(), inv_id)), ec)) return;
  auto driver = get_neo4j_driver(ctx, /*required=*/true);
  settle_interrupted_write(ctx.console(), ctx.workspace_dir(), inv_id, *driver);
  driver->close();
}

}  // namespace velmora::commands::knowledge
