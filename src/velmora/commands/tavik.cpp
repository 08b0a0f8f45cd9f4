#include "velmora/commands/tavik.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <tuple>
#include <sstream>
#include <vector>

#include "platform/bound.h"
#include "platform/cli.h"
#include "platform/cli_rendered_error.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "platform/module_loader.h"
#include "platform/text.h"
#include "platform/time.h"
#include "velmora/config.h"
#include "velmora/core/finding_queries.h"
#include "velmora/core/workspace.h"
#include "velmora/export/tavik_format.h"
#include "velmora/export/tavik_summary.h"
#include "platform/neo4j/value_json.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::tavik {

namespace fs = std::filesystem;
namespace cli = platform::cli;
namespace neo4j = platform::neo4j;
namespace text = platform::text;
namespace tf = export_::tavik_format;

namespace {

const char* const kSignature = "signatures/signature.json";
const char* const kChecksums = "signatures/checksum.sha256";
// Written after the manifest, so listed in none of the folder's records.
const char* const kSummary = "summary.pdf";

// A value of a received JSON file as printable text; strings without their quotes.
std::string shown(const Json& value) {
  if (value.is_string()) return printable(value.get<std::string>());
  if (value.is_null()) return "None";
  return printable(platform::json::dumps(value));
}

const Json& member(const Json& object, const char* key) {
  static const Json none;
  return object.is_object() && object.contains(key) ? object[key] : none;
}
Json member_or(const Json& object, const char* key, Json fallback) {
  const Json& v = member(object, key);
  return v.is_null() && !(object.is_object() && object.contains(key)) ? fallback : v;
}

// rel resolved inside folder when every step is a real directory (no symlink) and the last a
// regular file; nullopt for an absolute name, a ".." step, or anything else.
std::optional<fs::path> regular_file_inside(const fs::path& folder, const std::string& rel) {
  const fs::path p(rel);
  if (rel.empty() || p.is_absolute() || rel.find('\0') != std::string::npos) return std::nullopt;
  fs::path at = folder;
  std::vector<fs::path> parts(p.begin(), p.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".." || parts[i].empty()) return std::nullopt;
    if (parts[i] == ".") continue;
    at /= parts[i];
    std::error_code ec;
    const auto st = fs::symlink_status(at, ec);
    if (ec) return std::nullopt;
    if (i + 1 < parts.size() ? !fs::is_directory(st) : !fs::is_regular_file(st)) return std::nullopt;
  }
  return at;
}

// A file of a received folder, at most the limits.artefact_json_bytes of `global` of it: nullopt
// when it is no regular file inside the folder; BoundExceeded for a larger one.
std::optional<std::string> read_inside(const config::Config& global, const fs::path& folder, const std::string& rel) {
  auto file = regular_file_inside(folder, rel);
  if (!file) return std::nullopt;
  return tf::read_regular_file(*file, config::limit(global, config::limits::artefact_json_bytes));
}

// As read_inside, parsed; a file past the bound is recorded as an error that names it.
std::optional<Json> read_json_inside(const config::Config& global, const fs::path& folder, const std::string& rel,
                                     std::vector<std::string>& errors) {
  try {
    const auto bytes = read_inside(global, folder, rel);
    return bytes ? platform::json::try_parse(*bytes) : std::nullopt;
  } catch (const platform::BoundExceeded& e) {
    errors.push_back(rel + " is not checked: " + e.what());
    return std::nullopt;
  }
}

std::string shown_name(const std::string& typed) {
  fs::path p = fs::path(typed).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  const std::string name = p.filename().string();
  return printable(name == "." ? "" : name);
}

}  // namespace

std::string printable(std::string_view in) { return tf::printable(in); }

std::string size_text(double bytes) {
  const double kb = bytes / 1024;
  return kb < 1024 ? text::fixed(kb, 1) + " KB" : text::fixed(kb / 1024, 2) + " MB";
}

// ---- export -------------------------------------------------------------------------------------

