// Helpers that the knowledge command files share; not part of the module's interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/neo4j/types.h"
#include "velmora/commands/knowledge_reports.h"
#include "velmora/knowledge_store/store.h"

namespace velmora::platform::neo4j {
class Transaction;
}

namespace velmora::commands::knowledge {

// ---- relationships between an investigation's records ----

// The relationship types that make a node a member of an investigation, as a Cypher alternation.
// A snapshot's edges are the relationships between two members, of any type, these included (a
// challenge's own HAS_FINDING is part of the investigation's shape), so that every writer can give
// them back.
inline constexpr const char* kMemberLinks = "HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE";

// The one rule for the relationship type an edge of a snapshot or a merge decision is written with:
// the type upper-cased with blanks as "_" first; SUPPORTS, CONTRADICTS, CHALLENGES and DERIVES_FROM
// are then written as such, RELATES_TO as RELATED_TO; any other type that is a plain identifier
// ([A-Za-z_][A-Za-z0-9_]*, HAS_CHILD or INSPIRED of run data) as it was given, so that a commit
// gives the investigation's own relationships back; everything else, a missing type included,
// RELATED_TO. Throws std::invalid_argument for a type that is no text.
std::string edge_type(const Json& edge);

// A relationship type as a statement names it: between back-quotes, a back-quote inside doubled.
std::string cypher_type(const std::string& type);

// Merges each row ({id, props}) as a node of `label` keyed by its id alone, adds props to its
// properties and links it from investigation inv_id by `link` (a node another investigation holds
// is the same record, then held by both). Nothing is written for an investigation not in the graph.
void write_member_records(platform::neo4j::Transaction& tx, const std::string& inv_id, const char* label,
                          const char* link, platform::neo4j::List rows);

// Writes each edge ({source, type, target}) whose two ends are members of investigation inv_id (by
// kMemberLinks, labelled Finding, Hypothesis or Challenge), with edge_type, once per pair and type;
// an edge with another end writes nothing. Gives the number of relationships created. An edge
// without source or target, or with a type that is no text, throws std::invalid_argument.
std::int64_t write_member_edges(platform::neo4j::Transaction& tx, const std::string& inv_id, const Json& edges);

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

// ---- the hosted knowledge registry ----

// base + "/knowledge/" + the segments, each percent-encoded, joined with "/".
std::string knowledge_url(const std::string& base, const std::vector<std::string>& segments);

// Why a registry base address or an address the registry handed out (`what`) is refused:
// credentials and snapshots travel over https only (http on loopback for local services).
std::string insecure_refusal(const char* what);
// Ends the command (status 0) with insecure_refusal when url is such an address.
void require_secure(const std::string& url, const char* what);

// A request to the registry base with the bearer token. Redirects are not followed, so the token
// never travels on to another address. A transport failure throws std::runtime_error.
platform::http::Response registry_request(const std::string& method, const std::string& url, const std::string& token,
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
// none (after `announce` on stdout); otherwise the command ends with "Could not fetch source",
// status 0. A file that holds no snapshot throws std::runtime_error naming it.
CachedSnapshot cached_snapshot(const std::string& source, const std::vector<std::string>& parts,
                               const std::string& announce);

}  // namespace velmora::commands::knowledge
