// The global configuration: one YAML file per user, read whole at construction, answered by
// dotted keys ("redis.port"), and written whole at every change.
#pragma once

#include <filesystem>
#include <optional>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/archive.h"
#include "platform/bound.h"
#include "platform/json.h"
#include "platform/error.h"

namespace velmora::config {

// A dotted key runs into a value that is not a mapping.
class ConfigTypeError : public platform::Error {
 public:
  explicit ConfigTypeError(const std::string& message) : platform::Error(platform::ErrorKind::configuration, message) {}
};

// The graph password the default configuration carries. It is published, so a workspace is
// never given it: a new workspace gets a random password unless the user set one of their own.
inline constexpr const char* kDefaultGraphPassword = "gorvelin";

class Config {
 public:
  // Loads config_path, or CONFIG_FILE when none is given. A file that cannot be read or is
  // not valid YAML throws; a missing or empty file gives the default configuration.
  explicit Config(std::optional<std::filesystem::path> config_path = std::nullopt);

  // The value at the dotted key, or default_value when a step is missing, meets a value that is
  // not a mapping, or ends on null. False, 0 and "" are returned as they are.
  Json get(const std::string& key, const Json& default_value = nullptr) const;

  // Stores value at the dotted key, adding mappings for missing steps, then saves. Throws
  // ConfigTypeError, before changing anything, when a step holds something other than a mapping.
  void set(const std::string& key, const Json& value);

  // Writes data whole to config_path (atomically, mode 0600: it holds the database password).
  void save() const;

  const std::filesystem::path& config_path() const { return config_path_; }
  const Json& data() const { return data_; }

  // The default configuration, built new on each call.
  static Json _default_config();

 private:
  Json _load_config() const;

  std::filesystem::path config_path_;
  Json data_;
};

// For the writers that edit the global configuration file directly (`use`, workspace
// creation): the whole mapping as it stands (a missing file or an empty document gives an empty
// mapping; a document that is not a mapping throws ConfigTypeError), and the whole mapping
// written back, atomically and private to its owner.
Json read_config_mapping(const std::filesystem::path& path);
void write_config_mapping(const std::filesystem::path& path, const Json& mapping);

// ---- Limits on input from outside ------------------------------------------------------------
// Each is a positive whole number under its key in the global configuration; a missing key gives
// its default (kDefaults below).
namespace limits {
inline constexpr const char* archive_bytes = "limits.archive_bytes";                // an archive, unpacked
inline constexpr const char* archive_members = "limits.archive_members";            // files and folders of one archive
inline constexpr const char* dump_expanded_bytes = "limits.dump_expanded_bytes";    // a dump, gzip unpacked
inline constexpr const char* dump_statement_bytes = "limits.dump_statement_bytes";  // one statement of a dump
// What registries and the model hub send: a reply held in memory (a look-up, a listing, a token
// check), a standards definition, and a download (a snapshot, a package, a model file).
inline constexpr const char* reply_bytes = "limits.reply_bytes";
inline constexpr const char* standard_bytes = "limits.standard_bytes";
inline constexpr const char* download_bytes = "limits.download_bytes";
// How long a transfer from a registry may go on moving (almost) nothing before it is given up.
inline constexpr const char* stall_seconds = "limits.stall_seconds";
// How long one download from a registry may take in all, however steadily it trickles.
inline constexpr const char* download_seconds = "limits.download_seconds";
inline constexpr const char* web_request_line_bytes = "limits.web.request_line_bytes";
inline constexpr const char* web_header_bytes = "limits.web.header_bytes";  // request line and headers
inline constexpr const char* web_header_lines = "limits.web.header_lines";
inline constexpr const char* web_body_bytes = "limits.web.body_bytes";
inline constexpr const char* web_read_seconds = "limits.web.read_seconds";    // to send a whole request
inline constexpr const char* web_write_seconds = "limits.web.write_seconds";  // to take a whole reply
inline constexpr const char* web_idle_seconds = "limits.web.idle_seconds";    // between kept-alive requests
inline constexpr const char* web_connections = "limits.web.connections";      // open at once
inline constexpr const char* web_discoveries = "limits.web.discoveries";      // records of one answer
inline constexpr const char* web_answer_bytes = "limits.web.answer_bytes";    // of the answers being made at once
// A JSON file of a received Tavik artefact that verify and info read (the digests stream).
inline constexpr const char* artefact_json_bytes = "limits.artefact_json_bytes";

// Each limit's value when the configuration sets none.
struct Default {
  const char* key;
  std::uint64_t value;
};
// Generous for any real agent package, merger or dump, and far below what fills a disk or memory.
// The web server answers a local browser with small GET requests only.
inline constexpr Default kDefaults[] = {
    {archive_bytes, 1ull << 30},
    {archive_members, 20000},
    {dump_expanded_bytes, 1ull << 30},
    {dump_statement_bytes, 64ull << 20},
    {reply_bytes, 16ull << 20},
    {standard_bytes, 1ull << 20},
    {download_bytes, 1ull << 30},
    {stall_seconds, 60},
    {download_seconds, 3600},
    {web_request_line_bytes, 8192},
    {web_header_bytes, 32768},
    {web_header_lines, 100},
    {web_body_bytes, 65536},
    {web_read_seconds, 10},
    {web_write_seconds, 30},
    {web_idle_seconds, 5},
    {web_connections, 512},
    {web_discoveries, 1000},
    {web_answer_bytes, 64ull << 20},
    {artefact_json_bytes, 64ull << 20},
};

// The default of the limit under key; 0 for a key that is no limit.
constexpr std::uint64_t default_of(std::string_view key) {
  for (const Default& d : kDefaults)
    if (key == d.key) return d.value;
  return 0;
}
}  // namespace limits

// The limit under key (one of those above) in `global` with its setting's name. Throws
// std::runtime_error when the configured value is not a positive whole number, and
// std::logic_error for a key that is no limit.
platform::Bound limit(const Config& global, const char* key);
// The two limits of one archive, for every caller that unpacks one.
platform::archive::Limits archive_limits(const Config& global);

// ---- The hosted services' addresses ----------------------------------------------------------
// Each is a setting: the environment variable, then the configuration's key (a non-empty text),
// then the public default. None ends in "/": callers append paths that begin with "/".
std::string registry_url(const Config& global);  // VELMORA_REGISTRY_URL, `registry`
std::string api_url(const Config& global);       // VELMORA_API_URL, `api_url`
std::string schema_url(const Config& global);    // VELMORA_SCHEMA_URL, `schema_url`
std::string web_url(const Config& global);       // VELMORA_WEB_URL, `web_url`
// The rule itself, for a service of its own (the code host an agent is installed from).
std::string address_setting(const Config& global, const char* env_name, const char* key, const char* fallback);
// An address as a setting holds it: without the trailing "/".
std::string without_trailing_slash(std::string url);

}  // namespace velmora::config