void export_tavik(const core::CommandContext& ctx, const ExportOptions& o) {
  cli::Console& console = ctx.console();
  console.echo("Exporting investigation " + printable(o.investigation_id) + " as Tavik Artefact...");
  console.echo();
  // Its refusals end the command normally, with status 0; a workspace not found is told here,
  // after the heading.
  const std::string& workspace = ctx.workspace_name();
  const fs::path& ws_dir = ctx.workspace_dir();
  if (!fs::exists(core::workspace_config_file(ws_dir)))
    throw cli::CommandError("No configuration found in workspace '" + workspace + "'", "", 0);
  if (o.name && tf::name_fault(*o.name))
    throw cli::CommandError("Artefact name must be a plain file name. Got: " + printable(*o.name) + " (it " +
                                *tf::name_fault(*o.name) + ")",
                            "", 0);
  console.echo("Using workspace: " + workspace);

  std::unique_ptr<neo4j::Driver> driver;
  try {
    const core::Workspace& handle = ctx.workspace();
    console.echo("Connecting to Neo4j at " + handle.database().address() + "...");
    driver = handle.connect();
    core::finding_queries::probe(*driver);
    console.echo("Connected.");
    console.echo();
  } catch (const std::exception& e) {
    if (driver) driver->close();
    throw cli::RenderedError(std::string("Error connecting to Neo4j database: ") + e.what() +
                                 "\nMake sure the workspace database is running: velmora start " + workspace,
                             "", 0);
  }
  struct Closer {
    neo4j::Driver& d;
    ~Closer() { d.close(); }
  } closer{*driver};

  try {
    auto session = driver->session();
    // A node of the older form keeps its question in `question`.
    auto row = core::finding_queries::investigation_headline(session, o.investigation_id);
    if (!row) throw cli::CommandError("Investigation '" + printable(o.investigation_id) + "' not found", "", 0);
    const Json question = row->question;
    if (!question.is_string()) throw std::runtime_error("the investigation has no research question");
    console.echo("Investigation: " + printable(text::slice(question.get<std::string>(), 0, 60)) + "...");
    console.echo("Status: " + shown(row->status));
    console.echo();
  } catch (const cli::CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw cli::RenderedError(std::string("Error querying investigation: ") + e.what(), "", 0);
  }

  fs::path output_dir = ws_dir / "exports";
  if (o.output) {
    // The example goes to stderr under the error line, as the error's second line.
    if (!fs::path(*o.output).is_absolute())
      throw cli::CommandError(
          "Output path must be absolute. Got: " + printable(*o.output) + "\nExample: --output /home/user/exports", "",
          0);
    output_dir = *o.output;
  }
  try {
    platform::fs::ensure_dir(output_dir);
  } catch (const std::exception& e) {
    throw cli::CommandError(std::string("cannot create the output directory: ") + e.what(), "", 0);
  }

  // A timestamped name moves on to the next free one, so two exports in one second get two
  // folders; a chosen name is the user's folder, whose files are replaced only when asked.
  const std::string name = o.name ? *o.name
                                  : "research-" + o.investigation_id + "-" +
                                        platform::time::strftime(platform::time::now(), "%Y%m%d-%H%M%S");
  const auto existing = !o.name       ? tf::ExistingFolder::next_free_name
                        : o.overwrite ? tf::ExistingFolder::replace_own
                                      : tf::ExistingFolder::refuse;

  try {
    tf::TavikArtefactGenerator generator(*driver, o.investigation_id, config::schema_url(ctx.global()), o.contributor,
                                         o.address);
    console.echo("Generating Tavik Artefact...");
    std::string path;
    try {
      const std::vector<std::string> added_after =
          o.include_pdf ? std::vector<std::string>{kSummary} : std::vector<std::string>{};
      path = generator.generate(output_dir, name, existing, added_after);
    } catch (const tf::ArtefactExistsError& e) {
      throw cli::CommandError(e.what(), "", 0);
    }
    for (const char* f : {"research.vlmr", "sources/refs.json", "experiments/protocols.json",
                          "signatures/signature.json", "signatures/checksum.sha256", "manifest.json"})
      console.echo(std::string("  Created: ") + f);
    if (o.include_pdf) {
      try {
        generate_tavik_pdf(path, o.investigation_id);
        console.echo(std::string("  Created: ") + kSummary);
      } catch (const std::exception& e) {
        console.echo(std::string("  Warning: PDF generation failed: ") + e.what(), true);
      }
    }
    console.echo();
    console.echo("Tavik Artefact created: " + printable(path));
    show_artefact_stats(console, ctx.global(), path);
  } catch (const cli::CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw cli::RenderedError(std::string("Error generating Tavik Artefact: ") + e.what(), "", 0);
  }
}

