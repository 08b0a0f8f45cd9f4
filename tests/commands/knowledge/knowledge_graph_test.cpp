// Snapshots and the snapshot writer against a real velmora-graphd: what a snapshot holds, how a
// snapshot is written back, and that a write which fails leaves the graph as it was.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "snapshot_compare.h"
#include "support/graphd_server.h"
#include "velmora/commands/knowledge.h"
#include "platform/neo4j/value_json.h"

namespace velmora::commands::knowledge {
namespace {

namespace neo4j = platform::neo4j;

// The schema host the snapshots name, as a command hands it down from its configuration.
constexpr const char* kSchemas = "https://schemas.example.org";

// Run data as the research run writes it: a challenge owns a finding and has a child, a
// finding inspired a hypothesis, one hypothesis is shared with another investigation, and one
// relationship leaves the investigation.
constexpr const char* kSeed =
    "CREATE (i:Investigation {id: 'inv_a', research_question: 'Why?', status: 'paused', name: 'Study',"
    "                         current_phase: 'analysis', current_iteration: 5, updated_at: datetime(),"
    "                         created_at: datetime('2026-12-01T08:00:00Z')})\n"
    "CREATE (i)-[:HAD_TRANSITION]->(:StatusTransition {to_status: 'paused'})\n"
    "CREATE (b:Investigation {id: 'inv_b'})\n"
    "CREATE (i)-[:HAS_FINDING]->(f1:Finding {id: 'fnd_1', statement: 'caf\u00e9', confidence: 0.81, tags: '[\"a\", \"b\"]',"
    "                                       created_at: datetime('2026-12-02T09:30:00.5Z')})\n"
    "CREATE (i)-[:HAS_FINDING]->(f2:Finding {id: 'fnd_2', statement: 'two', confidence: 0.8, labels: ['x', 'y']})\n"
    "CREATE (i)-[:HAS_FINDING]->(f3:Finding {id: 'fnd_3', statement: 'three'})\n"
    "CREATE (i)-[:HAS_HYPOTHESIS]->(h1:Hypothesis {id: 'hyp_1', statement: 'shared'})<-[:HAS_HYPOTHESIS]-(b)\n"
    "CREATE (i)-[:HAS_CHALLENGE]->(c1:Challenge {id: 'chl_1', statement: 'parent'})\n"
    "CREATE (i)-[:HAS_CHALLENGE]->(c2:Challenge {id: 'chl_2', statement: 'child'})\n"
    "CREATE (f1)-[:INSPIRED]->(h1), (c1)-[:HAS_CHILD]->(c2), (c1)-[:HAS_FINDING]->(f2)\n"
    "CREATE (f3)-[:INSPIRED]->(:Hypothesis {id: 'hyp_outside'})";

// Each test runs against one database server shared by the suite: it is started once, then emptied
// and seeded with kSeed before a test, so tests may change the graph freely and in any order. They
// export inv_a with export_investigation_to_vlmr, write through restore_snapshot_content or
// import_to_neo4j, and then look at the graph through a second export or through count().
// Comparing two exports covers the whole content; direct queries cover what a snapshot leaves out,
// such as shared nodes and the life-cycle trail.
class KnowledgeGraph : public testing::Test {
 protected:
  // Without a server binary suite_ stays null, and SetUp turns that into a skip instead of a
  // failure.
  static void SetUpTestSuite() {
    if (test::GraphdServer::available()) suite_ = std::make_unique<test::GraphdSuite>("Asia/Tokyo");
  }
  static void TearDownTestSuite() { suite_.reset(); }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the two calls below can't reach a null suite_.
    if (!suite_) GTEST_SKIP() << "velmora-graphd has not been built";
    suite_->clear();
    suite_->run(kSeed);
  }
  neo4j::Driver& driver() { return suite_->driver(); }
  // Reads the first column of the first row, so the query must yield a row. A bare count(...) does
  // so even when its MATCH finds nothing: it gives one row holding 0.
  std::int64_t count(const std::string& query) { return suite_->run(query).front()[0].as_int(); }

