// Pulls of whole-database commits from the hosted service into <workspace>/pulls: the objects
// (gzip Cypher dumps, byte for byte as served) and one ref record per source and ref.
//
// The service is outside input: every name taken from SOURCE or from a reply is checked to be one
// plain path component before it reaches a request or a file name, the token goes only to the API
// address (never to the download address, never along a redirect), and an object appears under
// its final name only after a complete answer whose bytes match the digest the service gave.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/cli.h"
#include "platform/cli_rendered_error.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/table.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "velmora/config.h"
#include "velmora/registry/key_store.h"
#include "velmora/commands/workspace_knowledge.h"
#include "velmora/commands/workspace_knowledge_internal.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"

namespace velmora::commands::workspace {

namespace fs = std::filesystem;
namespace cli = platform::cli;
namespace http = platform::http;
using detail::megabytes;

namespace {

// The API answers small JSON replies; a dump of a whole database may take long to arrive.
constexpr std::chrono::seconds kApiTimeout{30};
constexpr std::chrono::hours kDownloadTimeout{2};

// SOURCE split as "<account>/<agent>[:<ref>]"; the agent may hold further "/".
struct Source {
  std::string who;  // "<account>/<agent>" as typed
  std::string account;
  std::string agent;
  std::string ref = "latest";
};

std::optional<Source> parse_source(const std::string& text) {
  Source s;
  const auto colon = text.find(':');
  s.who = text.substr(0, colon);
  if (colon != std::string::npos) s.ref = text.substr(colon + 1);
  const auto slash = s.who.find('/');
  if (slash == std::string::npos) return std::nullopt;
  s.account = s.who.substr(0, slash);
  s.agent = s.who.substr(slash + 1);
  return s;
}

bool safe_source(const Source& s) {
  const auto segments = platform::text::split(s.agent, '/');
  return platform::fs::is_plain_component(s.account) && platform::fs::is_plain_component(s.ref) &&
         std::all_of(segments.begin(), segments.end(), platform::fs::is_plain_component);
}

// "<account>/<agent>" for a request path, every segment percent-encoded on its own.
std::string source_path(const Source& s) {
  std::string out = http::url_encode(s.account);
  for (const auto& segment : platform::text::split(s.agent, '/')) out += "/" + http::url_encode(segment);
  return out;
}

std::string hash8(const std::string& hash) { return hash.substr(0, 8); }

// A GET to the API with the token. Redirects are not followed, so the token never travels on to
// another address; a redirect is reported as the status it is.
http::Response api_get(const config::Config& global, const std::string& url, const std::string& token) {
  http::Request request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}};
  request.follow_redirects = false;
  request.timeout = kApiTimeout;
  request.max_bytes = config::limit(global, config::limits::reply_bytes);
  request.stall_seconds = config::limit(global, config::limits::stall_seconds);
  http::Response response = http::send(request);
  if (response.too_large) throw cli::CommandError("Refusing the service's reply: " + response.error);
  if (response.status == 0) {
    throw cli::CommandError("Could not reach the service: " + response.error);
  }
  return response;
}

// The reply's JSON object and its text value at `key`; an error line and the end otherwise.
Json reply_object(const http::Response& response) {
  auto value = platform::json::try_parse(response.body);
  if (!value || !value->is_object()) {
    throw cli::CommandError("The service's reply is not a JSON object");
  }
  return *value;
}

std::string required_text(const Json& reply, const std::string& key) {
  if (!reply.contains(key) || !reply[key].is_string()) {
    throw cli::CommandError("The service's reply has no " + key);
  }
  return reply[key].get<std::string>();
}

// The lower-case hex SHA-256 the reply gives for the object ("sha256", with or without a
// "sha256:" prefix); nullopt when it gives none.
std::optional<std::string> expected_digest(const Json& reply) {
  if (!reply.contains("sha256") || reply["sha256"].is_null()) return std::nullopt;
  std::string digest = reply["sha256"].is_string() ? reply["sha256"].get<std::string>() : std::string();
  if (digest.rfind("sha256:", 0) == 0) digest.erase(0, 7);
  std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) {
    throw cli::CommandError("The service's reply has a malformed sha256 digest");
  }
  return digest;
}

