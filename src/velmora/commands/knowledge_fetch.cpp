// `velmora fetch` and the snapshot cache it fills: ~/.velmora/cache/<owner>/<repo>/<investigation>/
// with <commit>.vlmr (the snapshot as served) and <commit>.meta beside it.
#include <algorithm>
#include <stdexcept>

#include "platform/cli.h"
#include "platform/cli_rendered_error.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "velmora/commands/knowledge.h"
#include "velmora/registry/key_store.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/utils/process_supervisor.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;
namespace http = platform::http;

namespace {

constexpr const char* kExample = "Example: velmora fetch quennet/cancer-research/inv_tcell";

fs::path cache_dir(const std::vector<std::string>& parts) {
  return constants::CACHE_DIR() / parts[0] / parts[1] / parts[2];
}

// The newest *.vlmr of a cache directory: the most recently modified, the last listed among
// equal times.
std::optional<fs::path> newest_snapshot(const fs::path& dir) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".vlmr" && e.is_regular_file()) found.emplace_back(e.last_write_time(), e.path());
  if (found.empty()) return std::nullopt;
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return found.back().second;
}

void print_summary(cli::Console& console, const fs::path& file, const Json& snapshot) {
  console.echo("\n✓ Downloaded to: " + file.string());
  const Json statistics = snapshot.contains("statistics") ? snapshot["statistics"] : Json::object();
  if (!statistics.is_object()) return;  // a snapshot without its counts
  console.echo("\nContents:\n  Findings: " + count_text(statistics, "findings_count") +
               "\n  Hypotheses: " + count_text(statistics, "hypotheses_count") +
               "\n  Challenges: " + count_text(statistics, "challenges_count"));
}

// The snapshot a finished download holds; anything else ends the command (status 0): what
// import and merge read later must be one by the rule they take it by.
Json read_downloaded(const fs::path& partial) {
  Json snapshot;
  try {
    snapshot = platform::json::parse(platform::fs::read_file(partial));
  } catch (const platform::json::ParseError& e) {
    throw cli::CommandError(std::string("The download is no snapshot: ") + e.what(), "", 0);
  }
  if (const auto fault = snapshot_fault(snapshot))
    throw cli::CommandError("The download is no snapshot: " + *fault, "", 0);
  return snapshot;
}

// The snapshot a file of the cache holds. One that does not parse as one (put there by hand, or
// by a version that kept any download) is named, so that it can be removed.
Json read_cached(const fs::path& file) {
  const std::string unreadable = "The cached snapshot " + file.string() + " is unreadable; delete it and fetch again: ";
  Json snapshot;
  try {
    snapshot = platform::json::parse(platform::fs::read_file(file));
  } catch (const platform::json::ParseError& e) {
    throw std::runtime_error(unreadable + e.what());
  }
  if (auto fault = snapshot_fault(snapshot)) throw std::runtime_error(unreadable + *fault);
  return snapshot;
}

// The hidden name a download of `file` streams to; the HTTP client's own temporary file of it
// begins with that name too.
fs::path partial_of(const fs::path& file) {
  return file.parent_path() / ("." + file.filename().string() + ".fetching");
}

// What fetches of a cache directory that were killed left there; called with the directory's
// fetch lock held, so that no fetch running beside is writing one of them.
void remove_partials(const fs::path& cache) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(cache, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.find(".vlmr.fetching") != std::string::npos) left.push_back(e.path());
  }
  for (const fs::path& p : left) fs::remove(p, ec);
}

// Streams the download to a hidden name and gives it its real name only after a complete 200
// whose body parses as a snapshot: a broken, refused, oversized or garbled transfer never becomes
// a snapshot of the cache, nor replaces one. Redirects are followed only within the origin of
// the address the registry handed out, each checked before it is asked.
std::optional<Json> download_snapshot(const config::Config& global, const std::string& url, const fs::path& file) {
  const fs::path partial = partial_of(file);
  struct Discard {
    const fs::path& path;
    ~Discard() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } discard{partial};
  http::Request request;
  request.url = url;
  request.timeout = std::chrono::milliseconds(0);  // a big snapshot may take its time
  // ...but one that stops coming is given up, not waited for without end.
  request.stall_seconds = config::limit(global, config::limits::stall_seconds);
  // ...nor one that trickles in just fast enough never to stall.
  request.deadline_seconds = config::limit(global, config::limits::download_seconds);
  request.allow_redirect = http::only_to_origin_of(url);
  request.max_bytes = config::limit(global, config::limits::download_bytes);
  http::Response reply = http::download(request, partial);
  if (reply.status == 0) throw std::runtime_error("Download failed: " + reply.error);
  if (reply.redirect_refused) throw cli::CommandError("Refusing a redirect of the download to another origin", "", 0);
  if (reply.status != 200) {
    throw cli::RenderedError("Error downloading: " + std::to_string(reply.status), "", 0);
  }
  Json snapshot = read_downloaded(partial);
  fs::rename(partial, file);
  return snapshot;
}

}  // namespace

std::vector<std::string> source_parts(const std::string& source, bool with_example) {
  std::vector<std::string> parts = platform::text::split(source, '/');
  if (parts.size() != 3)
    throw cli::CommandError("Invalid format. Use: owner/repo/investigation", with_example ? kExample : "", 0);
  for (const std::string& part : parts)
    if (!plain_component(part)) throw cli::CommandError("Invalid name in source: '" + part + "'", "", 0);
  return parts;
}