  // Reduces the edges to "source TYPE target" strings in a set, so a comparison ignores their
  // order and extra properties. A duplicated edge would collapse into one entry and go unnoticed.
  static std::set<std::string> edge_set(const Json& snapshot) {
    std::set<std::string> out;
    for (const Json& e : snapshot["edges"])
      out.insert(e["source"].get<std::string>() + " " + e["type"].get<std::string>() + " " +
                 e["target"].get<std::string>());
    return out;
  }

  // Static because the suite-level hooks have no test object; the server must outlive the single
  // tests.
  static std::unique_ptr<test::GraphdSuite> suite_;
};
std::unique_ptr<test::GraphdSuite> KnowledgeGraph::suite_;

// Covers three exports: of the seeded investigation, of an id the graph doesn't hold, and without
// a driver.
TEST_F(KnowledgeGraph, SnapshotHoldsMembersTheirRelationshipsAndCounts) {
  const Json s = export_investigation_to_vlmr(&driver(), "inv_a", kSchemas);
  // The keys go into a vector because their order is part of the format; the expected order is not
  // alphabetical.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "schema", "type", "generated_at", "generator", "investigation",
                                            "findings", "hypotheses", "challenges", "edges", "statistics"}));
  EXPECT_EQ(s["schema"], "https://schemas.example.org/vlmr-v3.json");
  // The graph's research_question becomes "question", and name and phase are left out. Zero
  // seconds are dropped from the time: 08:00:00Z reads 08:00Z, while half a second further down
  // reads 00.500Z.
  EXPECT_EQ(s["investigation"],
            (Json{{"id", "inv_a"}, {"question", "Why?"}, {"status", "paused"}, {"created_at", "2026-12-01T08:00Z"}}));
  // Of the three findings one counts as high confidence: fnd_1 has 0.81, fnd_2 sits exactly on 0.8
  // and is not counted, and fnd_3 has no confidence. The hypothesis count is 1 because hyp_outside
  // has no link from inv_a.
  EXPECT_EQ(
      s["statistics"],
      (Json{{"findings_count", 3}, {"hypotheses_count", 1}, {"challenges_count", 2}, {"high_confidence_findings", 1}}));
  // Relationships between members of any type, the challenge's own HAS_FINDING included; the
  // one to a hypothesis outside the investigation is not there.
  EXPECT_EQ(edge_set(s),
            (std::set<std::string>{"fnd_1 INSPIRED hyp_1", "chl_1 HAS_CHILD chl_2", "chl_1 HAS_FINDING fnd_2"}));
  // Looked up by id, since the test makes no assumption about the order of the findings.
  const Json& f1 =
      *std::find_if(s["findings"].begin(), s["findings"].end(), [](const Json& f) { return f["id"] == "fnd_1"; });
  EXPECT_EQ(f1["tags"], "[\"a\", \"b\"]");  // JSON text stays text
  EXPECT_EQ(f1["created_at"], "2026-12-02T09:30:00.500Z");

  // An unknown id is not an error: the export fills in an empty question and the status "active",
  // so a caller can't tell from an exception that the investigation is absent.
  const Json missing = export_investigation_to_vlmr(&driver(), "inv_none", kSchemas);
  EXPECT_EQ(missing["investigation"],
            (Json{{"id", "inv_none"}, {"question", ""}, {"status", "active"}, {"created_at", ""}}));
  EXPECT_EQ(missing["statistics"]["high_confidence_findings"], 0);
  // With a null driver the export still returns a snapshot, but the investigation holds just its
  // id and the statistics lack high_confidence_findings.
  const Json reduced = export_investigation_to_vlmr(nullptr, "inv_a", kSchemas);
  EXPECT_EQ(reduced["investigation"], (Json{{"id", "inv_a"}}));
  EXPECT_EQ(reduced["statistics"], (Json{{"findings_count", 0}, {"hypotheses_count", 0}, {"challenges_count", 0}}));
}

