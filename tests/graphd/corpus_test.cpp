// Statements the system sends, run on a small investigation graph. Write statements are
// followed by a query that shows their effect.
#include <gtest/gtest.h>

#include "graph_fixture.h"

namespace velmora::graphd {
namespace {

using testing::graph_with_one_investigation;
using testing::rows_text;

// Runs Cypher statements against small in-memory graphs and compares what comes back. cases()
// builds a table of statements with their parameters and expected rows; the first test gives each
// entry its own database filled by graph_with_one_investigation, so no case sees another's writes.
// A write is judged by a second query, whose rows replace those of the statement itself. The other
// tests look at what the row text leaves out: column names, change counters, query type and the
// structure of returned nodes, relationships and paths.
struct CorpusCase {
  const char* name;
  const char* query;
  // Bound to `query` only. `check` runs without parameters, so it has to spell out its ids as
  // literals, such as 'f9'.
  Map params;
  const char* check;  // nullptr: compare the rows of `query` itself
  // One string per row, columns joined by " | " and text values in double quotes. The whole vector
  // is compared, so row order counts, and {} means no row at all, which differs from {"null"}, one
  // row holding null.
  std::vector<std::string> expected;
};

// FOREACH over a list of one or no elements serves as an if: OPTIONAL MATCH keeps the row with
// null when nothing is found, CASE then yields [] and the MERGE inside is skipped. A plain MATCH
// would drop the row and with it the later links. A null $node_id matches no node, as nothing
// equals null. MERGE on the id alone finds a stored finding again and SET then overwrites its
// properties; a parameter that is null removes its property.
const char* kStoreFinding = R"(MERGE (f:Finding {id: $id})
SET f.statement = $statement,
    f.confidence = $confidence,
    f.tags = $tags,
    f.parent_id = $parent_id,
    f.parent_type = $parent_type,
    f.investigation_id = $investigation_id,
    f.created_at = datetime($created_at),
    f.updated_at = datetime()
WITH f
OPTIONAL MATCH (i:Investigation {id: $investigation_id})
WHERE $investigation_id IS NOT NULL
FOREACH (_ IN CASE WHEN i IS NOT NULL THEN [1] ELSE [] END |
    MERGE (i)-[:HAS_FINDING]->(f))
WITH f
OPTIONAL MATCH (n:ResearchNode {id: $node_id})
FOREACH (_ IN CASE WHEN n IS NOT NULL THEN [1] ELSE [] END |
    MERGE (n)-[:DISCOVERED]->(f))
WITH f
OPTIONAL MATCH (pc:Challenge {id: $parent_id})
WHERE $parent_type = 'challenge'
FOREACH (_ IN CASE WHEN pc IS NOT NULL THEN [1] ELSE [] END |
    MERGE (pc)-[:HAS_FINDING]->(f)))";

// Several entries pin down how null and mixed types behave. Descending order puts null first, so
// inv2, with neither last_active nor updated_at, leads the list, and puts numbers before text, so
// 0.7 comes before "high". Comparing text with a number gives null, which WHERE does not let
// through: with a minimum of 0.5 only c2 is left. An aggregate without grouping keys returns one
// row even for no input, hence the 0 for a missing investigation. In the lineage case the missing
// child leaves no rows, so neither CREATE runs and the 13 relationships are those of the untouched
// graph.
std::vector<CorpusCase> cases() {
  // Parent c1 and investigation inv1 both exist, so this set yields two HAS_FINDING links to f9,
  // one from each; the null node_id yields no DISCOVERED link. The time is text here and becomes a
  // datetime inside the statement.
  Map finding = {{"id", "f9"},
                 {"statement", "new"},
                 {"confidence", 0.7},
                 {"tags", "[]"},
                 {"parent_id", "c1"},
                 {"parent_type", "challenge"},
                 {"investigation_id", "inv1"},
                 {"created_at", "2024-02-01T08:00:00Z"},
                 {"node_id", nullptr}};
  Map finding_alone = finding;
  // Set to null rather than erased: the statement names $investigation_id, and null is what makes
  // SET remove the property, hence its absence from keys(f).
  finding_alone["investigation_id"] = nullptr;
  // parent_id is still c1, which exists, so the test on $parent_type alone holds back the
  // challenge link. With the null investigation_id as well, f9 ends up with no incoming
  // relationship and count(x) is 0.
  finding_alone["parent_type"] = "finding";
  // Chained OPTIONAL MATCH clauses multiply rows: in the scoped statistics 3 findings, 1
  // challenge, no node and 2 hypotheses make 3 * 1 * 1 * 2 = 6 rows, and count(DISTINCT ...)
  // brings that back to 3, 1, 0 and 2. Paths multiply too: two relationships join inv1 to inv2 and
  // two join inv2 to inv3, giving 2 paths of length 1 and 2 * 2 = 4 of length 2, kept apart by
  // their type lists. The overwrite case removes inv1 and 6 members from 10 nodes, leaving inv2,
  // inv3 and the challenge tied by FACES.
  return {
      {"store_finding links investigation and parent challenge",
       kStoreFinding,
       finding,
       "MATCH (x)-[r]->(f:Finding {id: 'f9'}) RETURN x.id, type(r), f.investigation_id ORDER BY x.id",
       {"\"c1\" | \"HAS_FINDING\" | \"inv1\"", "\"inv1\" | \"HAS_FINDING\" | \"inv1\""}},
      {"store_finding twice keeps one link",
       kStoreFinding,
       finding,
       "MATCH (i:Investigation {id: 'inv1'})-[r:HAS_FINDING]->(f:Finding) RETURN count(r)",
       {"4"}},
      {"store_finding without investigation removes the property",
       kStoreFinding,
       finding_alone,
       "MATCH (f:Finding {id: 'f9'}) OPTIONAL MATCH (x)-->(f) RETURN f.investigation_id, count(x), keys(f)",
       {"null | 0 | [\"id\", \"statement\", \"confidence\", \"tags\", \"parent_id\", \"parent_type\", \"created_at\", "
        "\"updated_at\"]"}},
      {"get_findings scoped, strongest first, missing confidence left out",
       "MATCH (i:Investigation {id: $investigation_id})-[:HAS_FINDING]->(f:Finding)\n"
       "WHERE f.confidence >= $min_confidence\nRETURN f.id\nORDER BY f.confidence DESC\nLIMIT $limit",
       {{"investigation_id", "inv1"}, {"min_confidence", 0.0}, {"limit", 10}},
       nullptr,
       {"\"f1\"", "\"f2\""}},
      {"get_findings with LIMIT 0",
       "MATCH (f:Finding) WHERE f.confidence >= $m RETURN f LIMIT $limit",
       {{"m", 0.0}, {"limit", 0}},
       nullptr,
       {}},
      {"get_statistics scoped",
       R"(MATCH (i:Investigation {id: $investigation_id})
OPTIONAL MATCH (i)-[:HAS_FINDING]->(f:Finding)
OPTIONAL MATCH (i)-[:HAS_CHALLENGE]->(c:Challenge)
OPTIONAL MATCH (i)-[:HAS_NODE]->(n:ResearchNode)
OPTIONAL MATCH (i)-[:HAS_HYPOTHESIS]->(h:Hypothesis)
RETURN count(DISTINCT f) as findings, count(DISTINCT c) as challenges, count(DISTINCT n) as nodes,
count(DISTINCT h) as hypotheses)",
       {{"investigation_id", "inv1"}},
       nullptr,
       {"3 | 1 | 0 | 2"}},
      {"get_statistics on a missing investigation gives one row of zeros",
       "MATCH (i:Investigation {id: $id}) OPTIONAL MATCH (i)-[:HAS_FINDING]->(f:Finding) "
       "RETURN count(DISTINCT f) as findings",
       {{"id", "nope"}},
       nullptr,
       {"0"}},
      {"get_statistics unscoped",
       R"(OPTIONAL MATCH (f:Finding)
OPTIONAL MATCH (c:Challenge)
OPTIONAL MATCH (n:ResearchNode)
OPTIONAL MATCH (h:Hypothesis)
RETURN count(DISTINCT f) as findings, count(DISTINCT c) as challenges, count(DISTINCT n) as nodes,
count(DISTINCT h) as hypotheses)",
       {},
       nullptr,
       {"3 | 2 | 0 | 2"}},
      {"list challenges by priority across types",
       "MATCH (i:Investigation {id: $inv_id})-[:FACES|HAS_CHALLENGE]->(c:Challenge)\n"
       "RETURN c.id as id, c.priority as priority\nORDER BY c.priority DESC, c.created_at DESC",
       {{"inv_id", "inv1"}},
       nullptr,
       {"\"c2\" | 0.7", "\"c1\" | \"high\""}},
      {"a text priority never satisfies a numeric minimum",
       "MATCH (i:Investigation {id: $inv_id})-[:FACES|HAS_CHALLENGE]->(c:Challenge) WHERE c.priority >= $min_priority\n"
       "RETURN c.id",
       {{"inv_id", "inv1"}, {"min_priority", 0.5}},
       nullptr,
       {"\"c2\""}},
      {"related investigations within two steps, either direction",
       R"(MATCH path = (start:Investigation {id: $inv_id})
-[:HAS_SUBBRANCH|SPAWNED_FROM*1..2]-(related:Investigation)
WHERE related.id <> $inv_id
WITH related,
length(path) as depth,
[rel in relationships(path) | type(rel)] as relationship_types,
related.created_at as created_at
RETURN DISTINCT related.id as id,
toString(created_at) as created_at,
depth,
relationship_types
ORDER BY depth, created_at DESC)",
       {{"inv_id", "inv1"}},
       nullptr,
       {"\"inv2\" | \"2024-01-03T10:00Z\" | 1 | [\"HAS_SUBBRANCH\"]",
        "\"inv2\" | \"2024-01-03T10:00Z\" | 1 | [\"SPAWNED_FROM\"]",
        "\"inv3\" | \"2024-01-04T10:00Z\" | 2 | [\"HAS_SUBBRANCH\", \"HAS_SUBBRANCH\"]",
        "\"inv3\" | \"2024-01-04T10:00Z\" | 2 | [\"HAS_SUBBRANCH\", \"SPAWNED_FROM\"]",
        "\"inv3\" | \"2024-01-04T10:00Z\" | 2 | [\"SPAWNED_FROM\", \"HAS_SUBBRANCH\"]",
        "\"inv3\" | \"2024-01-04T10:00Z\" | 2 | [\"SPAWNED_FROM\", \"SPAWNED_FROM\"]"}},
      {"investigation tree",
       R"(MATCH (root:Investigation {id: $inv_id})
OPTIONAL MATCH path = (root)-[:HAS_SUBBRANCH*]->(sub:Investigation)
WITH root, collect(DISTINCT sub) as subs
RETURN root.id, [s IN subs | s.id])",
       {{"inv_id", "inv1"}},
       nullptr,
       {"\"inv1\" | [\"inv2\", \"inv3\"]"}},
      {"investigation tree of a leaf",
       R"(MATCH (root:Investigation {id: $inv_id})
OPTIONAL MATCH path = (root)-[:HAS_SUBBRANCH*]->(sub:Investigation)
WITH root, collect(DISTINCT sub) as subs
RETURN root.id, subs)",
       {{"inv_id", "inv3"}},
       nullptr,
       {"\"inv3\" | []"}},
      {"list investigations with subquery counts, null last_active first under DESC",
       R"(MATCH (i:Investigation)
WHERE i.workspace = $workspace OR i.workspace IS NULL OR i.workspace = ''
CALL {
    WITH i
    OPTIONAL MATCH (i)-[:HAS_FINDING]->(f:Finding)
    RETURN count(f) as findings_count
}
CALL {
    WITH i
    OPTIONAL MATCH (i)-[:HAS_SUBBRANCH]->(sub:Investigation)
    RETURN count(sub) as branches_count
}
RETURN i.id as id, findings_count, branches_count, COALESCE(i.last_active, i.updated_at) as last_active
ORDER BY last_active DESC)",
       {{"workspace", "ws"}},
       nullptr,
       {"\"inv2\" | 0 | 1 | null", "\"inv3\" | 0 | 0 | datetime('2024-01-05T10:00Z')",
        "\"inv1\" | 3 | 1 | datetime('2024-01-02T10:00Z')"}},
      {"workspace statistics with CASE inside count DISTINCT",
       R"(MATCH (i:Investigation)
WHERE i.workspace = $workspace
OPTIONAL MATCH (i)<-[:EXTENDS]-(ext)
RETURN count(DISTINCT i) as total,
       count(DISTINCT CASE WHEN i.status = 'in_progress' THEN i END) as active,
       count(DISTINCT CASE WHEN i.status = 'completed' THEN i END) as completed,
       count(DISTINCT ext) as with_extensions)",
       {{"workspace", "ws"}},
       nullptr,
       {"2 | 1 | 1 | 0"}},
      {"status counts with list comprehensions",
       R"(MATCH (i:Investigation {id: $inv_id})
OPTIONAL MATCH (i)-[:HAS_FINDING]->(f:Finding)
OPTIONAL MATCH (i)-[:HAS_HYPOTHESIS]->(h:Hypothesis)
OPTIONAL MATCH (i)-[:HAS_CHALLENGE]->(c:Challenge)
WITH i,
collect(DISTINCT f) as findings,
collect(DISTINCT h) as hypotheses,
collect(DISTINCT c) as challenges
RETURN size(findings) as findings_count,
size(hypotheses) as hypotheses_count,
size(challenges) as challenges_count,
size([f IN findings WHERE f.confidence > 0.8]) as high_conf,
size([h IN hypotheses WHERE h.status = 'validated']) as validated,
size([c IN challenges WHERE c.status = 'resolved']) as resolved)",
       {{"inv_id", "inv1"}},
       nullptr,
       {"3 | 2 | 1 | 1 | 1 | 0"}},
      {"edges between member nodes with a pattern predicate",
       R"(MATCH (i:Investigation {id: $id})-[:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(n1)
MATCH (n1)-[r]->(n2)
WHERE (i)-[:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(n2)
AND NOT type(r) IN ['HAS_FINDING', 'HAS_HYPOTHESIS', 'HAS_CHALLENGE']
RETURN n1.id as source, type(r) as type, n2.id as target ORDER BY type)",
       {{"id", "inv1"}},
       nullptr,
       {"\"f1\" | \"INSPIRED\" | \"h1\"", "\"f1\" | \"SUPPORTS\" | \"f2\""}},
      {"transition keeps the previous status and one clock",
       R"(MATCH (i:Investigation {id: $id})
SET i.previous_status = i.status,
    i.status = $status,
    i.status_changed_at = datetime(),
    i.last_active = datetime(),
    i.updated_at = datetime())",
       {{"id", "inv1"}, {"status", "completed"}},
       "MATCH (i:Investigation {id: 'inv1'}) RETURN i.previous_status, i.status, "
       "i.status_changed_at = i.last_active AND i.last_active = i.updated_at",
       {"\"in_progress\" | \"completed\" | true"}},
      {"legacy question migrated",
       "MATCH (i:Investigation {id: $id})\nSET i.research_question = i.question\nREMOVE i.question",
       {{"id", "inv1"}},
       "MATCH (i:Investigation {id: 'inv1'}) RETURN i.research_question",
       {"null"}},
      {"re-import one finding with SET +=",
       R"(MATCH (i:Investigation {id: $inv_id})
MERGE (f:Finding {id: $f_id})
SET f += $props
MERGE (i)-[:HAS_FINDING]->(f))",
       {{"inv_id", "inv2"}, {"f_id", "f1"}, {"props", Map{{"statement", "S1b"}, {"confidence", nullptr}}}},
       "MATCH (f:Finding {id: 'f1'})<-[:HAS_FINDING]-(i) RETURN i.id, f.statement, f.confidence ORDER BY i.id",
       {"\"inv1\" | \"S1b\" | null", "\"inv2\" | \"S1b\" | null"}},
      {"re-create an edge between label-less matches",
       "MATCH (n1 {id: $source}), (n2 {id: $target})\nMERGE (n1)-[:CONTRADICTS]->(n2)",
       {{"source", "h2"}, {"target", "f3"}},
       "MATCH (a)-[:CONTRADICTS]->(b) RETURN a.id, b.id",
       {"\"h2\" | \"f3\""}},
      {"restore deletes members and counts them",
       R"(MATCH (i:Investigation {id: $inv_id})
OPTIONAL MATCH (i)-[:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(n)
DETACH DELETE n
RETURN count(n) as deleted)",
       {{"inv_id", "inv1"}},
       nullptr,
       {"6"}},
      {"overwrite deletes the investigation and its members",
       R"(MATCH (i:Investigation {id: $inv_id})
OPTIONAL MATCH (i)-[:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(n)
DETACH DELETE n, i)",
       {{"inv_id", "inv1"}},
       "MATCH (n) RETURN count(n) as count",
       {"3"}},
      {"labels as one list",
       "CALL db.labels() YIELD label RETURN collect(label) as labels",
       {},
       nullptr,
       {"[\"Investigation\", \"Finding\", \"Challenge\", \"Hypothesis\"]"}},
      {"merge relationship through APOC, twice gives one",
       "MATCH (n1 {id: $source})\nMATCH (n2 {id: $target})\nCALL apoc.merge.relationship(n1, $type, {}, {}, n2) YIELD rel\n"
       "WITH rel CALL apoc.merge.relationship(startNode(rel), $type, {}, {}, endNode(rel)) YIELD rel AS again\n"
       "RETURN type(rel), rel = again",
       {{"source", "c1"}, {"target", "h2"}, {"type", "RELATED TO"}},
       nullptr,
       {"\"RELATED TO\" | true"}},
      {"escaped label in back-quotes", "MATCH (n:`Finding`) RETURN count(n) LIMIT 1", {}, nullptr, {"3"}},
      {"nodes without id", "MATCH (n) WHERE n.id IS NULL RETURN count(n) as count LIMIT 1", {}, nullptr, {"0"}},
      {"main question falls back to the sub-question parent",
       R"(OPTIONAL MATCH (m:MainQuestion)
WITH m.text as main_text
OPTIONAL MATCH (q:SubQuestion)
RETURN COALESCE(main_text, q.parent) as question
LIMIT 1)",
       {},
       nullptr,
       {"null"}},
      {"evidence text search",
       "MATCH (n) WHERE n.statement CONTAINS $question RETURN n.id ORDER BY n.id LIMIT 10",
       {{"question", "H"}},
       nullptr,
       {"\"h1\"", "\"h2\""}},
      {"lineage pair",
       R"(MATCH (parent:Investigation {id: $parent_id})
MATCH (child:Investigation {id: $child_id})
CREATE (child)-[:SPAWNED_FROM]->(parent)
CREATE (parent)-[:HAS_SUBBRANCH]->(child))",
       {{"parent_id", "inv3"}, {"child_id", "nope"}},
       "MATCH ()-[r]->() RETURN count(r)",
       {"13"}},
      {"create investigation with unused parameters",
       R"(CREATE (i:Investigation {
id: $id,
research_question: $research_question,
created_at: datetime($created_at),
standard_version: '2.0'
}))",
       {{"id", "inv9"},
        {"research_question", "Q"},
        {"created_at", "2024-03-01T12:00:00"},
        {"parent_id", nullptr},
        {"metadata", Map{{"k", 1}}}},
       "MATCH (i:Investigation {id: 'inv9'}) RETURN i.standard_version, i.created_at.year",
       {"\"2.0\" | 2024"}},
  };
}

