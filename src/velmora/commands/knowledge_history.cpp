// The import history of an investigation: per remote source, the snapshots imported or merged.
#include <stdexcept>

#include "platform/fs.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "velmora/commands/knowledge.h"

namespace velmora::commands::knowledge {

namespace {

constexpr const char* kHistoryFile = "import_history.yaml";

// The file's source entries. An empty document (or one that reads as false) is an empty history;
// anything else without a list of mappings under `imports` is refused rather than rewritten.
Json read_history(const fs::path& file) {
  Json history = platform::yaml::load_file(file);
  const bool falsy = history.is_null() || (history.is_boolean() && !history.get<bool>()) ||
                     ((history.is_object() || history.is_array() || history.is_string()) && history.empty());
  if (falsy) return Json{{"imports", Json::array()}};
  if (!history.is_object() || !history.contains("imports") || !history["imports"].is_array())
    throw std::runtime_error(file.string() + " holds no list of imports");
  for (const Json& entry : history["imports"])
    if (!entry.is_object()) throw std::runtime_error(file.string() + " holds an import entry that is not a mapping");
  return history;
}

}  // namespace

void update_import_history(const fs::path& workspace_path, const std::string& inv_id, const std::string& source,
                           const std::string& source_version, const std::string& source_commit,
                           std::int64_t findings_imported, std::int64_t findings_skipped) {
  const fs::path file = get_investigation_dir(workspace_path, inv_id) / kHistoryFile;
  std::error_code ec;
  Json history = fs::exists(file, ec) ? read_history(file) : Json{{"imports", Json::array()}};
  Json& entries = history["imports"];
  Json* entry = nullptr;
  for (Json& e : entries)
    if (e.contains("source") && e["source"] == source) {
      entry = &e;
      break;
    }
  if (entry == nullptr) {
    entries.push_back(Json{{"source", source}, {"imports", Json::array()}});
    entry = &entries.back();
  }
  if (!entry->contains("imports") || !(*entry)["imports"].is_array()) (*entry)["imports"] = Json::array();
  Json record = Json::object();
  record["imported_at"] = platform::time::isoformat(platform::time::now());
  record["source_version"] = source_version;
  record["source_commit"] = source_commit;
  record["findings_imported"] = findings_imported;
  record["findings_skipped"] = findings_skipped;
  (*entry)["imports"].push_back(std::move(record));
  platform::fs::write_file_atomic(file, platform::yaml::dump(history, {.sort_keys = true}));
}

std::optional<Json> get_last_import_from_source(const fs::path& workspace_path, const std::string& inv_id,
                                                const std::string& source) {
  check_investigation_id(inv_id);
  const fs::path file = workspace_path / ".velmora" / "investigations" / inv_id / kHistoryFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  const Json history = read_history(file);
  for (const Json& entry : history["imports"]) {
    if (!entry.contains("source") || entry["source"] != source) continue;
    if (entry.contains("imports") && entry["imports"].is_array() && !entry["imports"].empty())
      return entry["imports"].back();
  }
  return std::nullopt;
}

}  // namespace velmora::commands::knowledge
