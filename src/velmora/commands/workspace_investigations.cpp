#include "velmora/commands/workspace_investigations.h"
#include "velmora/commands/workspace_overview.h"
#include "velmora/commands/workspace_settings.h"
#include "velmora/commands/workspace_remotes.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/cli.h"
#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "platform/table.h"
#include "platform/text.h"
#include "velmora/constants.h"
#include "velmora/core/command_context.h"
#include "velmora/core/investigation.h"
#include "velmora/core/workspace.h"

namespace velmora::commands::workspace {

namespace cli = platform::cli;
namespace fs = std::filesystem;
namespace neo4j = platform::neo4j;

namespace {

std::string text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string cut(const std::string& s, size_t limit, size_t keep) {
  return platform::text::code_points(s) > limit ? platform::text::truncate(s, keep, "...") : s;
}

}  // namespace

std::string format_datetime(const std::optional<std::string>& dt_str) {
  if (!dt_str || dt_str->empty()) return "N/A";
  const std::string& s = *dt_str;
  if (s.size() < 16) return s.substr(0, 10);
  return s.substr(0, 10) + " " + s.substr(11, 5);
}

void create_investigation(const core::CommandContext& ctx, const std::string& research_question,
                          const std::optional<std::string>& metadata) {
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  const std::string& workspace_name = ctx.workspace_name();
  Json meta = Json::object();
  if (metadata && !metadata->empty()) {
    auto parsed = platform::json::try_parse(*metadata);
    if (!parsed) {
      console.echo("Warning: Invalid JSON metadata, ignoring", true);
    } else if (!parsed->is_object()) {
      // The record keeps its metadata as a mapping: anything else would be stored as {} unseen.
      throw cli::CommandError("Metadata must be a JSON object, such as '{\"source\": \"review\"}'", "", 0);
    } else {
      meta = *parsed;
    }
  }
  // The command's one database connection: a driver closes its connections when it goes.
  std::unique_ptr<neo4j::Driver> driver;
  try {
    driver = ctx.workspace().graph_driver();
    if (driver) {
      auto session = driver->session();
      session.run("RETURN 1").consume();
      session.close();
      console.echo("✓ Connected to Neo4j database");
    }
  } catch (const std::exception& e) {
    console.echo("Note: Neo4j not available (" + platform::text::truncate(e.what(), 50, "") + "...)");
    console.echo("  Investigation will be created in file storage only");
    driver.reset();
  }
  core::Investigation store(ws, driver.get(), [&out = ctx.console()](const std::string& line) { out.echo(line); });
  std::string id = store.create(research_question, meta);
  console.echo("\n✓ Created investigation: " + id);
  console.echo("  Research Question: " + research_question);
  console.echo(driver ? "  Storage: Neo4j + Files" : "  Storage: Files only");
  console.echo("\nNext steps:");
  console.echo("  Start research: velmora research -i " + id + " --ws " + workspace_name);
  console.echo("  View status: velmora inv status " + id + " --ws " + workspace_name);
}

void update_investigation(const core::CommandContext& ctx, const std::string& investigation_id,
                          const std::optional<std::string>& status) {
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  if (!status || status->empty()) throw cli::CommandError("Please specify what to update (--status)", "", 0);
  auto member = core::status_from_value(*status);
  if (!member) throw cli::CommandError("Unknown status '" + *status + "'", "", 0);
  // The command's one database connection: a driver closes its connections when it goes.
  std::unique_ptr<neo4j::Driver> driver;
  bool updated = false;
  try {
    driver = ctx.workspace().graph_driver();
    core::Investigation store(ws, driver.get());
    updated = store.update_status(investigation_id, *member, false);
  } catch (const std::exception& e) {
    throw cli::CommandError("Could not update investigation " + investigation_id + ": " + e.what(), "", 0);
  }
  if (!updated) throw cli::CommandError("Could not update investigation " + investigation_id, "", 0);
  console.echo("✓ Updated investigation " + investigation_id);
  console.echo("  New status: " + *status);
}

void list_investigations(const core::CommandContext& ctx, bool detailed, const std::string& format) {
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  const std::string& workspace_name = ctx.workspace_name();
  // The command's one database connection: a driver closes its connections when it goes.
  std::unique_ptr<neo4j::Driver> driver;
  try {
    driver = ctx.workspace().graph_driver();
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what(), "", 0);
  }
  core::Investigation store(ws, driver.get());
  auto listing = store.list_investigations(true);
  if (listing.db_status == "connection_refused" && !ctx.workspace().database().is_local()) {
    // Not ours to start: the server elsewhere is the user's.
    console.echo(
        "The workspace's database elsewhere (database.uri of its velmora.yaml) is not answering. "
        "Unable to list investigations.");
    return;
  }
  if (listing.db_status == "connection_refused") {
    console.echo("Database is not running. Unable to list investigations.");
    console.echo("\nStart the workspace database with:");
    console.echo("  velmora db start --ws " + workspace_name);
    return;
  }
  if (format == "json") {
    Json all = Json::array();
    for (const auto& r : listing.entries) all.push_back(r);
    platform::json::DumpOptions o;
    o.indent = 2;
    // Standard output holds the JSON alone (an empty list too), for the program that reads it.
    console.echo(platform::json::dumps(all, o));
    return;
  }
  if (listing.entries.empty()) {
    console.echo("No investigations found");
    console.echo("\nCreate one with:");
    console.echo("  velmora workspace investigation create " + workspace_name + " \"Your research question\"");
    return;
  }
  std::vector<std::string> headers =
      detailed ? std::vector<std::string>{"ID",          "Status",   "Research Question", "Created",
                                          "Last Active", "Findings", "Extensions"}
               : std::vector<std::string>{"ID", "Status", "Research Question", "Last Active"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : listing.entries) {
    std::string question = text_of(r, "research_question");
    auto when = [&](const char* key) {
      std::string v = text_of(r, key);
      return format_datetime(v.empty() ? std::nullopt : std::optional<std::string>(v));
    };
    if (!detailed) {
      rows.push_back({text_of(r, "id"), text_of(r, "status"), cut(question, 60, 57), when("last_active")});
      continue;
    }
    std::string findings =
        r.contains("findings_count") && !r["findings_count"].is_null() ? text_of(r, "findings_count") : "0";
    std::string ext = "None";
    if (r.contains("extensions") && r["extensions"].is_array() && !r["extensions"].empty()) {
      std::vector<std::string> parts;
      for (const auto& e : r["extensions"]) parts.push_back(e.is_string() ? e.get<std::string>() : e.dump());
      ext = cut(platform::text::join(parts, ", "), 15, 12);
    }
    rows.push_back({text_of(r, "id"), text_of(r, "status"), cut(question, 35, 32), when("created_at"),
                    when("last_active"), findings, ext});
  }
  console.echo(platform::table::format_table(headers, rows));
  if (driver) {
    Json stats = store.get_statistics();
    auto count = [&](const char* key) {
      return stats.contains(key) && stats[key].is_number() ? stats[key].get<long long>() : 0LL;
    };
    if (count("total") > 0) {
      console.echo("\nStatistics:");
      console.echo("  Total: " + std::to_string(count("total")));
      console.echo("  Active: " + std::to_string(count("active")));
      console.echo("  Completed: " + std::to_string(count("completed")));
      if (count("with_extensions") > 0)
        console.echo("  With agent extensions: " + std::to_string(count("with_extensions")));
    }
  }
}

