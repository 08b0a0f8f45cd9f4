// `velmora import`: a new local investigation from a snapshot of the per-user snapshot cache.
#include <vector>

#include "platform/cli.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/neo4j/driver.h"
#include "platform/time.h"
#include "velmora/commands/knowledge.h"
#include "velmora/registry/key_store.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/core/command_context.h"
#include "velmora/core/finding_queries.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;

namespace {

// Turns a cached snapshot into a local investigation, under the source's own id or a newly
// generated one. Under the store lock it first settles a write left unfinished, then looks for the
// id in both the store and the graph, and refuses an existing one unless forced. The snapshot is
// then adjusted in memory and written in a fixed order: commit snapshot, intent, graph,
// completion. The intent ties these steps together, since both taking the write back and finishing
// it work from it.
std::size_t list_size(const Json& snapshot, const char* key) {
  auto it = snapshot.find(key);
  return it != snapshot.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

void import_knowledge(const std::string& source, const core::CommandContext& ctx,
                      const std::optional<std::string>& as_name, bool newid, bool force) {
  cli::Console& console = ctx.console();
  const std::filesystem::path& workspace = ctx.workspace_dir();
  const std::string& ws = ctx.workspace_name();
  const auto parts = source_parts(source);
  const std::string& source_id = parts[2];
  // An empty name counts as no name, so the snapshot's own name, if it has one, is kept.
  const std::optional<std::string> name = as_name && !as_name->empty() ? as_name : std::nullopt;
  auto cached = cached_snapshot(console, ctx.global(), source, parts, "Source not in cache. Fetching first...");
  const std::string& version = cached.version;
  const std::optional<std::string>& source_commit = cached.commit;

  // Only the data member is moved out; version and source_commit still refer to live members of
  // cached.
  Json snapshot = std::move(cached.data);
  // A snapshot without its investigation record still becomes one investigation: the record is
  // made here, so the commit names the new id like any other.
  if (!snapshot.contains("investigation")) snapshot["investigation"] = Json::object();
  // A reference into snapshot, so the id and name set through it further down reach both the
  // commit and the graph.
  Json& record = snapshot["investigation"];
  const std::string question =
      record.contains("question") ? text_or(record, "question", "") : "Imported from " + source;

  // A fork's id is "inv_" and the first 8 hex digits of the digest: one beginning 3f2a91bc77 gives
  // inv_3f2a91bc. The time is part of the input so that importing the same source again later
  // gives another id.
  const std::string inv_id =
      newid ? "inv_" + platform::digest::md5_hex(source + platform::time::isoformat(platform::time::now())).substr(0, 8)
            : source_id;
  require_investigation_id(inv_id);

  auto driver = get_neo4j_driver(ctx, /*required=*/true);
  // Two imports of one id never both find it free: the second waits, then finds the first's.
  StoreWriteLock lock(console, workspace, inv_id);
  // Must come before the existence checks, because settling may finish or take back a write and so
  // change what they find.
  settle_interrupted_write(console, workspace, inv_id, *driver);
  std::error_code head_ec;
  // With the error code passed in, a failed lookup reads as "not there" instead of throwing.
  const bool local = fs::exists(knowledge_store::store_dir(workspace, inv_id) / "HEAD", head_ec);
  bool in_graph = false;
  {
    auto session = driver->session();
    in_graph = core::finding_queries::investigation_question(session, inv_id).has_value();
    session.close();
  }
  // Either trace is enough: an investigation may have a local history and no graph node, or the
  // reverse.
  const bool replace = local || in_graph;
  if (replace && !force) {
    driver->close();
    console.echo("", true);  // the blank line that sets the error apart; the command ends with status 0
    throw cli::CommandError(
        "Investigation with ID '" + inv_id + "' already exists in workspace '" + ws + "'",
        "\nOptions:\n  1. Generate a new ID (fork):\n     velmora import " + source + " --ws " + ws +
            " --newid true\n  2. Merge into existing (add new findings only):\n     velmora merge " + source +
            " --into " + inv_id + " --ws " + ws +
            "\n  3. Force overwrite (DANGER: loses existing research!):\n     velmora import " + source + " --ws " +
            ws + " --force true",
        0);
  }
  // The commit and the history record come after the graph write: what they need is checked first.
  check_store_before_write(workspace, inv_id);
  if (replace) console.echo("\nWarning: Overwriting existing investigation '" + inv_id + "' (--force specified)");

  console.echo("Importing: " + source + "@" + version);
  console.echo("Target workspace: " + ws);
  const std::string author = registry::key_store::hosted_user().value_or("anonymous");
  console.echo("\nCreating new investigation...");
  console.echo("  ID: " + inv_id);
  if (name) console.echo("  Name: " + *name);
  console.echo(newid ? "  (New ID generated - forked from " + source_id + ")" : "  (ID preserved from source)");
  console.echo("  Question: \"" + question + "\"");

  // Has to happen before the commit snapshot is written. On a fork the record may still hold the
  // source's id until here.
  record["id"] = inv_id;
  if (name) record["name"] = *name;
  Json origin = Json::object();
  origin["remote"] = source;
  origin["version"] = version;
  if (source_commit) origin["commit"] = *source_commit;
  // Only a fork records where its id came from; otherwise the id is unchanged.
  if (newid) origin["original_id"] = source_id;
  const std::string message = "Imported from " + source + "@" + version;
  const std::size_t findings = list_size(snapshot, "findings");

  // Declared ahead of the first write and alive until the function returns, so it spans every step
  // from the snapshot file to the removal of the intent.
  knowledge_store::HeldSignals held;
  const PreparedCommit prepared = write_commit_snapshot(workspace, inv_id, message, "import", author, snapshot, origin);
  const std::string& hash = prepared.hash;
  knowledge_store::interruption_point("snapshot-written");
  // Holds what a later command needs to finish this write without the source or the cache. The
  // history record is built here once, so its timestamp stays the same however often completion
  // runs. Its skipped count is 0 because an import takes every finding, unlike a merge.
  Json intent = {
      {"operation", "import"},
      {"commit", hash},
      {"commit_record", prepared.record},
      {"investigation", inv_id},
      {"question", question},
      {"history",
       {{"source", source},
        {"record", import_record(version, source_commit.value_or(""), static_cast<std::int64_t>(findings), 0)}}}};
  if (name) intent["name"] = *name;
  const fs::path inv_dir = knowledge_store::store_dir(workspace, inv_id);
  // Recorded before the graph is touched: a process killed during the graph step then leaves an
  // intent for the next command to settle.
  record_intent(inv_dir, intent);
  try {
    // Only the graph step is inside the try. If it throws, the intent and the new commit's files
    // are removed and the error goes on to the caller. A failure in complete_write must not be
    // taken back this way, since the graph already holds the import by then.
    write_intended_graph(*driver, intent, snapshot);
  } catch (...) {
    take_back_write(inv_dir, intent);
    throw;
  }
  console.echo("\nImporting data...");
  // These counts are list sizes from the snapshot, not numbers reported by the database; a missing
  // or null list shows as 0.
  console.echo("  ✓ " + std::to_string(findings) + " Findings");
  console.echo("  ✓ " + std::to_string(list_size(snapshot, "hypotheses")) + " Hypotheses");
  console.echo("  ✓ " + std::to_string(list_size(snapshot, "challenges")) + " Challenges");
  console.echo("  ✓ " + std::to_string(list_size(snapshot, "edges")) + " Relationships");
  // Makes the prepared commit the store's HEAD and adds the history record, which is why success
  // is reported only after it.
  complete_write(workspace, inv_id, intent);

  console.echo("\n✓ Import complete");
  console.echo("✓ Commit created: " + hash.substr(0, 8) + " \"" + message + "\"");
  console.echo("\nInvestigation ID: " + inv_id);
  if (name) console.echo("Investigation Name: " + *name);
  driver->close();
}

}  // namespace velmora::commands::knowledge
