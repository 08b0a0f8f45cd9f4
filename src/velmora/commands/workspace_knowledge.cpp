#include "velmora/commands/workspace_knowledge.h"
#include "velmora/commands/workspace_knowledge_internal.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "platform/cli.h"
#include "platform/cli_rendered_error.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/table.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "velmora/registry/key_store.h"
#include "velmora/commands/database_offline.h"
#include "velmora/constants.h"
#include "velmora/core/command_context.h"
#include "velmora/core/finding_queries.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/export.h"
#include "velmora/utils/import_label.h"
#include "velmora/mergers/dump_script.h"
#include "velmora/mergers/plain_merger.h"

namespace velmora::commands::workspace {

namespace fs = std::filesystem;
namespace cli = platform::cli;

std::string detail::megabytes(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", ec ? 0.0 : static_cast<double>(size) / 1048576.0);
  return buf;
}

namespace {

using detail::megabytes;

// A workspace's database as these commands reach it.
struct Database {
  utils::DatabaseTarget target;  // its container, runtime and login
  fs::path dir;
  bool elsewhere = false;  // a managed or external database, not run by this machine
  Json config;             // velmora.yaml as it was read when the workspace was opened
  utils::ContainerRuntime& runtime() const { return *target.runtime; }
};

// The workspace's database, an apply interrupted in it taken back first. A missing workspace
// ends the command as its declaration says (status 1); a velmora.yaml that cannot be read with
// the reader's error, status 1.
Database open_database(const core::CommandContext& ctx) {
  const fs::path& dir = ctx.workspace_dir();
  try {
    const auto& ws = ctx.workspace();
    ws.settle_interrupted_apply();
    const std::string& type = ws.database().type;
    return Database{ws.target(), dir, type == "managed" || type == "external", ws.config().data};
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what());
  }
}

// The "*.dump" files of a directory, in listing order.
std::vector<fs::path> dump_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".dump" && it->is_regular_file(ec)) out.push_back(it->path());
  return out;
}

// A list of texts as Python writes it: ['a', "it's"].
std::string list_text(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& t : items) quoted.push_back(platform::text::py_repr(t));
  return "[" + platform::text::join(quoted, ", ") + "]";
}

// apply's own failure line (not of the "Error: ..." form), exit status 1.
[[noreturn]] void apply_failed(cli::Console& console, const std::vector<std::string>& errors) {
  console.echo("Apply failed: " + list_text(errors), true);
  throw cli::Exit{1};
}

// A pulled object is named by the SHA-256 of its bytes, or by the beginning of it when it was
// pulled under a short hash: one whose bytes say otherwise was changed or cut after its pull, or
// is not the commit its name says, and is never run.
void refuse_misnamed(const fs::path& object) {
  const std::string file = object.filename().string();
  const std::string name = file.substr(0, file.size() - std::string_view(".cypher.gz").size());
  const bool hex = name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex)
    throw cli::CommandError("The pulled object " + file + " is not named by a SHA-256 digest; nothing was applied");
  const std::string digest = calculate_checksum(object.string()).substr(std::string_view("sha256:").size());
  if (digest.compare(0, name.size(), name) != 0)
    throw cli::CommandError("The pulled object " + file + " is not what its name says: its SHA-256 is " + digest +
                            "; nothing was applied");
}

