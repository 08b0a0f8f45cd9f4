/*
 * Keeps named sets of workspaces as cluster documents and starts or stops the databases of a whole
 * set. Creating a cluster and adding to it write the document; listing, showing, starting and
 * stopping read it. Starting and stopping turn each member record into its workspace, runtime and
 * running state, act on that, and sort the members by outcome, so a failed compose call for one
 * member is reported at the end and the others still get their turn. Stopping works in two passes:
 * it settles every choice with the user first and touches the databases afterwards.
 */
#include "velmora/commands/cluster.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/table.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "velmora/constants.h"
#include "velmora/core/clusters.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::commands::cluster {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

// The cluster commands report their refusals and then end normally, with status 0.
[[noreturn]] void refuse(const std::string& message, std::string then = "") {
  // Callers rely on this not returning: existing_cluster and add look through the optional path
  // right after a refusal that covers its being empty.
  throw cli::CommandError(message, std::move(then), 0);
}

using core::cluster_file;

Json read_cluster(const fs::path& file) { return core::read_cluster_file(file); }
void write_cluster(const fs::path& file, const Json& doc) { core::write_cluster_file(file, doc); }

void skip_unreadable(cli::Console& console, const fs::path& file, const std::exception& e) {
  console.echo("Warning: Skipping " + file.filename().string() + ": " + e.what(), true);
}

// The cluster file of an existing cluster, read; refused when there is none or it cannot be read.
struct Cluster {
  // Kept beside the document because stop needs it to tell this cluster's own file from the
  // others.
  fs::path file;
  Json doc;
};
// An invalid name gives no path and is reported as not found, like a valid name without a file.
// With `ec` passed, a file test that fails counts as no file and does not throw.
Cluster existing_cluster(const std::string& name) {
  auto file = cluster_file(name);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) {
    refuse("Cluster '" + name + "' not found");
  }
  try {
    return Cluster{*file, read_cluster(*file)};
  } catch (const std::exception& e) {
    refuse("Cannot read cluster '" + name + "': " + e.what());
  }
}

std::vector<Json> members_of(const Json& doc) { return core::cluster_members(doc); }

// Gives a value as text for display: a missing or null value becomes the fallback, a string comes
// without quotes, and anything else comes as JSON, so a port stored as the number 7687 shows as
// 7687. An empty string is a value and does not bring in the fallback.
std::string text_of(const Json& doc, const char* key, const std::string& fallback) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string member_name(const Json& m) { return text_of(m, "name", ""); }

// Every other cluster file, in directory order; files that cannot be read are passed over.
std::vector<Json> other_clusters(cli::Console& console, const fs::path& own_file) {
  std::vector<Json> out;
  // The cluster's own file is passed over without a warning, because existing_cluster has already
  // read it or refused.
  const auto skip_unless_own = [&](const fs::path& file, const std::exception& e) {
    if (file.filename() != own_file.filename()) skip_unreadable(console, file, e);
  };
  for (auto& cluster : core::cluster_files(skip_unless_own))
    if (cluster.path.filename() != own_file.filename()) out.push_back(std::move(cluster.doc));
  return out;
}

// Whether the member's database runs; nullopt when the engine's program cannot be found, so
// that a missing Docker is reported as such rather than as a database that is down.
std::optional<bool> database_running(const fs::path& workspace, utils::Runtimes& runtimes) {
  const utils::DatabaseStatus status = core::database_status(workspace, runtimes);
  if (status.program_missing) return std::nullopt;
  return status.running;
}

// One member as start and stop see it: its workspace directory (none when missing), the
// runtime that workspace was made with, and whether its database runs (none when the engine's
// program cannot be found).
struct MemberDatabase {
  std::string name;
  std::optional<fs::path> workspace;
  utils::ContainerRuntime* runtime = nullptr;
  std::optional<bool> running;
};
// Callers must test `workspace` first. Without one, `runtime` stays null and `running` stays
// empty, and an empty `running` beside a workspace means something else: the engine's program is
// missing.
MemberDatabase member_database(const Json& member, utils::Runtimes& runtimes) {
  MemberDatabase db{member_name(member), std::nullopt, nullptr, std::nullopt};
  db.workspace = core::find_workspace(db.name);
  if (!db.workspace) return db;
  // The pointer is borrowed from workspace_runtime's result; MemberDatabase does not own it.
  db.runtime = &core::workspace_runtime(*db.workspace, runtimes);
  db.running = database_running(*db.workspace, runtimes);
  return db;
}

