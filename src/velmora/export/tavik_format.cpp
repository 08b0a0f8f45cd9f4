/*
 * Exports one investigation from the graph database as a folder of JSON files with digests and a
 * manifest. The generator claims the target folder, loads the records into its members, writes the
 * snapshot, reference and protocol files into a hidden building folder, then the signature files
 * over those, then the manifest over everything, and moves the result in by rename. Each stage
 * reads what the earlier ones left, so the order is fixed. The free functions supply the stable
 * ids, hashes and file reading behind this, along with checks on names and snapshots.
 */
#include "velmora/export/tavik_format.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/time.h"
#include "velmora/core/finding_queries.h"
#include "velmora/core/graph_vocabulary.h"
#include "platform/neo4j/value_json.h"

namespace velmora::export_::tavik_format {

namespace fs = std::filesystem;
namespace neo4j = platform::neo4j;
namespace json = platform::json;
namespace names = core::graph_vocabulary;
using core::finding_queries::is_empty;
using platform::neo4j::to_json;

namespace {

// From the investigation by `link` to a record of label `from`, then by `relationship` to one of
// label `to`, which is matched wherever it belongs. The edge is exported as of `type`, the query's
// constant, not the stored relationship's.
struct EdgeQuery {
  const char* link;
  const char* from;
  const char* relationship;
  const char* to;
  const char* type;
};
// Start label and relationship together decide the exported type: kHasFinding followed from a
// challenge is written as RESOLVED_BY. Edges are exported in the order of these rows.
const EdgeQuery kEdgeQueries[] = {
    {names::kHasFinding, names::kFinding, names::kInspired, names::kHypothesis, "INSPIRED"},
    {names::kHasChallenge, names::kChallenge, names::kHasFinding, names::kFinding, "RESOLVED_BY"},
    {names::kHasChallenge, names::kChallenge, names::kHasHypothesis, names::kHypothesis, "GENERATED"},
    {names::kHasChallenge, names::kChallenge, names::kHasChild, names::kChallenge, "HAS_CHILD"},
    {names::kHasNode, names::kResearchNode, names::kHasChild, names::kResearchNode, "HAS_CHILD"},
};

// From the investigation by `link` to the records of `label`, as `var`.
std::string held(const char* link, const char* label, const char* var) {
  // held("L", "T", "f") gives "-[:L]->(f:T)". It is appended directly to the text of
  // match_investigation(), which therefore has to end in the investigation's node.
  return std::string("-[:") + link + "]->(" + var + ":" + label + ")";
}

// parse_finding reads these columns back by name, and the other three lists pair with their parse
// functions in the same way, so a list and its parser change together.
const char* const kFindingColumns[] = {
    names::kId,       names::kStatement,  names::kExplanation, names::kReasoning, names::kConfidence,
    names::kCategory, names::kTags,       names::kSources,     names::kEvidence,  names::kSourceContext,
    names::kParentId, names::kParentType, names::kMetadata,    names::kCreatedAt};
const char* const kHypothesisColumns[] = {names::kId,
                                          names::kStatement,
                                          names::kRationale,
                                          names::kTest,
                                          names::kConfidence,
                                          names::kStatus,
                                          names::kCategory,
                                          names::kExplanation,
                                          names::kReasoning,
                                          names::kTags,
                                          names::kSources,
                                          names::kEvidenceText,
                                          names::kSourceContext,
                                          names::kParentId,
                                          names::kParentType,
                                          names::kMetadata,
                                          names::kSupportingEvidence,
                                          names::kContradictingEvidence,
                                          names::kCreatedAt};
const char* const kChallengeColumns[] = {names::kId,        names::kStatement,  names::kChallengeType,
                                         names::kPriority,  names::kStatus,     names::kDepth,
                                         names::kParentId,  names::kParentType, names::kParentContext,
                                         names::kCreatedAt, names::kResolvedAt, names::kMetadata};
const char* const kNodeColumns[] = {names::kId,         names::kContent, names::kNodeType, names::kStatus,
                                    names::kConfidence, names::kDepth,   names::kParentId, names::kCreatedAt};

// Taking the array by reference lets N be deduced, so a column added to a list needs no count
// changed. The columns come out in list order, separated by commas.
template <std::size_t N>
std::string column_list(const char* var, const char* const (&columns)[N]) {
  std::string out;
  for (const char* c : columns) {
    if (!out.empty()) out += ", ";
    out += names::returned(var, {c});
  }
  return out;
}

Json column(const neo4j::Record& row, const char* name) { return to_json(row[name]); }

// A date-time as ISO-8601 text; null, empty and zero as null.
Json text_form(const Json& value) {
  if (is_empty(value)) return nullptr;
  // Text is returned as it is, because dumps would put quotation marks around it.
  if (value.is_string()) return value;
  return json::dumps(value);
}

// Lists and maps may be stored as JSON text: "[1, 2]" becomes an array, and null or an empty list
// becomes the fallback. Text that does not parse stays text, so callers that need a list or a map
// still have to check the type.
Json decoded_or(const Json& value, Json fallback) {
  Json decoded = parse_json_field(value);
  return is_empty(decoded) ? fallback : decoded;
}

// Python's str() of a scalar id value.
std::string plain_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Python's spelling is written out because JSON text would give "true" and "null", and ids built
  // from these values would differ.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return json::dumps(value);
}

Json parse_finding(const neo4j::Record& r) {
  Json f = Json::object();
  for (const char* key : {"id", "statement", "explanation", "reasoning", "confidence", "category"})
    f[key] = column(r, key);
  f["tags"] = decoded_or(column(r, "tags"), Json::array());
  f["sources"] = decoded_or(column(r, "sources"), Json::array());
  for (const char* key : {"evidence", "source_context", "parent_id", "parent_type"}) f[key] = column(r, key);
  f["metadata"] = decoded_or(column(r, "metadata"), Json::object());
  f["created_at"] = text_form(column(r, "created_at"));
  return f;
}

Json parse_hypothesis(const neo4j::Record& r) {
  // The metadata is decoded before anything else because several fields below are lifted out of
  // it. Text that is not JSON survives decoding as a string, so the type check must come before
  // the lookups.
  const Json metadata = decoded_or(column(r, "metadata"), Json::object());
  if (!metadata.is_object())
    throw std::runtime_error("hypothesis " + plain_text(column(r, "id")) + " has metadata that is not a mapping");
  Json h = Json::object();
  for (const char* key :
       {"id", "statement", "rationale", "test", "confidence", "status", "category", "explanation", "reasoning"})
    h[key] = column(r, key);
  h["tags"] = decoded_or(column(r, "tags"), Json::array());
  h["sources"] = decoded_or(column(r, "sources"), Json::array());
  for (const char* key : {"evidence_text", "source_context", "parent_id", "parent_type"}) h[key] = column(r, key);
  h["supporting_evidence"] = decoded_or(column(r, "supporting_evidence"), Json::array());
  h["contradicting_evidence"] = decoded_or(column(r, "contradicting_evidence"), Json::array());
  // contains() is asked first because a const object cannot gain a missing key through []. A key
  // that is present with null keeps its null; only an absent key gets the default.
  h["predictions"] = metadata.contains("predictions") ? metadata["predictions"] : Json::object();
  for (const char* key :
       {"key_experiments", "key_assumptions", "alternative_hypotheses", "limitations", "risk_factors"})
    h[key] = metadata.contains(key) ? metadata[key] : Json::array();
  h["metadata"] = metadata;
  h["created_at"] = text_form(column(r, "created_at"));
  return h;
}

Json parse_challenge(const neo4j::Record& r) {
  Json c = Json::object();
  for (const char* key : {"id", "statement", "challenge_type", "priority", "status", "depth", "parent_id",
                          "parent_type", "parent_context"})
    c[key] = column(r, key);
  c["metadata"] = decoded_or(column(r, "metadata"), Json::object());
  c["created_at"] = text_form(column(r, "created_at"));
  c["resolved_at"] = text_form(column(r, "resolved_at"));
  return c;
}

Json parse_node(const neo4j::Record& r) {
  Json n = Json::object();
  n["id"] = column(r, "id");
  n["content"] = column(r, "content");
  // The column node_type is exported under the shorter key "type", the one field of a node that
  // changes its name.
  n["type"] = column(r, "node_type");
  for (const char* key : {"status", "confidence", "depth", "parent_id"}) n[key] = column(r, key);
  n["created_at"] = text_form(column(r, "created_at"));
  return n;
}

Json investigation_record(const neo4j::Record& r) {
  Json i = Json::object();
  for (const char* key : {"id", "question", "workspace", "status"}) i[key] = column(r, key);
  i["created_at"] = text_form(column(r, "created_at"));
  i["last_active"] = text_form(column(r, "last_active"));
  const Json iteration = column(r, "iteration");
  // A count that was not recorded is written as 0 and a missing version as "1.0", so readers of
  // the export find a value under both keys.
  i["iterations"] = is_empty(iteration) ? Json(0) : iteration;
  const Json version = column(r, "version");
  i["version"] = is_empty(version) ? Json("1.0") : version;
  return i;
}

Json array_of(const std::vector<Json>& items) {
  // Starting from an explicit array makes an empty list appear as [] in the file and not as null.
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

void write_json(const fs::path& file, const Json& value) { platform::fs::write_file_atomic(file, file_json(value)); }

// refs.json and protocols.json: {version, generated_at, total_<kind>, <kind>}.
fs::path write_list_file(const fs::path& file, const std::string& kind, const Json& items) {
  Json doc = Json::object();
  doc["version"] = "1.0";
  doc["generated_at"] = utc_now_text();
  // With kind "references" the keys are "total_references" and "references", so the count and the
  // list share one name.
  doc["total_" + kind] = items.size();
  doc[kind] = items;
  write_json(file, doc);
  return file;
}

Json contributor(const std::optional<std::string>& id, const std::optional<std::string>& address) {
  Json c = Json::object();
  // An absent id or address is written as null, so both keys are present in every export.
  c["id"] = id ? Json(*id) : Json(nullptr);
  c["address"] = address ? Json(*address) : Json(nullptr);
  return c;
}

std::string random_suffix() {
  static std::mt19937_64 rng(std::random_device{}());
  // The buffer holds 16 hexadecimal digits, enough for 64 bits, and the closing zero byte. Small
  // numbers are padded, so the suffix has a constant length.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Files directly in dir first (in listing order), then those of its sub-folders; only regular
// files, never a manifest.json, and none of the paths in `skip`.
void walk(const fs::path& root, const fs::path& dir, const std::set<std::string>& skip, Json& entries) {
  // Sub-folders are collected first and walked after the loop, which puts the files of a folder
  // before those of its children in the manifest.
  std::vector<fs::path> subdirs;
  for (const auto& e : fs::directory_iterator(dir)) {
    // symlink_status looks at the entry itself, so a link counts neither as a folder nor as a
    // file. The walk cannot leave the root through a link or circle back through one.
    const auto status = e.symlink_status();
    // The path is relative to the root and uses "/", the form in which the skip set and the file
    // lists spell their entries, for example "sources/refs.json".
    const std::string path = e.path().lexically_relative(root).generic_string();
    if (fs::is_directory(status)) {
      subdirs.push_back(e.path());
    } else if (fs::is_regular_file(status) && e.path().filename() != "manifest.json" && !skip.count(path)) {
      const FileDigest d = digest_file(e.path());
      Json entry = Json::object();
      entry["path"] = path;
      entry["size_bytes"] = d.size;
      entry["sha256"] = d.sha256;
      entries.push_back(entry);
    }
  }
  for (const auto& s : subdirs) walk(root, s, skip, entries);
}

}  // namespace

std::string ids_hash(const std::vector<Json>& records) {
  // The ids are hashed in the order of the records, not sorted. The records arrive ordered by
  // confidence, so a changed confidence that moves a record changes the hash as well.
  Json ids = Json::array();
  for (const auto& r : records) {
    if (!r.is_object() || !r.contains("id")) throw std::runtime_error("a record without id cannot be hashed");
    ids.push_back(r["id"]);
  }
  return platform::digest::sha256_hex(hashing_json(ids));
}

std::string TAVIK_SCHEMA(const std::string& schema_url) { return schema_url + "/vlmr-v2.json"; }

const std::vector<std::string>& content_files() {
  // These paths repeat the names that the generate_ methods write, in the order in which
  // generate() hands the files to generate_signatures. The Merkle root depends on that order.
  static const std::vector<std::string> files = {"research.vlmr", "sources/refs.json", "experiments/protocols.json"};
  return files;
}

const std::vector<std::string>& sealed_files() {
  static const std::vector<std::string> files = {"research.vlmr", "sources/refs.json", "experiments/protocols.json",
                                                 "signatures/signature.json", "signatures/checksum.sha256"};
  return files;
}

TavikArtefactGenerator::TavikArtefactGenerator(neo4j::Driver& driver, std::string investigation_id,
                                               std::string schema_url, std::optional<std::string> contributor_id,
                                               std::optional<std::string> contributor_address)
    : driver_(driver),
      investigation_id_(std::move(investigation_id)),
      schema_url_(std::move(schema_url)),
      contributor_id_(std::move(contributor_id)),
      contributor_address_(std::move(contributor_address)) {}

namespace {

// Every file an export writes, as paths inside its folder; the manifest comes last.
const std::vector<std::string>& own_files() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> all = sealed_files();
    // move_in goes through this list from front to back, so the manifest must remain the last
    // entry.
    all.emplace_back("manifest.json");
    return all;
  }();
  return files;
}

// Creates the folder; false when something of that name is there already.
bool claim(const fs::path& folder) {
  std::error_code ec;
  // Creating and testing are one step, so two exports running at once cannot both take the same
  // name. An existing entry gives false, and any other failure, such as a missing permission,
  // throws.
  if (fs::create_directory(folder, ec)) return true;
  if (ec && ec != std::errc::file_exists) throw fs::filesystem_error("cannot create the artefact folder", folder, ec);
  return false;
}

// The artefact folder, claimed as `existing` says; `made` tells whether this export made it.
fs::path claim_folder(const fs::path& output_dir, const std::string& artefact_name, ExistingFolder existing,
                      bool& made) {
  fs::path wanted = output_dir / artefact_name;
  made = claim(wanted);
  if (made) return wanted;
  if (existing == ExistingFolder::next_free_name) {
    // The name must already end in ".tavik", which generate() sees to. For "a.tavik" the stem is
    // "a", and the names tried are "a-2.tavik" up to "a-999.tavik".
    const std::string stem = artefact_name.substr(0, artefact_name.size() - std::string(".tavik").size());
    for (int n = 2; n < 1000; ++n) {
      fs::path next = output_dir / (stem + "-" + std::to_string(n) + ".tavik");
      if ((made = claim(next))) return next;
    }
    throw ArtefactExistsError("No free artefact name after " + wanted.string());
  }
  // A link to a folder is the folder it names: the export writes into that folder.
  std::error_code ec;
  // status() follows links, so a link to a folder passes as a folder. With the error code given, a
  // link that leads nowhere does not throw here but is refused below as not a folder.
  const auto status = fs::status(wanted, ec);
  if (existing == ExistingFolder::refuse || !fs::is_directory(status))
    throw ArtefactExistsError(
        "Tavik Artefact already exists: " + wanted.string() +
        (fs::is_directory(status) ? " (use --overwrite to replace the files an export writes)" : " is not a folder"));
  return wanted;
}

// Moves the export's own files from the building folder into the artefact folder, each over the
// file of the same name, the manifest last; a sub-folder that is not a real folder stops it.
void move_in(const fs::path& building, const fs::path& folder) {
  // Every place is checked before the first file moves, so a refusal changes nothing.
  for (const auto& rel : own_files()) {
    const fs::path target = folder / rel;
    const fs::path dir = target.parent_path();
    std::error_code ec;
    // The link itself is examined here, not its target: a "sources" that links elsewhere is
    // refused, so that the renames do not write outside the artefact folder.
    const auto status = fs::symlink_status(dir, ec);
    if (!fs::exists(status))
      fs::create_directory(dir);
    else if (!fs::is_directory(status))
      throw std::runtime_error(dir.string() + " is not a folder");
    // A file cannot be renamed over a folder, so this is found out before the moves and not
    // halfway through them. A target that is a link is replaced itself by the rename, and the file
    // it points to stays as it was.
    if (fs::is_directory(fs::symlink_status(target, ec))) throw std::runtime_error(target.string() + " is a folder");
  }
  // Each rename replaces its target in one step. With the manifest moved last, a new manifest in
  // place means the files it describes have already arrived.
  for (const auto& rel : own_files()) fs::rename(building / rel, folder / rel);
}

}  // namespace

