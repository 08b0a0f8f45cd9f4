#include "velmora/core/investigation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/neo4j/driver.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/knowledge_store/store.h"
#include "velmora/types/graph_vocabulary.h"

namespace velmora::core {

namespace fs = std::filesystem;
namespace neo4j = platform::neo4j;
namespace names = types::graph_vocabulary;

namespace {

// ---- time -------------------------------------------------------------------------------------

// The local date and time as ISO 8601 without a zone, with microseconds.
std::string local_now_iso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%06lld", buf, static_cast<long long>(micros < 0 ? micros + 1000000 : micros));
  return out;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", s);
  return buf;
}

// The first 8 hexadecimal digits of a random (version 4) UUID: in that form they are all random.
std::string new_investigation_id() {
  std::random_device rd;
  const std::uint32_t v = rd();
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// The document of a YAML file; nothing for an empty document. Read and parse errors propagate.
std::optional<Record> load_yaml_file(const fs::path& p) {
  Record r = platform::yaml::load_file(p);
  if (r.is_null()) return std::nullopt;
  return r;
}

// Block-style YAML with keys sorted by name.
std::string dump_yaml(const Record& v) { return platform::yaml::dump(v, {.sort_keys = true}); }

// ---- graph values as plain data ---------------------------------------------------------------------

Record to_record(const neo4j::Value& v);

Record map_to_record(const neo4j::Map& m) {
  Record out = Record::object();
  for (const auto& [k, val] : m) out[k] = to_record(val);
  return out;
}

// Texts stay texts; date-times become their ISO 8601 text with the zone offset.
Record to_record(const neo4j::Value& v) {
  if (v.is_null()) return nullptr;
  if (const auto* b = v.get_if<bool>()) return *b;
  if (const auto* i = v.get_if<std::int64_t>()) return *i;
  if (const auto* d = v.get_if<double>()) return *d;
  if (const auto* s = v.get_if<std::string>()) return *s;
  if (const auto* l = v.get_if<neo4j::List>()) {
    Record out = Record::array();
    for (const auto& item : *l) out.push_back(to_record(item));
    return out;
  }
  if (const auto* m = v.get_if<neo4j::Map>()) return map_to_record(*m);
  if (const auto* n = v.get_if<neo4j::Node>()) return map_to_record(n->properties);
  if (const auto* t = v.get_if<neo4j::DateTime>()) return t->to_string();
  if (const auto* t = v.get_if<neo4j::LocalDateTime>()) return t->to_string();
  if (const auto* t = v.get_if<neo4j::Date>()) return t->to_string();
  if (const auto* t = v.get_if<neo4j::Time>()) return t->to_string();
  if (const auto* t = v.get_if<neo4j::LocalTime>()) return t->to_string();
  return std::string(v.type_name());
}

// The value of a column; a missing column counts as no value.
Record column(const neo4j::Record& r, std::string_view key) {
  const neo4j::Value* v = r.find(key);
  return v ? to_record(*v) : Record(nullptr);
}

bool empty_value(const Record& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

// A graph value in its text form, or `fallback` when there is none.
Record text_or(const Record& v, const Record& fallback) { return v.is_null() ? fallback : v; }

// Rendering of names and mappings in the debug lines.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string render_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quoted(names[i]);
  return out + "]";
}

std::string render_value(const Record& v) {
  if (v.is_string()) return quoted(v.get<std::string>());
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += (first ? "" : ", ") + quoted(it.key()) + ": " + render_value(it.value());
      first = false;
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + render_value(v[i]);
    return out + "]";
  }
  return v.dump();
}

bool is_refused_connection(const std::exception& e) {
  if (std::string_view(e.what()).find("Connection refused") != std::string_view::npos) return true;
  if (const auto* d = dynamic_cast<const neo4j::DriverError*>(&e)) {
    return d->type_name().find("ServiceUnavailable") != std::string_view::npos;
  }
  return false;
}

std::vector<fs::path> yaml_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".yaml") out.push_back(entry.path());
  }
  return out;
}