namespace {

// The investigation's counts in the graph; nullopt when the graph holds no such investigation.
std::optional<Json> graph_summary(neo4j::Driver& driver, const std::string& investigation_id) {
  auto session = driver.session();
  auto result = session.run(
      "MATCH (i:Investigation {id: $id}) "
      "OPTIONAL MATCH (i)<-[:EXTENDS]-(ext) "
      "OPTIONAL MATCH (i)-[:HAS_FINDING]->(f:Finding) "
      "OPTIONAL MATCH (i)-[:HAS_CHALLENGE]->(c:Challenge) "
      "OPTIONAL MATCH (i)-[:HAS_HYPOTHESIS]->(h:Hypothesis) "
      "RETURN i, labels(ext) as extensions, count(DISTINCT f) as findings_count, "
      "count(DISTINCT c) as challenges_count, count(DISTINCT h) as hypotheses_count",
      {{"id", neo4j::Value(investigation_id)}});
  auto rows = result.list();
  session.close();
  if (rows.empty()) return std::nullopt;
  const auto& row = rows.front();
  Json sum = Json::object();
  Json ext = Json::array();
  if (const auto* labels = row["extensions"].get_if<neo4j::List>())
    for (const auto& l : *labels)
      if (const auto* t = l.get_if<std::string>()) ext.push_back(*t);
  sum["extensions"] = ext;
  for (const char* key : {"findings_count", "challenges_count", "hypotheses_count"}) {
    const auto* n = row[key].get_if<std::int64_t>();
    sum[key] = n ? *n : 0;
  }
  return sum;
}

}  // namespace