std::string TavikArtefactGenerator::generate(const fs::path& output_dir, const std::string& name,
                                             ExistingFolder existing, const std::vector<std::string>& added_after) {
  // An empty name falls back to the investigation: id 42 gives "research-42.tavik". The suffix is
  // added before the checks, so they judge the name that will be used on disk.
  std::string artefact_name = name.empty() ? "research-" + investigation_id_ : name;
  if (!platform::text::ends_with(artefact_name, ".tavik")) artefact_name += ".tavik";
  // The name becomes one folder of output_dir, never a path of its own.
  if (name_fault(artefact_name) || artefact_name.find('\0') != std::string::npos)
    throw std::invalid_argument("Artefact name must be a plain file name: '" + printable(name) + "'");
  platform::fs::ensure_dir(output_dir);
  bool made = false;
  // The name is claimed before the database is asked, so a refusal costs no query, and the folder
  // is held by this export while the files are built.
  const fs::path final_path = claim_folder(output_dir, artefact_name, existing, made);
  // The files are built beside the folder the name resolves to, so that they move in by rename
  // also when the name is a link to a folder elsewhere.
  const fs::path folder = made ? final_path : fs::canonical(final_path);
  // For "a.tavik" this is ".a.tavik.partial-" and the random suffix, in the same parent folder.
  // Names that start with a dot are refused above, so no artefact can have the name of a building
  // folder.
  const fs::path building = folder.parent_path() / ("." + folder.filename().string() + ".partial-" + random_suffix());
  std::error_code ec;
  try {
    platform::fs::ensure_dir(building, 0755, false);
    // Everything below reads the members filled here. Loading appends to them without clearing, so
    // one generator object serves a single generate() call.
    load_investigation_data();
    std::vector<fs::path> files = {generate_vlmr(building), generate_references(building),
                                   generate_protocols(building)};
    // The order matters: the signature files hold the digests of the three content files, and the
    // manifest after them holds the digests of all that was written before it.
    generate_signatures(building, files);
    // A folder made by this export is still empty, so there is nothing in it to keep and no path
    // is passed.
    generate_manifest(building, made ? std::nullopt : std::optional<fs::path>(folder), added_after);
    move_in(building, folder);
  } catch (...) {
    // The cleanup uses the overloads with an error code, so a failed removal throws nothing and
    // the original exception reaches the caller.
    fs::remove_all(building, ec);
    if (made) fs::remove(final_path, ec);  // only while it is still empty
    throw;
  }
  // After the moves only the emptied sub-folders are left here, and a failure to remove them does
  // not turn the finished export into an error.
  fs::remove_all(building, ec);
  // The path returned is the one the name gave, not the target of a link it may stand for.
  return final_path.string();
}