utils::ComposeTarget compose_in(const fs::path& workspace) { return utils::ComposeTarget{std::nullopt, workspace}; }

void echo_block(cli::Console& console, const std::string& title, const std::vector<std::string>& entries) {
  // A group without entries loses its title too, so callers can pass all their groups without
  // testing them.
  if (entries.empty()) return;
  console.echo(title);
  for (const auto& e : entries) console.echo("  - " + e);
}

}  // namespace

void create(cli::Console& console, const std::string& name) {
  auto file = cluster_file(name);
  if (!file) {
    refuse("Invalid cluster name '" + name +
           "': use letters, digits, '.', '_' and '-', starting with a letter or digit");
  }
  // The file's directory may not exist before the first cluster is made; when it does, this
  // changes nothing.
  fs::create_directories(file->parent_path());
  std::error_code ec;
  if (fs::exists(*file, ec)) {
    refuse("Cluster '" + name + "' already exists");
  }
  Json doc = Json::object();
  doc["name"] = name;
  doc["members"] = Json::array();
  // Within these commands the value is shown by list and info; start and stop do not act on it.
  doc["routing"] = "all-to-all";
  doc["created_at"] = platform::time::utc_isoformat_z(platform::time::now());
  write_cluster(*file, doc);
  console.echo("✓ Created cluster: " + name);
}

// Refuses in a fixed order: no such cluster, no usable port in the workspace's configuration, an
// unreadable cluster, a port already taken. The document is written once, after all of these have
// passed.
void add(const std::string& cluster_name, const core::CommandContext& ctx) {
  const std::string& workspace_name = ctx.workspace_name();
  cli::Console& console = ctx.console();
  auto file = cluster_file(cluster_name);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) {
    refuse("Cluster '" + cluster_name + "' not found", "Create it first: velmora cluster create " + cluster_name);
  }
  const fs::path& ws = ctx.workspace_dir();
  // The port as the workspace's file holds it: members keep its type, and an integer and a text
  // of the same digits are different ports.
  Json port;
  try {
    Json cfg = core::read_workspace_config(ws);
    // A port that is missing or that port_number rejects leaves `port` null, which is refused
    // further down.
    if (auto it = cfg.find("port"); it != cfg.end() && core::port_number(*it)) port = *it;
  } catch (const std::exception& e) {
    refuse("Cannot read the configuration of workspace '" + workspace_name + "': " + e.what());
  }
  // For a null port this would be the text "null", but the refusal that follows comes before its
  // first use.
  const std::string port_text = port.is_string() ? port.get<std::string>() : port.dump();
  if (port.is_null()) {
    refuse("Workspace '" + workspace_name + "' has no port configured",
           "Set it with: velmora workspace setport " + workspace_name + " <port>");
  }
  Json doc;
  try {
    doc = read_cluster(*file);
  } catch (const std::exception& e) {
    refuse("Cannot read cluster '" + cluster_name + "': " + e.what());
  }
  const auto members = members_of(doc);
  // Every member is tested, the workspace's own record included: re-adding a member whose port
  // is unchanged is refused by the port it already holds.
  for (const auto& m : members) {
    if (!m.contains("port") || m["port"] != port) continue;
    refuse("Port " + port_text + " already used by " + member_name(m) + " in cluster",
           "Change the workspace's port: velmora workspace setport " + workspace_name + " <new-port>");
  }
  // A workspace that is already a member gets this far when its port differs from the recorded one
  // or the record has none. Recorded with 7687 and now set to 7690, it passes the port test, is
  // found here by name, and the record keeps 7687.
  for (const auto& m : members) {
    if (member_name(m) != workspace_name) continue;
    console.echo("Workspace " + workspace_name + " already in cluster");
    return;
  }
  // Gives push_back an array to add to when the file has no member list or holds something else
  // there.
  if (!doc.contains("members") || !doc["members"].is_array()) doc["members"] = Json::array();
  doc["members"].push_back(Json{{"name", workspace_name}, {"port", port}, {"type", "local"}});
  write_cluster(*file, doc);
  console.echo("✓ Added " + workspace_name + " to cluster " + cluster_name);
  console.echo("  Port: " + port_text);
}