// ---- info ---------------------------------------------------------------------------------------

namespace {

struct ManifestView {
  Json investigation, statistics, contributor, contents;
  Json generated_at;
};

ManifestView view(const Json& m) {
  auto section = [&](const char* key) {
    const Json& v = member(m, key);
    return v.is_object() ? v : Json::object();
  };
  return {section("investigation"), section("statistics"), section("contributor"), section("contents"),
          member_or(m, "generated_at", "Unknown")};
}

double total_size(const ManifestView& v) {
  const Json size = member_or(v.contents, "total_size_bytes", 0);
  return size.is_number() ? size.get<double>() : 0.0;
}

void print_counts(cli::Console& console, const ManifestView& v) {
  console.echo("  Findings: " + shown(member_or(v.statistics, "findings", 0)));
  console.echo("  Hypotheses: " + shown(member_or(v.statistics, "hypotheses", 0)));
  console.echo("  Challenges: " + shown(member_or(v.statistics, "challenges", 0)));
  console.echo("  References: " + shown(member_or(v.statistics, "references", 0)));
}

// The manifest of a folder: nullopt when there is none as a regular file; throws for one that is
// not a JSON object.
std::optional<Json> read_manifest(const config::Config& global, const fs::path& folder) {
  const auto bytes = read_inside(global, folder, "manifest.json");
  if (!bytes) return std::nullopt;
  Json m = platform::json::parse(*bytes);
  if (!m.is_object()) throw std::runtime_error("manifest.json holds no JSON object");
  return m;
}

bool non_empty(const Json& v) { return v.is_string() ? !v.get<std::string>().empty() : !v.is_null(); }

}  // namespace

void show_artefact_stats(cli::Console& console, const config::Config& global, const fs::path& artefact_path) {
  const auto m = read_manifest(global, artefact_path);
  if (!m) return;
  const ManifestView v = view(*m);
  console.echo("Tavik Artefact Statistics:");
  print_counts(console, v);
  console.echo("  Total Size: " + size_text(total_size(v)));
}

void info_tavik(cli::Console& console, const config::Config& global, const std::string& artefact_path) {
  const fs::path folder(artefact_path);
  // Its refusals end the command normally, with status 0.
  if (!fs::exists(folder)) throw cli::CommandError("Tavik Artefact not found: " + printable(artefact_path), "", 0);
  std::optional<Json> m;
  try {
    m = fs::is_directory(folder) ? read_manifest(global, folder) : std::nullopt;
  } catch (const std::exception& e) {
    throw cli::CommandError(std::string("Invalid manifest.json in Tavik Artefact: ") + printable(e.what()), "", 0);
  }
  if (!m) throw cli::CommandError("No manifest.json found in Tavik Artefact", "", 0);
  const ManifestView v = view(*m);
  console.echo("Tavik Artefact: " + shown_name(artefact_path));
  console.echo(std::string(50, '='));
  console.echo();
  console.echo("Investigation ID: " + shown(member_or(v.investigation, "id", "Unknown")));
  console.echo("Question: " + text::slice(shown(member_or(v.investigation, "question", "Unknown")), 0, 70) + "...");
  console.echo();
  console.echo("Statistics:");
  print_counts(console, v);
  console.echo();
  const Json id = member(v.contributor, "id"), address = member(v.contributor, "address");
  if (non_empty(id) || non_empty(address)) {
    console.echo("Contributor:");
    if (non_empty(id)) console.echo("  ID: " + shown(id));
    if (non_empty(address)) console.echo("  Address: " + shown(address));
    console.echo();
  }
  console.echo("Files: " + shown(member_or(v.contents, "total_files", 0)));
  console.echo("Total Size: " + size_text(total_size(v)));
  console.echo();
  console.echo("Generated: " + shown(v.generated_at));
}

// ---- verify -------------------------------------------------------------------------------------