// A value as the database shell's plain output writes a text.
std::string plain_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\\\"") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// Refuses a dump that makes an investigation the workspace holds already: it would stand twice
// under one id. False when the database does not answer, so that it cannot tell.
bool refuse_held_investigations(const Database& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return true;
  const utils::RuntimeResult r =
      db.runtime().run_cypher(db.target, {core::finding_queries::held_investigation_ids(), "", std::nullopt});
  if (!r.ok()) return false;
  const std::vector<std::string> lines = r.lines();
  const std::set<std::string> held(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
  std::vector<std::string> both;
  for (const std::string& id : ids)
    if (held.count(plain_text(id)) != 0) both.push_back(id);
  if (both.empty()) return true;
  constexpr std::size_t kNamed = 10;
  std::string named = platform::text::join({both.begin(), both.begin() + std::min(both.size(), kNamed)}, ", ");
  if (both.size() > kNamed) named += " and " + std::to_string(both.size() - kNamed) + " more";
  throw cli::CommandError("The workspace holds investigations this dump makes again: " + named +
                          "; nothing was applied");
}

// ---- backups: one store for both command families ----

void make_backup(cli::Console& console, const Database& db, const std::optional<std::string>& name,
                 const std::string& progress, const std::string& step) {
  std::string backup_name =
      name && !name->empty() ? *name : platform::time::strftime(platform::time::now(), "%Y%m%d_%H%M%S");
  if (!platform::fs::is_plain_component(backup_name))
    throw cli::CommandError("Invalid backup name '" + backup_name + "'");
  if (db.elsewhere)
    throw cli::CommandError("The database of workspace '" + db.target.workspace +
                            "' runs elsewhere: backups of a database elsewhere are made with that server's own tools");
  detail::DatabaseOffline offline(console, db.target.workspace, db.dir, step);
  std::error_code ec;
  fs::create_directory(db.dir / "backups", ec);
  const fs::path file = db.dir / "backups" / (backup_name + ".dump");
  console.echo(progress);
  if (auto error = offline.run(db.target, [&] { return db.runtime().dump_store(db.target, file); })) {
    throw cli::RenderedError("Error creating backup: " + *error);
  }
  if (!fs::is_regular_file(file, ec)) throw cli::CommandError("Backup file not created");
  console.echo("✓ Backed up to backups/" + backup_name + ".dump (" + megabytes(file) + "MB)");
}

// The backup file of a name, or nullopt when the name cannot name one. The name may be given as
// a backup prints it, "backups/<name>.dump" or "<name>.dump"; a backup whose own name ends in
// ".dump" is still found by that name first.
std::optional<fs::path> backup_file(const fs::path& workspace_dir, const std::string& backup_name) {
  const std::string_view prefix = "backups/", suffix = ".dump";
  std::string name = backup_name;
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  auto file_of = [&](const std::string& stem) -> std::optional<fs::path> {
    if (!platform::fs::is_plain_component(stem)) return std::nullopt;
    return workspace_dir / "backups" / (stem + std::string(suffix));
  };
  std::optional<fs::path> exact = file_of(name);
  std::error_code ec;
  if ((exact && fs::is_regular_file(*exact, ec)) || !name.ends_with(suffix)) return exact;
  return file_of(name.substr(0, name.size() - suffix.size()));
}

// The knowledge manifest of a workspace: an empty mapping when the file is missing or empty.
// A file that does not parse, or that holds anything but a mapping with an `imported` list, is
// an error naming the file: it is never replaced by a fresh manifest that forgets its records.
Json read_manifest(const fs::path& workspace_dir) {
  const fs::path file = workspace_dir / "knowledge_manifest.yaml";
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  Json manifest = platform::yaml::load_file(file);
  if (manifest.is_null()) return Json::object();
  if (!manifest.is_object()) throw cli::CommandError(file.string() + " does not hold a mapping");
  if (manifest.contains("imported") && !manifest["imported"].is_array())
    throw cli::CommandError(file.string() + ": 'imported' is not a list");
  return manifest;
}

}  // namespace

// ---- commits ----

Json normalize_for_hash(const Json& data) {
  Json stats = Json::object();
  const Json& given = data.at("stats");
  for (const char* key : {"nodes_total", "relationships_total", "nodes_changed", "relationships_changed"})
    stats[key] = given.contains(key) ? given[key] : Json(0);
  const Json& parent = data.at("parent");
  const bool has_parent = !parent.is_null() && !(parent.is_string() && parent.get<std::string>().empty());
  return Json{{"author", data.at("author")},
              {"message", data.at("message")},
              {"parent", has_parent ? parent : Json(nullptr)},
              {"stats", stats},
              {"timestamp", data.at("timestamp")}};
}

std::string calculate_checksum(const std::string& file_path) {
  std::ifstream in(file_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file_path);
  platform::digest::Sha256 sha;
  char block[4096];
  while (in.read(block, sizeof block) || in.gcount() > 0)
    sha.update(std::string_view(block, static_cast<size_t>(in.gcount())));
  return "sha256:" + sha.hex_digest();
}

