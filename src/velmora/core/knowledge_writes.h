// The knowledge commands' writes to the investigation graph: an investigation's node, its member
// records and the relationships between them. Every statement runs in the transaction the caller
// holds, so that the caller's one commit (or none) decides what the graph keeps; every value goes
// in as a parameter. Driver errors reach the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/neo4j/types.h"
#include "velmora/core/graph_vocabulary.h"

namespace velmora::platform::neo4j {
class Transaction;
}

namespace velmora::core::knowledge_writes {

using graph_vocabulary::Member;

// The one rule for the relationship type an edge of a snapshot or a merge decision is written with:
// the type upper-cased with blanks as "_" first; SUPPORTS, CONTRADICTS, CHALLENGES and DERIVES_FROM
// are then written as such, RELATES_TO as RELATED_TO; any other type that is a plain identifier
// ([A-Za-z_][A-Za-z0-9_]*, HAS_CHILD or INSPIRED of run data) as it was given, so that a commit
// gives the investigation's own relationships back; everything else, a missing type included,
// RELATED_TO. Throws std::invalid_argument for a type that is no text.
std::string edge_type(const Json& edge);

// A relationship type as a statement names it: between back-quotes, a back-quote inside doubled.
std::string cypher_type(const std::string& type);

// Merges each row ({id, props}) as a node of the member's label keyed by its id alone, adds props to
// its properties and links it from investigation inv_id by the member's type (a node another
// investigation holds is the same record, then held by both). Nothing is written for an
// investigation not in the graph.
void write_member_records(platform::neo4j::Transaction& tx, const std::string& inv_id, Member member,
                          platform::neo4j::List rows);

// Writes each edge ({source, type, target}) whose two ends are members of investigation inv_id (by
// kMemberLinks, labelled Finding, Hypothesis or Challenge), with edge_type, once per pair and type;
// an edge with another end writes nothing. Gives the number of relationships created. An edge
// without source or target, or with a type that is no text, throws std::invalid_argument.
std::int64_t write_member_edges(platform::neo4j::Transaction& tx, const std::string& inv_id, const Json& edges);

// The investigation node made (or found) and set to a fresh start: the question, the status,
// phase "initial", iteration 0, created now, and the name when one is given.
void write_new_investigation(platform::neo4j::Transaction& tx, const std::string& inv_id, const std::string& question,
                             const std::string& status, const std::optional<std::string>& name);

// The same start over an investigation's existing node: every property but its id goes first, and
// no name is set. The node keeps its relationships.
void reset_investigation(platform::neo4j::Transaction& tx, const std::string& inv_id, const std::string& question,
                         const std::string& status);

// The investigation's updated_at set to now.
void touch_investigation(platform::neo4j::Transaction& tx, const std::string& inv_id);

// Removes investigation inv_id and the records only it holds; a record another investigation also
// holds only loses its link, so an overwrite never takes research away from a neighbour.
void remove_investigation(platform::neo4j::Transaction& tx, const std::string& inv_id);

// Removes the member records of investigation inv_id (the nodes its three lists reach by their own
// link type) that no other investigation holds, and its links to those that another one holds.
// Gives the number of nodes removed.
std::int64_t remove_member_records(platform::neo4j::Transaction& tx, const std::string& inv_id);

}  // namespace velmora::core::knowledge_writes