std::optional<Record> try_load_mapping(const fs::path& p) {
  try {
    auto r = load_yaml_file(p);
    if (r && r->is_object()) return r;
  } catch (...) {
  }
  return std::nullopt;
}

std::string text_of(const Record& r, const char* key) {
  if (!r.is_object()) return "";
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The investigations a workspace's graph lists as its own: those it made (its name in
// `workspace`) and those that came in without one (import, merge and restore write no
// `workspace`). The listing and its statistics count the same nodes.
const std::string kWorkspaceOfI = names::property("i", names::kWorkspace);
const std::string kListedHere = "MATCH " + names::investigation_node() + "\nWHERE " + kWorkspaceOfI +
                                " = $workspace OR " + kWorkspaceOfI + " IS NULL OR " + kWorkspaceOfI + " = ''\n";
const std::string kStatusOfI = names::property("i", names::kStatus);
const std::string kLegacyQuestionOfI = names::property("i", names::kLegacyQuestion);
// The last activity of a node that a writer touched without marking it active.
const std::string kLastActivity = "COALESCE(" + names::property("i", names::kLastActive) + ", " +
                                  names::property("i", names::kUpdatedAt) + ") as " + names::kLastActive;

// The statement's parameter `id` names the investigation.
const std::string kThisInvestigation = names::match_investigation("id") + "\n";

}  // namespace

// ---- module ----------------------------------------------------------------------------------------

std::string_view status_value(InvestigationStatus status) {
  switch (status) {
    case InvestigationStatus::INITIATED: return "initiated";
    case InvestigationStatus::IN_PROGRESS: return "in_progress";
    case InvestigationStatus::PAUSED: return "paused";
    case InvestigationStatus::COMPLETED: return "completed";
    case InvestigationStatus::ARCHIVED: return "archived";
  }
  return "initiated";
}

std::optional<InvestigationStatus> status_from_value(std::string_view value) {
  for (auto s : {InvestigationStatus::INITIATED, InvestigationStatus::IN_PROGRESS, InvestigationStatus::PAUSED,
                 InvestigationStatus::COMPLETED, InvestigationStatus::ARCHIVED}) {
    if (status_value(s) == value) return s;
  }
  return std::nullopt;
}

bool DEBUG_MODE() {
  static const bool on = [] {
    const char* v = std::getenv("VELMORA_DEBUG");
    return std::string_view(v ? v : "0") == "1";
  }();
  return on;
}

void _debug_print(std::string_view msg) {
  if (!DEBUG_MODE()) return;
  const std::string line = std::string(msg) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);  // terminal: a developer's trace, asked for by VELMORA_DEBUG
  std::fflush(stdout);
}

// ---- Investigation -------------------------------------------------------------------------------

Investigation::Investigation(fs::path workspace_path, neo4j::Driver* neo4j_driver, Notes notes)
    : workspace_path_(std::move(workspace_path)),
      investigations_dir_(workspace_path_ / ".investigations"),
      driver_(neo4j_driver),
      notes_(std::move(notes)) {
  if (!notes_)
    notes_ = [](const std::string& line) { platform::log::logger("velmora.core.investigation")->warn("{}", line); };
  std::error_code ec;
  if (!fs::is_directory(investigations_dir_, ec)) {
    if (!fs::create_directory(investigations_dir_, ec) && !fs::is_directory(investigations_dir_)) {
      throw std::system_error(ec ? ec : std::make_error_code(std::errc::not_a_directory),
                              "cannot create " + investigations_dir_.string());
    }
  }
  fs::path name_source = workspace_path_;
  if (name_source.filename().empty()) name_source = name_source.parent_path();
  workspace_name_ = name_source.filename().string();
  if (driver_) _ensure_indexes();
}

void Investigation::_ensure_indexes() {
  try {
    auto session = driver_->session();
    session.run(names::investigation_index("investigation_workspace", names::kWorkspace)).consume();
    session.run(names::investigation_index("investigation_last_active", names::kLastActive)).consume();
  } catch (...) {
    // Without indexes the store still works, only slower; an offline database is normal here.
  }
}

void Investigation::write_record_file(const std::string& id, const Record& record) const {
  platform::fs::write_file_atomic(investigations_dir_ / (id + ".yaml"), dump_yaml(record));
}