CachedSnapshot cached_snapshot(cli::Console& console, const config::Config& global, const std::string& source,
                               const std::vector<std::string>& parts, const std::string& announce) {
  const fs::path cache = cache_dir(parts);
  auto chosen = newest_snapshot(cache);
  if (!chosen) {
    // The fetch reports its own failures; what it achieved shows only in the cache.
    console.echo(announce);
    try {
      fetch(console, global, source, std::nullopt);
    } catch (const cli::CommandError& e) {
      if (e.status != 0) throw;
      // A refused fetch is told as it is, and the command goes on to say it has no source.
      console.echo(std::string("Error: ") + e.what(), true);  // error-text: the command goes on
      if (!e.then.empty()) console.echo(e.then);
    }
    chosen = newest_snapshot(cache);
  }
  if (!chosen) throw cli::CommandError("Could not fetch source", "", 0);
  CachedSnapshot out{*chosen, chosen->stem().string(), std::nullopt, read_cached(*chosen)};
  const fs::path meta = cache / (out.version + ".meta");
  std::error_code ec;
  if (fs::exists(meta, ec)) {
    Json side = platform::yaml::load_file(meta);
    // A side file that is no mapping says nothing trustworthy of the snapshot's origin.
    if (!side.is_object()) throw std::runtime_error(meta.string() + " holds no YAML mapping");
    if (side.contains("commit_hash") && side["commit_hash"].is_string())
      out.commit = side["commit_hash"].get<std::string>();
    // A cache filled before fetches recorded the tree hash has nothing to compare against.
    if (side.contains("tree_hash") && side["tree_hash"].is_string() &&
        side["tree_hash"].get<std::string>() != snapshot_tree_hash(out.data))
      throw std::runtime_error("The cached snapshot " + out.file.string() + " of commit " + out.version +
                               " was changed after it was fetched: its tree hash is not the one recorded then; "
                               "delete it and fetch again");
  }
  return out;
}

void fetch(cli::Console& console, const config::Config& global, const std::string& source_text,
           const std::optional<std::string>& commit_ref) {
  std::string source = source_text;
  std::string reference = commit_ref.value_or("");
  if (auto colon = source.rfind(':'); colon != std::string::npos) {
    reference = source.substr(colon + 1);
    source.erase(colon);
  }
  // Its refusals end the command normally, with status 0.
  const auto parts = source_parts(source, /*with_example=*/true);
  if (reference.empty()) reference = "latest";

  const auto token = registry::key_store::hosted_token();
  if (!token) throw cli::CommandError("Not authenticated. Run: velmora auth login", "", 0);
  const std::string base = config::api_url(global);
  console.echo("Fetching: " + source + "@" + reference);
  console.echo("API: " + base);
  require_secure(base, "a registry address");

  const fs::path cache = cache_dir(parts);
  platform::fs::ensure_dir(cache);
  // One fetch at a time: the files a killed one left are then the running one's to remove. The
  // lock lies beside the investigations' folders, none of which it belongs to.
  const utils::ExclusiveLock lock(constants::CACHE_DIR() / ".fetch.lock");
  remove_partials(cache);

  const http::Response lookup = registry_request(
      global, "GET", knowledge_url(base, parts) + "?" + http::build_query({{"version", reference}}), *token);
  if (lookup.status == 404) throw cli::CommandError("Investigation " + source + " not found", "", 0);
  if (lookup.status == 403) throw cli::CommandError("No access to " + source, "", 0);
  if (lookup.status != 200)
    throw cli::CommandError("Could not fetch (status " + std::to_string(lookup.status) + ")", "", 0);
  const Json found = reply_object(lookup, "look-up");
  const std::string commit = found.contains("commit_hash") && !found["commit_hash"].is_null()
                                 ? text_or(found, "commit_hash", reference)
                                 : reference;
  const std::string download_url = text_or(found, "download_url", "");
  if (download_url.empty()) throw cli::CommandError("No download URL provided", "", 0);
  // The name becomes two file names of the cache: one plain component, whatever the registry says.
  if (!plain_component(commit))
    throw cli::CommandError("Invalid commit name from the registry: '" + commit + "'", "", 0);
  require_secure(download_url, "a download address");

  console.echo("Downloading...");
  const fs::path file = cache / (commit + ".vlmr");
  const auto snapshot = download_snapshot(global, download_url, file);
  if (!snapshot) return;
  print_summary(console, file, *snapshot);

  Json meta = Json::object();
  meta["commit"] = commit;
  meta["commit_hash"] = found.contains("commit_hash") ? found["commit_hash"] : Json(nullptr);
  meta["fetched_at"] = platform::time::isoformat(platform::time::now());
  meta["size"] = static_cast<std::int64_t>(fs::file_size(file));
  meta["source"] = source;
  meta["tree_hash"] = snapshot_tree_hash(*snapshot);
  platform::fs::write_file_atomic(cache / (commit + ".meta"), platform::yaml::dump(meta, {.sort_keys = true}));

  console.echo("\nTo import as new investigation:");
  console.echo("  velmora import " + source + " --ws <workspace>");
  console.echo("\nTo merge into existing investigation:");
  console.echo("  velmora merge " + source + " --into <inv_id> --ws <workspace>");
}

}  // namespace velmora::commands::knowledge
