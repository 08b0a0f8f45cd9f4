// The import history of an investigation: per remote source, the snapshots imported or merged.
#include "platform/fs.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"

namespace velmora::commands::knowledge {

// Keeps one history document per investigation store, in which each remote source has an entry
// holding its records in the order they were added, so the last one is the newest. A record is
// stamped with the time it is built, not the time it is stored. The import and merge commands
// build it before their graph write and carry it in the intent, so storing it a second time brings
// the same timestamp and can be recognised as a repeat. Adding rewrites the whole document, while
// the lookup only reads it.
Json import_record(const std::string& source_version, const std::string& source_commit, std::int64_t findings_imported,
                   std::int64_t findings_skipped) {
  Json record = Json::object();
  record["imported_at"] = platform::time::isoformat(platform::time::now());
  record["source_version"] = source_version;
  record["source_commit"] = source_commit;
  record["findings_imported"] = findings_imported;
  record["findings_skipped"] = findings_skipped;
  return record;
}

void add_import_record(const fs::path& workspace_path, const std::string& inv_id, const std::string& source,
                       const Json& record) {
  const fs::path inv_dir = get_investigation_dir(workspace_path, inv_id);
  Json history = knowledge_store::read_import_history(inv_dir);
  // A reference into history, as are entry and imports below, so every change made through them
  // lands in the document dumped at the end.
  Json& entries = history["imports"];
  Json* entry = nullptr;
  for (Json& e : entries)
    if (e.contains("source") && e["source"] == source) {
      entry = &e;
      break;
    }
  if (entry == nullptr) {
    entries.push_back(Json{{"source", source}, {"imports", Json::array()}});
    // Taken only after the push, which may move the array's elements.
    entry = &entries.back();
  }
  if (!entry->contains("imports") || !(*entry)["imports"].is_array()) (*entry)["imports"] = Json::array();
  Json& imports = (*entry)["imports"];
  // A settled write may have written its record before it was stopped: it is there once.
  auto same = [&](const Json& a) {
    // The commit and the counts are not compared: equal time and version are enough to count as
    // the same record.
    return text_or(a, "imported_at", "") == text_or(record, "imported_at", "") &&
           text_or(a, "source_version", "") == text_or(record, "source_version", "");
  };
  // Only the newest record is compared, and a repeat returns before the file is rewritten.
  if (!imports.empty() && same(imports.back())) return;
  imports.push_back(record);
  platform::fs::write_file_atomic(knowledge_store::import_history_file(inv_dir),
                                  platform::yaml::dump(history, {.sort_keys = true}));
}

void update_import_history(const fs::path& workspace_path, const std::string& inv_id, const std::string& source,
                           const std::string& source_version, const std::string& source_commit,
                           std::int64_t findings_imported, std::int64_t findings_skipped) {
  add_import_record(workspace_path, inv_id, source,
                    import_record(source_version, source_commit, findings_imported, findings_skipped));
}

std::optional<Json> get_last_import_from_source(const fs::path& workspace_path, const std::string& inv_id,
                                                const std::string& source) {
  const Json history = knowledge_store::read_import_history(knowledge_store::store_dir(workspace_path, inv_id));
  for (const Json& entry : history["imports"]) {
    if (!entry.contains("source") || entry["source"] != source) continue;
    // An entry without records does not end the search, so a later entry of the same source can
    // still answer.
    if (entry.contains("imports") && entry["imports"].is_array() && !entry["imports"].empty())
      return entry["imports"].back();
  }
  return std::nullopt;
}

}  // namespace velmora::commands::knowledge