std::string Investigation::create(const std::string& research_question, const std::optional<Record>& metadata) {
  std::string id = new_investigation_id();
  Record record = Record::object();
  record["id"] = id;
  record["research_question"] = research_question;
  record["workspace"] = workspace_name_;
  record["status"] = std::string(status_value(InvestigationStatus::INITIATED));
  record["created_at"] = local_now_iso();
  record["last_active"] = local_now_iso();
  record["metadata"] = metadata && metadata->is_object() && !metadata->empty() ? *metadata : Record::object();
  record["standard_version"] = "1.0";
  write_record_file(id, record);

  if (driver_) {
    try {
      auto session = driver_->session();
      session
          .run("CREATE (i:" + std::string(names::kInvestigation) + " " +
                   names::property_map({{names::kId, "$id"},
                                        {names::kResearchQuestion, "$question"},
                                        {names::kWorkspace, "$workspace"},
                                        {names::kStatus, "$status"},
                                        {names::kCreatedAt, "datetime()"},
                                        {names::kStandardVersion, "'1.0'"}}) +
                   ")",
               neo4j::Map{{"id", id},
                          {"question", research_question},
                          {"workspace", workspace_name_},
                          {"status", std::string(status_value(InvestigationStatus::INITIATED))}})
          .consume();
    } catch (const std::exception& e) {
      notes_(std::string("Note: Could not create Neo4j node (database may be offline): ") + e.what());
    }
  }
  return id;
}

std::optional<Record> Investigation::load(const std::string& investigation_id) {
  const double start = wall_seconds();
  _debug_print("[Investigation.load] Loading investigation: " + investigation_id);
  _debug_print(std::string("[Investigation.load] Neo4j driver available: ") + (driver_ ? "True" : "False"));

  if (driver_) {
    try {
      double t0 = wall_seconds();
      auto session = driver_->session();
      _debug_print("[Investigation.load TIMING] Session opened in " + seconds_text(wall_seconds() - t0));

      const neo4j::Map id_param{{"id", investigation_id}};
      t0 = wall_seconds();
      auto check = session.run(kThisInvestigation + "RETURN i, keys(i) as fields", id_param).single();
      _debug_print("[Investigation.load TIMING] Debug query took " + seconds_text(wall_seconds() - t0));
      if (check) {
        const auto& node = (*check)["i"].as<neo4j::Node>();
        std::vector<std::string> fields;
        for (const auto& f : (*check)["fields"].as_list()) fields.push_back(f.as_string());
        _debug_print("[Investigation.load] Found node with fields: " + render_names(fields));
        _debug_print("[Investigation.load] Node data: " + render_value(map_to_record(node.properties)));
        if (node.properties.contains(names::kLegacyQuestion) && !node.properties.contains(names::kResearchQuestion)) {
          _debug_print("[Investigation.load] Migrating 'question' -> 'research_question'");
          session
              .run(kThisInvestigation + "SET " +
                       names::assigned("i", {{names::kResearchQuestion, kLegacyQuestionOfI}}) + "\nREMOVE " +
                       kLegacyQuestionOfI,
                   id_param)
              .consume();
        }
      } else {
        _debug_print("[Investigation.load] No Investigation node found with id: " + investigation_id);
      }

      t0 = wall_seconds();
      auto row = session
                     .run(kThisInvestigation + "OPTIONAL MATCH (i)-[:" + std::string(names::kHasFinding) +
                              "]->(f:" + std::string(names::kFinding) +
                              ")\n"
                              "OPTIONAL MATCH (i)-[:" +
                              std::string(names::kHasChallenge) + "]->(c:" + std::string(names::kChallenge) +
                              ")\n"
                              "OPTIONAL MATCH (i)-[:" +
                              std::string(names::kHasHypothesis) + "]->(h:" + std::string(names::kHypothesis) +
                              ")\n"
                              "RETURN " +
                              names::returned("i",
                                              {names::kId, names::kResearchQuestion, names::kWorkspace, names::kStatus,
                                               names::kCreatedAt},
                                              names::kReturnBreak) +
                              names::kReturnBreak + kLastActivity + names::kReturnBreak +
                              names::returned("i", {names::kStandardVersion}) + names::kReturnBreak +
                              "count(DISTINCT f) as findings_count,\n"
                              "       count(DISTINCT c) as challenges_count,\n"
                              "       count(DISTINCT h) as hypotheses_count",
                          id_param)
                     .single();
      _debug_print("[Investigation.load TIMING] Main query took " + seconds_text(wall_seconds() - t0));

      if (row && !empty_value(column(*row, "id"))) {
        Record out = Record::object();
        out["id"] = column(*row, "id");
        out["research_question"] = column(*row, "research_question");
        const Record ws = column(*row, "workspace");
        out["workspace"] = empty_value(ws) ? Record(workspace_name_) : ws;
        const Record status = column(*row, "status");
        out["status"] = empty_value(status) ? Record("initiated") : status;
        out["created_at"] = text_or(column(*row, "created_at"), local_now_iso());
        out["last_active"] = text_or(column(*row, "last_active"), local_now_iso());
        const Record version = column(*row, "standard_version");
        out["standard_version"] = empty_value(version) ? Record("1.0") : version;
        out["findings_count"] = (*row)["findings_count"].as_int();
        out["challenges_count"] = (*row)["challenges_count"].as_int();
        out["hypotheses_count"] = (*row)["hypotheses_count"].as_int();
        out["metadata"] = Record::object();
        _debug_print("[Investigation.load TIMING] TOTAL load() took " + seconds_text(wall_seconds() - start));
        _debug_print("[Investigation.load] Loaded from Neo4j: findings=" + out["findings_count"].dump() +
                     ", challenges=" + out["challenges_count"].dump() +
                     ", hypotheses=" + out["hypotheses_count"].dump());
        return out;
      }
    } catch (...) {
      // The record file decides when the graph cannot answer.
    }
  }

  const fs::path file = investigations_dir_ / (investigation_id + ".yaml");
  const bool usable = platform::fs::is_plain_component(investigation_id);
  std::error_code ec;
  const bool exists = usable && fs::exists(file, ec);
  _debug_print("[Investigation.load] Checking YAML fallback: " + file.string() +
               " (exists: " + (exists ? "True" : "False") + ")");
  if (exists) {
    auto parsed = load_yaml_file(file);
    _debug_print("[Investigation.load] Loaded from YAML: " + (parsed ? render_value(*parsed) : std::string("None")));
    return parsed;
  }
  _debug_print("[Investigation.load] NOT FOUND - neither in Neo4j nor YAML");
  return std::nullopt;
}