// Both exports read the same unchanged graph from the same process, so a difference between the
// two texts can come from the client's TZ setting leaking into the times.
TEST_F(KnowledgeGraph, CanonicalFormDoesNotDependOnTheClientsTimeZone) {
  const std::string tokyo = test::comparable_snapshot(export_investigation_to_vlmr(&driver(), "inv_a", kSchemas));
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const std::string new_york = test::comparable_snapshot(export_investigation_to_vlmr(&driver(), "inv_a", kSchemas));
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // The first zone is set again before this check, so a mismatch here doesn't leave New York in
  // force for later tests.
  EXPECT_EQ(tokyo, new_york);
}

// The graph is first moved away from the snapshot in several ways: a changed statement, a changed
// status, an added finding and a deleted challenge. The restore has to undo the content changes
// without harming inv_b, which shares hyp_1.
TEST_F(KnowledgeGraph, RestoreGivesTheCommittedStateBackAndSparesSharedNodes) {
  const Json committed = export_investigation_to_vlmr(&driver(), "inv_a", kSchemas);
  suite_->run("MATCH (f:Finding {id: 'fnd_1'}) SET f.statement = 'changed'");
  suite_->run(
      "MATCH (i:Investigation {id: 'inv_a'}) SET i.status = 'completed' "
      "CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'fnd_new'})");
  // DETACH is needed because chl_2 still has relationships; the restore must bring back the node
  // and its links, HAS_CHILD from chl_1 included.
  suite_->run("MATCH (c:Challenge {id: 'chl_2'}) DETACH DELETE c");

  // fnd_1..3, fnd_new and chl_1 go; the hypothesis that inv_b shares stays.
  EXPECT_EQ(restore_snapshot_content(driver(), "inv_a", committed), 5);
  // Compares the content rather than the whole snapshot, because the investigation's own fields
  // don't return to their committed values: its status was "paused" and is "in_progress" after a
  // restore.
  EXPECT_EQ(test::comparable_content(export_investigation_to_vlmr(&driver(), "inv_a", kSchemas)),
            test::comparable_content(committed));
  EXPECT_EQ(
      count("MATCH (:Investigation {id: 'inv_b'})-[:HAS_HYPOTHESIS]->(:Hypothesis {id: 'hyp_1'}) RETURN count(*)"), 1);
  // The snapshot also carries hyp_1, which was kept, so writing it back must reuse that node. A
  // count of 2 would mean the restore created a copy beside it.
  EXPECT_EQ(count("MATCH (h:Hypothesis {id: 'hyp_1'}) RETURN count(h)"), 1);
  EXPECT_EQ(count("MATCH (f:Finding {id: 'fnd_new'}) RETURN count(f)"), 0);
  // The investigation starts again: the committed question, in_progress, phase "initial",
  // iteration 0, created now and no other property; its life-cycle trail stays linked.
  auto inv = suite_
                 ->run(
                     "MATCH (i:Investigation {id: 'inv_a'}) RETURN properties(i) AS p, "
                     "i.created_at > datetime('2026-12-01T08:00:00Z') AS renewed")
                 .front();
  // created_at differs on each run, so it is checked for its type, removed from the text
  // comparison and tested by the query's "renewed" column instead. The exact comparison of the
  // rest also shows that name and updated_at are gone.
  Json props = platform::neo4j::to_json(inv["p"]);
  EXPECT_TRUE(props["created_at"].is_string());
  props.erase("created_at");
  EXPECT_EQ(platform::json::canonical(props),
            R"({"current_iteration":0,"current_phase":"initial","id":"inv_a","research_question":"Why?",)"
            R"("status":"in_progress"})");
  EXPECT_TRUE(inv["renewed"].as_bool());
  // The one transition from the seed is still linked, which a restore that deleted and recreated
  // the investigation node would have lost.
  EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_a'})-[:HAD_TRANSITION]->(t) RETURN count(t)"), 1);
  // List properties stay lists.
  EXPECT_EQ(suite_->run("MATCH (f:Finding {id: 'fnd_2'}) RETURN f.labels AS l").front()["l"],
            neo4j::Value(neo4j::List{"x", "y"}));
}