namespace {

// A folder of the format holds a handful of files; a walk that meets more stops there.
constexpr std::size_t kMaxEntries = 10000;

struct Findings {
  std::vector<std::string> errors, warnings;
};

// The figures of the manifest (what `info` shows) against what research.vlmr holds: the
// manifest is covered by no checksum, so a changed one shows only here.
void check_statistics(cli::Console& console, const Json& manifest, const std::optional<Json>& snapshot,
                      std::vector<std::string>& errors) {
  if (!snapshot) {
    console.echo("  [SKIP] No snapshot to compare the statistics with");
    return;
  }
  auto count = [&](const char* key) {
    const Json& list = member(*snapshot, key);
    return Json(list.is_array() ? list.size() : 0);
  };
  std::set<std::string> references;
  const Json& findings = member(*snapshot, "findings");
  if (findings.is_array())
    for (const auto& f : findings)
      if (member(f, "sources").is_array())
        for (const auto& source : f["sources"])
          if (source.is_object()) references.insert(tf::source_id(source));
  const Json& inv = member(*snapshot, "investigation");
  const Json& stats = member(manifest, "statistics");
  const Json& listed = member(manifest, "investigation");
  const std::vector<std::tuple<std::string, Json, Json>> figures = {
      {"statistics.findings", member(stats, "findings"), count("findings")},
      {"statistics.hypotheses", member(stats, "hypotheses"), count("hypotheses")},
      {"statistics.challenges", member(stats, "challenges"), count("challenges")},
      {"statistics.references", member(stats, "references"), Json(references.size())},
      {"investigation.question", member(listed, "question"), member(inv, "question")},
  };
  const std::size_t before = errors.size();
  for (const auto& [key, said, held] : figures)
    if (said != held)
      errors.push_back("manifest.json " + key + " is " + shown(said) + ", research.vlmr holds " + shown(held));
  // An investigation that was not found has no record in the snapshot; the manifest names it.
  if (inv.is_object() && member(listed, "id") != member(inv, "id"))
    errors.push_back("manifest.json investigation.id is " + shown(member(listed, "id")) + ", research.vlmr holds " +
                     shown(member(inv, "id")));
  console.echo(errors.size() == before ? "  [OK] Statistics match research.vlmr"
                                       : "  [FAILED] Statistics do not match research.vlmr");
}

// One file entry of the manifest against the file on disk; its size on disk is added to `total`.
void check_entry(const fs::path& folder, const Json& entry, std::set<std::string>& paths, std::uintmax_t& total,
                 std::vector<std::string>& errors) {
  const Json& path = member(entry, "path");
  if (!path.is_string()) {
    errors.push_back("manifest.json lists a file without a path");
    return;
  }
  const std::string name = fs::path(path.get<std::string>()).lexically_normal().generic_string();
  if (!paths.insert(name).second) errors.push_back("manifest.json lists " + printable(name) + " twice");
  const auto file = regular_file_inside(folder, path.get<std::string>());
  if (!file) {
    errors.push_back("File listed in manifest.json missing: " + printable(name));
    return;
  }
  const tf::FileDigest digest = tf::digest_file(*file);
  total += digest.size;
  if (member(entry, "size_bytes") != Json(digest.size))
    errors.push_back("Size mismatch for " + printable(name) + " in manifest.json");
  if (member(entry, "sha256") != Json(digest.sha256))
    errors.push_back("Checksum mismatch for " + printable(name) + " in manifest.json");
}

std::string kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::symlink: return "a link";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block: return "a block device";
    case fs::file_type::character: return "a character device";
    default: return "no regular file";
  }
}

// Every entry of the folder against the manifest's list: the manifest lists every file but
// itself and the summary written after it, so anything else is a file nobody vouched for. Links
// are not followed and nothing is opened; a FIFO or a device is named, never read.
void check_unlisted(const fs::path& folder, const std::set<std::string>& listed, std::vector<std::string>& errors) {
  std::vector<fs::path> dirs{folder};
  std::size_t seen = 0;
  while (!dirs.empty()) {
    const fs::path dir = dirs.back();
    dirs.pop_back();
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (++seen > kMaxEntries) {
        errors.push_back("The folder holds more than " + std::to_string(kMaxEntries) +
                         " entries; the rest is not checked");
        return;
      }
      entries.push_back(e);
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      const auto status = e.symlink_status();
      const std::string rel = e.path().lexically_relative(folder).generic_string();
      if (fs::is_directory(status))
        dirs.push_back(e.path());
      else if (!fs::is_regular_file(status))
        errors.push_back("Not a regular file: " + printable(rel) + " (" + kind_of(status.type()) + ")");
      else if (!listed.count(rel) && rel != "manifest.json" && rel != kSummary)
        errors.push_back("File not listed in manifest.json: " + printable(rel));
    }
  }
}