bool Investigation::update_status(const std::string& investigation_id, InvestigationStatus status,
                                  bool auto_pause_current) {
  if (!platform::fs::is_plain_component(investigation_id)) return false;
  auto loaded = load(investigation_id);
  if (!loaded || (loaded->is_object() && loaded->empty()) || !loaded->is_object()) return false;

  if (status == InvestigationStatus::IN_PROGRESS && auto_pause_current) {
    auto active = get_active_investigation();
    if (active) {
      const std::string other = text_of(*active, "id");
      if (!other.empty() && other != investigation_id) update_status(other, InvestigationStatus::PAUSED, false);
    }
  }

  // A mapping read from the graph carries no metadata; the file's own entries are kept.
  Record record = Record::object();
  const fs::path file = investigations_dir_ / (investigation_id + ".yaml");
  std::error_code ec;
  if (fs::exists(file, ec)) {
    if (auto existing = try_load_mapping(file)) record = *existing;
  }
  for (auto it = loaded->begin(); it != loaded->end(); ++it) {
    if (it.key() == "metadata" && it.value().is_object() && it.value().empty() && record.contains("metadata")) continue;
    record[it.key()] = it.value();
  }
  record["status"] = std::string(status_value(status));
  record["last_active"] = local_now_iso();

  // The graph first: when it cannot be written the call fails with the side file untouched, so
  // the two never disagree about an update that was reported as failed.
  if (driver_) {
    auto session = driver_->session();
    session
        .run(kThisInvestigation + "SET " +
                 names::assigned("i", {{names::kStatus, "$status"}, {names::kLastActive, "datetime()"}}),
             neo4j::Map{{"id", investigation_id}, {"status", std::string(status_value(status))}})
        .consume();
  }
  write_record_file(investigation_id, record);
  return true;
}

