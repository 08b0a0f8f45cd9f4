// Client of the hosted merger registry: lists the merger packages it offers (all, or those for one
// standard) and installs one into ~/.velmora/mergers/<merger_id>/<version>/.
//
// Packages are code from the network, so an install unpacks the archive into a staging folder
// first and moves it into place only when every member was safe and unpacked: an archive with an
// absolute path, a ".." that leaves the folder, a link or a special file, an empty archive and
// bytes that are no tar archive are refused, and nothing of them reaches the package folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/archive.h"
#include "platform/bound.h"
#include "platform/json.h"
#include "velmora/config.h"

#pragma GCC visibility push(default)

namespace velmora::registry {

class MergerRegistry {
 public:
  // The given address when it is not empty, else the registry address of `global`, and the
  // limits of `global` on what the registry sends. Creates nothing and sends nothing; throws
  // what config::limit throws for a limit set to no positive whole number.
  explicit MergerRegistry(const config::Config& global, const std::string& registry_url = "");

  // The decoded JSON body of GET <registry_url>/mergers, with ?standard=<standard> when one is
  // given and not empty, whatever the status. Throws std::runtime_error when the registry cannot
  // be reached or the body is not JSON, std::invalid_argument when the address is neither https
  // nor loopback.
  Json search(const std::optional<std::string>& standard = std::nullopt) const;

  // Downloads the package archive and unpacks it into the package folder (kept with its archive
  // as package.tar.gz); yields that folder. A reinstall unpacks over what the folder holds.
  // Throws std::invalid_argument for a merger id or version that is not one plain name (before
  // any request), std::runtime_error naming the refused member or the failed step otherwise.
  std::filesystem::path install(const std::string& merger_id, const std::string& version = "latest") const;

  // What search(standard) yields.
  Json get_compatible_mergers(const std::string& standard) const;

  std::string registry_url;
  std::filesystem::path local_cache;  // ~/.velmora/mergers

 private:
  platform::Bound listing_bytes_;  // limits.reply_bytes
  platform::Bound package_bytes_;  // limits.download_bytes
  platform::archive::Limits unpacked_;
};

}  // namespace velmora::registry

#pragma GCC visibility pop