void TavikArtefactGenerator::load_investigation_data() {
  const std::string inv_id = investigation_id_;
  auto session = driver_.session();
  // Closes the session on every way out, including an exception from a query or a parser. It is
  // declared after the session and so destroyed before it.
  struct Closer {
    neo4j::Session& s;
    ~Closer() { s.close(); }
  } closer{session};
  // The id travels as a query parameter and is not joined into the Cypher text; the text itself is
  // built from constants.
  const neo4j::Map params{{"inv_id", inv_id}};

  // The question through its fallback: a node of the older form keeps it in `question`.
  auto rows =
      session
          .run(names::match_investigation() + " RETURN " + names::returned("i", {names::kId}) + ", " +
                   names::investigation_question() + " as question, " +
                   names::returned("i", {names::kWorkspace, names::kStatus, names::kCreatedAt, names::kLastActive}) +
                   ", " + names::property("i", names::kCurrentIteration) + " as iteration, " +
                   names::property("i", names::kStandardVersion) + " as version",
               params)
          .list();
  // When no investigation matches, the member keeps its initial value; generate_manifest tests for
  // an object before it reads the question.
  if (!rows.empty()) investigation_ = investigation_record(rows.front());

  // The records of one kind: every column aliased by its property name, in the given order, sorted
  // by `order` of each record.
  auto load = [&](const std::string& pattern, const char* var, const auto& columns, const char* order,
                  const char* direction, auto parse, std::vector<Json>& into) {
    // For findings the text is the investigation match, "-[:...]->(f:...)", the column list and an
    // order by f's confidence, descending. The variable name must be the same in the pattern, the
    // columns and the order.
    const std::string cypher = names::match_investigation() + pattern + " RETURN " + column_list(var, columns) +
                               " ORDER BY " + names::property(var, order) + direction;
    for (const auto& r : session.run(cypher, params).list()) into.push_back(parse(r));
  };
  // The strongest findings come first. Cypher ranks null above all values, so in this descending
  // order the records without a confidence precede them.
  load(held(names::kHasFinding, names::kFinding, "f"), "f", kFindingColumns, names::kConfidence, " DESC", parse_finding,
       findings_);
  load(held(names::kHasHypothesis, names::kHypothesis, "h"), "h", kHypothesisColumns, names::kConfidence, " DESC",
       parse_hypothesis, hypotheses_);
  load(held(names::kHasChallenge, names::kChallenge, "c"), "c", kChallengeColumns, names::kDepth, " ASC",
       parse_challenge, challenges_);
  load(held(names::kHasNode, names::kResearchNode, "n"), "n", kNodeColumns, names::kDepth, " ASC", parse_node, nodes_);
  load_edges(session, inv_id);
}