void commit(const core::CommandContext& ctx, const std::string& message) {
  cli::Console& console = ctx.console();
  Json store = registry::key_store::load_config();
  Json author =
      store.is_object() && store.contains("auth") && store["auth"].is_object() && store["auth"].contains("velmora_user")
          ? store["auth"]["velmora_user"]
          : Json(nullptr);
  const std::string author_text = author.is_string() ? author.get<std::string>()
                                  : author.is_null() ? "None"
                                                     : author.dump();
  console.echo("New commit from " + author_text);
  if (author.is_null() || (author.is_string() && author.get<std::string>().empty()))
    // As every command that needs a sign-in first: a refusal before anything is read, status 0.
    throw cli::CommandError("Not authenticated. Run: velmora auth login", "", 0);
  const Database db = open_database(ctx);
  // Still marked once the database was opened: running, or not taken back.
  std::error_code ec;
  if (fs::exists(utils::apply_marker_file(db.dir), ec))
    throw cli::CommandError(
        "An apply of a pulled dump is in the graph of workspace '" + ctx.workspace_name() +
        "', running or stopped part-way: a commit now would hold part of it; nothing was committed");
  console.echo("Creating local commit...");
  const fs::path commits = db.dir / ".velmora" / "commits";
  fs::create_directories(commits);
  Json config = db.config;
  Json parent_hash = config.contains("head_commit_hash") ? config["head_commit_hash"] : Json(nullptr);

  const fs::path temp = commits / "temp_export.cypher.gz";
  utils::DatabaseExporter exporter(db.runtime(), db.target.login, ctx.console());
  // The stream never yields the dump itself; the file export's archive replaces what it wrote.
  exporter.export_with_streaming(db.target.container, temp);
  if (!exporter.export_with_file(db.target.container, temp)) throw cli::CommandError("Could not export database");
  const Json stats = {
      {"nodes_total", 0}, {"relationships_total", 0}, {"nodes_changed", 0}, {"relationships_changed", 0}};
  const std::string timestamp = platform::time::isoformat(platform::time::now());
  Json record = normalize_for_hash(
      {{"author", author}, {"message", message}, {"parent", parent_hash}, {"stats", stats}, {"timestamp", timestamp}});
  const std::string hash = platform::digest::sha256_hex(platform::json::canonical(record));
  const fs::path dump = commits / (hash + ".cypher.gz");
  fs::rename(temp, dump);
  Json meta = {{"author", author},   {"hash", hash},
               {"message", message}, {"parent_hash", parent_hash},
               {"pushed", false},    {"size", static_cast<int64_t>(fs::file_size(dump))},
               {"stats", stats},     {"timestamp", timestamp}};
  platform::fs::write_file_atomic(commits / (hash + ".meta"), platform::yaml::dump(meta, {.sort_keys = true}));
  config["head_commit_hash"] = hash;
  core::write_workspace_config(db.dir, config, true);
  console.echo("✓ Created local commit " + hash.substr(0, 8));
  console.echo("  Message: " + message);
  console.echo("  Size: " + megabytes(dump) + "MB");
}

// ---- applying pulled dumps ----

