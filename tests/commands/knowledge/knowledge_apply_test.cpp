// Applying a merge decision on a real velmora-graphd: ids name one record of the workspace graph,
// edges join members of the target only and take their type by the snapshot writer's rule, and a
// decision that adds nothing new leaves the graph alone.
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "graphd_fixture.h"
#include "velmora/commands/knowledge.h"

namespace velmora {
namespace {

namespace neo4j = platform::neo4j;
using commands::knowledge::apply_merge_decision;
using mergers::MergeDecision;
using mergers::MergeItem;

// A target with one record, and a neighbour holding one record the decision names (f_o) and one
// it does not (f_x).
constexpr const char* kSeed =
    "CREATE (t:Investigation {id: 'inv_t', research_question: 'Target question', status: 'in_progress',"
    "                         name: 'Target', current_phase: 'analysis', current_iteration: 3})\n"
    "CREATE (o:Investigation {id: 'inv_o', research_question: 'Other question'})\n"
    "CREATE (t)-[:HAS_FINDING]->(:Finding {id: 'f_t', statement: 'Held'})\n"
    "CREATE (o)-[:HAS_FINDING]->(:Finding {id: 'f_o', statement: 'Neighbour', kept: true})\n"
    "CREATE (o)-[:HAS_FINDING]->(:Finding {id: 'f_x', statement: 'Elsewhere'})";

Json J(const char* text) { return platform::json::parse(text); }

class KnowledgeApply : public test::GraphdFixture {
 protected:
  void SetUp() override {
    GraphdFixture::SetUp();
    if (IsSkipped()) return;
    suite_->run(kSeed);
  }
  // "source type target" of every relationship that leaves a record, membership links aside.
  static std::set<std::string> edges() {
    std::set<std::string> out;
    for (const auto& r : suite_->run("MATCH (a)-[r]->(b) WHERE NOT a:Investigation "
                                     "RETURN a.id AS a, type(r) AS t, b.id AS b"))
      out.insert(r["a"].as_string() + " " + r["t"].as_string() + " " + r["b"].as_string());
    return out;
  }
};

MergeDecision decision() {
  MergeDecision d;
  d.findings_to_add = {MergeItem{"f_new", "finding", J(R"({"id":"f_new","statement":"Fresh","tags":["a"]})")},
                       MergeItem{"f_o", "finding", J(R"({"id":"f_o","statement":"Foreign rewrite"})")}};
  d.hypotheses_to_add = {MergeItem{"h_new", "hypothesis", J(R"({"id":"h_new","statement":"Idea"})")}};
  d.challenges_to_add = {MergeItem{"c_new", "challenge", J(R"({"id":"c_new","statement":"Why?"})")}};
  for (const char* edge : {
           R"({"source":"f_new","type":"SUPPORTS","target":"h_new"})",
           R"({"source":"f_t","type":"supports","target":"h_new"})",      // upper-cased onto a known type
           R"({"source":"f_new","type":"derives from","target":"f_t"})",  // normalised onto a known type
           R"({"source":"f_new","target":"c_new"})",                      // untyped: RELATED_TO
           R"({"source":"h_new","type":"x`]->(n) DETACH DELETE n //","target":"f_t"})",
           R"({"source":"f_new","type":"SUPPORTS","target":"f_o"})",       // f_o is the target's now too
           R"({"source":"c_new","type":"HAS_FINDING","target":"f_new"})",  // membership between members
           R"({"source":"c_new","type":"HAS_FINDING","target":"f_x"})",    // ... but not to another's record
           R"({"source":"f_new","type":"SUPPORTS","target":"f_x"})",
           R"({"source":"f_new","type":"SUPPORTS","target":"inv_t"})",
           R"({"source":"f_new","type":"SUPPORTS","target":"nowhere"})",
           R"({"source":"f_new","type":["x"],"target":"h_new"})",  // no text: left out on its own
           R"({"type":"SUPPORTS","target":"h_new"})",
       })
    d.edges_to_add.push_back(J(edge));
  return d;
}

TEST_F(KnowledgeApply, MergesRecordsByIdIntoTheTargetAndEdgesBetweenItsMembers) {
  EXPECT_TRUE(apply_merge_decision(suite_->driver(), "inv_t", decision()));

  EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_t'})-[:HAS_FINDING]->(f:Finding) RETURN count(f)"), 3);
  EXPECT_EQ(count("MATCH (f:Finding {id: 'f_new', tags: '[\"a\"]'}) RETURN count(f)"), 1);
  // The neighbour's record is the same record: refreshed, its other properties kept, held by both.
  EXPECT_EQ(count("MATCH (f:Finding {id: 'f_o'}) RETURN count(f)"), 1);
  EXPECT_EQ(count("MATCH (f:Finding {id: 'f_o', statement: 'Foreign rewrite', kept: true}) RETURN count(f)"), 1);
  EXPECT_EQ(count("MATCH (i:Investigation)-[:HAS_FINDING]->(:Finding {id: 'f_o'}) "
                  "WHERE i.id IN ['inv_t', 'inv_o'] RETURN count(i)"),
            2);
  EXPECT_EQ(edges(), (std::set<std::string>{"f_new SUPPORTS h_new", "f_t SUPPORTS h_new", "f_new DERIVES_FROM f_t",
                                            "f_new RELATED_TO c_new", "h_new RELATED_TO f_t", "f_new SUPPORTS f_o",
                                            "c_new HAS_FINDING f_new"}));
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 8);  // nothing deleted by the crafted type
  // The investigation itself changes in updated_at alone.
  EXPECT_EQ(count("MATCH (i:Investigation {id: 'inv_t', research_question: 'Target question', status: 'in_progress',"
                  " name: 'Target', current_phase: 'analysis', current_iteration: 3}) "
                  "WHERE i.updated_at IS NOT NULL RETURN count(i)"),
            1);

  // Again: nothing doubles.
  EXPECT_TRUE(apply_merge_decision(suite_->driver(), "inv_t", decision()));
  EXPECT_EQ(count("MATCH (f:Finding {id: 'f_new'}) RETURN count(f)"), 1);
  EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_t'})-[m:HAS_FINDING]->() RETURN count(m)"), 3);
  EXPECT_EQ(edges().size(), 7u);
  EXPECT_EQ(count("MATCH ()-[r]->() RETURN count(r)"), 7 + 7);  // the edges and the membership links
}

TEST_F(KnowledgeApply, EdgesTheTargetHoldsAlreadyAreNothingNew) {
  suite_->run(
      "MATCH (t:Investigation {id: 'inv_t'}) CREATE (t)-[:HAS_HYPOTHESIS]->(h:Hypothesis {id: 'h_t'}) "
      "WITH h MATCH (f:Finding {id: 'f_t'}) CREATE (f)-[:SUPPORTS]->(h)");
  MergeDecision known;
  known.edges_to_add = {J(R"({"source":"f_t","type":"SUPPORTS","target":"h_t"})"),
                        J(R"({"source":"f_t","type":"SUPPORTS","target":"f_x"})")};
  EXPECT_FALSE(apply_merge_decision(suite_->driver(), "inv_t", known));
  EXPECT_EQ(count("MATCH (i:Investigation {id: 'inv_t'}) WHERE i.updated_at IS NULL RETURN count(i)"), 1);

  known.edges_to_add.push_back(J(R"({"source":"h_t","type":"CONTRADICTS","target":"f_t"})"));
  EXPECT_TRUE(apply_merge_decision(suite_->driver(), "inv_t", known));
  EXPECT_EQ(count("MATCH (:Hypothesis {id: 'h_t'})-[r:CONTRADICTS]->(:Finding {id: 'f_t'}) RETURN count(r)"), 1);
  EXPECT_EQ(count("MATCH ()-[r:SUPPORTS]->() RETURN count(r)"), 1);
}

TEST_F(KnowledgeApply, WritesNothingForAMissingTarget) {
  EXPECT_TRUE(apply_merge_decision(suite_->driver(), "inv_missing", decision()));
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 5);
  EXPECT_EQ(count("MATCH ()-[r]->() RETURN count(r)"), 3);
}

}  // namespace
}  // namespace velmora