// Every file entry of the manifest against the file on disk, its two totals against its list,
// the list against the files that every export writes, and the folder against the list: a list
// cut short, a digest changed or a file added shows here.
void check_listed_files(cli::Console& console, const fs::path& folder, const Json& manifest,
                        std::vector<std::string>& errors) {
  const std::size_t before = errors.size();
  const Json& contents = member(manifest, "contents");
  const Json& files = member(contents, "files");
  std::set<std::string> paths;
  std::uintmax_t total = 0;
  if (files.is_array())
    for (const auto& entry : files) check_entry(folder, entry, paths, total, errors);
  else
    errors.push_back("manifest.json holds no list of files (contents.files)");
  const Json listed_count(files.is_array() ? files.size() : 0);
  if (member(contents, "total_files") != listed_count)
    errors.push_back("manifest.json contents.total_files is " + shown(member(contents, "total_files")) + ", it lists " +
                     shown(listed_count));
  if (errors.size() == before && member(contents, "total_size_bytes") != Json(total))
    errors.push_back("manifest.json contents.total_size_bytes is " + shown(member(contents, "total_size_bytes")) +
                     ", its files hold " + std::to_string(total));
  for (const auto& own : tf::sealed_files())
    if (!paths.count(own)) errors.push_back("manifest.json does not list " + own);
  check_unlisted(folder, paths, errors);
  console.echo(errors.size() == before ? "  [OK] Files match manifest.json"
                                       : "  [FAILED] Files do not match manifest.json");
}

// The investigation and the contributor of the manifest (what `info` shows) against those of the
// signature record.
void check_contributor(cli::Console& console, const Json& manifest, const std::optional<Json>& signature,
                       std::vector<std::string>& errors) {
  if (!signature || !signature->is_object()) return;
  const std::size_t before = errors.size();
  const Json& listed = member(manifest, "contributor");
  const Json& signed_by = member(*signature, "contributor");
  for (const char* key : {"id", "address"})
    if (member(listed, key) != member(signed_by, key))
      errors.push_back(std::string("manifest.json contributor.") + key + " is " + shown(member(listed, key)) + ", " +
                       kSignature + " holds " + shown(member(signed_by, key)));
  const Json& investigation = member(member(manifest, "investigation"), "id");
  if (member(*signature, "investigation_id") != investigation)
    errors.push_back(std::string(kSignature) + " investigation_id is " + shown(member(*signature, "investigation_id")) +
                     ", manifest.json holds " + shown(investigation));
  console.echo(errors.size() == before ? std::string("  [OK] Contributor matches ") + kSignature
                                       : std::string("  [FAILED] Contributor does not match ") + kSignature);
}

void check_manifest(cli::Console& console, const config::Config& global, const fs::path& folder,
                    const std::optional<Json>& signature, const std::optional<Json>& snapshot,
                    std::vector<std::string>& errors) {
  console.echo("Verifying manifest...");
  std::optional<Json> manifest;
  try {
    manifest = read_manifest(global, folder);
  } catch (const platform::BoundExceeded& e) {
    errors.push_back(std::string("manifest.json is not checked: ") + e.what());
  } catch (const std::exception&) {
    errors.push_back("manifest.json holds no JSON object");
  }
  if (!manifest) {
    console.echo("  [SKIP] No manifest to compare");
    return;
  }
  check_listed_files(console, folder, *manifest, errors);
  check_contributor(console, *manifest, signature, errors);
  check_statistics(console, *manifest, snapshot, errors);
}

