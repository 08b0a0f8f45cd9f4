// `velmora merge`: a cached remote snapshot INTO an existing investigation, through a combiner.
#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/neo4j/driver.h"
#include "platform/text.h"
#include "velmora/commands/knowledge.h"
#include "velmora/registry/key_store.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/core/command_context.h"
#include "velmora/core/finding_queries.h"
#include "platform/neo4j/value_json.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;
namespace neo4j = platform::neo4j;

namespace {

std::string count_of(const Json& data, const char* key) {
  auto it = data.find(key);
  return std::to_string(it != data.end() && it->is_array() ? it->size() : 0);
}

// The merge's write: the decision in one transaction which, before it commits, writes the
// commit's snapshot (the investigation as that transaction sees it) and the intent; then the rest
// of the write. The commit's hash, or nothing when the decision changed nothing.
std::optional<std::string> write_merge(cli::Console& console, neo4j::Driver& driver, const fs::path& workspace,
                                       const std::string& into, const mergers::MergeDecision& decision,
                                       const std::string& message, const Json& origin, const Json& history,
                                       const std::string& schema_url) {
  const fs::path inv_dir = knowledge_store::store_dir(workspace, into);
  Json intent;
  bool merged = false;
  try {
    merged = apply_merge_decision(driver, into, decision, [&](neo4j::Transaction& tx) {
      const PreparedCommit prepared = write_commit_snapshot(workspace, into, message, "import",
                                                            registry::key_store::hosted_user().value_or("anonymous"),
                                                            export_investigation_in(tx, into, schema_url), origin);
      knowledge_store::interruption_point("snapshot-written");
      intent = {{"operation", "merge"},
                {"commit", prepared.hash},
                {"commit_record", prepared.record},
                {"investigation", into},
                {"history", history}};
      record_intent(inv_dir, intent);
    });
  } catch (...) {
    if (!intent.is_null()) take_back_write(inv_dir, intent);
    throw;
  }
  if (!merged) return std::nullopt;
  knowledge_store::interruption_point("graph-written");
  console.echo("\nMerging...");
  complete_write(workspace, into, intent);
  return intent["commit"].get<std::string>();
}

}  // namespace