void status_investigation(const core::CommandContext& ctx, const std::string& investigation_id) {
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  const std::string& workspace_name = ctx.workspace_name();
  // The command's one database connection: a driver closes its connections when it goes.
  std::unique_ptr<neo4j::Driver> driver;
  std::optional<Json> summary;
  std::string unread;  // why the graph could not be read, when it could not
  try {
    driver = ctx.workspace().graph_driver();
    if (driver) summary = graph_summary(*driver, investigation_id);
  } catch (const std::exception& e) {
    summary.reset();
    driver.reset();
    unread = e.what();
  }
  core::Investigation store(ws, driver.get());
  std::optional<Json> details;
  try {
    details = store.load(investigation_id);
  } catch (const std::exception&) {
  }
  if (!details && !summary) throw cli::CommandError("Investigation " + investigation_id + " not found", "", 0);
  bool running = core::running_agent(ws).has_value();
  console.echo("\nInvestigation: " + investigation_id);
  console.echo(std::string(60, '='));
  if (details) {
    console.echo("Research Question: " + text_of(*details, "research_question"));
    console.echo(running ? "Status: " + cli::style("Running", cli::Color::green) : std::string("Status: Not running"));
    console.echo("Created: " + text_of(*details, "created_at"));
    console.echo("Last Active: " +
                 (details->contains("last_active") ? text_of(*details, "last_active") : std::string("Never")));
  }
  if (!unread.empty()) console.echo("\nDatabase: could not be read (" + cut(unread, 120, 117) + ")");
  if (summary) {
    console.echo("\nDatabase:");
    console.echo("  Findings: " + text_of(*summary, "findings_count"));
    console.echo("  Challenges: " + text_of(*summary, "challenges_count"));
    console.echo("  Hypotheses: " + text_of(*summary, "hypotheses_count"));
    const Json& ext = (*summary)["extensions"];
    if (ext.is_array() && !ext.empty()) {
      std::vector<std::string> labels;
      for (const auto& l : ext) labels.push_back(l.is_string() ? l.get<std::string>() : l.dump());
      console.echo("  Agent Extensions: " + platform::text::join(labels, ", "));
    }
  }
  console.echo("");
  if (running)
    console.echo(cli::style("Stop:", cli::Color::yellow) + " velmora stop-research --ws " + workspace_name);
  else
    console.echo(cli::style("Resume:", cli::Color::yellow) + " velmora research -i " + investigation_id + " --ws " +
                 workspace_name);
}

}  // namespace velmora::commands::workspace

namespace ws = velmora::commands::workspace;

VELMORA_COMMAND(investigation_create) {
  ws::create_investigation(context, args.text("research_question"), args.given_text("metadata"));
}
VELMORA_COMMAND(investigation_list) { ws::list_investigations(context, args.flag("detailed"), args.text("format")); }
VELMORA_COMMAND(investigation_status) { ws::status_investigation(context, args.text("investigation_id")); }
VELMORA_COMMAND(investigation_update) {
  ws::update_investigation(context, args.text("investigation_id"), args.given_text("status"));
}
