// Helpers that the knowledge command files share; not part of the module's interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/neo4j/types.h"
#include "velmora/commands/knowledge_reports.h"
#include "velmora/config.h"
#include "velmora/knowledge_store/guard.h"
#include "velmora/knowledge_store/store.h"

namespace velmora::platform::neo4j {
class Driver;
class Transaction;
}  // namespace velmora::platform::neo4j

namespace velmora::core {
class CommandContext;
}

namespace velmora::commands::knowledge {

// The status an investigation that the snapshot writer makes (import, restore) starts with: the life
// cycle's in_progress, which is what a snapshot's "active" means to it.
std::string initial_status();

using knowledge_store::plain_component;

// ---- what counts as a snapshot ----

// The one rule for a snapshot that fetch lets into the cache and import, merge and restore write:
// a JSON object of version "3.0" and type "investigation_snapshot"; its investigation, when there,
// a mapping; findings, hypotheses, challenges and edges, when there and not null, lists; every
// record a mapping; every edge a mapping with source and target and, when it has one, a textual
// type. So whatever import or merge take in, restore can give back. Gives what is wrong with it
// ("it holds no JSON object", ...), or nothing.
std::optional<std::string> snapshot_fault(const Json& snapshot);

// What the commit and the history record of inv_id need of the investigation's store, checked
// before the graph is written: HEAD names a commit of the store (or there is none) and the import
// history reads. Creates nothing; throws what it finds.
void check_store_before_write(const std::filesystem::path& workspace_path, const std::string& inv_id);

// ---- one write of an investigation ----
//
// Import, merge and restore write by one rule, so that a signal or a kill at any moment leaves the
// investigation before or after the write: the commit's snapshot file first (named by its hash, harmless
// on its own), then the intent record naming the operation and its commit, then the graph in one
// transaction, then the commit's record, HEAD and the import history, and last the intent removed. A command on the
// investigation that finds an intent settles it first.

// The write lock of the investigation's stores, held for the life of the object: a second
// knowledge writer of the workspace waits for the first, saying so on `console`. Once it is held,
// the temporaries that killed writers left in the investigation's store are removed.
class StoreWriteLock {
 public:
  StoreWriteLock(platform::cli::Console& console, const std::filesystem::path& workspace_path,
                 const std::string& inv_id);

 private:
  knowledge_store::WriteLock lock_;
};

// The first step of create_commit: the commit's snapshot file, which on its own is no commit (no
// listing shows it, no push publishes it), and the commit's hash and record, not yet written.
struct PreparedCommit {
  std::string hash;
  Json record;  // what the commit's .meta file holds
};
PreparedCommit write_commit_snapshot(const std::filesystem::path& workspace_path, const std::string& inv_id,
                                     const std::string& message, const std::string& commit_type,
                                     const std::string& author, const Json& vlmr_data, const Json& source = nullptr);
// The commit's record (.meta) of a prepared commit, in the store at inv_dir.
void write_commit_record(const std::filesystem::path& inv_dir, const Json& record);

// The snapshot of a commit of the store, by the one rule every reader of a committed snapshot
// (restore, push, a settled write) takes it by: the commit has its record, the file parses as an
// investigation snapshot (snapshot_fault), and its tree hash is the one its record holds.
// Anything else throws a cli::CommandError naming the commit.
Json committed_snapshot(const std::filesystem::path& inv_dir, const std::string& hash);

// An import history record of a snapshot imported now.
Json import_record(const std::string& source_version, const std::string& source_commit, std::int64_t findings_imported,
                   std::int64_t findings_skipped);
// Appends record to the history of `source`, unless it is that source's newest record already.
void add_import_record(const std::filesystem::path& workspace_path, const std::string& inv_id,
                       const std::string& source, const Json& record);

// The intent of a write ({operation, commit, investigation}; for import and merge, the new
// commit's record and the history {source, record}; for import, its name and question), recorded
// in the store.
void record_intent(const std::filesystem::path& inv_dir, const Json& intent);

// The graph step of a write, from the snapshot of its commit, in one transaction: import writes
// the investigation anew, merge replaces its records and keeps its own properties, restore
// replaces both.
void write_intended_graph(platform::neo4j::Driver& driver, const Json& intent, const Json& snapshot);

// The end of a write whose graph step is done: the new commit's record, HEAD to the intent's
// commit, its import record (once), then the intent removed.
void complete_write(const std::filesystem::path& workspace_path, const std::string& inv_id, const Json& intent);

// A write stopped before its graph step took place: its intent goes, and so do the files of the
// new commit it was making (a restore's commit was there before it and stays).
void take_back_write(const std::filesystem::path& inv_dir, const Json& intent);

// A write of inv_id that its command could not end (killed, or the graph refused it) settled,
// with one line on `console`: finished from its commit, or taken back (its new commit's files
// removed) when the commit cannot be read. Nothing happens without an intent. The caller holds the
// lock.
void settle_interrupted_write(platform::cli::Console& console, const std::filesystem::path& workspace_path,
                              const std::string& inv_id, platform::neo4j::Driver& driver);
// The same for a command that has no database at hand: only when an intent is there, with the
// workspace's database taken for it (the command ends when it cannot be reached). The caller
// holds the lock.
void settle_if_interrupted(const core::CommandContext& ctx, const std::string& inv_id);

// ---- the hosted knowledge registry ----

// base + "/knowledge/" + the segments, each percent-encoded, joined with "/".
std::string knowledge_url(const std::string& base, const std::vector<std::string>& segments);

// Why a registry base address or an address the registry handed out (`what`) is refused:
// credentials and snapshots travel over https only (http on loopback for local services).
std::string insecure_refusal(const char* what);
// Ends the command (status 0) with insecure_refusal when url is such an address.
void require_secure(const std::string& url, const char* what);

// A request to the registry base with the bearer token, its reply bounded as `global` says.
// Redirects are not followed, so the token never travels on to another address. A transport
// failure throws std::runtime_error.
platform::http::Response registry_request(const config::Config& global, const std::string& method,
                                          const std::string& url, const std::string& token,
                                          const std::string& json_body = "");

// A reply body that must be a JSON object; anything else throws std::runtime_error naming `what`.
Json reply_object(const platform::http::Response& reply, const char* what);

// The owner, repository and investigation of an owner/repo/investigation source, each one plain
// name; otherwise the command ends with that error, status 0.
std::vector<std::string> source_parts(const std::string& source, bool with_example = false);

struct CachedSnapshot {
  std::filesystem::path file;
  std::string version;                // the file name without .vlmr
  std::optional<std::string> commit;  // commit_hash of its .meta file
  Json data;                          // the snapshot the file holds, a JSON object
};
// The newest snapshot of the source in the per-user cache, fetched first when the cache holds
// none (after `announce` on the console's stdout); otherwise the command ends with "Could not fetch
// source", status 0. A file that holds no snapshot throws std::runtime_error naming it.
CachedSnapshot cached_snapshot(platform::cli::Console& console, const config::Config& global, const std::string& source,
                               const std::vector<std::string>& parts, const std::string& announce);

}  // namespace velmora::commands::knowledge
