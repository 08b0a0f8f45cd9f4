// The Tavik artefact: one investigation of a workspace graph packaged as a folder `<name>.tavik`
// (a version 2 snapshot, references, proposed protocols, digests with a Merkle root and a
// signature record, and a manifest written last), and the rules its readers share.
//
// Three JSON formats use the extension .vlmr: the knowledge versioning's snapshot (version 3),
// this artefact's snapshot (version "2.0", type "tavik_proposal") and the research-tree file
// (version "1.0", type "research_tree"). is_artefact_snapshot tells this one apart.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bound.h"
#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "velmora/errors.h"

#pragma GCC visibility push(default)

namespace velmora::export_::tavik_format {

inline constexpr const char* VLMR_VERSION = "2.0";
inline constexpr const char* SNAPSHOT_TYPE = "tavik_proposal";
// The schema host (config::schema_url) followed by "/vlmr-v2.json".
std::string TAVIK_SCHEMA(const std::string& schema_url);

// The three content files, in the order their digests are leaves of the Merkle root, as paths
// inside the artefact folder.
const std::vector<std::string>& content_files();
// The files every export writes and lists in its manifest: the content files and the two files
// of signatures/, as paths inside the artefact folder.
const std::vector<std::string>& sealed_files();

// What an export does when its folder is already there. An export never removes a file it did
// not write.
enum class ExistingFolder {
  refuse,          // ArtefactExistsError, and nothing is written
  replace_own,     // its own files are replaced; every other file of the folder stays
  next_free_name,  // "<name>-2.tavik", "<name>-3.tavik", ...: the first name no folder has
};

// The artefact folder is there and the export was not asked to replace its files.
class ArtefactExistsError : public VelmoraError {
 public:
  explicit ArtefactExistsError(const std::string& message)
      : VelmoraError(message, platform::ErrorKind::already_exists) {}
};

class TavikArtefactGenerator {
 public:
  // Touches neither the database nor the file system; the caller keeps and closes the driver.
  // The files name their schema below schema_url, the schema host.
  TavikArtefactGenerator(platform::neo4j::Driver& driver, std::string investigation_id, std::string schema_url,
                         std::optional<std::string> contributor_id = std::nullopt,
                         std::optional<std::string> contributor_address = std::nullopt);

  // Loads the investigation and writes the folder output_dir/<name>.tavik ("research-<id>" when
  // name is empty; ".tavik" appended unless it ends so). The folder is claimed with a mkdir that
  // fails when it exists, so two exports never share one; the files are built beside it and
  // moved in one by one, the manifest last. Returns its path. Throws std::invalid_argument for a
  // name that is not a plain file name and ArtefactExistsError as `existing` says. A name that is
  // a link to a folder writes into that folder. The manifest lists every file of the folder but
  // those of `added_after`, which the caller writes once this returns (summary.pdf): an older copy
  // would be listed with digests about to change.
  std::string generate(const std::filesystem::path& output_dir, const std::string& name = "",
                       ExistingFolder existing = ExistingFolder::refuse,
                       const std::vector<std::string>& added_after = {});

  // The steps of generate, for callers and tests that need one of them.
  void load_investigation_data();
  std::filesystem::path generate_vlmr(const std::filesystem::path& artefact_path) const;
  std::filesystem::path generate_references(const std::filesystem::path& artefact_path) const;
  std::filesystem::path generate_protocols(const std::filesystem::path& artefact_path) const;
  std::filesystem::path generate_signatures(const std::filesystem::path& artefact_path,
                                            const std::vector<std::filesystem::path>& files) const;
  // Lists the files of artefact_path and, when given, those of kept_from that the export does not
  // write (the other files of a folder it writes into); none of added_after.
  void generate_manifest(const std::filesystem::path& artefact_path,
                         const std::optional<std::filesystem::path>& kept_from = std::nullopt,
                         const std::vector<std::string>& added_after = {}) const;