void list(cli::Console& console) {
  // A file without a "name" is listed under its own file name, so lab.yaml shows as "lab".
  // Unreadable files give a warning and no row, so a directory holding nothing else ends with "No
  // clusters found".
  std::vector<std::vector<std::string>> rows;
  for (const auto& cluster :
       core::cluster_files([&](const fs::path&file, const std::exception&e) { skip_unreadable(console, file, e); }))
    rows.push_back({text_of(cluster.doc, "name", cluster.path.stem().string()),
                    std::to_string(members_of(cluster.doc).size()), text_of(cluster.doc, "routing", "unknown")});
  if (rows.empty()) {
    console.echo("No clusters found");
    return;
  }
  console.echo(platform::table::format_table({"Name", "Members", "Routing"}, rows));
}

void info(cli::Console& console, const std::string& name) {
  auto cluster = existing_cluster(name);
  const Json& doc = cluster.doc;
  console.echo("Cluster: " + text_of(doc, "name", name));
  console.echo("Routing: " + text_of(doc, "routing", "all-to-all"));
  console.echo("");
  console.echo("Members:");
  const auto members = members_of(doc);
  if (members.empty()) console.echo("  (no members)");
  for (const auto& m : members) {
    console.echo("  - " + member_name(m));
    console.echo("    Port: " + text_of(m, "port", "none"));
    console.echo("    Type: " + text_of(m, "type", "unknown"));
  }
}

// Goes through the members in file order and puts each in one of three groups, printed once all
// have been tried.
void start(const std::string& cluster_name, const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  auto cluster = existing_cluster(cluster_name);
  const auto members = members_of(cluster.doc);
  if (members.empty()) {
    console.echo("Cluster '" + cluster_name + "' has no members");
    return;
  }
  console.echo("Starting cluster '" + cluster_name + "'...");
  std::vector<std::string> started, already_running, failed;
  for (const auto& m : members) {
    // Looked up inside the loop, so each member's state is read just before it is acted on. The
    // tests below must keep their order: a missing workspace also leaves `running` empty and would
    // otherwise be reported as a missing docker, and `*db.running` may be read after the empty
    // case is out.
    auto db = member_database(m, ctx.runtimes());
    const std::string shown = db.name + " (port " + text_of(m, "port", "none") + ")";
    if (!db.workspace)
      failed.push_back(db.name + " (not found)");
    else if (!db.running)
      failed.push_back(db.name + " (docker not found)");
    else if (*db.running)
      already_running.push_back(shown);
    else if (db.runtime->compose_up(compose_in(*db.workspace), std::nullopt).ok())
      started.push_back(shown);
    else
      failed.push_back(db.name + " (docker error)");
  }
  echo_block(console, "✓ Started:", started);
  echo_block(console, "● Already running:", already_running);
  echo_block(console, "✗ Failed:", failed);
}