void apply(const core::CommandContext& ctx, const std::string& source, const std::optional<std::string>&, bool dry_run,
           bool yes) {
  cli::Console& console = ctx.console();
  const fs::path& dir = ctx.workspace_dir();
  // SOURCE is the beginning of an object's name without ".gz": a hash, a prefix, or the hash
  // followed by ".cypher".
  std::vector<fs::path> objects, matches;
  std::error_code ec;
  fs::directory_iterator it(dir / "pulls" / "objects", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 10 || name.compare(name.size() - 10, 10, ".cypher.gz") != 0) continue;
    objects.push_back(it->path());
    if (std::string_view(name).substr(0, name.size() - 3).starts_with(source)) matches.push_back(it->path());
  }
  if (matches.size() > 1) {
    std::vector<std::string> names;
    for (const auto& m : matches) names.push_back(m.filename().string().substr(0, 8));
    throw cli::CommandError("Commit " + source + " is ambiguous: it begins " + platform::text::join(names, ", "), "",
                            0);
  }
  if (matches.empty()) {
    std::string available = "\nAvailable commits:";
    for (const auto& o : objects) available += "\n  - " + o.filename().string().substr(0, 8);
    throw cli::CommandError("Commit " + source + " not found", available, 0);
  }
  const fs::path object = matches.front();
  const std::string hash8 = object.filename().string().substr(0, 8);
  const Database db = open_database(ctx);
  const Json& config = db.config;
  mergers::MergerContext context{db.dir, db.target.container,
                                 config.contains("standard") && config["standard"].is_string()
                                     ? config["standard"].get<std::string>()
                                     : "generic/v1",
                                 &db.runtime(), db.target.login};
  console.echo("Applying commit " + hash8 + "...");
  console.echo("Note: Custom mergers not yet implemented, using PlainMerger");
  mergers::PlainMerger merger;

  refuse_misnamed(object);
  // What the dump would do, shown before anything runs: read whole and checked as it streams
  // past, within the same limits as its run.
  mergers::DumpContents contents;
  try {
    context.limits = mergers::DumpLimits::configured(ctx.global());
    contents = mergers::inspect_dump(object, context.limits);
  } catch (const std::exception& e) {
    console.echo(std::string("Validation failed: ") + list_text({e.what()}), true);
    throw cli::Exit{1};
  }
  const bool told = refuse_held_investigations(db, contents.investigation_ids);
  const mergers::DumpSummary& summary = contents.summary;
  if (dry_run) console.echo("\n=== DRY RUN MODE ===");
  console.echo("File: " + object.filename().string());
  console.echo("  - " + std::to_string(summary.lines) + " lines");
  console.echo("  - " + std::to_string(summary.creates) + " CREATE statements");
  console.echo("  - " + std::to_string(summary.merges) + " MERGE statements");
  console.echo("  - " + std::to_string(summary.matches) + " MATCH statements");
  if (dry_run) {
    if (!told && !contents.investigation_ids.empty())
      console.echo("  (the database does not answer: whether it holds the dump's investigations is not known)");
    console.echo("\nNo changes made (dry run)");
    return;
  }
  if (!yes && !console.confirm("Apply " + hash8 + " to the database?", false, false, "--yes")) return;

  console.echo("  1. Preparing...");
  if (!merger.prepare(context))
    throw cli::CommandError("Database not running or not accessible",
                            "Start it with: velmora start " + ctx.workspace_name());
  console.echo("  2. Validating input...");
  auto valid = merger.validate_input(object);
  if (!valid.is_valid) {
    console.echo("Validation failed: " + list_text(valid.errors.value_or(std::vector<std::string>{})), true);
    throw cli::Exit{1};
  }
  console.echo("  3. Transforming...");
  auto transformed = merger.transform(object, context);
  console.echo("  4. Applying to database...");
  // The dump runs with the database up: what a failure part-way wrote is taken back, and other
  // clients' writes meanwhile are kept (see mergers/dump_script.h).
  auto applied = merger.apply(transformed, context);
  if (!applied.success) apply_failed(console, applied.errors);
  console.echo("  5. Verifying...");
  auto verified = merger.verify(context);
  if (!verified.success) {
    console.echo("Verification failed: " + verified.message, true);
    throw cli::Exit{1};
  }
  console.echo("\n✓ Successfully applied " + hash8);
  if (applied.nodes_created != 0 || applied.relationships_created != 0)
    console.echo("  Created: " + std::to_string(applied.nodes_created) + " nodes, " +
                 std::to_string(applied.relationships_created) + " relationships");
}

// ---- imports of database dumps ----