void TavikArtefactGenerator::load_edges(neo4j::Session& session, const std::string& inv_id) {
  for (const auto& q : kEdgeQueries) {
    // Both hops form a single pattern: investigation to a, then a to b. Only a is tied to the
    // investigation, so the target of an edge may be a record that the export does not list.
    const std::string cypher = names::match_investigation() + held(q.link, q.from, "a") + "-[:" + q.relationship +
                               "]->(b:" + q.to + ") RETURN a.id as source, b.id as target, '" + q.type + "' as type";
    for (const auto& r : session.run(cypher, neo4j::Map{{"inv_id", inv_id}}).list()) {
      Json e = Json::object();
      e["source"] = column(r, "source");
      e["target"] = column(r, "target");
      e["type"] = column(r, "type");
      edges_.push_back(e);
    }
  }
}

fs::path TavikArtefactGenerator::generate_vlmr(const fs::path& artefact_path) const {
  Json doc = Json::object();
  // This version and the type below are the two fields by which is_artefact_snapshot recognises
  // the file, so they are written from the same constants.
  doc["version"] = VLMR_VERSION;
  doc["schema"] = TAVIK_SCHEMA(schema_url_);
  doc["type"] = SNAPSHOT_TYPE;
  doc["generated_at"] = utc_now_text();
  doc["generator"] = "velmora";
  doc["investigation"] = investigation_;
  doc["findings"] = array_of(findings_);
  doc["hypotheses"] = array_of(hypotheses_);
  doc["challenges"] = array_of(challenges_);
  doc["nodes"] = array_of(nodes_);
  doc["edges"] = array_of(edges_);
  int high = 0, resolved = 0;
  // The limit is inclusive: 0.7 counts and 0.69 does not. A null confidence fails the number test
  // and is not counted.
  for (const auto& f : findings_)
    if (f.contains("confidence") && f["confidence"].is_number() && f["confidence"].get<double>() >= 0.7) ++high;
  for (const auto& c : challenges_)
    if (c.contains("status") && c["status"] == "resolved") ++resolved;
  Json stats = Json::object();
  stats["findings_count"] = findings_.size();
  stats["hypotheses_count"] = hypotheses_.size();
  stats["challenges_count"] = challenges_.size();
  stats["nodes_count"] = nodes_.size();
  stats["edges_count"] = edges_.size();
  stats["avg_finding_confidence"] = avg_confidence(findings_);
  stats["avg_hypothesis_confidence"] = avg_confidence(hypotheses_);
  stats["high_confidence_findings"] = high;
  stats["resolved_challenges"] = resolved;
  doc["statistics"] = stats;
  fs::path file = artefact_path / "research.vlmr";
  write_json(file, doc);
  return file;
}