// Splits the members into exclusive and shared ones, picks which to stop, plans and then acts.
// Take members a, b and c, with b also in cluster "lab": exclusive_only picks a and c; force picks
// all three unasked; with neither, the user is asked, and a no leaves a and c. Given both flags,
// exclusive_only decides the choice, and force still silences the questions about research agents.
void stop(const std::string& cluster_name, bool exclusive_only, bool force, const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  auto cluster = existing_cluster(cluster_name);
  const auto members = members_of(cluster.doc);
  // A cluster file that cannot be read is warned about and takes no part in the comparison, so a
  // member shared with that cluster alone counts as exclusive.
  const auto others = other_clusters(console, cluster.file);

  // Which members another cluster lists too, with those clusters' names.
  std::vector<std::pair<std::string, std::vector<std::string>>> conflicts;
  std::vector<Json> exclusive;
  for (const auto& m : members) {
    std::vector<std::string> also_in;
    for (const auto& other : others)
      for (const auto& om : members_of(other))
        if (member_name(om) == member_name(m)) {
          // One match is enough for this cluster. Leaving its member loop here keeps its name from
          // appearing twice when it lists the workspace twice, and the search goes on with the
          // next cluster.
          also_in.push_back(text_of(other, "name", ""));
          break;
        }
    if (also_in.empty())
      exclusive.push_back(m);
    else
      conflicts.emplace_back(member_name(m), std::move(also_in));
  }

  std::vector<Json> chosen = members;
  if (exclusive_only) {
    if (exclusive.empty()) {
      console.echo("No exclusive workspaces to stop");
      return;
    }
    console.echo("Stopping " + std::to_string(exclusive.size()) + " exclusive workspace(s)...");
    chosen = exclusive;
  } else if (!conflicts.empty() && !force) {
    console.echo("Warning: Some workspaces belong to other clusters:");
    for (const auto& [name, also_in] : conflicts)
      console.echo("  - " + name + ": also in " + platform::text::join(also_in, ", "));
    // A no narrows the stop and does not cancel the command. When every member is shared,
    // `exclusive` is empty, the plan stays empty, and no database is stopped.
    if (!console.confirm("Stop these shared workspaces anyway?", false, false, "--force")) {
      console.echo("Stopping only exclusive workspaces...");
      chosen = exclusive;
    }
  }

  // Only a stop that succeeded counts as one. A member whose research agent runs is stopped only
  // when the user (or --force) says so, and then the agent is named as left without a database.
  // Every question is asked before the first member is stopped.
  std::vector<std::pair<MemberDatabase, bool>> plan;
  for (const auto& m : chosen) {
    auto db = member_database(m, ctx.runtimes());
    // A member whose workspace is gone has nothing to stop and is left out without a message,
    // whereas start lists it as failed. The second pass depends on this, since it uses `workspace`
    // and `runtime` without testing them.
    if (!db.workspace) continue;
    // The agent matters when the database is known to run and force is off; in the other cases
    // `beside` stays empty and nothing is asked.
    const auto beside = db.running && *db.running && !force ? core::stop_beside_agent(*db.workspace) : std::nullopt;
    if (beside) {
      console.echo(beside->warning, true);
      console.echo(beside->advice);
    }
    // The question is put when there is an agent to speak of; otherwise this is false and the
    // member is stopped.
    const bool asked_to_keep = beside && !console.confirm(beside->question, false, false, "--force");
    plan.emplace_back(std::move(db), asked_to_keep);
  }
  std::vector<std::string> stopped, not_running, failed, kept;
  std::vector<fs::path> stopped_dirs;
  // Acts on the state read while planning, not on a fresh one: a database that went down while the
  // user was answering still gets its compose_down.
  for (const auto& [db, keep] : plan) {
    if (!db.running) {
      failed.push_back(db.name + " (docker not found)");
    } else if (!*db.running) {
      not_running.push_back(db.name);
    } else if (keep) {
      kept.push_back(db.name);
    } else if (db.runtime->compose_down(compose_in(*db.workspace), std::nullopt).ok()) {
      stopped.push_back(db.name);
      // Kept for the notices at the end, which concern databases that did go down; members kept
      // running or failed are not in it.
      stopped_dirs.push_back(*db.workspace);
    } else {
      failed.push_back(db.name + " (docker error)");
    }
  }
  // The title is built even for zero, but echo_block prints nothing for an empty group, so
  // "Stopped 0 workspace(s)" does not appear.
  echo_block(console, "✓ Stopped " + std::to_string(stopped.size()) + " workspace(s):", stopped);
  if (!not_running.empty()) console.echo("○ Already stopped: " + platform::text::join(not_running, ", "));
  if (!kept.empty()) console.echo("○ Left running beside their research: " + platform::text::join(kept, ", "));
  echo_block(console, "✗ Failed to stop:", failed);
  // Comes after all the stops and applies with force too, where the earlier warning was skipped
  // and this is what tells the user about an agent without its database.
  for (const auto& dir : stopped_dirs)
    if (const auto left = core::agent_left_without_database(dir)) console.echo(*left, true);
}

}  // namespace velmora::commands::cluster

namespace cluster = velmora::commands::cluster;

// Commands that need just a console are given that; add, start and stop take the whole context,
// for its workspace or its runtimes.
VELMORA_COMMAND(cluster_create) { cluster::create(context.console(), args.text("name")); }
VELMORA_COMMAND(cluster_add) { cluster::add(args.text("cluster_name"), context); }
VELMORA_COMMAND(cluster_list) { cluster::list(context.console()); }
VELMORA_COMMAND(cluster_info) { cluster::info(context.console(), args.text("name")); }
// --force is accepted and changes nothing: starting makes no port test to force past.
VELMORA_COMMAND(cluster_start) { cluster::start(args.text("cluster_name"), context); }
VELMORA_COMMAND(cluster_stop) {
  cluster::stop(args.text("cluster_name"), args.flag("exclusive_only"), args.flag("force"), context);
}