// Step 3: the object streamed into a hidden name beside its final one, checked, then renamed over
// the final name. Any failure leaves the final name as it was. False after the error line of an
// answer other than 200; a broken transfer or a digest mismatch ends the command with a failure.
bool download_object(cli::Console& console, const config::Config& global, const std::string& url,
                     const std::optional<std::string>& digest, const fs::path& object, const std::string& short_hash) {
  const fs::path staged = object.parent_path() / ("." + object.filename().string() + ".download");
  std::error_code ec;
  fs::remove(staged, ec);
  http::Request request;
  request.url = url;
  request.timeout = kDownloadTimeout;
  // A redirect stays at the origin of the address the service handed out.
  request.allow_redirect = http::only_to_origin_of(url);
  request.max_bytes = config::limit(global, config::limits::download_bytes);
  // However long the time-out still runs, a server that stops sending is not waited on.
  request.stall_seconds = config::limit(global, config::limits::stall_seconds);
  http::Response response = http::download(request, staged);
  if (response.status == 0 || response.redirect_refused || response.status != 200) fs::remove(staged, ec);
  if (response.too_large) throw cli::CommandError("Refusing the download: " + response.error);
  if (response.status == 0) throw cli::CommandError("The download broke off: " + response.error);
  if (response.redirect_refused) throw cli::CommandError("Refusing a redirect of the download to another origin");
  if (response.status != 200) {
    throw cli::RenderedError("Error downloading: " + std::to_string(response.status), "", 0);
  }
  if (digest) {
    const std::string got = calculate_checksum(staged.string()).substr(7);
    if (got != *digest) {
      fs::remove(staged, ec);
      throw cli::CommandError("The download of " + short_hash +
                              " does not match the sha256 digest the service gave; nothing was kept");
    }
  } else {
    console.echo("Warning: The service gave no sha256 digest for " + short_hash + "; the download is not verified",
                 true);
  }
  fs::rename(staged, object);
  return true;
}

// A scalar of a ref record as text (hand-written records may hold numbers).
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

}  // namespace