  const Json& investigation() const { return investigation_; }  // null when not found
  const std::vector<Json>& findings() const { return findings_; }
  const std::vector<Json>& hypotheses() const { return hypotheses_; }
  const std::vector<Json>& challenges() const { return challenges_; }
  const std::vector<Json>& nodes() const { return nodes_; }
  const std::vector<Json>& edges() const { return edges_; }

 private:
  void load_edges(platform::neo4j::Session& session, const std::string& inv_id);

  platform::neo4j::Driver& driver_;
  std::string investigation_id_;
  std::string schema_url_;
  std::optional<std::string> contributor_id_;
  std::optional<std::string> contributor_address_;
  Json investigation_;
  std::vector<Json> findings_, hypotheses_, challenges_, nodes_, edges_;
};

std::string generate_tavik_artefact(platform::neo4j::Driver& driver, const std::string& investigation_id,
                                    const std::string& schema_url, const std::filesystem::path& output_dir,
                                    const std::optional<std::string>& contributor_id = std::nullopt,
                                    const std::optional<std::string>& contributor_address = std::nullopt,
                                    const std::string& name = "", ExistingFolder existing = ExistingFolder::refuse);

// ---- the rules the writers and the readers share ----------------------------------------------

// A JSON text decoded, the text itself when it is not JSON, any other value unchanged.
Json parse_json_field(const Json& value);
// The source id that de-duplicates references: "doi:", "pmid:", "url:", "title:" (first 50
// characters) or "hash:" (12 hex digits of MD5 over the hashing form).
std::string source_id(const Json& source);
// The average of the present confidences, rounded to three places; 0.0 when there is none.
double avg_confidence(const std::vector<Json>& items);
// Merkle root over hex digests: none gives SHA-256 of "", one gives that leaf, an odd count
// repeats the last leaf once, pairs are joined as hex text and hashed.
std::string merkle_root(std::vector<std::string> leaves);
// findings_hash and hypotheses_hash of the signature record: SHA-256 of the hashing form of the
// list of the records' ids. Throws std::runtime_error for a record without id.
std::string ids_hash(const std::vector<Json>& records);
// The hashing form of JSON: sorted keys, ", " and ": ", non-ASCII as \u escapes.
std::string hashing_json(const Json& value);
// The file form: indent 2, keys in their order, non-ASCII as itself, no final newline.
std::string file_json(const Json& value);
// The current UTC time, "2026-12-19T11:05:03.123456Z" (no fraction when the microseconds are 0).
std::string utc_now_text();
// The text as a line can show it, for printing what a received folder holds: control characters,
// marks that reorder or hide the text around them (U+202E, U+2066, U+200F, ...) and bytes that are
// not UTF-8 become escapes ("\\x1b", "\\u202e", "\\xff").
std::string printable(std::string_view text);
// Why name cannot be the name of one artefact folder: empty, ".", "..", a leading dot, a "/",
// bytes that are not UTF-8, a control character or a mark that reorders or hides text; none for
// a plain name.
std::optional<std::string> name_fault(const std::string& name);
// True for a document of version "2.0" and type "tavik_proposal".
bool is_artefact_snapshot(const Json& document);

// The digests and size of one file, read in blocks.
struct FileDigest {
  std::string sha256;
  std::string sha3_256;
  std::uintmax_t size = 0;
};
// Read without following a link, and without blocking on (or reading) a FIFO or a device: such
// a file throws NotARegularFile; a link, or a file that cannot be read, std::system_error.
FileDigest digest_file(const std::filesystem::path& file);

class NotARegularFile : public VelmoraError {
 public:
  explicit NotARegularFile(const std::string& message) : VelmoraError(message, platform::ErrorKind::invalid_input) {}
};

// The bytes of a regular file, read as digest_file reads; platform::BoundExceeded, naming the
// file, for one of more than bound.max bytes, before anything is read.
std::string read_regular_file(const std::filesystem::path& file, const platform::Bound& bound);

}  // namespace velmora::export_::tavik_format

#pragma GCC visibility pop
