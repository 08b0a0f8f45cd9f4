// `velmora push`: publishes an investigation's unpushed commits to the hosted knowledge registry,
// each in three requests (prepare, upload to the address the registry hands out, confirm). A
// commit counts as published only once the registry confirmed it.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "velmora/commands/knowledge.h"
#include "velmora/registry/key_store.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/config.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;
namespace http = platform::http;

namespace {

struct Pending {
  fs::path meta_file;
  Json meta;
  std::string hash;
};

Json value_or_null(const Json& mapping, const char* key) {
  auto it = mapping.find(key);
  return it != mapping.end() ? *it : Json(nullptr);
}

Json object_at(const Json& mapping, const char* key) {
  auto it = mapping.find(key);
  return it != mapping.end() && it->is_object() ? *it : Json::object();
}

// An integer count of the snapshot's statistics as the registry gets it; 0 when it has none.
Json count_of(const Json& statistics, const char* key) {
  auto it = statistics.find(key);
  return it != statistics.end() && it->is_number() ? *it : Json(0);
}

Json prepare_body(const Pending& commit, const Json& snapshot) {
  const Json& meta = commit.meta;
  const Json investigation = object_at(snapshot, "investigation");
  const Json statistics = object_at(snapshot, "statistics");
  Json body = Json::object();
  body["commit_hash"] = commit.hash;
  body["parent_hash"] = value_or_null(meta, "parent_hash");
  body["tree_hash"] = value_or_null(meta, "tree_hash");
  body["message"] = value_or_null(meta, "message");
  body["type"] = meta.contains("type") && !meta["type"].is_null() ? meta["type"] : Json("manual");
  body["author"] = value_or_null(meta, "author");
  body["timestamp"] = value_or_null(meta, "timestamp");
  body["stats"] = meta.contains("stats") && !meta["stats"].is_null() ? meta["stats"] : Json::object();
  Json summary = Json::object();
  summary["research_question"] = investigation.contains("question") ? investigation["question"] : Json("");
  summary["status"] = investigation.contains("status") ? investigation["status"] : Json("active");
  summary["created_at"] = investigation.contains("created_at") ? investigation["created_at"] : Json("");
  for (const char* key : {"findings_count", "hypotheses_count", "challenges_count", "high_confidence_findings"})
    summary[key] = count_of(statistics, key);
  body["investigation"] = summary;
  return body;
}

bool unpushed(const Json& meta) {
  auto it = meta.find("pushed");
  return it == meta.end() || it->is_null() || (it->is_boolean() && !it->get<bool>());
}

// The unpushed commits, oldest first: a parent reaches the registry before its children, so the
// registry's newest commit is the investigation's newest state.
std::vector<Pending> unpushed_commits(const fs::path& commits) {
  std::vector<Pending> out;
  for (const auto& entry : fs::directory_iterator(commits)) {
    if (entry.path().extension() != ".meta" || !entry.is_regular_file()) continue;
    Json meta = platform::yaml::load_file(entry.path());
    if (!meta.is_object() || !meta.contains("commit_hash") || !meta["commit_hash"].is_string())
      throw std::runtime_error(entry.path().string() + " holds no commit record");
    if (!unpushed(meta)) continue;
    std::string hash = meta["commit_hash"].get<std::string>();
    out.push_back({entry.path(), std::move(meta), std::move(hash)});
  }
  // Stored timestamps are local ISO-8601 texts of one form, so their text order is their time order.
  std::stable_sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) {
    return text_or(a.meta, "timestamp", "") < text_or(b.meta, "timestamp", "");
  });
  return out;
}

// One commit publication; true once the registry confirmed it. Every failure says itself.
bool publish(cli::Console& console, const config::Config& global, const Pending& commit, const fs::path& commits,
             const std::string& repo_url, const std::string& token) {
  const std::string short_hash = commit.hash.substr(0, 8);
  // The hash names the snapshot file beside the metadata: one plain name, or no file of ours.
  const fs::path snapshot_file = commits / (commit.hash + ".vlmr");
  std::error_code ec;
  if (!plain_component(commit.hash) || !fs::is_regular_file(snapshot_file, ec)) {
    console.echo("  Warning: Commit file missing for " + short_hash, true);
    return false;
  }
  // What is sent is what the commit names, or nothing: the registry keeps a blob by its hash.
  Json snapshot;
  try {
    snapshot = committed_snapshot(commits.parent_path(), commit.hash);
  } catch (const std::exception& e) {
    console.echo(std::string("  Warning: ") + e.what(), true);
    console.echo("✗ Failed to push " + short_hash, true);
    return false;
  }

  const http::Response prepared = registry_request(global, "POST", repo_url + "/commits/prepare", token,
                                                   platform::json::dumps(prepare_body(commit, snapshot)));
  if (!is_success_response(prepared)) {
    log_error_response(console, prepared, "preparing");
    console.echo("✗ Failed to push " + short_hash, true);
    return false;
  }
  const std::string upload_url = text_or(reply_object(prepared, "prepare"), "upload_url", "");
  if (!upload_url.empty()) {
    if (!http::allowed_base_url(upload_url)) {
      // The push goes on to report the commits left unpushed.
      console.echo("Error: " + insecure_refusal("an upload address"), true);  // error-text: the push goes on
      console.echo("✗ Failed to upload " + short_hash, true);
      return false;
    }
    // The upload address carries its own authorisation: the bearer token stays with the registry.
    http::Request put;
    put.method = "PUT";
    put.url = upload_url;
    put.headers = {{"Content-Type", "application/json"}};
    put.follow_redirects = false;
    put.timeout = std::chrono::milliseconds(0);  // a big snapshot may take its time
    const http::Response uploaded = http::upload(put, snapshot_file);
    if (uploaded.status == 0) throw std::runtime_error("Upload failed: " + uploaded.error);
    if (!is_success_response(uploaded)) {
      log_error_response(console, uploaded, "uploading");
      console.echo("✗ Failed to upload " + short_hash, true);
      return false;
    }
  }

  Json confirm = Json::object();
  confirm["commit_hash"] = commit.hash;
  confirm["size_bytes"] = static_cast<std::int64_t>(fs::file_size(snapshot_file));
  const http::Response confirmed =
      registry_request(global, "POST", repo_url + "/commits/confirm", token, platform::json::dumps(confirm));
  if (!is_success_response(confirmed)) {
    log_error_response(console, confirmed, "confirming");
    console.echo("✗ Failed to confirm " + short_hash, true);
    return false;
  }
  Json meta = commit.meta;
  meta["pushed"] = true;
  meta["pushed_at"] = platform::time::isoformat(platform::time::now());
  platform::fs::write_file_atomic(commit.meta_file, platform::yaml::dump(meta, {.sort_keys = true}));
  return true;
}

}  // namespace