fs::path TavikArtefactGenerator::generate_references(const fs::path& artefact_path) const {
  platform::fs::ensure_dir(artefact_path / "sources");
  Json references = Json::array();
  // Maps a source id to its position in references. A position stays valid when the array grows,
  // where a pointer to an element might not.
  std::map<std::string, std::size_t> seen;
  auto cite = [&](const std::vector<Json>& records, const char* node_type) {
    for (const auto& record : records) {
      if (!record.contains("sources")) continue;
      const Json& sources = record["sources"];
      // Text that could not be decoded arrives here as a string, because decoded_or keeps it. The
      // error names the record so that it can be found in the graph.
      if (!sources.is_array())
        throw std::runtime_error("sources of " + plain_text(record.at("id")) + " are not a list");
      for (const auto& source : sources) {
        if (!source.is_object())
          throw std::runtime_error("a source of " + plain_text(record.at("id")) + " is not a mapping");
        const std::string sid = source_id(source);
        auto at = seen.find(sid);
        if (at == seen.end()) {
          // The first citation fixes the entry's fields and its node_type, and later ones add only
          // their id. A DOI cited by finding F1 and hypothesis H1 gives one entry of type
          // "finding", referenced by F1 and H1.
          Json entry = source;
          entry["referenced_by"] = Json::array({record.at("id")});
          entry["node_type"] = node_type;
          seen.emplace(sid, references.size());
          references.push_back(entry);
        } else {
          references[at->second]["referenced_by"].push_back(record.at("id"));
        }
      }
    }
  };
  // Findings go first, so a source shared with a hypothesis is listed under the finding.
  cite(findings_, "finding");
  cite(hypotheses_, "hypothesis");
  return write_list_file(artefact_path / "sources" / "refs.json", "references", references);
}