// The required files; returns the snapshot when research.vlmr holds an artefact snapshot.
std::optional<Json> check_required(cli::Console& console, const config::Config& global, const fs::path& folder,
                                   Findings& found) {
  console.echo("Checking required files...");
  for (const char* name :
       {"manifest.json", "research.vlmr", "sources/refs.json", "experiments/protocols.json", kSignature, kChecksums}) {
    if (regular_file_inside(folder, name)) {
      console.echo(std::string("  [OK] ") + name);
    } else {
      console.echo(std::string("  [MISSING] ") + name);
      found.errors.push_back(std::string("Missing required file: ") + name);
    }
  }
  console.echo();
  // Three formats share the extension .vlmr; this folder's must be the artefact snapshot.
  if (!regular_file_inside(folder, "research.vlmr")) return std::nullopt;
  const std::size_t before = found.errors.size();
  auto doc = read_json_inside(global, folder, "research.vlmr", found.errors);
  if (doc && tf::is_artefact_snapshot(*doc)) return doc;
  if (found.errors.size() == before)
    found.errors.push_back("research.vlmr is not a Tavik artefact snapshot (version 2.0, type tavik_proposal)");
  return std::nullopt;
}

// The pieces of a checksum line between its runs of exactly two spaces.
std::vector<std::string> checksum_pieces(const std::string& line) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0;;) {
    const auto next = line.find("  ", at);
    pieces.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return pieces;
    at = next + 2;
  }
}

// The checksum file's text; none when it is not there as a regular file or is past the bound
// (recorded).
std::optional<std::string> checksum_text(const config::Config& global, const fs::path& folder, Findings& found) {
  try {
    return read_inside(global, folder, kChecksums);
  } catch (const platform::BoundExceeded& e) {
    found.errors.push_back(std::string(kChecksums) + " is not checked: " + e.what());
    return std::string();
  }
}

// The digests of the files as they are now against what the checksum file says of them. Returns
// the file's Merkle Root line (none without one, or without the file).
std::optional<std::string> check_checksums(cli::Console& console, const config::Config& global, const fs::path& folder,
                                           Findings& found) {
  std::set<std::string> listed;
  std::optional<std::string> listed_root;
  console.echo("Verifying checksums...");
  const auto checksums = checksum_text(global, folder, found);
  if (!checksums) {
    console.echo("  [SKIP] No checksum file found");
    found.warnings.push_back("No checksum file for verification");
    console.echo();
    return std::nullopt;
  }
  std::istringstream lines(*checksums);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string t = text::strip(line);
    if (t.empty()) continue;
    if (t[0] == '#') {
      const std::string tag = "# Merkle Root:";
      if (text::starts_with(t, tag)) listed_root = text::strip(t.substr(tag.size()));
      continue;
    }
    const std::vector<std::string> pieces = checksum_pieces(t);
    if (pieces.size() != 2) continue;
    const std::string& expected = pieces[0];
    const std::string& name = pieces[1];
    listed.insert(fs::path(name).lexically_normal().generic_string());
    const auto file = regular_file_inside(folder, name);
    if (!file) {
      console.echo("  [MISSING] " + printable(name));
      found.errors.push_back("Listed file missing: " + printable(name));
    } else if (tf::digest_file(*file).sha256 == expected) {
      console.echo("  [OK] " + printable(name));
    } else {
      console.echo("  [FAILED] " + printable(name));
      found.errors.push_back("Checksum mismatch for " + printable(name));
    }
  }
  if (listed.empty()) found.errors.push_back(std::string("No checksums listed in ") + kChecksums);
  for (const auto& content : tf::content_files())
    if (!listed.count(content))
      found.errors.push_back("Content file not listed in " + std::string(kChecksums) + ": " + content);
  console.echo();
  return listed_root.value_or("");
}