void push(const std::string& investigation, const core::CommandContext& ctx, const std::string& remote) {
  cli::Console& console = ctx.console();
  const std::filesystem::path& workspace = ctx.workspace_dir();
  require_investigation_id(investigation);
  const auto token = registry::key_store::hosted_token();
  // Its refusals end the command normally, with status 0.
  if (!token || !registry::key_store::hosted_user())
    throw cli::CommandError("Not authenticated. Run: velmora auth login", "", 0);

  Json remotes = core::workspace_remotes(core::read_workspace_config(workspace));
  if (!remotes.is_object()) remotes = Json::object();
  if (remotes.empty())
    throw cli::CommandError("No remotes configured",
                            "Run: velmora workspace remote add " + ctx.workspace_name() + " origin <url>", 0);
  if (!remotes.contains(remote)) {
    std::vector<std::string> names;
    for (const auto& [name, _] : remotes.items()) names.push_back(name);
    throw cli::CommandError("Remote '" + remote + "' not found",
                            "Available remotes: " + platform::text::join(names, ", "), 0);
  }
  const Json& entry = remotes[remote];
  const std::string agent = entry.is_object() ? text_or(entry, "agent", "") : "";
  std::vector<std::string> repo = platform::text::split(agent, '/');
  if (repo.size() != 2 || !plain_component(repo[0]) || !plain_component(repo[1]))
    throw std::runtime_error("Remote '" + remote + "' names no registry repository as account/agent: '" + agent + "'");
  const std::string base = entry.contains("api_base") ? text_or(entry, "api_base", "") : config::api_url(ctx.global());
  const std::string remote_path = agent + "/" + investigation;
  repo.push_back(investigation);
  const std::string repo_url = knowledge_url(base, repo);

  console.echo("Pushing investigation: " + investigation);
  console.echo("Remote '" + remote + "': " + base + "/knowledge/" + remote_path);
  require_secure(base, "a registry address");

  const fs::path commits = knowledge_store::store_dir(workspace, investigation) / "commits";
  std::error_code ec;
  if (!fs::is_directory(commits, ec)) throw cli::CommandError("No commits found for this investigation", "", 0);
  // A write stopped earlier has a commit that HEAD does not name yet: it is settled before anything
  // is sent, and the push then holds the store while it marks what the registry confirmed.
  StoreWriteLock lock(console, workspace, investigation);
  settle_if_interrupted(ctx, investigation);
  const std::vector<Pending> pending = unpushed_commits(commits);
  if (pending.empty()) {
    console.echo("Everything up-to-date");
    return;
  }
  console.echo("\nCommits to push:");
  for (const Pending& c : pending)
    console.echo("  " + c.hash.substr(0, 8) + ": \"" +
                 platform::text::truncate(text_or(c.meta, "message", ""), 50, "") + "\" (" +
                 text_or(c.meta, "type", "manual") + ")");

  console.echo("\nUploading...");
  // The chain stops at the first commit the registry did not confirm: a child published past it
  // would become the registry's newest state without its parent, and a later push of the parent
  // would make the older state the newest. The next push starts again at that commit.
  std::size_t pushed = 0;
  while (pushed < pending.size() && publish(console, ctx.global(), pending[pushed], commits, repo_url, *token))
    ++pushed;
  std::vector<std::string> failed;
  for (std::size_t i = pushed; i < pending.size(); ++i) failed.push_back(pending[i].hash.substr(0, 8));
  if (!failed.empty())
    console.echo("\n✗ " + std::to_string(failed.size()) + " of " + std::to_string(pending.size()) +
                     " commits not pushed: " + platform::text::join(failed, ", "),
                 true);
  if (pushed == 0) return;
  console.echo(failed.empty()
                   ? "✓ Pushed successfully"
                   : "✓ Pushed " + std::to_string(pushed) + " of " + std::to_string(pending.size()) + " commits");
  console.echo("\nPublished: " + remote_path);
  console.echo("URL: " + base + "/knowledge/" + remote_path);
  console.echo("\nOthers can access with:");
  console.echo("  velmora fetch " + remote_path);
}

}  // namespace velmora::commands::knowledge