fs::path TavikArtefactGenerator::generate_protocols(const fs::path& artefact_path) const {
  platform::fs::ensure_dir(artefact_path / "experiments");
  Json protocols = Json::array();
  // Only an absent key gets the fallback; a key present with null passes its null on to the
  // protocol.
  auto value_or = [](const Json& h, const char* key, Json fallback) { return h.contains(key) ? h[key] : fallback; };
  for (const auto& h : hypotheses_) {
    // The presence of a key proves nothing, because parse_hypothesis fills in null or an empty
    // list. Only a test or a key experiment with content makes a protocol.
    const bool testable = (h.contains("test") && !is_empty(h["test"])) ||
                          (h.contains("key_experiments") && !is_empty(h["key_experiments"]));
    if (!testable) continue;
    Json p = Json::object();
    // The protocol id is derived from the hypothesis id, so it is the same in each export: id 7
    // gives "proto_7".
    p["id"] = "proto_" + plain_text(h.at("id"));
    p["hypothesis_id"] = h.at("id");
    p["hypothesis_statement"] = h.at("statement");
    p["test_method"] = value_or(h, "test", nullptr);
    p["key_experiments"] = value_or(h, "key_experiments", Json::array());
    p["predictions"] = value_or(h, "predictions", Json::object());
    p["key_assumptions"] = value_or(h, "key_assumptions", Json::array());
    const Json metadata = value_or(h, "metadata", Json::object());
    p["potential_confounds"] = metadata.is_object() && metadata.contains("potential_confounds")
                                   ? metadata["potential_confounds"]
                                   : Json::array();
    p["confidence"] = value_or(h, "confidence", 0);
    p["status"] = "proposed";
    protocols.push_back(p);
  }
  return write_list_file(artefact_path / "experiments" / "protocols.json", "protocols", protocols);
}

fs::path TavikArtefactGenerator::generate_signatures(const fs::path& artefact_path,
                                                     const std::vector<fs::path>& files) const {
  const fs::path dir = artefact_path / "signatures";
  platform::fs::ensure_dir(dir);
  Json hashes = Json::object();
  std::vector<std::string> leaves;
  std::string checksum_lines;
  for (const auto& file : files) {
    if (!fs::exists(file)) continue;
    const FileDigest d = digest_file(file);
    Json record = Json::object();
    record["sha256"] = d.sha256;
    record["sha3_256"] = d.sha3_256;
    record["size_bytes"] = d.size;
    // The key is the bare file name, so the files passed in must differ in name and not only in
    // folder; a second one of the same name would replace the first.
    hashes[file.filename().string()] = record;
    // The leaves follow the order of files, and the root changes with it. Whoever recomputes the
    // root has to take the files in the same order.
    leaves.push_back(d.sha256);
    // Digest, two blanks and path is the layout that sha256sum writes. The paths are relative to
    // the artefact folder, so a check has to run from there.
    checksum_lines += d.sha256 + "  " + file.lexically_relative(artefact_path).generic_string() + "\n";
  }
  const std::string root = merkle_root(leaves);

  Json sig = Json::object();
  sig["version"] = "1.0";
  sig["algorithm"] = "sha256+sha3_256+merkle";
  sig["timestamp"] = utc_now_text();
  sig["timestamp_unix"] =
      std::chrono::duration_cast<std::chrono::seconds>(platform::time::now().time_since_epoch()).count();
  sig["investigation_id"] = investigation_id_;
  sig["contributor"] = contributor(contributor_id_, contributor_address_);
  sig["content_hashes"] = hashes;
  sig["merkle_root"] = root;
  Json placeholder = Json::object();
  placeholder["note"] = "In production, this would contain an ECDSA/Ed25519 signature";
  placeholder["message"] = root;
  placeholder["signer"] = contributor_address_ ? Json(*contributor_address_) : Json(nullptr);
  sig["signature_placeholder"] = placeholder;
  Json proposal = Json::object();
  proposal["type"] = "research_proposal";
  proposal["status"] = "draft";
  proposal["findings_hash"] = ids_hash(findings_);
  proposal["hypotheses_hash"] = ids_hash(hypotheses_);
  sig["tavik_proposal"] = proposal;

  fs::path sig_file = dir / "signature.json";
  write_json(sig_file, sig);
  platform::fs::write_file_atomic(dir / "checksum.sha256", checksum_lines + "\n# Merkle Root: " + root + "\n");
  return sig_file;
}

void TavikArtefactGenerator::generate_manifest(const fs::path& artefact_path, const std::optional<fs::path>& kept_from,
                                               const std::vector<std::string>& added_after) const {
  Json entries = Json::array();
  // The files that the caller will add after the export are left out, as their final size and
  // digest are not known yet.
  std::set<std::string> skip(added_after.begin(), added_after.end());
  walk(artefact_path, artefact_path, skip, entries);
  if (kept_from) {
    // The folder's other files stay beside the export's new ones, so the manifest lists them too.
    skip.insert(own_files().begin(), own_files().end());
    walk(*kept_from, *kept_from, skip, entries);
  }
  std::uintmax_t total = 0;
  // The sum covers the listed entries, kept files included, so it agrees with the file list but
  // does not count the manifest itself.
  for (const auto& e : entries) total += e["size_bytes"].get<std::uintmax_t>();
  std::set<std::string> refs;
  for (const auto& f : findings_)
    if (f.contains("sources") && f["sources"].is_array())
      for (const auto& s : f["sources"])
        if (s.is_object()) refs.insert(source_id(s));

  Json m = Json::object();
  m["version"] = "1.0";
  m["format"] = "tavik";
  m["schema"] = TAVIK_SCHEMA(schema_url_);
  m["generated_at"] = utc_now_text();
  Json generator = Json::object();
  generator["name"] = "velmora";
  generator["version"] = "1.0.0";
  m["generator"] = generator;
  Json inv = Json::object();
  inv["id"] = investigation_id_;
  // Without a loaded investigation the question is written as null, while the id still comes from
  // the constructor.
  inv["question"] = investigation_.is_object() ? investigation_["question"] : Json(nullptr);
  m["investigation"] = inv;
  m["contributor"] = contributor(contributor_id_, contributor_address_);
  Json contents = Json::object();
  contents["files"] = entries;
  contents["total_files"] = entries.size();
  contents["total_size_bytes"] = total;
  m["contents"] = contents;
  Json stats = Json::object();
  stats["findings"] = findings_.size();
  stats["hypotheses"] = hypotheses_.size();
  stats["challenges"] = challenges_.size();
  stats["references"] = refs.size();
  m["statistics"] = stats;
  // The manifest is written after the walk and has no entry of its own: it could not contain its
  // own digest.
  write_json(artefact_path / "manifest.json", m);
}

