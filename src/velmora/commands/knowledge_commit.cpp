// `velmora commit` and `velmora export`: the investigation's current state into a commit, or into
// a snapshot file outside the store.
#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/neo4j/driver.h"
#include "velmora/registry/key_store.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;

void commit(const std::string& investigation, const core::CommandContext& ctx, const std::string& message) {
  cli::Console& console = ctx.console();
  const std::filesystem::path& workspace = ctx.workspace_dir();
  require_investigation_id(investigation);
  auto author = registry::key_store::hosted_user();
  // Its refusals end the command normally, with status 0.
  if (!author) throw cli::CommandError("Not authenticated. Run: velmora auth login", "", 0);
  StoreWriteLock lock(console, workspace, investigation);
  settle_if_interrupted(ctx, investigation);
  // A broken HEAD stops the commit before the database is asked for anything.
  verified_head_commit(knowledge_store::store_dir(workspace, investigation));
  console.echo("Committing investigation: " + investigation);
  console.echo("Workspace: " + ctx.workspace_name());

  // A commit is a claim about the graph: without the database there is nothing to claim, and an
  // empty snapshot would move HEAD (and be pushed) as if the investigation had been emptied.
  auto driver = get_neo4j_driver(ctx, /*required=*/true);
  Json snapshot = export_investigation_to_vlmr(driver.get(), investigation, config::schema_url(ctx.global()));
  if (snapshot["findings"].empty() && snapshot["hypotheses"].empty())
    console.echo("Warning: Investigation appears empty", true);
  get_investigation_dir(workspace, investigation);

  const Json& statistics = snapshot["statistics"];
  console.echo("\nChanges since last commit:");
  console.echo("  + " + count_text(statistics, "findings_count") + " findings (total)");
  console.echo("  + " + count_text(statistics, "hypotheses_count") + " hypotheses (total)");
  console.echo("  + " + count_text(statistics, "challenges_count") + " challenges (total)");

  const std::string hash = create_commit(workspace, investigation, message, "manual", *author, snapshot);
  console.echo("\n✓ Commit created: " + hash.substr(0, 8));
  console.echo("  Message: \"" + message + "\"");
  console.echo("  Type: manual");
  driver->close();
}

void export_knowledge(const std::string& investigation, const core::CommandContext& ctx, const std::string& fmt,
                      const std::optional<std::string>& output) {
  cli::Console& console = ctx.console();
  // The id names the file written when no --output is given.
  require_investigation_id(investigation);
  console.echo("Exporting investigation: " + investigation);
  std::error_code found_ec;
  if (fs::exists(knowledge_store::intent_file(knowledge_store::store_dir(ctx.workspace_dir(), investigation)),
                 found_ec)) {
    StoreWriteLock lock(console, ctx.workspace_dir(), investigation);
    settle_if_interrupted(ctx, investigation);
  }
  auto driver = get_neo4j_driver(ctx);
  if (!driver) throw cli::CommandError("Could not connect to database", "", 0);
  Json snapshot = export_investigation_to_vlmr(driver.get(), investigation, config::schema_url(ctx.global()));
  const Json& statistics = snapshot["statistics"];
  console.echo("\nContents:");
  console.echo("  Findings: " + count_text(statistics, "findings_count"));
  console.echo("  Hypotheses: " + count_text(statistics, "hypotheses_count"));
  console.echo("  Challenges: " + count_text(statistics, "challenges_count"));

  const std::string file_name = investigation + "." + fmt;
  std::string path;
  std::error_code ec;
  if (!output || output->empty())
    path = "./" + file_name;
  else if (fs::is_directory(*output, ec))
    path = (fs::path(*output) / file_name).string();
  else
    path = *output;
  platform::fs::write_file_atomic(path, snapshot_file_text(snapshot));
  console.echo("\n✓ Exported to: " + path);
  driver->close();
}

}  // namespace velmora::commands::knowledge