// The record's Merkle root against the content files as they are now (every one must be there)
// and against the checksum file's root line.
void check_root(cli::Console& console, const fs::path& folder, const Json& signature,
                const std::optional<std::string>& listed_root, Findings& found) {
  const Json& record_root = member(signature, "merkle_root");
  if (!record_root.is_string() || record_root.get<std::string>().empty()) {
    found.warnings.push_back("No merkle root in signature");
    return;
  }
  std::vector<std::string> leaves;
  for (const auto& content : tf::content_files())
    if (auto file = regular_file_inside(folder, content)) leaves.push_back(tf::digest_file(*file).sha256);
  const bool all_content = leaves.size() == tf::content_files().size();
  const std::string r = record_root.get<std::string>();
  console.echo("  Merkle Root: " + text::slice(printable(r), 0, 16) + "...");
  if (all_content && r != tf::merkle_root(leaves)) {
    console.echo("  [FAILED] Merkle root does not match the content files");
    found.errors.push_back(std::string("Merkle root in ") + kSignature + " does not match the content files");
  } else {
    console.echo("  [OK] Signature structure valid");
  }
  if (listed_root && *listed_root != r)
    found.errors.push_back(std::string("Merkle Root line of ") + kChecksums + " does not match " + kSignature);
}

// Each content file against its record in content_hashes, so that a checksum file rewritten to
// fit a changed file still fails; a member that names no content file is a record of nothing.
void check_content_hashes(const fs::path& folder, const Json& signature, Findings& found) {
  const Json& hashes = member(signature, "content_hashes");
  std::set<std::string> own_names;
  for (const auto& content : tf::content_files()) {
    const std::string own = fs::path(content).filename().string();
    own_names.insert(own);
    const auto file = regular_file_inside(folder, content);
    if (!file) continue;
    const tf::FileDigest d = tf::digest_file(*file);
    const Json& record = member(hashes, own.c_str());
    const std::string in = " for " + content + " in " + kSignature;
    if (member(record, "sha256") != Json(d.sha256)) found.errors.push_back("Checksum mismatch" + in);
    if (member(record, "sha3_256") != Json(d.sha3_256)) found.errors.push_back("SHA3-256 mismatch" + in);
    if (member(record, "size_bytes") != Json(d.size)) found.errors.push_back("Size mismatch" + in);
  }
  if (hashes.is_object())
    for (const auto& [key, value] : hashes.items())
      if (!own_names.count(key))
        found.errors.push_back(std::string(kSignature) + " content_hashes holds " + printable(key) +
                               ", which is no content file");
}

// The hash of research.vlmr's record ids under `key` against the record's tavik_proposal.<hash>.
void check_ids_hash(const Json& signature, const Json& snapshot, const char* key, const char* hash, Findings& found) {
  const Json& list = member(snapshot, key);
  const Json& recorded = member(member(signature, "tavik_proposal"), hash);
  try {
    const std::vector<Json> records = list.is_array() ? list.get<std::vector<Json>>() : std::vector<Json>{};
    if (recorded == Json(tf::ids_hash(records))) return;
    found.errors.push_back(std::string(kSignature) + " tavik_proposal." + hash + " is not the hash of the " + key +
                           " of research.vlmr");
  } catch (const std::runtime_error& e) {
    found.errors.push_back(std::string(kSignature) + " tavik_proposal." + hash + " cannot be checked: " + e.what());
  }
}

// What the record says of itself: the placeholder repeats its root and names its contributor's
// address, and its two hashes are those of the snapshot's ids.
void check_record(const Json& signature, const std::optional<Json>& snapshot, Findings& found) {
  const Json& placeholder = member(signature, "signature_placeholder");
  if (member(placeholder, "message") != member(signature, "merkle_root"))
    found.errors.push_back(std::string(kSignature) + " signature_placeholder.message is not its merkle_root");
  const Json& address = member(member(signature, "contributor"), "address");
  if (member(placeholder, "signer") != address)
    found.errors.push_back(std::string(kSignature) + " signature_placeholder.signer is " +
                           shown(member(placeholder, "signer")) + ", its contributor.address is " + shown(address));
  if (!snapshot) return;
  check_ids_hash(signature, *snapshot, "findings", "findings_hash", found);
  check_ids_hash(signature, *snapshot, "hypotheses", "hypotheses_hash", found);
}