void import_dump(const core::CommandContext& ctx, const std::string& source, bool overwrite, bool allow_unverified) {
  cli::Console& console = ctx.console();
  const std::vector<std::string> parts = platform::text::split(source, '/');
  const bool plain = std::all_of(parts.begin(), parts.end(), platform::fs::is_plain_component);
  // A missing workspace has no dump either: it is told so.
  const fs::path file = ctx.has_workspace()
                            ? ctx.workspace_dir() / "dumps" / (platform::text::replace_all(source, "/", "_") + ".dump")
                            : fs::path();
  std::error_code ec;
  if (!ctx.has_workspace() || !plain || !fs::is_regular_file(file, ec))
    throw cli::CommandError("No dump for " + source + ". Run pull first.");
  const std::string& workspace_name = ctx.workspace_name();
  // The manifest records the import: one that cannot take the record stops the import before
  // the database is replaced, so no load goes unrecorded.
  Json manifest = read_manifest(ctx.workspace_dir());
  const Database db = open_database(ctx);
  if (!db.runtime().status(db.target, std::nullopt).running) {
    const auto killed = detail::interrupted_offline_step(db.dir);
    throw cli::CommandError("Database not running" +
                            (killed ? " (it was stopped by an interrupted step: " + *killed + ")" : std::string()) +
                            ". Start with: velmora start " + workspace_name);
  }
  detail::DatabaseOffline offline(console, workspace_name, db.dir, "workspace knowledge import");
  if (!overwrite && !console.confirm("Import " + source + " into database?", false, false, "--overwrite")) return;
  console.echo("Importing into database...");
  // The record goes in before the load, so that no store is ever replaced without it (status would
  // call it only downloaded); a load that fails puts the manifest back as it was.
  const fs::path manifest_file = db.dir / "knowledge_manifest.yaml";
  const bool had_manifest = fs::exists(manifest_file, ec);
  const std::string previous = had_manifest ? platform::fs::read_file(manifest_file) : "";
  Json kept = Json::array();
  if (manifest.contains("imported"))
    for (const auto& r : manifest["imported"])
      if (!(r.is_object() && r.contains("source") && r["source"] == source)) kept.push_back(r);
  kept.push_back({{"source", source},
                  {"imported_at", platform::time::isoformat(platform::time::now())},
                  {"size", static_cast<int64_t>(fs::file_size(file))}});
  manifest["imported"] = kept;
  platform::fs::write_file_atomic(manifest_file, platform::yaml::dump(manifest, {.sort_keys = true}));
  if (auto error = offline.run(db.target, [&] {
        return db.runtime().load_store(db.target, {file, allow_unverified});
      })) {
    if (had_manifest)
      platform::fs::write_file_atomic(manifest_file, previous);
    else
      fs::remove(manifest_file, ec);
    throw cli::CommandError("Import failed: " + *error);
  }
  console.echo("✓ Imported " + source + " into database");
}

void knowledge_status(const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  const fs::path& dir = ctx.workspace_dir();
  const Json manifest = read_manifest(dir);
  std::map<std::string, Json> imported;
  if (manifest.contains("imported"))
    for (const auto& r : manifest["imported"])
      if (r.is_object() && r.contains("source") && r["source"].is_string())
        // A dump's file name has "_" where its source has "/".
        imported[platform::text::replace_all(r["source"].get<std::string>(), "/", "_")] = r;
  auto files = dump_files(dir / "dumps");
  if (files.empty()) {
    console.echo("No knowledge dumps found");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& f : files) {
    const std::string stem = f.stem().string();
    auto hit = imported.find(stem);
    std::string when;
    if (hit != imported.end() && hit->second.contains("imported_at") && hit->second["imported_at"].is_string())
      when = hit->second["imported_at"].get<std::string>().substr(0, 10);
    rows.push_back({stem, megabytes(f) + "MB", hit != imported.end() ? "✓ imported" : "○ downloaded",
                    hit != imported.end() ? when : "-"});
  }
  console.echo(platform::table::format_table({"Source", "Size", "Status", "Imported"}, rows));
}

// ---- backups ----

void backup(const core::CommandContext& ctx, const std::optional<std::string>& name) {
  make_backup(ctx.console(), open_database(ctx), name, "Creating backup...", "workspace knowledge backup");
}

