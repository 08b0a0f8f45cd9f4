#include "velmora/registry/client.h"

#include <stdexcept>
#include <vector>

#include "platform/archive.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/log.h"
#include "velmora/config.h"
#include "velmora/constants.h"

namespace velmora::registry {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace archive = platform::archive;

namespace {

// Listing is a small JSON answer; a package may be a few megabytes on a slow line.
constexpr std::chrono::seconds kListTimeout{30};
constexpr std::chrono::seconds kDownloadTimeout{300};

// Merger ids and versions each name one folder below the cache.
void require_plain(const std::string& what, const std::string& value) {
  if (!platform::fs::is_plain_component(value))
    throw std::invalid_argument("invalid " + what + " '" + value + "': it must be one plain name");
}

// Package code must not travel where anyone on the way can change it.
void require_safe_address(const std::string& url) {
  if (!http::allowed_base_url(url))
    throw std::invalid_argument("refusing registry address '" + url + "': it must be https (or http on loopback)");
}

// A GET of the registry that stays at the registry's origin and takes at most the bound's bytes.
http::Response fetch(const std::string& url, std::chrono::seconds timeout, const platform::Bound& limit) {
  http::Request request;
  request.url = url;
  request.timeout = timeout;
  request.allow_redirect = http::only_to_origin_of(url);
  request.max_bytes = limit;
  http::Response response = http::send(request);
  if (response.too_large) throw std::runtime_error("refusing the answer of " + url + ": " + response.error);
  if (response.redirect_refused) throw std::runtime_error("refusing the redirect of " + url + " to another origin");
  if (response.status == 0) throw std::runtime_error("cannot reach " + url + ": " + response.error);
  return response;
}

// Moves what `from` holds into the existing folder `to`, entry by entry, replacing entries of the
// same name. Whatever stands in the way of a folder (a file, a link) is removed, never followed.
void move_over(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    std::error_code ec;
    const fs::file_status there = fs::symlink_status(target, ec);
    if (entry.is_directory()) {
      if (fs::exists(there) && !fs::is_directory(there)) fs::remove(target);
      if (fs::is_directory(there)) {
        move_over(entry.path(), target);
        continue;
      }
    } else if (fs::is_directory(there)) {
      fs::remove_all(target);
    }
    fs::rename(entry.path(), target);
  }
}

}  // namespace

MergerRegistry::MergerRegistry(const config::Config& global, const std::string& url)
    : registry_url(url.empty() ? config::registry_url(global) : url),
      local_cache(constants::VELMORA_HOME() / "mergers"),
      listing_bytes_(config::limit(global, config::limits::reply_bytes)),
      package_bytes_(config::limit(global, config::limits::download_bytes)),
      unpacked_(config::archive_limits(global)) {}

Json MergerRegistry::search(const std::optional<std::string>& standard) const {
  require_safe_address(registry_url);
  std::string url = registry_url + "/mergers";
  if (standard && !standard->empty()) url += "?" + http::build_query({{"standard", *standard}});
  http::Response response = fetch(url, kListTimeout, listing_bytes_);
  try {
    return platform::json::parse(response.body);
  } catch (const platform::json::ParseError& e) {
    throw std::runtime_error("the merger registry answered " + std::to_string(response.status) +
                             " with a body that is not JSON: " + e.what());
  }
}

Json MergerRegistry::get_compatible_mergers(const std::string& standard) const { return search(standard); }

fs::path MergerRegistry::install(const std::string& merger_id, const std::string& version) const {
  require_plain("merger id", merger_id);
  require_plain("version", version);
  require_safe_address(registry_url);
  const std::string url =
      registry_url + "/mergers/" + http::url_encode(merger_id) + "/" + http::url_encode(version) + "/download";
  http::Response response = fetch(url, kDownloadTimeout, package_bytes_);
  if (!response.ok())
    throw std::runtime_error("the merger registry answered " + std::to_string(response.status) + " for " + merger_id +
                             " " + version);
  const std::string& bytes = response.body;
  const std::string name = merger_id + " " + version;
  const archive::Limits& limits = unpacked_;
  std::vector<archive::Member> members;
  try {
    members = archive::scan(bytes, limits, archive::Formats::tar);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot install " + name + ": " + e.what());
  }
  bool holds_anything = false;
  for (const auto& m : members) holds_anything = holds_anything || !m.path.empty();
  if (!holds_anything) throw std::runtime_error("cannot install " + name + ": the archive is empty");

  // The merger's folder is made part by part, refusing links, so nothing planted in the cache can
  // carry the install elsewhere.
  platform::fs::ensure_dir(local_cache);
  archive::make_folders(local_cache, merger_id);
  fs::path package = local_cache / merger_id / version;
  // Unpacked beside its final place, so that it is renamed in whole.
  const platform::fs::TempDir staging(local_cache / merger_id, ".staging-");
  const fs::path unpacked = staging / "package";
  archive::extract(bytes, unpacked, members, limits, archive::Formats::tar);
  platform::fs::write_file_atomic(unpacked / "package.tar.gz", bytes);

  std::error_code ec;
  const fs::file_status there = fs::symlink_status(package, ec);
  if (fs::is_directory(there)) {
    move_over(unpacked, package);
  } else {
    if (fs::exists(there)) fs::remove(package);
    fs::rename(unpacked, package);
  }
  platform::log::logger("velmora.registry.client")->info("installed merger {} into {}", name, package.string());
  return package;
}

}  // namespace velmora::registry