// The signature record, read whole; none when it is missing or no JSON object.
std::optional<Json> check_signature(cli::Console& console, const config::Config& global, const fs::path& folder,
                                    const std::optional<std::string>& listed_root, const std::optional<Json>& snapshot,
                                    Findings& found) {
  console.echo("Verifying signature...");
  if (!regular_file_inside(folder, kSignature)) {
    found.errors.push_back("No signature file");
    console.echo("  [MISSING] Signature file not found");
    console.echo();
    return std::nullopt;
  }
  const std::size_t before = found.errors.size();
  auto sig = read_json_inside(global, folder, kSignature, found.errors);
  if (!sig || !sig->is_object()) {
    if (found.errors.size() == before) found.errors.push_back("Invalid JSON in signature file");
    console.echo("  [FAILED] Invalid signature format");
    console.echo();
    return std::nullopt;
  }
  check_root(console, folder, *sig, listed_root, found);
  check_content_hashes(folder, *sig, found);
  check_record(*sig, snapshot, found);
  const Json& address = member(member(*sig, "contributor"), "address");
  if (address.is_string() && !address.get<std::string>().empty())
    console.echo("  Contributor: " + text::slice(printable(address.get<std::string>()), 0, 20) + "...");
  else
    found.warnings.push_back("No contributor address in signature");
  console.echo();
  return sig;
}

void print_verdict(cli::Console& console, const Findings& found) {
  console.echo();
  if (!found.errors.empty()) {
    console.echo("Verification FAILED with " + std::to_string(found.errors.size()) + " error(s):", true);
    for (const auto& e : found.errors) console.echo("  - " + e, true);
  } else {
    console.echo("Verification PASSED");
  }
  if (!found.warnings.empty()) {
    console.echo();
    console.echo("Warnings (" + std::to_string(found.warnings.size()) + "):");
    for (const auto& w : found.warnings) console.echo("  - " + w);
  }
}

}  // namespace

void verify_tavik(cli::Console& console, const config::Config& global, const std::string& artefact_path) {
  const fs::path folder(artefact_path);
  // A script tells the verdict by the status, a folder that is not there included.
  if (!fs::exists(folder)) throw cli::CommandError("Tavik Artefact not found: " + printable(artefact_path), "", 1);
  if (!fs::is_directory(folder)) throw cli::CommandError("Tavik Artefact must be a directory (not a file)", "", 1);
  Findings found;
  console.echo("Verifying Tavik Artefact: " + shown_name(artefact_path));
  console.echo();
  const auto snapshot = check_required(console, global, folder, found);
  const auto listed_root = check_checksums(console, global, folder, found);
  const auto signature = check_signature(console, global, folder, listed_root, snapshot, found);
  check_manifest(console, global, folder, signature, snapshot, found.errors);
  console.echo(
      "  Note: the artefact is not signed; its signature record holds a placeholder, so these checks show "
      "that the files fit together, not who made them.");
  print_verdict(console, found);
  // The lines above carry the reasons.
  if (!found.errors.empty()) throw cli::Exit{1};
}

// ---- summary PDF --------------------------------------------------------------------------------

// The PDF layer is loaded only here, so that every other step works on a machine without it.
void generate_tavik_pdf(const fs::path& artefact_path, const std::string& investigation_id) {
  const auto file = regular_file_inside(artefact_path, "research.vlmr");
  if (!file) throw std::runtime_error("research.vlmr not found in " + artefact_path.string());
  const Json snapshot = platform::json::parse(platform::fs::read_file(*file));
  if (!tf::is_artefact_snapshot(snapshot)) throw std::runtime_error("research.vlmr is not a Tavik artefact snapshot");
  auto* write = platform::module_loader::module_symbol<export_::tavik_summary::WriteSummary>(
      "export/tavik_summary", "velmora_export_tavik_summary_write");
  write(snapshot, artefact_path / kSummary, investigation_id);
}

}  // namespace velmora::commands::tavik

namespace {
namespace tk = velmora::commands::tavik;
}

VELMORA_COMMAND(tavik_export) {
  tk::ExportOptions o;
  o.investigation_id = args.text("investigation_id");
  o.output = args.non_empty("output");
  o.name = args.non_empty("name");
  o.contributor = args.non_empty("contributor");
  o.address = args.non_empty("address");
  o.include_pdf = args.flag("include_pdf");
  o.overwrite = args.flag("overwrite");
  tk::export_tavik(context, o);
}

VELMORA_COMMAND(tavik_info) { tk::info_tavik(context.console(), context.global(), args.text("artefact_path")); }

VELMORA_COMMAND(tavik_verify) { tk::verify_tavik(context.console(), context.global(), args.text("artefact_path")); }
