// `velmora log` and `velmora status`: read-only reports on one investigation, from its commit
// store and (status) the workspace graph, and the entries the command table names for them.
#include <algorithm>
#include <vector>

#include "platform/cli.h"
#include "platform/neo4j/driver.h"
#include "platform/table.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "platform/neo4j/value_json.h"
#include "velmora/commands/knowledge_reports.h"
#include "velmora/core/command_context.h"
#include "velmora/knowledge_store/store.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;
namespace fs = std::filesystem;
namespace neo4j = platform::neo4j;
namespace store = knowledge_store;
using platform::text::slice;

namespace {

// Only a boolean true counts as pushed; a missing key, null or a value of another type leaves the
// commit among the unpushed ones.
bool is_pushed(const Json& meta) {
  auto it = meta.find("pushed");
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

// Length is measured in code points, so an accented letter is not counted by its bytes. A message
// of 45 is shown whole; one of 46 is handed to truncate with a limit of 42 and dots as its ending.
std::string quoted_message(const Json& meta) {
  std::string message = text_or(meta, "message", "");
  if (platform::text::code_points(message) > 45) message = platform::text::truncate(message, 42, "...");
  return "\"" + message + "\"";
}

// A missing file, an empty document and an empty mapping all mean that nothing was imported yet.
// Content of any other shape without an "imports" list throws, so a damaged file is not reported
// as an empty history.
void print_import_history(cli::Console& console, const fs::path& inv_dir) {
  const fs::path file = store::import_history_file(inv_dir);
  std::error_code ec;
  Json entries = Json::array();
  if (fs::exists(file, ec)) {
    Json history = platform::yaml::load_file(file);
    if (history.is_object() && history.contains("imports") && history["imports"].is_array())
      entries = history["imports"];
    else if (!history.is_null() && !(history.is_object() && history.empty()))
      throw std::runtime_error(file.string() + " holds no list of imports");
  }
  if (entries.empty()) {
    console.echo("\nNo import history.");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& entry : entries) {
    // Skipping entries without a non-empty list is what makes the back() below valid.
    if (!entry.is_object() || !entry.contains("imports") || !entry["imports"].is_array() || entry["imports"].empty())
      continue;
    // The last element stands for the latest import: the list's own order decides, and imported_at
    // is not compared.
    const Json& last = entry["imports"].back();
    rows.push_back({text_or(entry, "source", "unknown"), slice(text_or(last, "imported_at", ""), 0, 10),
                    text_or(last, "source_version", "N/A"), count_text(last, "findings_imported") + " items"});
  }
  console.echo("\nImport History:");
  console.echo(platform::table::format_table({"Source", "Last Import", "Version", "Imported"}, rows));
}

}  // namespace

// Works from the commit records alone and opens no database connection. The id is checked first
// because it goes into the store path.
void log(const std::string& investigation, const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  require_investigation_id(investigation);
  std::vector<Json> metas = store::commit_records(store::store_dir(ctx.workspace_dir(), investigation));
  if (metas.empty()) {
    console.echo("No commits found for investigation " + investigation);
    return;
  }
  // Newest first, by comparing the timestamps as text. A record without one reads as "" and sorts
  // to the end, and equal timestamps keep the order in which commit_records gave them.
  std::stable_sort(metas.begin(), metas.end(), [](const Json& a, const Json& b) {
    return text_or(a, "timestamp", "") > text_or(b, "timestamp", "");
  });
  std::vector<std::vector<std::string>> rows;
  for (const Json& meta : metas)
    rows.push_back({slice(text_or(meta, "commit_hash", ""), 0, 8), text_or(meta, "type", "manual"),
                    quoted_message(meta), slice(text_or(meta, "timestamp", ""), 0, 10)});
  console.echo("\nCommit History: " + investigation + "\n");
  console.echo(platform::table::format_table({"Hash", "Type", "Message", "Date"}, rows));
}

void status(const std::string& investigation, const core::CommandContext& ctx, bool show_imports) {
  cli::Console& console = ctx.console();
  require_investigation_id(investigation);
  // The counts are the graph's: without it, zeros would read as an empty investigation, so the
  // report says why it has none; the commit and import sections come from files all the same.
  std::string unread;
  // With required=false an unreachable database leaves driver null and its reason in unread. The
  // same pointer later decides whether the statistics or that reason are printed.
  auto driver = get_neo4j_driver(ctx, /*required=*/false, &unread);

  // These defaults stay in place when the graph has no such investigation: the report then shows
  // "N/A", "unknown" and zero counts.
  Json props = Json::object();
  std::int64_t findings = 0, hypotheses = 0, challenges = 0, high_conf = 0, validated = 0, resolved = 0;
  if (driver) {
    auto session = driver->session();
    const neo4j::Map params{{"inv_id", investigation}};
    if (auto row = session.run("MATCH (i:Investigation {id: $inv_id})\nRETURN i", params).single())
      props = platform::neo4j::to_json((*row)["i"]);
    // The three optional matches multiply each other's rows: 2 findings, 3 hypotheses and 2
    // challenges give 12 rows, and collect(DISTINCT ...) brings them back to 2, 3 and 2. OPTIONAL
    // keeps the investigation's row when one kind is absent, and collect drops the nulls, so that
    // count is 0. A confidence of exactly 0.8, or none at all, is not counted as high.
    if (auto row = session
                       .run("MATCH (i:Investigation {id: $inv_id})\n"
                            "OPTIONAL MATCH (i)-[:HAS_FINDING]->(f:Finding)\n"
                            "OPTIONAL MATCH (i)-[:HAS_HYPOTHESIS]->(h:Hypothesis)\n"
                            "OPTIONAL MATCH (i)-[:HAS_CHALLENGE]->(c:Challenge)\n"
                            "WITH i,\n"
                            "collect(DISTINCT f) as findings,\n"
                            "collect(DISTINCT h) as hypotheses,\n"
                            "collect(DISTINCT c) as challenges\n"
                            "RETURN size(findings) as findings_count,\n"
                            "size(hypotheses) as hypotheses_count,\n"
                            "size(challenges) as challenges_count,\n"
                            "size([f IN findings WHERE f.confidence > 0.8]) as high_conf,\n"
                            "size([h IN hypotheses WHERE h.status = 'validated']) as validated,\n"
                            "size([c IN challenges WHERE c.status = 'resolved']) as resolved",
                            params)
                       .single()) {
      findings = (*row)["findings_count"].as_int();
      hypotheses = (*row)["hypotheses_count"].as_int();
      challenges = (*row)["challenges_count"].as_int();
      high_conf = (*row)["high_conf"].as_int();
      validated = (*row)["validated"].as_int();
      resolved = (*row)["resolved"].as_int();
    }
    // Everything needed has been copied into props and the counters by now, so the printing below
    // does not use the session.
    session.close();
  }

  console.echo("\nInvestigation: " + investigation);
  if (driver) {
    console.echo("Question: \"" + text_or(props, "research_question", "N/A") + "\"");
    console.echo("Status: " + text_or(props, "status", "unknown"));
    console.echo("\nStatistics:");
    console.echo("  Findings: " + std::to_string(findings) + " (" + std::to_string(high_conf) + " high-confidence)");
    console.echo("  Hypotheses: " + std::to_string(hypotheses) + " (" + std::to_string(validated) + " validated)");
    console.echo("  Challenges: " + std::to_string(challenges) + " (" + std::to_string(resolved) + " resolved)");
  } else {
    console.echo("Database: could not be read: " + unread);
  }

  const fs::path inv_dir = store::store_dir(ctx.workspace_dir(), investigation);
  std::error_code ec;
  // Without a commits directory the whole commit section is left out, rather than showing zero
  // unpushed commits.
  if (fs::is_directory(inv_dir / "commits", ec)) {
    std::int64_t unpushed = 0;
    std::optional<Json> latest;
    // One pass does both jobs, and the order inside it matters: is_pushed must read meta before
    // the next statement may move it into latest.
    for (Json& meta : store::commit_records(inv_dir)) {
      if (!is_pushed(meta)) ++unpushed;
      // The strict comparison keeps the first record met when timestamps are equal. The first
      // record is taken even without a timestamp, so latest stays empty only when the store has no
      // records.
      if (!latest || text_or(meta, "timestamp", "") > text_or(*latest, "timestamp", "")) latest = std::move(meta);
    }
    if (latest)
      console.echo("\nLast commit: " + slice(text_or(*latest, "commit_hash", ""), 0, 8) + " (" +
                   slice(text_or(*latest, "timestamp", ""), 0, 10) + ")");
    console.echo("Unpushed commits: " + std::to_string(unpushed));
  }
  // A report writes nothing, so it only says what the next writer will settle.
  if (fs::exists(store::intent_file(inv_dir), ec))
    console.echo("\nAn interrupted write of " + investigation +
                 " is not settled yet: the next import, merge, restore, commit, push or export of it settles it");
  // Comes last, so a history file that print_import_history refuses ends the command only after
  // the rest of the report has been printed.
  if (show_imports) print_import_history(console, inv_dir);
  if (driver) driver->close();
}

}  // namespace velmora::commands::knowledge

VELMORA_COMMAND(knowledge_status) {
  namespace knowledge = velmora::commands::knowledge;
  // The lambda may capture by reference because guarded runs it before returning. The imports flag
  // only adds the history section; the rest of the report is the same without it.
  knowledge::guarded([&] { knowledge::status(args.text("investigation"), context, args.flag("imports")); });
}

VELMORA_COMMAND(knowledge_log) {
  namespace knowledge = velmora::commands::knowledge;
  // An exception from reading the commit records reaches the user through guarded as a command
  // error, while the CommandError of a bad id passes through unchanged.
  knowledge::guarded([&] { knowledge::log(args.text("investigation"), context); });
}