void merge(const std::string& source, const std::string& into, const core::CommandContext& ctx,
           const std::string& merger_name) {
  cli::Console& console = ctx.console();
  const std::filesystem::path& workspace = ctx.workspace_dir();
  const std::string& ws = ctx.workspace_name();
  std::unique_ptr<mergers::KnowledgeCombiner> combiner;
  try {
    combiner = mergers::get_knowledge_combiner(merger_name);
  } catch (const std::invalid_argument& e) {
    // An unknown merger ends the command normally, with status 0, after the list to choose from.
    std::string available = "\nAvailable mergers:";
    for (const Json& m : mergers::list_available_mergers())
      available += "\n  - " + m["name"].get<std::string>() + (m["default"].get<bool>() ? " (default)" : "") + ": " +
                   m["description"].get<std::string>();
    throw cli::CommandError(e.what(), available, 0);
  }
  require_investigation_id(into);
  auto driver = get_neo4j_driver(ctx, /*required=*/true);
  // What the merge reads of the target stays what it is until its write is done.
  StoreWriteLock lock(console, workspace, into);
  settle_interrupted_write(console, workspace, into, *driver);

  std::optional<std::string> question;
  bool in_graph = false;
  {
    auto session = driver->session();
    if (auto q = core::finding_queries::investigation_question(session, into)) {
      in_graph = true;
      if (q->is_string()) question = q->get<std::string>();
    }
    session.close();
  }
  std::error_code ec;
  const bool exists = in_graph || fs::exists(knowledge_store::store_dir(workspace, into) / "HEAD", ec);
  if (!exists) {
    driver->close();
    console.echo("", true);  // the blank line that sets the error apart; the command ends with status 0
    throw cli::CommandError("Target investigation '" + into + "' does not exist in workspace '" + ws + "'",
                            "\nMerge requires an existing investigation to merge INTO.\n\nOptions:\n"
                            "  1. Create the investigation first, then merge:\n     velmora import " +
                                source + " --ws " + ws + " --as " + into +
                                "\n  2. Import as a new investigation with auto-generated ID:\n     velmora import " +
                                source + " --ws " + ws +
                                "\n  3. List existing investigations:\n     velmora inv list --ws " + ws,
                            0);
  }
  // The commit and the history record come after the graph write: what they need is checked first.
  check_store_before_write(workspace, into);
  console.echo("Target investigation: " + into);
  if (question && !question->empty())
    console.echo("Research question: \"" + platform::text::truncate(*question, 60) + "\"");

  const auto cached =
      cached_snapshot(console, ctx.global(), source, source_parts(source), "Fetching " + source + "...");
  const std::string& version = cached.version;
  if (auto previous = get_last_import_from_source(workspace, into, source))
    console.echo("Previous import: " + text_or(*previous, "source_version", "") + " (on " +
                 text_or(*previous, "imported_at", "").substr(0, 10) + ")");
  else
    console.echo("First import from this source.");

  const Json& source_data = cached.data;
  console.echo("\nSource contents:");
  for (const char* kind : {"findings", "hypotheses", "challenges", "edges"})
    console.echo("  " + count_of(source_data, kind) + " " + kind);

  Json target = Json::object();
  {
    auto session = driver->session();
    target["findings"] = core::finding_queries::member_records(session, into, core::graph_vocabulary::Member::finding);
    target["hypotheses"] =
        core::finding_queries::member_records(session, into, core::graph_vocabulary::Member::hypothesis);
    target["challenges"] =
        core::finding_queries::member_records(session, into, core::graph_vocabulary::Member::challenge);
    target["edges"] = Json::array();
    session.close();
  }
  console.echo("\nTarget contents:");
  for (const char* kind : {"findings", "hypotheses", "challenges"})
    console.echo("  " + count_of(target, kind) + " " + kind);

  console.echo("\nAnalyzing with '" + merger_name + "' merger...");
  console.echo("  " + combiner->get_info()["description"].get<std::string>());
  const mergers::MergeDecision decision = combiner->analyze(source_data, target, into);
  auto line = [&console](const char* kind, std::size_t add, std::size_t skip) {
    console.echo(std::string("  ") + kind + ": " + std::to_string(add) + " to add, " + std::to_string(skip) +
                 " to skip");
  };
  console.echo("\nMerge decision:");
  line("Findings", decision.findings_to_add.size(), decision.findings_to_skip.size());
  line("Hypotheses", decision.hypotheses_to_add.size(), decision.hypotheses_to_skip.size());
  line("Challenges", decision.challenges_to_add.size(), decision.challenges_to_skip.size());
  line("Edges", decision.edges_to_add.size(), decision.edges_to_skip.size());
  for (const std::string& w : decision.warnings) console.echo("  Warning: " + w);
  if (!decision.has_content()) {
    console.echo("\nNo new content to merge.");
    driver->close();
    return;
  }

  // A decision whose only additions are edges the target holds already changes nothing: it is
  // reported as such, with no commit and no history record, rather than committed again.
  Json origin = Json::object();
  origin["remote"] = source;
  origin["version"] = version;
  if (cached.commit) origin["commit"] = *cached.commit;
  origin["merger"] = merger_name;
  const std::string message = "Merged from " + source + "@" + version + " (merger: " + merger_name + ")";
  const Json history = {{"source", source},
                        {"record", import_record(version, cached.commit.value_or(""),
                                                 static_cast<std::int64_t>(decision.findings_to_add.size()),
                                                 static_cast<std::int64_t>(decision.findings_to_skip.size()))}};
  knowledge_store::HeldSignals held;
  const std::optional<std::string> hash = write_merge(console, *driver, workspace, into, decision, message, origin,
                                                      history, config::schema_url(ctx.global()));
  if (!hash) {
    console.echo("\nNo new content to merge.");
    driver->close();
    return;
  }
  console.echo("\n✓ Merged " + std::to_string(decision.total_to_add()) + " items");
  console.echo("  " + std::to_string(decision.findings_to_add.size()) + " findings");
  console.echo("  " + std::to_string(decision.hypotheses_to_add.size()) + " hypotheses");
  console.echo("  " + std::to_string(decision.challenges_to_add.size()) + " challenges");
  console.echo("  " + std::to_string(decision.edges_to_add.size()) + " edges");
  // The target known only by its local history takes the commit, but its graph has no node to
  // hang the items on; the report says so rather than letting the counts stand alone.
  if (!in_graph && decision.total_to_add() > 0)
    console.echo("  " + std::to_string(decision.total_to_add()) +
                 " items not written (the investigation has no node in the graph)");
  console.echo("✓ Commit created: " + hash->substr(0, 8) + " \"Merged from " + source + "@" + version + "\"");
  driver->close();
}

}  // namespace velmora::commands::knowledge