// Both writers get input with valid parts and one malformed entry. The valid parts must not stay
// behind when the call throws.
TEST_F(KnowledgeGraph, AFailingRestoreOrImportChangesNothing) {
  Json broken = export_investigation_to_vlmr(&driver(), "inv_a", kSchemas);
  // Appended after the snapshot's valid edges and beside valid records, so there is plenty that a
  // partial restore could have written.
  broken["edges"].push_back(Json{{"type", "SUPPORTS"}});  // no source, no target
  const std::string before = test::comparable_snapshot(export_investigation_to_vlmr(&driver(), "inv_a", kSchemas));
  EXPECT_THROW(restore_snapshot_content(driver(), "inv_a", broken), std::invalid_argument);
  EXPECT_EQ(test::comparable_snapshot(export_investigation_to_vlmr(&driver(), "inv_a", kSchemas)), before);

  // The finding is well formed, while the challenge list holds a string where a record belongs.
  // Neither the finding nor the investigation node may remain.
  EXPECT_THROW(import_to_neo4j(driver(), "inv_new", "Q", Json::array({Json{{"id", "fnd_9"}}}), Json::array(),
                               Json::array({"not a mapping"}), Json::array()),
               std::invalid_argument);
  EXPECT_EQ(count("MATCH (i:Investigation {id: 'inv_new'}) RETURN count(i)"), 0);
  EXPECT_EQ(count("MATCH (f:Finding {id: 'fnd_9'}) RETURN count(f)"), 0);
}

