// Knowledge versioning of single investigations, in the manner of a version-control system:
// per-investigation commits (not workspace-level), snapshots in the .vlmr JSON format (not
// .cypher.gz), automatic tracking of imports, and a tree hash plus a commit hash for every commit.
//
// A workspace keeps one store per investigation (its layout: velmora/knowledge_store/store.h);
// this module writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/cli.h"
#include "platform/http.h"
#include "platform/json.h"
#include "velmora/commands/knowledge_reports.h"
#include "velmora/config.h"
#include "velmora/knowledge_store/store.h"
#include "velmora/mergers/knowledge_combiner.h"

#pragma GCC visibility push(default)

namespace velmora::platform::neo4j {
class Driver;
class Transaction;
}  // namespace velmora::platform::neo4j

namespace velmora::commands::knowledge {

namespace fs = std::filesystem;

// ---- workspace and database access, status and log: velmora/commands/knowledge_reports.h --------

// ---- the commit store ---------------------------------------------------------------------------

// The store's reading side (its layout, HEAD, the commit records, the id rule) is the knowledge
// store library's, shared with the investigation listing.
using knowledge_store::check_investigation_id;
using knowledge_store::InvalidName;

// <workspace>/.velmora/investigations/<inv_id>, created with its commits/ directory. Checks the
// id first (InvalidName), so nothing is created for a bad one.
fs::path get_investigation_dir(const fs::path& workspace_path, const std::string& inv_id);

using knowledge_store::get_head_commit;
using knowledge_store::verified_head_commit;
void set_head_commit(const fs::path& inv_dir, const std::string& commit_hash);

// SHA-256 (lower-case hex) of "velmora-tree <length>\0" followed by the canonical snapshot bytes.
std::string calculate_tree_hash(std::string_view vlmr_content);
// calculate_tree_hash of the snapshot's canonical form, which a big snapshot gets written by
// several threads.
std::string snapshot_tree_hash(const Json& vlmr_data);
// SHA-256 of "velmora-commit <length>\0" followed by the canonical commit record {author,
// investigation, message, parent, timestamp, tree}; parent null for a first commit.
std::string calculate_commit_hash(const std::string& tree_hash, const std::optional<std::string>& parent_hash,
                                  const std::string& author, const std::string& timestamp, const std::string& message,
                                  const std::string& investigation_id);

// Stores one commit (snapshot file, metadata file, then HEAD) and gives its hash. `source` is
// recorded only for commit_type "import" and when it is a non-empty mapping.
std::string create_commit(const fs::path& workspace_path, const std::string& inv_id, const std::string& message,
                          const std::string& commit_type, const std::string& author, const Json& vlmr_data,
                          const Json& source = nullptr);

// The text of a snapshot file: indent 2, keys in the snapshot's own order, ASCII only.
std::string snapshot_file_text(const Json& vlmr_data);

// ---- snapshots ------------------------------------------------------------------------------------

// The investigation snapshot (format version 3) of inv_id as the graph holds it now, naming its
// schema below `schema_url` (the schema host, config::schema_url). With no driver, the reduced
// snapshot (header with the id alone, empty lists, three zero counts). Temporal property values
// become the text the database gives them. Database errors reach the caller.
Json export_investigation_to_vlmr(platform::neo4j::Driver* driver, const std::string& inv_id,
                                  const std::string& schema_url);
// The same snapshot as an open transaction sees the graph, its own writes included.
Json export_investigation_in(platform::neo4j::Transaction& tx, const std::string& inv_id,
                             const std::string& schema_url);

// ---- the snapshot writer --------------------------------------------------------------------------

// A record's properties in a form the graph stores: texts, numbers and booleans unchanged, lists
// and mappings as their JSON text, null and anything else left out.
Json clean_props(const Json& props);

// Writes a snapshot's content as investigation inv_id, in one transaction: the Investigation node
// (status in_progress, phase "initial", iteration 0, created now), each record merged by id and
// linked from it, and each edge between two of its records. With `replace`, the same transaction
// first removes what the graph holds of inv_id (its node, and its records no other investigation
// holds). Nothing is written, nor removed, when it fails.
void import_to_neo4j(platform::neo4j::Driver& driver, const std::string& inv_id, const std::string& question,
                     const Json& findings, const Json& hypotheses, const Json& challenges, const Json& edges,
                     const std::optional<std::string>& inv_name = std::nullopt, bool replace = false);

// Replaces what the graph holds of inv_id with a committed snapshot's content, in one
// transaction: its records that no other investigation links to are deleted, the others are
// only unlinked; the Investigation node starts again as import makes one (the committed question,
// status in_progress, phase "initial", iteration 0, created now, no other property); then the
// snapshot's records and edges are written back with their own values. Gives the number of nodes
// deleted. With keep_investigation, the Investigation node keeps its properties (only updated_at
// changes) and is not made when the graph has none, as a merge leaves it.
std::int64_t restore_snapshot_content(platform::neo4j::Driver& driver, const std::string& inv_id, const Json& snapshot,
                                      bool keep_investigation = false);

// Writes a merge decision's additions into investigation inv_id, in one transaction: each item
// merged by id (a record another investigation holds too is the same node, refreshed and then
// held by both) and linked from inv_id, each edge between two members of inv_id by the snapshot
// writer's type rule. The investigation's own properties change only in updated_at. Gives false,
// with nothing written, when the decision holds no item and every edge it names is there already
// or joins no two members. Otherwise before_commit, when given, runs inside the transaction just
// before it commits (a throw rolls it back).
bool apply_merge_decision(platform::neo4j::Driver& driver, const std::string& inv_id,
                          const mergers::MergeDecision& decision,
                          const std::function<void(platform::neo4j::Transaction&)>& before_commit = {});

// ---- import history -------------------------------------------------------------------------------

void update_import_history(const fs::path& workspace_path, const std::string& inv_id, const std::string& source,
                           const std::string& source_version, const std::string& source_commit,
                           std::int64_t findings_imported, std::int64_t findings_skipped);
// The newest import record of `source`, or nothing.
std::optional<Json> get_last_import_from_source(const fs::path& workspace_path, const std::string& inv_id,
                                                const std::string& source);

// ---- the hosted knowledge registry ----------------------------------------------------------------

// A registry reply that counts as success: status 200 or 201, nothing else.
bool is_success_response(const platform::http::Response& response);
// "Error <action>: <status>" on the console's stderr, then "  Details: " with the body's `detail`
// (or the whole body when it is a JSON object without one, or its first 200 characters when it is
// no object).
void log_error_response(platform::cli::Console& console, const platform::http::Response& response,
                        std::string_view action);

// ---- commands ---------------------------------------------------------------------------------------

// Each command but fetch acts on the context's workspace (the one --ws names).
void commit(const std::string& investigation, const core::CommandContext& ctx, const std::string& message);
void export_knowledge(const std::string& investigation, const core::CommandContext& ctx, const std::string& fmt,
                      const std::optional<std::string>& output);
void restore(const std::string& commit_hash, const std::string& inv, const core::CommandContext& ctx);
// Publishes the unpushed commits of an investigation through a remote of the workspace.
void push(const std::string& investigation, const core::CommandContext& ctx, const std::string& remote);
// Downloads a published snapshot of owner/repo/investigation[:commit] into the snapshot cache,
// saying on `console` what it does, from the registry and within the limits `global` names.
void fetch(platform::cli::Console& console, const config::Config& global, const std::string& source,
           const std::optional<std::string>& commit_ref);
// The newest cached snapshot of SOURCE INTO the existing investigation `into`, as the named
// combiner decides.
void merge(const std::string& source, const std::string& into, const core::CommandContext& ctx,
           const std::string& merger_name);
// A new investigation from the newest cached snapshot of owner/repo/investigation.
void import_knowledge(const std::string& source, const core::CommandContext& ctx,
                      const std::optional<std::string>& name, bool newid, bool force);

}  // namespace velmora::commands::knowledge

#pragma GCC visibility pop