TEST(GraphCorpus, StatementsOfTheSystemGiveTheirResults) {
  for (const auto& c : cases()) {
    // Puts the entry's name into each failure message below, as all entries share the same lines.
    SCOPED_TRACE(c.name);
    auto db = Database::open_in_memory();
    graph_with_one_investigation(*db);
    Result r;
    // A throw ends the whole test here and leaves the later entries unrun, while a mismatch in the
    // rows below lets the loop go on. The statement is printed because the entry's name does not
    // show its text.
    ASSERT_NO_THROW(r = db->run(c.query, c.params)) << c.query;
    if (c.check) r = db->run(c.check);
    EXPECT_EQ(rows_text(r), c.expected);
  }
}

TEST(GraphCorpus, ColumnsAreNamedAsWritten) {
  auto db = Database::open_in_memory();
  graph_with_one_investigation(*db);
  // An unaliased column takes the source text of its expression, and the two blanks before ORDER
  // BY must not become part of toString(1). n.id beside count(n) is a grouping key, so there is
  // one row per finding id; LIMIT cuts rows and leaves the columns alone.
  auto r = db->run("MATCH (n:Finding) RETURN count(n), n.id AS id, toString(1)  ORDER BY id LIMIT 1");
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"count(n)", "id", "toString(1)"}));
  EXPECT_EQ(db->run("RETURN 1 as test").columns, (std::vector<std::string>{"test"}));
}

