// The finding queries against a real graph server: the discovery schema, what research runs
// store, and the ways a workspace cannot be opened.
#include "velmora/core/finding_queries.h"

#include <gtest/gtest.h>

#include "export/report_fixture.h"
#include "platform/yaml.h"

namespace velmora::core::finding_queries {
namespace {

using test::ReportWorkspace;

class FindingQueries : public ReportWorkspace {};

TEST_F(FindingQueries, DiscoveriesComeWithTheirEvidenceAndSuppressFindings) {
  load_discovery_graph();
  load_run_graph();
  Json d = query_discoveries(workspace());
  ASSERT_EQ(d.size(), 2u);  // d3 is below 0.7; no finding is mixed in
  EXPECT_EQ(d[0].dump(), Json({{"id", "d1"},
                               {"statement", "Lunar forcing drives Estuary mixing"},
                               {"confidence", 0.92},
                               {"timestamp", "2024-03-01T10:00:00"},
                               {"evidence", {"tide gauge", "tide gauge"}}})
                             .dump());
  EXPECT_EQ(d[1]["timestamp"], "");
  EXPECT_EQ(d[1]["evidence"], Json::array());
  EXPECT_EQ(query_discoveries(workspace(), 0).size(), 3u);
}

TEST_F(FindingQueries, FindingsOfAResearchRunStandInWithTheirStatements) {
  load_run_graph();
  run("CREATE (:Finding {id: 'no_conf', statement: 'never listed'})");
  Json d = query_discoveries(workspace());
  ASSERT_EQ(d.size(), 4u);  // 0.97 down to 0.76 of the 12 findings; the one without confidence never
  EXPECT_EQ(d[0]["id"], "finding-0");
  EXPECT_EQ(d[0]["statement"], "Finding number 11 about Tidal Range & <silt>");
  EXPECT_EQ(d[0]["timestamp"], "2024-05-03T08:00Z");
  EXPECT_EQ(d[0]["evidence"], Json::array({"arxiv"}));
  EXPECT_EQ(d[1]["id"], "finding-1");
  EXPECT_EQ(d[1]["evidence"], Json::array());  // an empty source gives no evidence
  EXPECT_EQ(query_discoveries(workspace(), 2).size(), 0u);
}

TEST_F(FindingQueries, BranchesWithChildrenCountsAndAverages) {
  load_discovery_graph();
  Json b = query_branches(workspace());
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b["b1"]["children"], Json::array({"b2"}));
  EXPECT_EQ(b["b1"]["discovery_count"], 2);
  EXPECT_NEAR(b["b1"]["avg_confidence"].get<double>(), 0.835, 1e-9);
  EXPECT_EQ(b["b2"].dump(), Json({{"question", "sediment transport"},
                                  {"depth", 2},
                                  {"status", "complete"},
                                  {"parent", "b1"},
                                  {"children", Json::array()},
                                  {"discovery_count", 0},
                                  {"avg_confidence", 0}})
                                .dump());
}

TEST_F(FindingQueries, SubQuestionsStandInForBranches) {
  EXPECT_EQ(query_branches(workspace()), Json::object());
  run("CREATE (:SubQuestion {text: 'What drives mixing?', parent: 'Q'}), (:SubQuestion {text: 'Silt?', parent: 'Q'})");
  run("CREATE (:Hypothesis {statement: 'a', question: 'What drives mixing?', confidence: 0.6}), "
      "(:Hypothesis {statement: 'b', question: 'What drives mixing?', score: 0.8})");
  Json b = query_branches(workspace());
  ASSERT_EQ(b.size(), 2u);
  const Json& q = b.contains("q0") && b["q0"]["question"] == "What drives mixing?" ? b["q0"] : b["q1"];
  EXPECT_EQ(q["depth"], 1);
  EXPECT_EQ(q["status"], "complete");
  EXPECT_EQ(q["discovery_count"], 2);
  EXPECT_NEAR(q["avg_confidence"].get<double>(), 0.7, 1e-9);
}

// The main question comes from the first source that names one; an empty or missing text
// names nothing.
TEST_F(FindingQueries, TheResearchNamesItsMainQuestion) {
  struct Case {
    const char* name;
    std::vector<std::string> graph;
    Json question;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, nullptr},
      {"a research run's investigation",
       {"CREATE (:Investigation {id: 'i1', research_question: 'Does fasting help?', last_active: 2})",
        "CREATE (:Investigation {id: 'i0', research_question: 'Older?', last_active: 1})"},
       "Does fasting help?"},
      {"an investigation of the older form",
       {"CREATE (:Investigation {id: 'i2', question: 'Old form?'})"},
       "Old form?"},
      {"a sub-question's parent before the investigation",
       {"CREATE (:Investigation {id: 'i3', research_question: 'Run?'})",
        "CREATE (:SubQuestion {text: 's', parent: 'Parent?'})"},
       "Parent?"},
      {"the main question before all",
       {"CREATE (:MainQuestion {text: ''}), (:MainQuestion {text: 'Main?', context: 'c'})",
        "CREATE (:SubQuestion {text: 's', parent: 'Parent?'})"},
       "Main?"},
  };
  for (const auto& c : cases) {
    run("MATCH (n) DETACH DELETE n");
    for (const auto& q : c.graph) run(q);
    EXPECT_EQ(read_research(workspace()).main_question, c.question) << c.name;
  }
  EXPECT_EQ(read_research(workspace()).context, "c");
}

