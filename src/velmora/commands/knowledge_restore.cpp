// `velmora restore`: an investigation's graph content back to one of its own commits, and HEAD
// moved there. Newer commits stay in the store; the next commit branches from the restored one.
#include <algorithm>
#include <vector>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;
using platform::text::slice;

namespace {

// Commit names are lower-case hexadecimal, so only such a prefix can name one; it is compared
// as text, never read as a file-name pattern.
bool is_hex_prefix(const std::string& prefix) {
  return std::all_of(prefix.begin(), prefix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> matching_commits(const fs::path& commits, const std::string& prefix) {
  std::vector<std::string> matches;
  if (!is_hex_prefix(prefix)) return matches;
  for (const auto& entry : fs::directory_iterator(commits)) {
    if (entry.path().extension() != ".vlmr") continue;
    const std::string name = entry.path().stem().string();
    if (name.compare(0, prefix.size(), prefix) == 0) matches.push_back(name);
  }
  return matches;
}

// "\nAvailable commits:" and a line for each commit, newest first.
std::string available_commits(const fs::path& commits) {
  std::vector<std::pair<fs::file_time_type, fs::path>> metas;
  for (const auto& entry : fs::directory_iterator(commits))
    if (entry.path().extension() == ".meta") metas.emplace_back(entry.last_write_time(), entry.path());
  std::stable_sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text = "\nAvailable commits:";
  for (const auto& [mtime, path] : metas) {
    Json meta = platform::yaml::load_file(path);
    text += "\n  " + slice(text_or(meta, "commit_hash", ""), 0, 8) + ": \"" +
            slice(text_or(meta, "message", ""), 0, 40) + "\"";
  }
  return text;
}

std::string stat_or_unknown(const Json& meta, const char* key) {
  const Json stats = meta.is_object() && meta.contains("stats") ? meta["stats"] : Json::object();
  return text_or(stats, key, "?");
}

std::size_t list_size(const Json& snapshot, const char* key) {
  auto it = snapshot.find(key);
  return it != snapshot.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

void restore(const std::string& commit_hash, const std::string& inv, const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  require_investigation_id(inv);
  const fs::path inv_dir = knowledge_store::store_dir(ctx.workspace_dir(), inv);
  const fs::path commits = inv_dir / "commits";
  std::error_code ec;
  // Its refusals end the command normally, with status 0.
  if (!fs::is_directory(commits, ec)) throw cli::CommandError("No commits found for investigation " + inv, "", 0);
  // A write stopped earlier is settled first, so that HEAD and the graph tell the same story below.
  StoreWriteLock lock(console, ctx.workspace_dir(), inv);
  settle_if_interrupted(ctx, inv);
  const std::vector<std::string> matches = matching_commits(commits, commit_hash);
  if (matches.empty()) throw cli::CommandError("Commit '" + commit_hash + "' not found", available_commits(commits), 0);
  if (matches.size() > 1) {
    std::string listed;
    for (const auto& m : matches) listed += (listed.empty() ? "  " : "\n  ") + m;
    throw cli::CommandError("Ambiguous commit hash. Multiple matches:", listed, 0);
  }
  const std::string& full = matches.front();
  // HEAD moves to the commit, and the next commit builds on it: it must be a commit of the store
  // as commit, import and merge take one, record and all.
  if (!knowledge_store::is_commit(inv_dir, full))
    throw cli::CommandError("Commit " + full.substr(0, 8) + " has no commit record (" + full +
                            ".meta) in the store; it cannot be restored");
  Json meta = platform::yaml::load_file(knowledge_store::commit_meta_file(inv_dir, full));
  if (!meta.is_object()) meta = Json::object();

  console.echo("\nRestore investigation: " + inv);
  console.echo("To commit: " + full.substr(0, 8));
  console.echo("Message: \"" + text_or(meta, "message", "N/A") + "\"");
  console.echo("Date: " + slice(text_or(meta, "timestamp", "N/A"), 0, 10));
  console.echo("\nThis commit contains:");
  console.echo("  Findings: " + stat_or_unknown(meta, "findings_total"));
  console.echo("  Hypotheses: " + stat_or_unknown(meta, "hypotheses_total"));
  console.echo("  Challenges: " + stat_or_unknown(meta, "challenges_total"));

  if (auto head = get_head_commit(inv_dir); head && !head->empty()) {
    console.echo("\nCurrent HEAD: " + head->substr(0, 8));
    if (*head == full) {
      console.echo("Already at this commit. Nothing to do.");
      return;
    }
  }
  // Checked before the question, so that a yes is never answered with a refusal.
  const Json snapshot = committed_snapshot(inv_dir, full);
  console.echo("\nWARNING: This will DELETE all current investigation data and restore from the commit snapshot.");
  console.echo("This action CANNOT be undone.");
  if (!console.confirm("\nProceed with restore?", false)) {
    console.echo("Restore cancelled.");
    return;
  }

  auto driver = get_neo4j_driver(ctx);
  if (!driver) throw cli::CommandError("Could not connect to database", "", 0);
  console.echo("\nRestoring...");
  console.echo("  Deleting current investigation data...");
  knowledge_store::HeldSignals held;
  const Json intent = {{"operation", "restore"}, {"commit", full}, {"investigation", inv}};
  record_intent(inv_dir, intent);
  std::int64_t deleted = 0;
  try {
    deleted = restore_snapshot_content(*driver, inv, snapshot);
  } catch (const std::exception& e) {
    take_back_write(inv_dir, intent);
    throw cli::CommandError(std::string("Restore failed, the investigation was left as it was: ") + e.what());
  }
  knowledge_store::interruption_point("graph-written");
  console.echo("    Deleted " + std::to_string(deleted) + " nodes");
  console.echo("  Reimporting from commit snapshot...");
  console.echo("    Imported " + std::to_string(list_size(snapshot, "findings")) + " findings");
  console.echo("    Imported " + std::to_string(list_size(snapshot, "hypotheses")) + " hypotheses");
  console.echo("    Imported " + std::to_string(list_size(snapshot, "challenges")) + " challenges");
  console.echo("    Imported " + std::to_string(list_size(snapshot, "edges")) + " relationships");

  complete_write(ctx.workspace_dir(), inv, intent);
  driver->close();
  console.echo("\n✓ Investigation restored to commit " + full.substr(0, 8));
  console.echo("  HEAD now at: " + full.substr(0, 8));
  console.echo("\nNote: Commit history is preserved. Future commits will branch from this point.");
}

}  // namespace velmora::commands::knowledge