void restore(const core::CommandContext& ctx, const std::string& backup_name, bool allow_unverified) {
  cli::Console& console = ctx.console();
  // A missing workspace has no backup either: it is told so.
  auto file = ctx.has_workspace() ? backup_file(ctx.workspace_dir(), backup_name) : std::nullopt;
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) throw cli::CommandError("Backup " + backup_name + " not found");
  detail::DatabaseOffline offline(console, ctx.workspace_name(), ctx.workspace_dir(), "workspace knowledge restore");
  if (!console.confirm("This will overwrite current database. Continue?", false)) return;
  const Database db = open_database(ctx);
  console.echo("Restoring from backup...");
  if (auto error = offline.run(db.target, [&] {
        return db.runtime().load_store(db.target, {*file, allow_unverified});
      })) {
    throw cli::CommandError("Restore failed: " + *error);
  }
  console.echo("✓ Restored from " + backup_name);
}

void db_backup(const core::CommandContext& ctx, const std::optional<std::string>& name) {
  make_backup(ctx.console(), open_database(ctx), name, "Creating database backup...", "db backup");
}

void db_applybackup(const core::CommandContext& ctx, const std::string& backup_name, bool allow_unverified) {
  cli::Console& console = ctx.console();
  const Database db = open_database(ctx);
  detail::DatabaseOffline offline(ctx.console(), ctx.workspace_name(), db.dir, "db applybackup");
  auto file = backup_file(db.dir, backup_name);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) {
    std::string available;
    for (const auto& f : dump_files(db.dir / "backups")) available += "\n  - " + f.stem().string();
    throw cli::CommandError("Backup '" + backup_name + "' not found",
                            available.empty() ? "" : "\nAvailable backups:" + available);
  }
  console.echo("WARNING: This will overwrite ALL data in the database.");
  console.echo("For investigation-level restore, use: velmora restore <commit> --inv <inv>");
  console.echo("");
  if (!console.confirm("Continue with applying backup?", false)) return;
  console.echo("Applying backup...");
  if (auto error = offline.run(db.target, [&] {
        return db.runtime().load_store(db.target, {*file, allow_unverified});
      })) {
    throw cli::CommandError("Applying backup failed: " + *error);
  }
  console.echo("✓ Backup '" + backup_name + "' applied successfully");
}

void db_listbackups(const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  auto files = dump_files(open_database(ctx).dir / "backups");
  if (files.empty()) {
    console.echo("No backups found.");
    return;
  }
  std::vector<std::pair<fs::file_time_type, fs::path>> dated;
  std::error_code ec;
  for (const auto& f : files) dated.emplace_back(fs::last_write_time(f, ec), f);
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::vector<std::string>> rows;
  for (const auto& [when, f] : dated) {
    auto tp = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::file_clock::to_sys(when));
    rows.push_back({f.stem().string(), megabytes(f) + " MB", platform::time::strftime(tp, "%Y-%m-%d %H:%M")});
  }
  console.echo("");
  console.echo("Database backups for workspace '" + ctx.workspace_name() + "':");
  console.echo("");
  console.echo(platform::table::format_table({"Name", "Size", "Created"}, rows));
}

}  // namespace velmora::commands::workspace

namespace wk = velmora::commands::workspace;

VELMORA_COMMAND(workspace_knowledge_commit) { wk::commit(context, args.text("message")); }
VELMORA_COMMAND(knowledge_apply) {
  wk::apply(context, args.text("source"), args.non_empty("merger"), args.flag("dry_run"), args.flag("yes"));
}
VELMORA_COMMAND(workspace_knowledge_import) {
  wk::import_dump(context, args.text("source"), args.flag("overwrite"), args.flag("allow_unverified"));
}
VELMORA_COMMAND(workspace_knowledge_status) { wk::knowledge_status(context); }
VELMORA_COMMAND(knowledge_backup) { wk::backup(context, args.non_empty("name")); }
VELMORA_COMMAND(workspace_knowledge_restore) {
  wk::restore(context, args.text("backup_name"), args.flag("allow_unverified"));
}
VELMORA_COMMAND(db_backup) { wk::db_backup(context, args.non_empty("name")); }
VELMORA_COMMAND(db_applybackup) {
  wk::db_applybackup(context, args.text("backup_name"), args.flag("allow_unverified"));
}
VELMORA_COMMAND(db_listbackups) { wk::db_listbackups(context); }
