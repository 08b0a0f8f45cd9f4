// Applying a merge decision on a real velmora-graphd: what is written, what foreign data is kept
// away from, and that the counts are those of the writes.
#include <memory>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "graphd_fixture.h"
#include "velmora/commands/knowledge.h"

namespace velmora {
namespace {

namespace neo4j = platform::neo4j;
using mergers::MergeDecision;
using mergers::MergeItem;

constexpr const char* kSeed =
    "CREATE (t:Investigation {id: 'inv_t', research_question: 'Target question', status: 'in_progress'})\n"
    "CREATE (o:Investigation {id: 'inv_o', research_question: 'Other question'})\n"
    "CREATE (t)-[:HAS_FINDING]->(:Finding {id: 'f_t', statement: 'Held'})\n"
    "CREATE (o)-[:HAS_FINDING]->(:Finding {id: 'f_o', statement: 'Neighbour'})";

Json J(const char* text) { return platform::json::parse(text); }

class KnowledgeApply : public test::GraphdFixture {
 protected:
  void SetUp() override {
    GraphdFixture::SetUp();
    if (IsSkipped()) return;
    suite_->run(kSeed);
  }
};

MergeDecision decision() {
  MergeDecision d;
  d.findings_to_add = {MergeItem{"f_new", "finding", J(R"({"id":"f_new","statement":"Fresh","tags":["a"]})")},
                       MergeItem{"f_o", "finding", J(R"({"id":"f_o","statement":"Foreign rewrite"})")}};
  d.hypotheses_to_add = {MergeItem{"h_new", "hypothesis", J(R"({"id":"h_new","statement":"Idea"})")}};
  for (const char* edge :
       {R"({"source":"f_new","type":"SUPPORTS","target":"h_new"})",
        R"({"source":"f_t","type":"supports","target":"h_new"})", R"({"source":"f_new","target":"f_t"})",
        R"({"source":"f_new","type":"SUPPORTS","target":"f_o"})",
        R"({"source":"f_new","type":"has_finding","target":"h_new"})",
        R"({"source":"f_new","type":"SUPPORTS","target":"inv_t"})",
        R"({"source":"f_new","type":"SUPPORTS","target":"nowhere"})",
        R"({"source":"f_new","type":["x"],"target":"h_new"})"})
    d.edges_to_add.push_back(J(edge));
  return d;
}

TEST_F(KnowledgeApply, WritesOnlyIntoTheTargetAndCountsTheWrites) {
  mergers::MergeResult result = commands::knowledge::apply_merge_decision(suite_->driver(), "inv_t", decision());
  EXPECT_EQ(result.findings_added, 1);
  EXPECT_EQ(result.hypotheses_added, 1);
  EXPECT_EQ(result.challenges_added, 0);
  EXPECT_EQ(result.items_skipped, 1);
  EXPECT_EQ(result.edges_added, 3);

  EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_t'})-[:HAS_FINDING]->(f) RETURN count(f)"), 2);
  EXPECT_EQ(count("MATCH (f:Finding {id: 'f_new', tags: '[\"a\"]'}) RETURN count(f)"), 1);
  // The neighbour's record keeps its properties and gains no link from the target.
  EXPECT_EQ(count("MATCH (f:Finding {id: 'f_o', statement: 'Neighbour'}) RETURN count(f)"), 1);
  EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_t'})-[]->(:Finding {id: 'f_o'}) RETURN count(*)"), 0);
  EXPECT_EQ(count("MATCH ({id: 'f_new'})-[r:SUPPORTS]->({id: 'h_new'}) RETURN count(r)"), 1);
  EXPECT_EQ(count("MATCH ({id: 'f_t'})-[r:SUPPORTS]->({id: 'h_new'}) RETURN count(r)"), 1);
  EXPECT_EQ(count("MATCH ({id: 'f_new'})-[r:RELATED_TO]->({id: 'f_t'}) RETURN count(r)"), 1);
  EXPECT_EQ(count("MATCH ({id: 'f_new'})-[r]->({id: 'f_o'}) RETURN count(r)"), 0);
  EXPECT_EQ(count("MATCH ()-[r:HAS_FINDING]->({id: 'h_new'}) RETURN count(r)"), 0);
  EXPECT_EQ(count("MATCH ({id: 'f_new'})-[r]->(:Investigation) RETURN count(r)"), 0);
  EXPECT_EQ(count("MATCH (i:Investigation {id: 'inv_t', research_question: 'Target question', status: 'in_progress'}) "
                  "WHERE i.updated_at IS NOT NULL RETURN count(i)"),
            1);

  // Again: nothing doubles.
  commands::knowledge::apply_merge_decision(suite_->driver(), "inv_t", decision());
  EXPECT_EQ(count("MATCH (f:Finding {id: 'f_new'}) RETURN count(f)"), 1);
  EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_t'})-[m:HAS_FINDING]->() RETURN count(m)"), 2);
  EXPECT_EQ(count("MATCH ({id: 'f_new'})-[r:SUPPORTS]->({id: 'h_new'}) RETURN count(r)"), 1);
}

TEST_F(KnowledgeApply, WritesNothingForAMissingTarget) {
  mergers::MergeResult result = commands::knowledge::apply_merge_decision(suite_->driver(), "inv_missing", decision());
  EXPECT_EQ(result.findings_added + result.hypotheses_added + result.edges_added, 0);
  EXPECT_EQ(result.items_skipped, 3);
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 4);
}

}  // namespace
}  // namespace velmora