// Feeds the importer records and edges in uneven shape and checks the form in which they are
// stored, then repeats the import to show that it is idempotent.
TEST_F(KnowledgeGraph, ImportWritesRecordsLinksAndEdgesBetweenTheRecords) {
  // The first record has a list, a null and a nested object as values; the second has no id and
  // must get one.
  const Json findings = Json::array(
      {Json{{"id", "fnd_x"}, {"tags", Json::array({"a", "b"})}, {"gone", nullptr}, {"meta", Json{{"k", 1}}}},
       Json{{"statement", "no id"}}});
  const Json hypotheses = Json::array({Json{{"id", "hyp_x"}}});
  const Json challenges = Json::array({Json{{"id", "chl_x"}}, Json{{"id", "chl_y"}}});
  // Types are upper-cased and spaces become underscores, so "derives from" is stored as
  // DERIVES_FROM. An edge without a type, or with one that holds query syntax, is stored as
  // RELATED_TO. Edges with an end point outside the imported records are dropped.
  const Json edges = Json::array({
      Json{{"source", "fnd_x"}, {"type", "supports"}, {"target", "hyp_x"}},
      Json{{"source", "fnd_x"}, {"type", "derives from"}, {"target", "chl_x"}},
      Json{{"source", "chl_x"}, {"type", "related to"}, {"target", "chl_y"}},
      Json{{"source", "chl_y"}, {"target", "hyp_x"}},
      Json{{"source", "chl_x"}, {"type", "HAS_CHILD"}, {"target", "chl_y"}},
      Json{{"source", "chl_x"}, {"type", "HAS_FINDING"}, {"target", "fnd_x"}},
      Json{{"source", "hyp_x"}, {"type", "x`]->(n) DETACH DELETE n //"}, {"target", "fnd_x"}},
      Json{{"source", "nobody"}, {"type", "SUPPORTS"}, {"target", "hyp_x"}},
      // An id of another investigation's node is no end point of this snapshot's edges.
      Json{{"source", "fnd_x"}, {"type", "SUPPORTS"}, {"target", "hyp_1"}},
  });
  import_to_neo4j(driver(), "inv_x", "Q?", findings, hypotheses, challenges, edges, std::string(""));

  auto inv =
      suite_->run("MATCH (i:Investigation {id: 'inv_x'}) RETURN i.status AS s, i.name AS n, i.current_iteration AS it")
          .front();
  EXPECT_EQ(inv["s"].as_string(), "in_progress");
  EXPECT_TRUE(inv["n"].is_null());
  EXPECT_EQ(inv["it"].as_int(), 0);
  auto f = suite_->run("MATCH (f:Finding {id: 'fnd_x'}) RETURN f.tags AS tags, f.meta AS meta, f.gone AS gone").front();
  // An imported list is stored as JSON text, unlike in a restore, where the list property of fnd_2
  // stays a list.
  EXPECT_EQ(f["tags"].as_string(), "[\"a\", \"b\"]");
  EXPECT_EQ(f["meta"].as_string(), "{\"k\": 1}");
  // A missing property also reads as null in Cypher, so this holds whether the null was dropped or
  // assigned.
  EXPECT_TRUE(f["gone"].is_null());
  // A record without id gets "fnd_" and 8 hexadecimal digits of its text's MD5.
  const std::string fallback =
      suite_->run("MATCH (:Investigation {id: 'inv_x'})-[:HAS_FINDING]->(f) WHERE f.id <> 'fnd_x' RETURN f.id AS id")
          .front()["id"]
          .as_string();
  EXPECT_TRUE(std::regex_match(fallback, std::regex("fnd_[0-9a-f]{8}"))) << fallback;

  std::set<std::string> written;
  // The far end b is not restricted to the investigation, so an edge wrongly written to hyp_1
  // would show up here too.
  for (const auto& r :
       suite_->run("MATCH (:Investigation {id: 'inv_x'})-[:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(a)-[r]->(b) "
                   "RETURN a.id AS a, type(r) AS t, b.id AS b"))
    written.insert(r["a"].as_string() + " " + r["t"].as_string() + " " + r["b"].as_string());
  // Seven of the nine edges arrive; those naming "nobody" and hyp_1 are missing.
  EXPECT_EQ(written, (std::set<std::string>{"fnd_x SUPPORTS hyp_x", "fnd_x DERIVES_FROM chl_x",
                                            "chl_x RELATED_TO chl_y", "chl_y RELATED_TO hyp_x", "chl_x HAS_CHILD chl_y",
                                            "chl_x HAS_FINDING fnd_x", "hyp_x RELATED_TO fnd_x"}));
  // The three come from the seed: HAS_HYPOTHESIS from inv_a and from inv_b, and INSPIRED from
  // fnd_1.
  EXPECT_EQ(count("MATCH (:Hypothesis {id: 'hyp_1'})<-[r]-() RETURN count(r)"), 3);  // untouched

  // Writing the same snapshot again adds nothing.
  import_to_neo4j(driver(), "inv_x", "Q?", findings, hypotheses, challenges, edges);
  // Five links for two findings, one hypothesis and two challenges; a second write that created
  // instead of matched would give ten.
  EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_x'})-[r]->() RETURN count(r)"), 5);
  // The generated id depends on the record's text, so the repeated import arrives at the same id
  // and finds the node it wrote before.
  EXPECT_EQ(count("MATCH (f:Finding {id: '" + fallback + "'}) RETURN count(f)"), 1);
}

// Needs no database, so it stands outside the fixture and runs even where the server was not
// built.
TEST(KnowledgeCleanProps, StorableValuesOnly) {
  const Json in = Json::parse(R"({"s": "t", "i": 1, "f": 0.5, "b": false, "n": null,
                                  "l": ["\u00e9", 1], "m": {"z": [1, 2], "a": null}})");
  // Scalars and null pass through, while the list and the object turn into JSON strings. The
  // list's text is itself escaped by dumps, which is why the accented letter appears with a
  // doubled backslash.
  EXPECT_EQ(
      platform::json::dumps(clean_props(in)),
      R"({"s": "t", "i": 1, "f": 0.5, "b": false, "n": null, "l": "[\"\\u00e9\", 1]", "m": "{\"z\": [1, 2], \"a\": null}"})");
  EXPECT_EQ(in["l"].size(), 2u);  // the input is not changed
}

}  // namespace
}  // namespace velmora::commands::knowledge