// Findings and hypotheses through the one set of fallbacks, most confident first and unscored last.
TEST_F(FindingQueries, TheResearchReadsFindingsAndHypothesesAsRunsStoreThem) {
  load_run_graph(3);
  run("CREATE (:Finding {id: 'u', statement: 'Unscored'}), (:Finding {description: 'Described', statement: 'x', "
      "confidence: 0.5})");
  run("CREATE (:Hypothesis {statement: 'Scored', score: 0.9, confidence: 0.1, evidence_text: 'e'}), "
      "(:Hypothesis {statement: 'Bare'}), (:Evidence {}), (:SubQuestion {text: 'A'}), (:SubQuestion {text: 'A'})");
  const Research r = read_research(workspace());
  std::vector<std::string> order;
  for (const auto& f : r.findings) order.push_back(f["statement"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"Described", "Finding number 2 about Tidal Range & <silt>",
                                             "Finding number 1 about Tidal Range & <silt>",
                                             "Finding number 0 about Tidal Range & <silt>", "Unscored"}));
  EXPECT_EQ(r.findings[1]["source"], "");
  ASSERT_EQ(r.hypotheses.size(), 3u);
  EXPECT_EQ(r.hypotheses[0].dump(), Json({{"statement", "Scored"}, {"score", 0.9}, {"evidence", "e"}}).dump());
  EXPECT_EQ(r.hypotheses[1]["score"], 0.8);  // graph storage's confidence stands in for a score
  EXPECT_EQ(r.hypotheses[2]["statement"], "Bare");
  EXPECT_EQ(r.subquestions, Json::array({"A"}));
  EXPECT_EQ(r.evidence_count, 1);
  EXPECT_EQ(r.discoveries.size(), 0u);  // no finding reaches 0.7
  EXPECT_EQ(r.branches.size(), 1u);     // the two equal sub-questions stand in as one
}

TEST_F(FindingQueries, HypothesisChecks) {
  Json none = check_hypothesis(workspace(), "anything");
  EXPECT_EQ(none.dump(), R"({"exact_match":null,"similar_hypotheses":[],"exists":false})");
  run("CREATE (:Hypothesis {statement: 'Tides sort grains by size', confidence: 0.8, evidence_text: 'flume'})");
  Json hit = check_hypothesis(workspace(), "Tides sort grains by size");
  EXPECT_TRUE(hit["exists"]);
  EXPECT_EQ(hit["exact_match"]["score"], 0.8);
  EXPECT_EQ(hit["exact_match"]["evidence"], "flume");
  EXPECT_EQ(hit["similar_hypotheses"].size(), 1u);
  EXPECT_FALSE(check_hypothesis(workspace(), "tides sort grains by size")["exists"]);  // case counts
  EXPECT_EQ(check_hypothesis(workspace(), "")["similar_hypotheses"].size(), 1u);
}

// What cannot be opened is refused before any graph is asked.
TEST_F(FindingQueries, WorkspacesThatCannotBeOpened) {
  for (const char* name : {"missing", "", ".", "..", "a/b"})
    EXPECT_THROW(workspace(name), WorkspaceNotFoundError) << name;
  platform::fs::ensure_dir(workspace_dir("no_yaml"));
  EXPECT_THROW(workspace("no_yaml"), WorkspaceNotFoundError);
  write_workspace("broken", "database: [\n");
  EXPECT_THROW(workspace("broken"), platform::yaml::Error);
}

// Settings that name no graph to connect to: the workspace resolves, its connection is refused,
// and its research cannot be read.
TEST_F(FindingQueries, WorkspacesWithoutAGraphToConnectTo) {
  const std::pair<const char*, const char*> cases[] = {
      {"empty", ""},
      {"bad_db", "database:\n"},
      // A managed database is reached through its service: its login never goes to a local port.
      {"managed", "database:\n  type: managed\n"},
  };
  for (const auto& [name, yaml] : cases) {
    write_workspace(name, yaml);
    EXPECT_THROW(workspace_connection(workspace(name)), std::runtime_error) << name;
    EXPECT_THROW(read_research(workspace(name)), ResearchUnreadable) << name;
  }
}

TEST_F(FindingQueries, ADatabaseThatIsDownFailsAtTheFirstStatement) {
  const Workspace ws = workspace();
  auto graph = workspace_connection(ws);  // connects to nothing
  server_->stop();
  EXPECT_THROW(query_discoveries(*graph), std::exception);
  EXPECT_THROW(query_discoveries(ws), std::exception);
  EXPECT_THROW(query_branches(ws), std::exception);
}

}  // namespace
}  // namespace velmora::core::finding_queries