std::optional<Record> Investigation::get_active_investigation() {
  if (driver_) {
    try {
      auto session = driver_->session();
      auto row = session
                     .run("MATCH " + names::investigation_node() + "\nWHERE " + kWorkspaceOfI + " = $workspace AND " +
                              kStatusOfI + " = 'in_progress'\nRETURN " +
                              names::returned("i",
                                              {names::kId, names::kResearchQuestion, names::kStatus, names::kCreatedAt,
                                               names::kLastActive},
                                              names::kReturnBreak) +
                              "\nLIMIT 1",
                          neo4j::Map{{"workspace", workspace_name_}})
                     .single();
      if (row) {
        Record out = Record::object();
        out["id"] = column(*row, "id");
        out["research_question"] = column(*row, "research_question");
        out["status"] = "in_progress";
        const Record created = column(*row, "created_at");
        out["created_at"] = created;
        out["last_active"] = text_or(column(*row, "last_active"), created);
        return out;
      }
    } catch (...) {
      // The record files decide when the graph cannot answer.
    }
  }
  for (const auto& file : yaml_files(investigations_dir_)) {
    auto record = try_load_mapping(file);
    if (record && text_of(*record, "status") == "in_progress") return record;
  }
  return std::nullopt;
}

InvestigationListing Investigation::list_investigations(bool return_db_status) {
  InvestigationListing listing{{}, "no_driver"};
  auto& entries = listing.entries;

  if (driver_) {
    try {
      auto session = driver_->session();
      auto result =
          session.run(std::string(kListedHere) +
                          "CALL {\n"
                          "  WITH i\n"
                          "  OPTIONAL MATCH (i)-[:" +
                          std::string(names::kHasFinding) + "]->(f:" + std::string(names::kFinding) +
                          ")\n"
                          "  RETURN count(f) as findings_count\n"
                          "}\n"
                          "CALL {\n"
                          "  WITH i\n"
                          "  OPTIONAL MATCH (i)-[:" +
                          std::string(names::kHasSubbranch) + "]->(sub:" + std::string(names::kInvestigation) +
                          ")\n"
                          "  RETURN count(sub) as branches_count\n"
                          "}\n"
                          "RETURN " +
                          names::returned("i", {names::kId}) + names::kReturnBreak + names::investigation_question() +
                          " as " + names::kResearchQuestion + names::kReturnBreak +
                          names::returned("i", {names::kStatus, names::kCreatedAt}, names::kReturnBreak) +
                          names::kReturnBreak + kLastActivity + names::kReturnBreak +
                          "findings_count,\n"
                          "       branches_count\n"
                          "ORDER BY last_active DESC",
                      neo4j::Map{{"workspace", workspace_name_}});
      for (const auto& row : result) {
        Record e = Record::object();
        e["id"] = column(row, "id");
        e["research_question"] = column(row, "research_question");
        e["status"] = column(row, "status");
        const Record created = column(row, "created_at");
        e["created_at"] = created;
        e["last_active"] = text_or(column(row, "last_active"), created);
        e["findings_count"] = row["findings_count"].as_int();
        e["branches_count"] = row["branches_count"].as_int();
        entries.push_back(std::move(e));
      }
      listing.db_status = "connected";
      if (return_db_status || !entries.empty()) return listing;
    } catch (const std::exception& e) {
      if (is_refused_connection(e)) {
        listing.db_status = "connection_refused";
        if (return_db_status) return listing;
      }
    } catch (...) {
    }
  }

  for (const auto& file : yaml_files(investigations_dir_)) {
    auto record = try_load_mapping(file);
    if (!record) continue;
    const Record& r = *record;
    if (!r.contains("id") || !r.contains("research_question") || !r.contains("status") || !r.contains("created_at"))
      continue;
    Record e = Record::object();
    e["id"] = r["id"];
    e["research_question"] = r["research_question"];
    e["status"] = r["status"];
    e["created_at"] = r["created_at"];
    e["last_active"] = r.contains("last_active") ? r["last_active"] : r["created_at"];
    e["findings_count"] = 0;
    e["branches_count"] = 0;
    entries.push_back(std::move(e));
  }

  const fs::path stores = knowledge_store::stores_dir(workspace_path_);
  std::error_code ec;
  if (fs::is_directory(stores, ec)) {
    for (const auto& entry : fs::directory_iterator(stores)) {
      if (!entry.is_directory()) continue;
      const std::string id = entry.path().filename().string();
      const bool listed = std::any_of(entries.begin(), entries.end(), [&](const Record& e) {
        return e["id"].is_string() && e["id"].get<std::string>() == id;
      });
      if (listed) continue;
      const std::optional<std::string> head = knowledge_store::get_head_commit(entry.path());
      // HEAD names a file inside the store; anything else is not a commit of this store.
      if (!head || head->empty() || !platform::fs::is_plain_component(*head)) continue;
      const fs::path meta_path = knowledge_store::commit_meta_file(entry.path(), *head);
      const fs::path snapshot_path = knowledge_store::commit_snapshot_file(entry.path(), *head);
      try {
        Record meta = Record::object();
        if (fs::exists(meta_path)) {
          auto parsed = load_yaml_file(meta_path);
          meta = parsed ? *parsed : Record(nullptr);
        }
        if (!meta.is_object()) throw std::runtime_error("metadata record is not a mapping");
        std::string question;
        if (meta.contains("investigation") && meta["investigation"].is_object())
          question = text_of(meta["investigation"], "question");
        if (question.empty() && fs::exists(snapshot_path)) {
          const Record snapshot = Record::parse(platform::fs::read_file(snapshot_path));
          if (snapshot.is_object() && snapshot.contains("investigation") && snapshot["investigation"].is_object())
            question = text_of(snapshot["investigation"], "question");
        }
        Record e = Record::object();
        e["id"] = id;
        e["research_question"] = question;
        e["status"] = meta.contains("status") ? meta["status"] : Record("initiated");
        const Record when = meta.contains("timestamp") ? meta["timestamp"] : Record(local_now_iso());
        e["created_at"] = when;
        e["last_active"] = when;
        Record findings = 0;
        if (meta.contains("stats") && meta["stats"].is_object() && meta["stats"].contains("findings_total"))
          findings = meta["stats"]["findings_total"];
        e["findings_count"] = findings;
        e["branches_count"] = 0;
        entries.push_back(std::move(e));
      } catch (...) {
        // A store whose records cannot be read is left out of the listing.
      }
    }
  }

  std::stable_sort(entries.begin(), entries.end(), [](const Record& a, const Record& b) {
    const auto key = [](const Record& r) {
      const Record& v = r["last_active"];
      return v.is_string() ? v.get<std::string>() : std::string();
    };
    return key(a) > key(b);
  });
  return listing;
}

Record Investigation::get_statistics() {
  Record stats = Record::object();
  stats["total"] = 0;
  stats["active"] = 0;
  stats["completed"] = 0;
  stats["with_extensions"] = 0;
  if (!driver_) return stats;
  try {
    auto session = driver_->session();
    auto row = session
                   .run(std::string(kListedHere) + "OPTIONAL MATCH (i)<-[:" + std::string(names::kExtends) +
                            "]-(ext)\n"
                            "RETURN count(DISTINCT i) as total,\n"
                            "       count(DISTINCT CASE WHEN " +
                            kStatusOfI + " = 'in_progress' THEN i END) as active,\n" +
                            "       count(DISTINCT CASE WHEN " + kStatusOfI +
                            " = 'completed' THEN i END) as completed,\n"
                            "       count(DISTINCT ext) as with_extensions",
                        neo4j::Map{{"workspace", workspace_name_}})
                   .single();
    if (row) {
      for (const char* key : {"total", "active", "completed", "with_extensions"}) stats[key] = (*row)[key].as_int();
    }
  } catch (...) {
    // Zeros stand for a graph that cannot answer.
  }
  return stats;
}

}  // namespace velmora::core
