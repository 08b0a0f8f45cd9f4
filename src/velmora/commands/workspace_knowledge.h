// Whole-database knowledge of a workspace: local commits of a Cypher dump, pulls of commits from
// the hosted service, imports of database dumps, and backups restored either way (`velmora
// workspace knowledge ...` and the `db` group's backup commands, which share one store of files
// in <workspace>/backups).
//
// Every step that touches the database goes through the workspace's container runtime and is
// checked: a failed step is reported as a failure, and nothing is recorded after it. Dumps and
// loads run with the database offline (Neo4j 5's neo4j-admin), the container started again
// afterwards whatever happened; a failed load keeps the old store.
#pragma once

#include <optional>
#include <string>

#include "platform/json.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::workspace {

// The hashed record of a workspace-level commit: author, message, parent (null when empty),
// stats (the four counters, 0 where missing) and timestamp.
Json normalize_for_hash(const Json& data);
// "sha256:" and the hex digest of a file's bytes.
std::string calculate_checksum(const std::string& file_path);

void commit(const core::CommandContext& ctx, const std::string& message);
// Downloads one commit of an account's agent ("<account>/<agent>[:<ref>]", ref "latest" by
// default) from the hosted service into pulls/objects and records it in pulls/refs. When the
// download-address reply carries "sha256" (hex, "sha256:" in front or not), the object is kept
// only if its bytes match; without one the pull warns that it is unverified.
void pull(const core::CommandContext& ctx, const std::string& source);
// The table of pulled commits, one row per ref record.
void list_pulls(const core::CommandContext& ctx);
// Runs a pulled dump (pulls/objects/<hash>.cypher.gz, chosen by a prefix of its hash) into the
// database through the plain merger, after showing what it holds and asking (unless `yes`).
void apply(const core::CommandContext& ctx, const std::string& source, const std::optional<std::string>& merger,
           bool dry_run, bool yes);
// The loads of a store dump: allow_unverified lets one without a checksum through (the local
// runtime's graph server only).
void import_dump(const core::CommandContext& ctx, const std::string& source, bool overwrite,
                 bool allow_unverified = false);
void knowledge_status(const core::CommandContext& ctx);
void backup(const core::CommandContext& ctx, const std::optional<std::string>& name);
void restore(const core::CommandContext& ctx, const std::string& backup_name, bool allow_unverified = false);

void db_backup(const core::CommandContext& ctx, const std::optional<std::string>& name);
void db_applybackup(const core::CommandContext& ctx, const std::string& backup_name, bool allow_unverified = false);
void db_listbackups(const core::CommandContext& ctx);

}  // namespace velmora::commands::workspace
