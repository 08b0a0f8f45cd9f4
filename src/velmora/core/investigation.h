// Investigations of a workspace: standardized investigation records held twice, as an
// `Investigation` node of the workspace graph (when a database connection is at hand) and as the
// record file <workspace>/.investigations/<id>.yaml. Readers prefer the graph and fall back to the
// files; status changes write both. Every record is plain data (an insertion-ordered JSON value).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace velmora::platform::neo4j {
class Driver;
}

namespace velmora::core {

using Record = velmora::Json;

// The statuses the investigation store writes. What is stored is always the text value.
enum class InvestigationStatus { INITIATED, IN_PROGRESS, PAUSED, COMPLETED, ARCHIVED };

// "initiated", "in_progress", "paused", "completed", "archived".
std::string_view status_value(InvestigationStatus status);
// The member whose text value is `value`, if any.
std::optional<InvestigationStatus> status_from_value(std::string_view value);

// True exactly when VELMORA_DEBUG was "1" when the store was first used.
bool DEBUG_MODE();
// One line on standard output, flushed, only in debug mode.
void _debug_print(std::string_view msg);

// Whether an investigation id may name a record file: no path separator, no NUL, not "." or "..".
bool is_plain_file_name(std::string_view id);

// What list_investigations found, and how the graph answered: "connected", "connection_refused"
// or "no_driver".
struct InvestigationListing {
  std::vector<Record> entries;
  std::string db_status;
};

// Manages standardized investigation records with optional Neo4j storage.
class Investigation {
 public:
  // The workspace directory must exist; its ".investigations" directory is made when missing.
  // Without a driver the store works on the record files alone. The driver stays the caller's:
  // it must outlive the object and is never closed here.
  // `notes` takes the lines the store has for standard output (a graph write that failed while
  // the files took it); without one they are logged as warnings.
  using Notes = std::function<void(const std::string&)>;
  explicit Investigation(std::filesystem::path workspace_path, platform::neo4j::Driver* neo4j_driver = nullptr,
                         Notes notes = {});

  const std::filesystem::path& workspace_path() const { return workspace_path_; }
  const std::filesystem::path& investigations_dir() const { return investigations_dir_; }
  platform::neo4j::Driver* driver() const { return driver_; }
  const std::string& workspace_name() const { return workspace_name_; }

  // A new investigation in status "initiated": the record file is written first (its errors
  // propagate), then the node (its errors only give a note). Returns the new id.
  std::string create(const std::string& research_question, const std::optional<Record>& metadata = std::nullopt);

  // The investigation from the graph (with its counts and defaults filled in) or else its
  // record file as parsed; nothing when neither holds it. Graph errors fall back to the file;
  // an unreadable or malformed file throws.
  std::optional<Record> load(const std::string& investigation_id);

  // Sets the status in the record file and then on the node. Setting one investigation in
  // progress first pauses the one in progress, unless auto_pause_current is false. False when
  // the investigation is in neither store or the id cannot name a file; write errors propagate.
  bool update_status(const std::string& investigation_id, InvestigationStatus status, bool auto_pause_current = true);

  // The investigation in progress: the graph's (five keys) or else a record file saying
  // "in_progress" (the whole file). Never throws for a graph failure.
  std::optional<Record> get_active_investigation();

  // The workspace's investigations, newest activity first; see InvestigationListing. With
  // return_db_status, an answering graph is the whole answer, even when it holds none.
  InvestigationListing list_investigations(bool return_db_status = false);

  // total, active, completed, with_extensions: counts over the graph; zeros when it cannot answer.
  Record get_statistics();

 private:
  void _ensure_indexes();
  void write_record_file(const std::string& id, const Record& record) const;

  std::filesystem::path workspace_path_;
  std::filesystem::path investigations_dir_;
  platform::neo4j::Driver* driver_;
  Notes notes_;
  std::string workspace_name_;
};

}  // namespace velmora::core