TEST(GraphCorpus, SummaryCountsChangesAndQueryType) {
  auto db = Database::open_in_memory();
  auto r = db->run("CREATE (a:A:B {x: 1, y: 2})-[:R {w: 1}]->(b:C)");
  EXPECT_EQ(r.summary.counters.nodes_created, 2);
  EXPECT_EQ(r.summary.counters.relationships_created, 1);
  // A and B on the first node and C on the second: labels given at creation count as added.
  EXPECT_EQ(r.summary.counters.labels_added, 3);
  // x, y and the relationship's w, so node and relationship properties share one counter.
  EXPECT_EQ(r.summary.counters.properties_set, 3);
  // The type follows the clauses used: CREATE alone is "w", MATCH with SET is "rw", a plain read
  // is "r" and a schema statement is "s".
  EXPECT_EQ(r.summary.query_type, "w");
  EXPECT_EQ(db->run("MATCH (n) SET n.z = 1").summary.query_type, "rw");
  EXPECT_EQ(db->run("MATCH (n) RETURN n").summary.query_type, "r");
  EXPECT_EQ(db->run("CREATE INDEX i IF NOT EXISTS FOR (n:A) ON (n.x)").summary.query_type, "s");
  // DETACH removes the relationship along with its ends. Both deleted nodes touch it, yet it
  // counts once.
  auto d = db->run("MATCH (n) DETACH DELETE n");
  EXPECT_EQ(d.summary.counters.nodes_deleted, 2);
  EXPECT_EQ(d.summary.counters.relationships_deleted, 1);
}