std::string generate_tavik_artefact(neo4j::Driver& driver, const std::string& investigation_id,
                                    const std::string& schema_url, const fs::path& output_dir,
                                    const std::optional<std::string>& contributor_id,
                                    const std::optional<std::string>& contributor_address, const std::string& name,
                                    ExistingFolder existing) {
  // A new generator for each call means that its record lists start empty.
  TavikArtefactGenerator generator(driver, investigation_id, schema_url, contributor_id, contributor_address);
  return generator.generate(output_dir, name, existing);
}

Json parse_json_field(const Json& value) {
  if (!value.is_string()) return value;
  // Any valid JSON text is decoded, not only lists and maps: "5" becomes the number 5. Text that
  // does not parse is returned unchanged.
  auto parsed = json::try_parse(value.get<std::string>());
  return parsed ? *parsed : value;
}

std::string source_id(const Json& source) {
  // A key with an empty value counts as not set, so a source with an empty doi falls through to
  // its pmid, url or title.
  auto set = [&](const char* key) { return source.contains(key) && !is_empty(source[key]); };
  // The strongest identifier wins: a source with doi 10.1/x and a url gets "doi:10.1/x". Two
  // records that cite it with different urls therefore share one reference. The prefix keeps equal
  // values of different kinds apart.
  if (set("doi")) return "doi:" + plain_text(source["doi"]);
  if (set("pmid")) return "pmid:" + plain_text(source["pmid"]);
  if (set("url")) return "url:" + plain_text(source["url"]);
  // Only the first 50 characters of a title count, so longer titles that agree in these are
  // treated as one source.
  if (set("title")) return "title:" + platform::text::slice(plain_text(source["title"]), 0, 50);
  // The last resort is a hash of the whole record with sorted keys, so the order of its fields
  // does not matter, but a change in any field gives a new id.
  return "hash:" + platform::digest::md5_hex(hashing_json(source)).substr(0, 12);
}

double avg_confidence(const std::vector<Json>& items) {
  double sum = 0;
  int count = 0;
  for (const auto& i : items) {
    // An item without a number is left out of the sum and of the count: 0.9, null and 0.6 average
    // to 0.75, not 0.5.
    if (!i.contains("confidence") || !i["confidence"].is_number()) continue;
    sum += i["confidence"].get<double>();
    ++count;
  }
  if (count == 0) return 0.0;
  // Correctly rounded decimal text of the exact quotient, halves to even: Python's round(x, 3).
  char buf[64];
  // For 0.9, 0.8 and 0.8 the quotient 0.8333... is printed as "0.833" and read back as that
  // number.
  std::snprintf(buf, sizeof buf, "%.3f", sum / count);
  return std::strtod(buf, nullptr);
}

std::string merkle_root(std::vector<std::string> leaves) {
  if (leaves.empty()) return platform::digest::sha256_hex("");
  // A single leaf is its own root and is not hashed again.
  if (leaves.size() == 1) return leaves.front();
  // Three leaves a, b, c become a, b, c, c; the next level is H(ab), H(cc), and the root is the
  // hash of these two joined.
  if (leaves.size() % 2) leaves.push_back(leaves.back());
  while (leaves.size() > 1) {
    std::vector<std::string> next;
    for (std::size_t i = 0; i < leaves.size(); i += 2) {
      // An odd level above the leaves pairs its last hash with itself.
      const std::string& right = i + 1 < leaves.size() ? leaves[i + 1] : leaves[i];
      // The hexadecimal texts are joined and hashed, not the raw digest bytes; a verifier must do
      // the same to reach this root.
      next.push_back(platform::digest::sha256_hex(leaves[i] + right));
    }
    leaves = std::move(next);
  }
  return leaves.front();
}

std::string hashing_json(const Json& value) {
  json::DumpOptions o;
  // Sorted keys and plain ASCII give equal values equal text. ids_hash and source_id hash this
  // text, so another option here would change the hashes and fallback ids they produce.
  o.sort_keys = true;
  o.ensure_ascii = true;
  return json::dumps(value, o);
}

std::string file_json(const Json& value) {
  json::DumpOptions o;
  o.indent = 2;
  // The files are meant to be read by people, so letters outside ASCII stay as they are. Digests
  // are taken from the bytes on disk, so this form does not have to match the hashing form.
  o.ensure_ascii = false;
  return json::dumps(value, o);
}

std::string utc_now_text() { return platform::time::utc_isoformat_z(platform::time::now()); }