// The refusals of the command's own checks end it with status 0, as the command is documented to; what it leaves
// unhandled (no connection, a reply it cannot read, a transfer that breaks off or does not match its digest, an address
// it will not use) is thrown as a CommandError and ends it with status 1.
void pull(const core::CommandContext& ctx, const std::string& source) {
  cli::Console& console = ctx.console();
  const fs::path& dir = ctx.workspace_dir();
  const fs::path objects = dir / "pulls" / "objects";
  const fs::path refs = dir / "pulls" / "refs";
  fs::create_directories(objects);
  fs::create_directories(refs);

  auto parsed = parse_source(source);
  if (!parsed) throw cli::CommandError("Invalid format. Use: account/agent or account/agent:commit", "", 0);
  const Source& src = *parsed;
  auto token = registry::key_store::hosted_token();
  if (!token) throw cli::CommandError("Not authenticated. Run: velmora auth login", "", 0);
  if (!safe_source(src))
    throw cli::CommandError(
        "Invalid source " + source + ": account, agent and commit must be plain names (no '.', '..' or empty parts)",
        "", 0);
  const config::Config& global = ctx.global();
  const std::string base = config::api_url(global);
  if (!http::allowed_base_url(base)) {
    throw cli::CommandError("Refusing to send the token to " + base + ": the API address must use https");
  }

  std::string hash = src.ref;
  if (src.ref == "latest") {
    console.echo("Fetching latest commit from " + src.who + "...");
    http::Response r = api_get(global, base + "/knowledge/knowledge/" + source_path(src), *token);
    if (r.status == 404) throw cli::CommandError("Agent " + src.who + " not found or has no commits", "", 0);
    if (r.status == 403) throw cli::CommandError("No access to " + src.who, "", 0);
    if (r.status != 200)
      throw cli::CommandError("Could not fetch latest commit (status " + std::to_string(r.status) + ")", "", 0);
    hash = required_text(reply_object(r), "commit_hash");
    console.echo("Latest commit: " + hash8(hash));
    if (!platform::fs::is_plain_component(hash))
      throw cli::CommandError("Refusing commit hash '" + hash + "' from the service: it must be a plain name", "", 0);
  }

  const fs::path object = objects / (hash + ".cypher.gz");
  std::error_code ec;
  if (fs::exists(object, ec)) {
    console.echo("Already have commit: " + hash8(hash));
    if (!console.confirm("Re-download?", false)) {
      console.echo("Commit already exists locally");
      return;
    }
  }

  console.echo("Downloading " + src.who + "@" + hash8(hash) + "...");
  http::Response r = api_get(
      global, base + "/knowledge/agents/" + source_path(src) + "/commits/" + http::url_encode(hash) + "/download",
      *token);
  if (r.status == 404) throw cli::CommandError("Commit " + hash + " not found", "", 0);
  if (r.status != 200) {
    throw cli::RenderedError(
        "Error getting download URL: " + std::to_string(r.status) + (r.body.empty() ? "" : "\nDetails: " + r.body), "",
        0);
  }
  const Json reply = reply_object(r);
  const std::string download_url = required_text(reply, "download_url");
  const std::string storage_type = reply.contains("storage_type") && reply["storage_type"].is_string()
                                       ? reply["storage_type"].get<std::string>()
                                       : "snapshot";
  const auto digest = expected_digest(reply);
  if (!http::allowed_base_url(download_url)) {
    throw cli::CommandError("Refusing the download address: it must use https");
  }
  if (!download_object(console, global, download_url, digest, object, hash8(hash))) return;
  const auto size = static_cast<int64_t>(fs::file_size(object));
  console.echo("✓ Downloaded " + src.who + "@" + hash8(hash) + " (" + megabytes(object) + "MB)");

  const Json record = {{"commit_hash", hash}, {"pulled_at", platform::time::isoformat(platform::time::now())},
                       {"ref", src.ref},      {"size", size},
                       {"source", src.who},   {"storage_type", storage_type}};
  const fs::path record_file = refs / (platform::text::replace_all(src.who, "/", "_") + "_" + src.ref + ".yaml");
  platform::fs::write_file_atomic(record_file, platform::yaml::dump(record, {.sort_keys = true}));
  console.echo("");
  console.echo("To apply: velmora workspace knowledge apply " + ctx.workspace_name() + " " + hash8(hash));
}

void list_pulls(const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  const fs::path pulls = ctx.workspace_dir() / "pulls";
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(pulls / "refs", ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".yaml" && it->is_regular_file(ec)) files.push_back(it->path());
  if (files.empty()) {
    console.echo("No pulled knowledge found");
    return;
  }

  std::vector<std::vector<std::string>> rows;
  for (const auto& file : files) {
    Json record;
    try {
      record = platform::yaml::load_file(file);
    } catch (const platform::yaml::Error& e) {
      throw cli::CommandError(std::string("Cannot read ref record: ") + e.what());
    }
    if (!record.is_object() || !record.contains("commit_hash") || !record.contains("source")) {
      throw cli::CommandError("Ref record " + file.filename().string() +
                              " is not a mapping with commit_hash and source");
    }
    const std::string hash = text_of(record["commit_hash"]);
    // A hand-edited record never points the size column outside the objects folder.
    const std::string size = platform::fs::is_plain_component(hash)
                                 ? megabytes(pulls / "objects" / (hash + ".cypher.gz"))
                                 : megabytes(fs::path());
    const bool applied = record.contains("applied") && record["applied"].is_boolean() && record["applied"].get<bool>();
    rows.push_back({text_of(record["source"]), record.contains("ref") ? text_of(record["ref"]) : "unknown", hash8(hash),
                    size + "MB", applied ? "✓ applied" : "○ pulled",
                    record.contains("pulled_at") ? text_of(record["pulled_at"]).substr(0, 10) : ""});
  }
  console.echo(platform::table::format_table({"Source", "Ref", "Commit", "Size", "Status", "Pulled"}, rows));
}

}  // namespace velmora::commands::workspace

namespace wk = velmora::commands::workspace;

VELMORA_COMMAND(knowledge_pull) { wk::pull(context, args.text("source")); }
VELMORA_COMMAND(knowledge_list) { wk::list_pulls(context); }
