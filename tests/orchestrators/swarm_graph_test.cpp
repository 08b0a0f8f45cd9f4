// The swarm's storage step against a real velmora-graphd: the research node joins the run's
// investigation and leaves the records the run recorder stored as they were.
#include <gtest/gtest.h>

#include "fakes.h"
#include "support/graphd_server.h"
#include "velmora/sdk/storage/graph.h"

namespace velmora::orchestrators {
namespace {

using namespace testing;
namespace neo4j = platform::neo4j;

TEST(SwarmGraphStorage, StoredNodeJoinsTheInvestigationAndLeavesRecordsAlone) {
  if (!velmora::test::GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
  velmora::test::GraphdSuite graph("UTC");
  graph.run("CREATE (:Investigation {id: 'inv00001'})");

  // What the run recorder stored: a finding under the investigation and a challenge whose
  // status has moved on in the graph since the record was made.
  sdk::storage::GraphStorage recorder(graph.driver(), std::string("inv00001"));
  auto finding = make_finding("Telomeres shorten with each division");
  auto challenge = make_challenge("Why do some cells escape?");
  ASSERT_TRUE(recorder.store_finding(*finding));
  ASSERT_TRUE(recorder.store_challenge(*challenge));
  ASSERT_TRUE(recorder.update_challenge_status(challenge->id, "resolved"));

  SwarmOrchestrator swarm(mock_backend(), std::nullopt, {},
                          OrchestratorOptions{.driver = &graph.driver(), .investigation_id = "inv00001"});
  swarm.context = std::make_shared<ResearchContext>("goal");
  auto node = swarm.tree->create_node("How do cells age?", sdk::structures::NodeType::ROOT_QUESTION);
  node->add_finding(finding);
  node->add_challenge(challenge);
  swarm.context->current_node = node;
  swarm._store_iteration();

  auto count = [&](const std::string& query) {
    return graph.run(query + " RETURN count(*) AS n", {{"id", node->id}})[0]["n"].as_int();
  };
  EXPECT_EQ(count("MATCH (:Investigation {id: 'inv00001'})-[:HAS_NODE]->(:ResearchNode {id: $id})"), 1);
  auto rows = graph.run("MATCH (f:Finding {id: $id}) RETURN f.investigation_id AS inv", {{"id", finding->id}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["inv"].as_string(), "inv00001");
  rows = graph.run("MATCH (c:Challenge {id: $id}) RETURN c.status AS status", {{"id", challenge->id}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"].as_string(), "resolved");
}

}  // namespace
}  // namespace velmora::orchestrators
