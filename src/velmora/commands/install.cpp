#include "velmora/commands/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/archive.h"
#include "platform/cli.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/registry/key_store.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/core/workspace.h"

namespace velmora::commands::install {

namespace {

namespace fs = std::filesystem;
namespace cli = platform::cli;
namespace http = platform::http;
using platform::text::replace_all;
using platform::text::split;

constexpr const char* kModule = "velmora.commands.install";
constexpr auto kRegistryTimeout = std::chrono::seconds(10);
// A bound for a stalled archive transfer; the archives of agent packages are small.
constexpr auto kDownloadTimeout = std::chrono::minutes(10);

// The install reports each of its refusals and then ends normally, with status 0.
[[noreturn]] void refuse(const std::string& message, std::string then = "") {
  throw cli::CommandError(message, std::move(then), 0);
}

std::optional<std::string> given(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

bool has_parent_part(const std::string& text) {
  for (const auto& part : split(text, '/'))
    if (part == "..") return true;
  return false;
}

// Each "/"-separated part percent-encoded, so that names from the registry or the command line
// stay path segments of the address ("?", "#" and "%" cannot start a query or a fragment).
std::string path_segments(const std::string& text) {
  std::string out;
  bool first = true;
  for (const auto& part : split(text, '/')) {
    if (!first) out.push_back('/');
    out += http::url_encode(part);
    first = false;
  }
  return out;
}

// Python's truthiness of a JSON value.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

fs::path folder_of(fs::path p) {
  p = p.lexically_normal();
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  return p;
}

// velmora.yaml of a workspace that may have none yet (an install into a bare folder): a missing
// file is an empty mapping.
Json read_workspace_config(const fs::path& workspace_dir) {
  std::error_code ec;
  if (!fs::exists(core::workspace_config_file(workspace_dir), ec)) return Json::object();
  return core::read_workspace_config(workspace_dir);
}

// ---- the repository ---------------------------------------------------------------------------

struct Repository {
  std::string owner;
  std::string name;
};

// Owner and repository: the last two parts of the address, every ".git" removed from the
// repository's name.
std::optional<Repository> repository_of(const std::string& hosturl) {
  auto parts = split(config::without_trailing_slash(hosturl), '/');
  if (parts.size() < 2) return std::nullopt;
  Repository repo{parts[parts.size() - 2], replace_all(parts.back(), ".git", "")};
  for (const std::string* part : {&repo.owner, &repo.name})
    if (part->empty() || *part == "." || *part == "..") return std::nullopt;
  return repo;
}

using platform::archive::Member;

// Creates the folders from base down to target, refusing any part below base that is a link, so
// that a link planted in the cache cannot carry an unpacking elsewhere.
void make_real_folders(const fs::path& base, const fs::path& target) {
  platform::fs::ensure_dir(base);
  platform::archive::make_folders(base, target.lexically_relative(base).generic_string());
}

// ---- copying into the workspace ----------------------------------------------------------------

// Copies the folder src to dst (which must not exist): files with their data, permission bits
// and modification times, folders as trees, links as links (never followed); other special
// files are left out.
void copy_tree(const fs::path& src, const fs::path& dst) {
  fs::create_directory(dst);
  for (const auto& entry : fs::directory_iterator(src)) {
    const fs::path& from = entry.path();
    const fs::path to = dst / from.filename();
    fs::file_status st = entry.symlink_status();
    if (fs::is_symlink(st)) {
      fs::copy_symlink(from, to);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(from, to);
      fs::permissions(to, st.permissions());
      fs::last_write_time(to, fs::last_write_time(from));
    } else if (fs::is_directory(st)) {
      copy_tree(from, to);
      fs::permissions(to, st.permissions());
    }
  }
}

// A complete copy of source beside the workspace's agent folder, which is not touched yet.
fs::path stage_agent_folder(const fs::path& source, const fs::path& workspace_dir) {
  fs::path staging = workspace_dir / ".agent.installing";
  fs::remove_all(staging);
  try {
    copy_tree(source, staging);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
  return staging;
}

// The staged copy takes the agent folder's place; when it cannot, the old folder is put back.
void swap_in_agent_folder(const fs::path& staging, const fs::path& workspace_dir) {
  const fs::path agent_dir = core::agent_directory(workspace_dir);
  const fs::path replaced = workspace_dir / ".agent.replaced";
  std::error_code ec;
  const bool had_one = fs::exists(fs::symlink_status(agent_dir, ec));
  if (had_one) {
    fs::remove_all(replaced);
    fs::rename(agent_dir, replaced);
  }
  try {
    fs::rename(staging, agent_dir);
  } catch (...) {
    if (had_one) fs::rename(replaced, agent_dir, ec);
    throw;
  }
  fs::remove_all(replaced, ec);
}

bool is_local_source(const std::string& name) {
  using platform::text::starts_with;
  return name == "." || name == ".." || name == "~" || starts_with(name, "./") || starts_with(name, "../") ||
         starts_with(name, "/") || starts_with(name, "~/");
}

fs::path expand_home(const std::string& name) {
  if (name == "~") return platform::fs::home_dir();
  if (name.rfind("~/", 0) == 0) return platform::fs::home_dir() / name.substr(2);
  return fs::path(name);
}

// ---- the steps of an install --------------------------------------------------------------------

// Asks before agent code that is already there is replaced; false when the user declines.
bool may_replace_agent(cli::Console& console, const fs::path& workspace_dir) {
  std::error_code ec;
  if (!fs::exists(core::agent_entry_script(workspace_dir), ec)) return true;
  try {
    Json cfg = read_workspace_config(workspace_dir);
    const Json* source = nullptr;
    if (auto it = cfg.find("main_agent"); it != cfg.end() && it->is_object()) {
      if (auto s = it->find("source"); s != it->end()) source = &*s;
    }
    const std::string own = "workspace/" + folder_of(workspace_dir).filename().string();
    if (source != nullptr && source->is_string() && !source->get<std::string>().empty() &&
        source->get<std::string>() != own)
      console.echo("Current agent: " + source->get<std::string>());
  } catch (const std::exception& e) {
    platform::log::logger(kModule)->warn("cannot read the workspace configuration: {}", e.what());
  }
  return console.confirm("Replace existing agent code?", false);
}

// The registry's record of the agent.
Json registry_record(const config::Config& global, const std::string& agent_name) {
  const std::string base = config::api_url(global);
  if (!http::allowed_base_url(base)) {
    refuse("Could not reach registry: the registry address must use https: " + base);
  }
  auto reply = http::get(base + "/" + path_segments(agent_name), {}, kRegistryTimeout);
  if (reply.status == 0) {
    refuse("Could not reach registry: " + reply.error);
  }
  if (reply.status != 200) {
    refuse("Agent " + agent_name + " not found in registry");
  }
  auto record = platform::json::try_parse(reply.body);
  if (!record || !record->is_object()) {
    refuse("The registry's record of " + agent_name + " is not a JSON object");
  }
  return *record;
}

std::string tracked_branch(const Json& record) {
  auto it = record.find("tracked_branch");
  if (it != record.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return "main";
}

fs::path digest_file(const fs::path& cache_folder) {
  fs::path p = cache_folder;
  p += ".sha256";
  return p;
}

// Downloads and unpacks the archive into cache_folder. Returns the archive's digest, or nullopt
// when the download brought nothing.
std::optional<std::string> fill_cache(cli::Console& console, const config::Config& global, const Json& record,
                                      const std::string& agent_name, const std::string& branch,
                                      const std::optional<std::string>& key, const fs::path& cache_folder,
                                      const fs::path& temp_folder) {
  auto host = record.find("hosturl");
  std::optional<Repository> repo;
  if (host != record.end() && host->is_string()) repo = repository_of(host->get<std::string>());
  if (!repo) {
    refuse("The registry's record of " + agent_name + " names no repository");
  }
  bool is_private = false;
  if (auto it = record.find("hostprivate"); it != record.end()) is_private = truthy(*it);

  const std::string bytes =
      download_github_archive(console, global, repo->owner, repo->name, branch, is_private, given(key));
  if (bytes.empty()) return std::nullopt;

  const std::string digest = platform::digest::sha256_hex(bytes);
  console.echo("Repository: " + repo->owner + "/" + repo->name);
  console.echo("Branch: " + branch);
  console.echo("Archive SHA-256: " + digest);

  try {
    make_real_folders(constants::CACHE_DIR(), cache_folder.parent_path());
    make_real_folders(constants::CACHE_DIR(), temp_folder.parent_path());
    const platform::archive::Limits limits = config::archive_limits(global);
    std::vector<Member> members = platform::archive::scan(bytes, limits);
    // Whatever an earlier, failed unpacking left behind is not trusted.
    fs::remove_all(temp_folder);
    if (members.empty()) refuse("The archive of " + repo->owner + "/" + repo->name + " holds no files");
    platform::archive::extract(bytes, temp_folder, members, limits);
    if (auto root = platform::archive::common_root(members)) {
      fs::rename(temp_folder / *root, cache_folder);
      fs::remove_all(temp_folder);
    } else {
      fs::rename(temp_folder, cache_folder);
    }
    platform::fs::write_file_atomic(digest_file(cache_folder), digest + "\n", 0644);
  } catch (const cli::CommandError&) {
    throw;
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove_all(temp_folder, ec);
    refuse("Could not unpack the archive of " + repo->owner + "/" + repo->name + ": " + e.what());
  }
  return digest;
}

std::optional<std::string> cached_digest(const fs::path& cache_folder) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(digest_file(cache_folder), ec)) return std::nullopt;
    std::string text = platform::fs::read_file(digest_file(cache_folder));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.size() == 64) return text;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A step of the install that failed after it began to change things: everything it changed is
// back as it was, and the command ends with status 1.
[[noreturn]] void fail_install(const std::string& message) { throw cli::CommandError(message, "", 1); }

// Copies the package, warns when it has no entry point and records the install, as one step: the
// new agent is staged, velmora.yaml written, and only then the staged agent takes its place. A
// failure at any point leaves the old agent and the old velmora.yaml.
void install_into_workspace(cli::Console& console, const fs::path& source, const fs::path& workspace_dir,
                            const Json& main_agent) {
  Json cfg;
  std::optional<std::string> old_config;
  const fs::path config_file = core::workspace_config_file(workspace_dir);
  std::error_code ec;
  try {
    cfg = read_workspace_config(workspace_dir);
    if (fs::exists(config_file, ec)) old_config = platform::fs::read_file(config_file);
  } catch (const std::exception& e) {
    refuse(std::string("Cannot read the workspace configuration: ") + e.what());
  }
  fs::path staging;
  try {
    staging = stage_agent_folder(source, workspace_dir);
  } catch (const std::exception& e) {
    fail_install(std::string("Could not copy the agent into the workspace: ") + e.what());
  }
  if (!fs::exists(staging / constants::AGENT_ENTRY_SCRIPT, ec)) {
    console.echo("Warning: No Agent.py found in repository root", true);
    console.echo("The agent may not run properly. Expected entry point: Agent.py");
  }
  cfg["main_agent"] = main_agent;
  try {
    core::write_workspace_config(workspace_dir, cfg, true);
  } catch (const std::exception& e) {
    fs::remove_all(staging, ec);
    fail_install(std::string("Could not write the workspace configuration: ") + e.what());
  }
  try {
    swap_in_agent_folder(staging, workspace_dir);
  } catch (const std::exception& e) {
    fs::remove_all(staging, ec);
    try {
      if (old_config)
        platform::fs::write_file_atomic(config_file, *old_config, 0600);
      else
        fs::remove(config_file, ec);
    } catch (const std::exception&) {
      // The error below is the one to report; the configuration then names the agent not installed.
    }
    fail_install(std::string("Could not put the agent in place: ") + e.what());
  }
}

void print_next_step(cli::Console& console, const fs::path& workspace_dir) {
  console.echo("");
  console.echo(cli::style("Next:", cli::Color::yellow) + " velmora research \"Your investigation question\" --ws " +
               folder_of(workspace_dir).filename().string());
}

void install_local(cli::Console& console, const std::string& agent_name, const fs::path& workspace_dir) {
  std::error_code ec;
  fs::path source = fs::absolute(expand_home(agent_name), ec).lexically_normal();
  source = folder_of(source);
  if (ec || !fs::is_directory(source, ec)) refuse("Agent directory '" + agent_name + "' not found");
  fs::path canonical_source = fs::canonical(source, ec);
  fs::path canonical_ws = fs::weakly_canonical(workspace_dir, ec);
  auto [s, w] =
      std::mismatch(canonical_source.begin(), canonical_source.end(), canonical_ws.begin(), canonical_ws.end());
  if (s == canonical_source.end()) refuse("Agent directory '" + agent_name + "' holds the workspace itself");
  Json main_agent = Json::object();
  main_agent["source"] = source.string();
  main_agent["installed_from"] = "local";
  main_agent["installed_at"] = source.string();
  install_into_workspace(console, source, workspace_dir, main_agent);
  console.echo("✓ Installed " + agent_name + " as main agent");
  print_next_step(console, workspace_dir);
}

}  // namespace

std::string github_api_url(const config::Config& global) {
  return config::address_setting(global, "VELMORA_GITHUB_API_URL", "github_api_url", "https://api.github.com");
}
std::string github_web_url(const config::Config& global) {
  return config::address_setting(global, "VELMORA_GITHUB_URL", "github_url", "https://github.com");
}

std::string download_github_archive(cli::Console& console, const config::Config& global, const std::string& owner,
                                    const std::string& repo, const std::string& version, bool is_private,
                                    const std::optional<std::string>& auth_key) {
  http::Request request;
  request.timeout = kDownloadTimeout;
  request.connect_timeout = std::chrono::seconds(30);
  const std::string where = path_segments(owner) + "/" + path_segments(repo);

  if (is_private) {
    const auto key = given(auth_key);
    const auto token = registry::key_store::get_github_token(key);
    if (!token || token->empty()) {
      refuse("GitHub token required for private repositories.\n" +
                 (key ? "Key '" + *key + "' not found or has no token." : std::string("No current key set.")),
             "\nTo add a key: velmora auth addkey <name>\nTo use a key: velmora auth usekey <name>\n"
             "To list keys: velmora auth listkeys");
    }
    const std::string base = github_api_url(global);
    // The token goes to the GitHub API alone, and never over plain http to another machine.
    if (!http::allowed_base_url(base)) {
      refuse("The GitHub API address must use https: " + base);
    }
    console.echo("Downloading private repository " + owner + "/" + repo + " (" + version + ")...");
    if (key) console.echo("Using auth key: " + *key);
    request.url = base + "/repos/" + where + "/zipball/" + path_segments(version);
    request.headers = {{"Authorization", "token " + *token}, {"Accept", "application/vnd.github.v3+json"}};
    auto reply = http::send(request);
    if (reply.status == 0) {
      refuse("Could not reach the GitHub API: " + reply.error);
    }
    if (reply.status == 404) {
      refuse("Repository not found or no access\nCheck that your token has access to: " + owner + "/" + repo);
    }
    if (reply.status == 401) {
      refuse("Invalid or expired token", key ? "Update the key with: velmora auth addkey " + *key : "");
    }
    if (reply.status != 200) {
      refuse("GitHub API returned " + std::to_string(reply.status));
    }
    return std::move(reply.body);
  }

  const std::string base = github_web_url(global);
  request.url = base + "/" + where + "/archive/" + path_segments(version) + ".zip";
  if (!http::allowed_base_url(base)) {
    refuse("Could not download from " + request.url + ": the address must use https");
  }
  console.echo("Downloading " + owner + "/" + repo + " (" + version + ")...");
  auto reply = http::send(request);
  if (reply.status == 0) {
    refuse("Could not download from " + request.url + ": " + reply.error);
  }
  if (reply.status != 200) {
    refuse("Could not download from " + request.url);
  }
  return std::move(reply.body);
}

void install(const core::CommandContext& ctx, const std::string& agent_name,
             const std::optional<std::string>& branch_option, const std::optional<std::string>& key,
             const std::optional<std::string>& test_url) {
  const fs::path& workspace_dir = ctx.workspace_dir();
  cli::Console& console = ctx.console();
  if (!may_replace_agent(console, workspace_dir)) return;

  if (is_local_source(agent_name) && !given(test_url)) {
    install_local(console, agent_name, workspace_dir);
    return;
  }

  Json record;
  if (auto url = given(test_url)) {
    record = Json{{"hosturl", *url}, {"hostprivate", false}, {"tracked_branch", "main"}};
  } else {
    record = registry_record(ctx.global(), agent_name);
  }

  // Only a branch that was not given at all means the tracked one: an empty text is a value.
  std::string branch;
  if (branch_option) {
    branch = *branch_option;
  } else {
    branch = tracked_branch(record);
    console.echo("Using tracked branch: " + branch);
  }

  // The branch becomes part of folder names below the cache folder.
  if (has_parent_part(branch)) refuse("Invalid branch '" + branch + "': it may not contain '..' parts");
  const std::string cache_name = replace_all(agent_name, "/", "_") + "_" + branch;
  const fs::path cache_folder = constants::CACHE_DIR() / cache_name;
  const fs::path temp_folder = constants::CACHE_DIR() / ("temp_" + cache_name);

  std::optional<std::string> digest;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(cache_folder, ec))) {
    console.echo("Using cached version of " + agent_name + " (" + branch + ")");
    digest = cached_digest(cache_folder);
    if (digest) console.echo("Archive SHA-256: " + *digest);
  } else {
    digest = fill_cache(console, ctx.global(), record, agent_name, branch, key, cache_folder, temp_folder);
    if (!digest) return;
  }
  if (!fs::is_directory(fs::symlink_status(cache_folder, ec)))
    refuse("The cached copy " + cache_folder.string() + " is not a folder");

  Json main_agent = Json::object();
  main_agent["source"] = agent_name;
  main_agent["branch"] = branch;
  main_agent["installed_from"] = given(test_url) ? "test" : "registry";
  main_agent["installed_at"] = cache_folder.string();
  if (digest) main_agent["archive_sha256"] = *digest;
  install_into_workspace(console, cache_folder, workspace_dir, main_agent);

  console.echo("✓ Installed " + agent_name + " (" + branch + ") as main agent");
  print_next_step(console, workspace_dir);
}

}  // namespace velmora::commands::install