TEST(GraphCorpus, ReturnedEntitiesCarryTheirData) {
  auto db = Database::open_in_memory();
  auto r = db->run("CREATE p = (a:Finding {id: 'f'})-[r:SUPPORTS {w: 2}]->(b:Hypothesis) RETURN a, r, p");
  const Node& a = r.rows[0][0].as_node();
  EXPECT_EQ(a.labels, std::vector<std::string>{"Finding"});
  EXPECT_EQ(a.properties.at("id"), Value("f"));
  EXPECT_FALSE(a.element_id.empty());
  const Relationship& rel = r.rows[0][1].as_relationship();
  EXPECT_EQ(rel.type, "SUPPORTS");
  // The relationship refers to its ends by id, and its start is the node on the tail side of the
  // arrow.
  EXPECT_EQ(rel.start_id, a.id);
  EXPECT_EQ(rel.properties.at("w"), Value(2));
  const Path& p = r.rows[0][2].as_path();
  // Has to stop the test on failure, since the next line indexes nodes[1].
  ASSERT_EQ(p.nodes.size(), 2u);
  EXPECT_EQ(p.nodes[1].labels, std::vector<std::string>{"Hypothesis"});
  EXPECT_EQ(p.relationships[0].type, "SUPPORTS");
}

}  // namespace
}  // namespace velmora::graphd