namespace {

// Marks that reorder or hide the text around them: bidirectional embeddings, overrides and
// isolates, the implicit direction marks, zero-width characters and the line separators.
bool invisible_mark(char32_t cp) {
  return cp == 0x061c || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff;
}

bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// The code point that starts at in[at] and its length in bytes; length 0 for a byte that starts
// no well-formed UTF-8 sequence.
std::pair<char32_t, std::size_t> decode(std::string_view in, std::size_t at) {
  const auto b = static_cast<unsigned char>(in[at]);
  if (b < 0x80) return {b, 1};
  // Continuation bytes and 0xC0 or 0xC1 give 0, since no sequence starts with them. Bytes from
  // 0xF5 up come out as 3 and are refused by the next line, which also refuses a sequence cut off
  // by the end of the text.
  const std::size_t n = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 0;
  if (n == 0 || (n == 3 && b > 0xef) || at + n > in.size()) return {0, 0};
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For E2 80 AE the value goes from 0x2 to 0x80 to 0x202E.
  char32_t cp = b & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(in[at + i]);
    if ((c & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3f);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values beyond Unicode. E0 80 AF would decode to 0x2F, a
  // "/", in three bytes, but three bytes must give at least 0x800.
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, n};
}

// "\x1b" (two digits) or "\u202e" (four).
std::string hex_escape(char letter, int digits, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", letter, digits, value);
  return buf;
}

}  // namespace

std::string printable(std::string_view in) {
  // Backslashes already in the text are not escaped, so the result is for display and cannot be
  // turned back into the input with certainty.
  std::string out;
  out.reserve(in.size());
  for (std::size_t at = 0; at < in.size();) {
    const auto [cp, n] = decode(in, at);
    if (n == 0) {
      // Only this one byte is consumed, so a well-formed character directly after a stray byte is
      // still shown.
      out += hex_escape('x', 2, static_cast<unsigned char>(in[at]));
      ++at;
      continue;
    }
    if (cp < 0x80 && control(cp))
      out += hex_escape('x', 2, static_cast<unsigned>(cp));
    else if (control(cp) || invisible_mark(cp))
      out += hex_escape('u', 4, static_cast<unsigned>(cp));
    else
      out.append(in.substr(at, n));
    at += n;
  }
  return out;
}

std::optional<std::string> name_fault(const std::string& name) {
  // The first fault found is returned as a phrase that can follow the name in a message; nullopt
  // means the name can serve as a single path component.
  if (name.empty() || name == "." || name == "..") return "is no file name";
  if (name[0] == '.') return "starts with a dot";
  if (name.find('/') != std::string::npos) return "holds a /";
  for (std::size_t at = 0; at < name.size();) {
    const auto [cp, n] = decode(name, at);
    if (n == 0) return "is not UTF-8 text";
    if (control(cp)) return "holds a control character";
    if (invisible_mark(cp)) return "holds a character that reorders or hides text";
    at += n;
  }
  return std::nullopt;
}

bool is_artefact_snapshot(const Json& document) {
  // The test for an object comes first, because value() works only on objects. A missing field
  // reads as null and equals neither constant.
  return document.is_object() && document.value("version", Json()) == VLMR_VERSION &&
         document.value("type", Json()) == SNAPSHOT_TYPE;
}

namespace {

// A file descriptor closed when it goes.
struct OpenFile {
  int fd = -1;
  explicit OpenFile(int f) : fd(f) {}
  // The moved-from object gets -1, so the descriptor is closed once, by its new owner.
  OpenFile(OpenFile&& other) noexcept : fd(other.fd) { other.fd = -1; }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The file opened for reading when it is a regular file: a link is not followed, and opening a
// FIFO or a device neither blocks nor reads it. Its size is given too.
OpenFile open_regular(const fs::path& file, std::uintmax_t& size) {
  OpenFile f(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  struct stat st {};
  // The type and size are asked of the open descriptor, not of the path, so they belong to the
  // file that is then read even if the path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  if (!S_ISREG(st.st_mode)) throw NotARegularFile(file.string() + " is not a regular file");
  size = static_cast<std::uintmax_t>(st.st_size);
  return f;
}

// Calls use(block) for each block of the file; returns the bytes read.
template <typename Use>
std::uintmax_t read_blocks(const OpenFile& f, const fs::path& file, Use use) {
  std::string block(1 << 16, '\0');
  std::uintmax_t total = 0;
  for (;;) {
    // A read may return less than a full block, so only the n bytes received are passed on. An
    // interrupted call is repeated, and 0 means the end of the file.
    const ssize_t n = ::read(f.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    if (n == 0) return total;
    use(std::string_view(block.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uintmax_t>(n);
  }
}

}  // namespace

FileDigest digest_file(const fs::path& file) {
  std::uintmax_t size = 0;
  const OpenFile f = open_regular(file, size);
  platform::digest::Sha256 sha256;
  platform::digest::Sha3_256 sha3;
  FileDigest d;
  // Both digests are fed from the same pass, and the size is the number of bytes read, not the one
  // reported at opening. The three values therefore describe the same bytes even if the file grows
  // meanwhile.
  d.size = read_blocks(f, file, [&](std::string_view block) {
    sha256.update(block);
    sha3.update(block);
  });
  d.sha256 = sha256.hex_digest();
  d.sha3_256 = sha3.hex_digest();
  return d;
}

std::string read_regular_file(const fs::path& file, const platform::Bound& bound) {
  std::uintmax_t size = 0;
  const OpenFile f = open_regular(file, size);
  const auto refuse = [&] { platform::exceeded("the file holds", bound, "bytes"); };
  // The reported size is checked before memory is reserved for it. The limit is inclusive: with a
  // maximum of 10 bytes, a file of 10 is read and one of 11 is refused.
  if (size > bound.max) refuse();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  read_blocks(f, file, [&](std::string_view block) {
    if (bytes.size() + block.size() > bound.max) refuse();  // it grew while it was read
    bytes.append(block);
  });
  return bytes;
}

}  // namespace velmora::export_::tavik_format
