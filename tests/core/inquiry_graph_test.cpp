// The inquiry graph against a real velmora-graphd and real record files in a temporary
// workspace: what it writes in both places and what its reads give back.
#include "velmora/core/inquiry_graph.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/neo4j/driver.h"
#include "platform/yaml.h"
#include "support/graphd_server.h"

namespace {

namespace fs = std::filesystem;
namespace neo4j = velmora::platform::neo4j;
using velmora::Json;
using velmora::test::GraphdServer;
using namespace velmora::core::inquiry_graph;

bool is_id(const std::string& id) {
  return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Records and enumerations

TEST(InquiryGraphRecords, EnumerationsHoldTheirTextValuesInOrder) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {value(NodeType::HYPOTHESIS), "hypothesis"},
      {value(NodeType::CLAIM), "claim"},
      {value(NodeStatus::ACTIVE), "active"},
      {value(NodeStatus::PENDING), "pending"},
      {value(ChallengeType::NEED_VALIDATION), "need_validation"},
      {value(ChallengeType::INSUFFICIENT_EVIDENCE), "insufficient_evidence"},
      {value(ChallengeStatus::IN_PROGRESS), "in_progress"},
      {value(ChallengeStatus::WONT_FIX), "wont_fix"},
      {value(FindingMethod::LITERATURE), "literature"},
      {value(FindingMethod::VALIDATION), "validation"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(static_cast<int>(ChallengeType::METHODOLOGICAL), 5);
  EXPECT_EQ(static_cast<int>(FindingMethod::ANALYSIS), 0);
}

TEST(InquiryGraphRecords, DictionaryFormsCopyFieldsInOrder) {
  ResearchNode node("n1", NodeType::HYPOTHESIS, "c", 1.5, NodeStatus::ACTIVE, "inv", "t1", "t1", Json{{"k", 1}});
  Json d = node.to_dict();
  node.metadata = Json{{"k", 2}};
  EXPECT_EQ(d.dump(), R"({"id":"n1","type":"hypothesis","content":"c","confidence":1.5,"status":"active",)"
                      R"("investigation_id":"inv","created_at":"t1","updated_at":"t1","metadata":{"k":1}})");

  const Challenge challenge("c1", "d", ChallengeType::DATA_GAP, 9, ChallengeStatus::OPEN, "inv", "t");
  EXPECT_EQ(challenge.resolution_notes, "");
  EXPECT_FALSE(challenge.metadata.has_value());
  EXPECT_EQ(challenge.to_dict().dump(),
            R"({"id":"c1","description":"d","type":"data_gap","priority":9,"status":"open",)"
            R"("investigation_id":"inv","created_at":"t","resolution_notes":"","metadata":null})");

  const Finding finding("f1", "s", 0.5, {"doi:1"}, FindingMethod::LITERATURE, "inv", "t");
  EXPECT_FALSE(finding.validates.has_value());
  EXPECT_EQ(finding.to_dict().dump(),
            R"({"id":"f1","statement":"s","confidence":0.5,"evidence":["doi:1"],"method":"literature",)"
            R"("investigation_id":"inv","created_at":"t","validates":null,"metadata":null})");
  EXPECT_EQ(finding, Finding("f1", "s", 0.5, {"doi:1"}, FindingMethod::LITERATURE, "inv", "t"));
}

TEST(InquiryGraphRecords, SerializedRowsHoldPlainValues) {
  neo4j::DateTime at;
  at.epoch_seconds = 1700000000;
  at.nanoseconds = 500000000;
  const neo4j::Map row{{"when", at}, {"tags", neo4j::List{"a", "b"}}, {"n", 3}};
  const Json out = InquiryGraph::_serialize_record(row);
  EXPECT_EQ(out.dump(), R"({"when":"2023-11-14T22:13:20.500Z","tags":["a","b"],"n":3})");
}

// ---------------------------------------------------------------------------------------------
// Without a driver

TEST(InquiryGraphFiles, WorksOnTheRecordFilesAlone) {
  velmora::platform::fs::TempDir tmp("inquiry-");
  const fs::path ws = tmp / "lab";
  EXPECT_THROW(InquiryGraph{ws}, fs::filesystem_error);
  fs::create_directory(ws);
  InquiryGraph graph(ws);
  InquiryGraph again(ws);
  EXPECT_EQ(graph.workspace_name(), "lab");
  EXPECT_TRUE(fs::is_directory(ws / ".investigations"));

  const auto id = graph.create_investigation("Why?", std::string(""), Json::object());
  ASSERT_TRUE(is_id(id));
  const Json file = velmora::platform::yaml::load_file(ws / ".investigations" / (id + ".yaml"));
  EXPECT_EQ(file["id"], id);
  EXPECT_EQ(file["research_question"], "Why?");
  EXPECT_EQ(file["workspace"], "lab");
  EXPECT_EQ(file["status"], "initiated");
  EXPECT_EQ(file["parent_id"], "");
  EXPECT_EQ(file["metadata"], Json::object());
  EXPECT_EQ(file["created_at"], file["last_active"]);
  EXPECT_TRUE(file["created_at"].is_string());
  EXPECT_EQ(*graph.get_investigation(id), file);

  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const auto a = graph.add_node(id, NodeType::CLAIM, "c", 0.5);
    const auto b = graph.add_finding(id, "s", 0.5, {}, FindingMethod::ANALYSIS);
    const auto c = graph.add_challenge(id, "d", ChallengeType::UNCLEAR);
    for (const auto& x : {a, b, c}) EXPECT_TRUE(is_id(x)) << x;
    ids.insert({a, b, c});
  }
  EXPECT_EQ(ids.size(), 60u);
  EXPECT_TRUE(graph.get_nodes(id).empty());
  EXPECT_TRUE(graph.get_challenges(id).empty());
  EXPECT_TRUE(graph.get_findings(id).empty());
  EXPECT_TRUE(graph.get_related_investigations(id).empty());
  EXPECT_NO_THROW(graph.link_nodes("a", "b", "not a type!"));
  EXPECT_NO_THROW(graph.resolve_challenge("c", "notes"));
  EXPECT_EQ(graph.get_investigation_tree(id)->dump(), Json({{"id", id}, {"children", Json::array()}}).dump());

  const Json state = graph.get_investigation_state(id);
  EXPECT_EQ(state["investigation"], file);
  EXPECT_EQ(
      state["statistics"].dump(),
      R"({"total_nodes":0,"active_nodes":0,"total_challenges":0,"open_challenges":0,"total_findings":0,"avg_confidence":0.0})");

  ASSERT_TRUE(graph.update_investigation_status(id, "archived"));
  const Json updated = *graph.get_investigation(id);
  EXPECT_EQ(updated["status"], "archived");
  EXPECT_EQ(updated["created_at"], file["created_at"]);
}

TEST(InquiryGraphFiles, RecordFilesAreNamedOnlyByTheirOwnIds) {
  velmora::platform::fs::TempDir tmp("inquiry-");
  const fs::path ws = tmp / "lab";
  fs::create_directory(ws);
  const std::string outside = "status: initiated\nid: outside\n";
  velmora::platform::fs::write_file_atomic(ws / "velmora.yaml", outside);
  velmora::platform::fs::write_file_atomic(tmp / "elsewhere.yaml", outside);
  InquiryGraph graph(ws);
  // A record file that links out of the directory is not followed either.
  fs::create_symlink(tmp / "elsewhere.yaml", ws / ".investigations" / "abcdef12.yaml");
  for (const std::string id : {"../velmora", "..", "", "abc", "1234567g", "12345678/", "abcdef12"}) {
    EXPECT_FALSE(graph.get_investigation(id).has_value()) << id;
    EXPECT_FALSE(graph.update_investigation_status(id, "archived")) << id;
  }
  EXPECT_EQ(velmora::platform::fs::read_file(ws / "velmora.yaml"), outside);
  EXPECT_EQ(velmora::platform::fs::read_file(tmp / "elsewhere.yaml"), outside);

  // Records of the command line share the directory; digit-only ids and times stay text, and
  // every key of a record survives a status change.
  velmora::platform::fs::write_file_atomic(ws / ".investigations" / "12345678.yaml",
                                           "id: '12345678'\nstatus: initiated\nstandard_version: '1.0'\n"
                                           "created_at: '2025-01-02T03:04:05'\n");
  ASSERT_TRUE(graph.update_investigation_status("12345678", "some_word"));
  const Json r = *graph.get_investigation("12345678");
  EXPECT_EQ(r["id"], "12345678");
  EXPECT_EQ(r["standard_version"], "1.0");
  EXPECT_EQ(r["created_at"], "2025-01-02T03:04:05");
  EXPECT_EQ(r["status"], "some_word");

  velmora::platform::fs::write_file_atomic(ws / ".investigations" / "00000000.yaml", "");
  EXPECT_FALSE(graph.get_investigation("00000000").has_value());
  EXPECT_FALSE(graph.update_investigation_status("00000000", "x"));
  velmora::platform::fs::write_file_atomic(ws / ".investigations" / "00000001.yaml", "- a\n- b\n");
  EXPECT_THROW(graph.update_investigation_status("00000001", "x"), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// With the database

class InquiryGraphTest : public ::testing::Test {
 protected:
  // One server for the suite, in a zone far from UTC: offset-less times must still be stored as
  // the instants they name.
  static void SetUpTestSuite() {
    if (GraphdServer::available()) suite_ = std::make_unique<velmora::test::GraphdSuite>("America/Sao_Paulo");
  }
  static void TearDownTestSuite() { suite_.reset(); }
  void SetUp() override {
    if (!suite_) GTEST_SKIP() << "velmora-graphd has not been built";
    suite_->clear();
    tmp_ = std::make_unique<velmora::platform::fs::TempDir>("inquiry-");
    fs::create_directory(*tmp_ / "lab");
    graph_ = std::make_unique<InquiryGraph>(*tmp_ / "lab", &suite_->driver());
  }

  static std::vector<neo4j::Record> run(const std::string& q, neo4j::Map params = {}) {
    return suite_->run(q, std::move(params));
  }
  static neo4j::Map props(const std::string& label, const std::string& id) {
    auto rows = run("MATCH (n:" + label + " {id: $id}) RETURN n", {{"id", id}});
    EXPECT_EQ(rows.size(), 1u) << label << " " << id;
    return rows.empty() ? neo4j::Map{} : rows[0]["n"].as<neo4j::Node>().properties;
  }
  static std::int64_t links(const std::string& from, const std::string& type, const std::string& to) {
    return run("MATCH (a {id: $a})-[r]->(b {id: $b}) WHERE type(r) = $t RETURN count(r) AS n",
               {{"a", from}, {"b", to}, {"t", type}})[0]["n"]
        .as_int();
  }
  static std::vector<std::string> column(const std::vector<Json>& rows, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
    return out;
  }

  InquiryGraph& graph() { return *graph_; }

  static inline std::unique_ptr<velmora::test::GraphdSuite> suite_;
  std::unique_ptr<velmora::platform::fs::TempDir> tmp_;
  std::unique_ptr<InquiryGraph> graph_;
};

TEST_F(InquiryGraphTest, ConstructionMakesTheSixIndexesOnce) {
  InquiryGraph again(*tmp_ / "lab", &suite_->driver());
  std::set<std::string> names;
  for (const auto& r : run("SHOW INDEXES")) {
    if (r.contains("name")) names.insert(r["name"].as_string());
  }
  for (const char* n : {"investigation_workspace", "investigation_last_active", "investigation_id",
                        "node_investigation", "finding_investigation", "challenge_investigation"})
    EXPECT_TRUE(names.count(n)) << n;
}

TEST_F(InquiryGraphTest, InvestigationsAreWrittenToBothPlacesWithTheirLineage) {
  const auto before = std::chrono::system_clock::now();
  const auto parent = graph().create_investigation("Parent?", std::nullopt, Json{{"source", "agent"}});
  const auto child = graph().create_investigation("Child?", parent);
  const auto orphan = graph().create_investigation("Orphan?", std::string("ffffffff"));

  auto p = props("Investigation", parent);
  EXPECT_EQ(p.at("research_question").as_string(), "Parent?");
  EXPECT_EQ(p.at("workspace").as_string(), "lab");
  EXPECT_EQ(p.at("status").as_string(), "initiated");
  EXPECT_EQ(p.at("standard_version").as_string(), "2.0");
  EXPECT_FALSE(p.contains("metadata"));
  EXPECT_FALSE(p.contains("parent_id"));
  // The local time text names the real instant although the zone is far from UTC.
  const auto created = p.at("created_at").as<neo4j::DateTime>().epoch_seconds;
  const auto start = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(created, start - 1);
  EXPECT_LE(created, start + 5);
  EXPECT_EQ(p.at("last_active"), p.at("created_at"));

  EXPECT_EQ(links(child, "SPAWNED_FROM", parent), 1);
  EXPECT_EQ(links(parent, "HAS_SUBBRANCH", child), 1);
  EXPECT_EQ(run("MATCH ({id: $id})-[r]-() RETURN count(r) AS n", {{"id", orphan}})[0]["n"].as_int(), 0);
  EXPECT_EQ((*graph().get_investigation(orphan))["parent_id"], "ffffffff");
  EXPECT_TRUE((*graph().get_investigation(parent))["parent_id"].is_null());
  EXPECT_EQ((*graph().get_investigation(parent))["metadata"]["source"], "agent");

  ASSERT_TRUE(graph().update_investigation_status(child, "paused"));
  EXPECT_EQ(props("Investigation", child).at("status").as_string(), "paused");
  EXPECT_EQ((*graph().get_investigation(child))["status"], "paused");

  // A node without a record file is not touched.
  run("CREATE (:Investigation {id: 'aaaaaaaa', status: 'initiated', standard_version: '1.0'})");
  EXPECT_FALSE(graph().update_investigation_status("aaaaaaaa", "paused"));
  EXPECT_EQ(props("Investigation", "aaaaaaaa").at("status").as_string(), "initiated");
}

TEST_F(InquiryGraphTest, NodesAreAddedLinkedFilteredAndValidated) {
  const auto inv = graph().create_investigation("Q?");
  const auto a = graph().add_node(inv, NodeType::HYPOTHESIS, "A", 0.7, NodeStatus::ACTIVE, Json{{"m", 1}});
  const auto b = graph().add_node(inv, NodeType::EVIDENCE, "B", 0.4, NodeStatus::PENDING);
  const auto c = graph().add_node(inv, NodeType::HYPOTHESIS, "C", 0.2);
  run("MATCH (i:Investigation {id: $inv}) CREATE (i)-[:HAS_NODE]->(:ResearchNode {id: 'other', type: 'claim',"
      " status: 'active', created_at: datetime('2020-01-01T00:00:00Z')})",
      {{"inv", inv}});
  EXPECT_TRUE(is_id(graph().add_node("ffffffff", NodeType::CLAIM, "lost", 0.1)));
  EXPECT_TRUE(graph().get_nodes("ffffffff").empty());

  auto p = props("ResearchNode", a);
  EXPECT_EQ(p.at("type").as_string(), "hypothesis");
  EXPECT_EQ(p.at("status").as_string(), "active");
  EXPECT_EQ(p.at("investigation_id").as_string(), inv);
  EXPECT_FALSE(p.contains("metadata"));
  EXPECT_EQ(p.at("updated_at"), p.at("created_at"));
  EXPECT_EQ(links(inv, "GENERATED", a), 1);

  const auto all = graph().get_nodes(inv);
  EXPECT_EQ(column(all, "id"), (std::vector<std::string>{c, b, a, "other"}));
  ASSERT_EQ(all[0].size(), 6u);
  EXPECT_EQ(all[0]["created_at"].get<std::string>().find('T'), 10u);
  EXPECT_EQ(column(graph().get_nodes(inv, NodeType::HYPOTHESIS), "id"), (std::vector<std::string>{c, a}));
  EXPECT_EQ(column(graph().get_nodes(inv, NodeType::HYPOTHESIS, NodeStatus::ACTIVE), "id"),
            (std::vector<std::string>{c, a}));
  EXPECT_EQ(column(graph().get_nodes(inv, std::nullopt, NodeStatus::PENDING), "id"), (std::vector<std::string>{b}));

  graph().link_nodes(a, b, "SUPPORTS");
  graph().link_nodes(a, b, "SUPPORTS");
  graph().link_nodes(a, b, "supports");
  graph().link_nodes(a, "missing", "SUPPORTS");
  EXPECT_EQ(links(a, "SUPPORTS", b), 2);
  EXPECT_EQ(links(a, "supports", b), 1);
  for (const std::string bad : {"", "TWO WORDS", "A]->(x) DETACH DELETE x//", "A:B", "9LIVES", "Back`tick", "ünï"})
    EXPECT_THROW(graph().link_nodes(a, b, bad), std::invalid_argument) << bad;
  // Three GENERATED, one HAS_NODE and the three links made.
  EXPECT_EQ(run("MATCH ()-[r]->() RETURN count(r) AS n")[0]["n"].as_int(), 3 + 1 + 3);

  // A finding that validates a node twice, and one id that names nothing.
  const auto f = graph().add_finding(inv, "A holds", 0.9, {"doi:1"}, FindingMethod::EXPERIMENT,
                                     std::vector<std::string>{b, b, "nothing"});
  EXPECT_EQ(links(f, "VALIDATES", b), 2);
  p = props("ResearchNode", b);
  EXPECT_EQ(p.at("status").as_string(), "validated");
  EXPECT_EQ(p.at("updated_at"), p.at("created_at"));
  EXPECT_EQ(column(graph().get_nodes(inv, std::nullopt, NodeStatus::VALIDATED), "id"), (std::vector<std::string>{b}));
}

TEST_F(InquiryGraphTest, ChallengesAndFindingsAreListedFilteredAndResolved) {
  const auto inv = graph().create_investigation("Q?");
  const auto low = graph().add_challenge(inv, "low", ChallengeType::DATA_GAP, 2);
  const auto mid = graph().add_challenge(inv, "mid", ChallengeType::UNCLEAR, 4, ChallengeStatus::OPEN, Json{{"m", 1}});
  const auto top = graph().add_challenge(inv, "top", ChallengeType::CONTRADICTION, 5);
  const auto mid2 = graph().add_challenge(inv, "mid2", ChallengeType::UNCLEAR, 4, ChallengeStatus::BLOCKED);
  const auto dflt = graph().add_challenge(inv, "default", ChallengeType::METHODOLOGICAL);
  run("MATCH (i:Investigation {id: $inv}) CREATE (i)-[:HAS_CHALLENGE]->(:Challenge {id: 'run', statement: 'from a run',"
      " priority: 'high', status: 'open'})",
      {{"inv", inv}});

  auto p = props("Challenge", dflt);
  EXPECT_EQ(p.at("priority").as_int(), 3);
  EXPECT_EQ(p.at("status").as_string(), "open");
  EXPECT_EQ(p.at("type").as_string(), "methodological");
  EXPECT_FALSE(props("Challenge", mid).contains("metadata"));
  EXPECT_EQ(links(inv, "FACES", top), 1);

  const auto all = graph().get_challenges(inv);
  ASSERT_EQ(all.size(), 6u);
  // Numbers sort before texts in descending order, so the run's text priority comes last.
  EXPECT_EQ(column(all, "id"), (std::vector<std::string>{top, mid2, mid, dflt, low, "run"}));
  EXPECT_EQ(all[5]["statement"], "from a run");
  EXPECT_TRUE(all[5]["description"].is_null());
  EXPECT_TRUE(all[0]["statement"].is_null());
  EXPECT_EQ(column(graph().get_challenges(inv, ChallengeStatus::OPEN, 4), "id"), (std::vector<std::string>{top, mid}));
  EXPECT_EQ(graph().get_challenges(inv, std::nullopt, 0).size(), 6u);
  EXPECT_EQ(graph().get_challenges(inv, std::nullopt, 1).size(), 5u);

  const auto strong = graph().add_finding(inv, "strong", 0.9, {}, FindingMethod::INFERENCE);
  const auto zero = graph().add_finding(inv, "zero", 0.0, {"a", "b"}, FindingMethod::LITERATURE);
  run("MATCH (i:Investigation {id: $inv}) CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'bare', statement: 'x'})",
      {{"inv", inv}});
  EXPECT_TRUE(props("Finding", strong).at("evidence").as_list().empty());
  const auto findings = graph().get_findings(inv);
  EXPECT_EQ(column(findings, "id"), (std::vector<std::string>{strong, zero}));
  EXPECT_EQ(findings[1]["evidence"], Json::array({"a", "b"}));
  EXPECT_EQ(findings[1]["method"], "literature");
  EXPECT_EQ(column(graph().get_findings(inv, 0.5), "id"), (std::vector<std::string>{strong}));

  graph().resolve_challenge(top, "first", strong);
  graph().resolve_challenge(top, "second", strong);
  graph().resolve_challenge(low, "no finding");
  graph().resolve_challenge("ffffffff", "nothing");
  p = props("Challenge", top);
  EXPECT_EQ(p.at("status").as_string(), "resolved");
  EXPECT_EQ(p.at("resolution_notes").as_string(), "second");
  EXPECT_TRUE(p.at("resolved_at").is<neo4j::DateTime>());
  EXPECT_EQ(links(strong, "RESOLVES", top), 2);
  EXPECT_EQ(props("Challenge", low).at("status").as_string(), "resolved");
}

TEST_F(InquiryGraphTest, StateSumsUpAnInvestigation) {
  const struct {
    std::vector<double> confidences;
    double average;
  } cases[] = {{{}, 0.0}, {{0.1, 0.15}, 0.12}, {{0.8, 0.85, 0.9}, 0.85}, {{0.0, 1.0}, 0.5}};
  for (const auto& c : cases) {
    const auto inv = graph().create_investigation("Q?");
    for (double v : c.confidences) graph().add_finding(inv, "f", v, {}, FindingMethod::ANALYSIS);
    EXPECT_DOUBLE_EQ(graph().get_investigation_state(inv)["statistics"]["avg_confidence"].get<double>(), c.average);
  }

  const auto inv = graph().create_investigation("Q?");
  graph().add_node(inv, NodeType::CLAIM, "a", 0.5);
  const auto validated = graph().add_node(inv, NodeType::CLAIM, "b", 0.5);
  graph().add_finding(inv, "f", 0.3, {}, FindingMethod::ANALYSIS, std::vector<std::string>{validated});
  graph().add_challenge(inv, "open", ChallengeType::UNCLEAR);
  graph().add_challenge(inv, "busy", ChallengeType::UNCLEAR, 3, ChallengeStatus::IN_PROGRESS);
  graph().add_challenge(inv, "stuck", ChallengeType::UNCLEAR, 3, ChallengeStatus::BLOCKED);
  const Json state = graph().get_investigation_state(inv);
  EXPECT_EQ(state["investigation"]["id"], inv);
  EXPECT_EQ(state["nodes"].size(), 2u);
  EXPECT_EQ(
      state["statistics"].dump(),
      R"({"total_nodes":2,"active_nodes":1,"total_challenges":3,"open_challenges":1,"total_findings":1,"avg_confidence":0.3})");

  const Json none = graph().get_investigation_state("ffffffff");
  EXPECT_TRUE(none["investigation"].is_null());
  EXPECT_TRUE(none["nodes"].empty() && none["challenges"].empty() && none["findings"].empty());
}

TEST_F(InquiryGraphTest, LineageIsFollowedBothWaysAndFlattenedInTheTree) {
  const auto root = graph().create_investigation("root");
  const auto child = graph().create_investigation("child", root);
  const auto sibling = graph().create_investigation("sibling", root);
  const auto grandchild = graph().create_investigation("grandchild", child);

  auto summary = [](const std::vector<Json>& rows) {
    std::multiset<std::string> out;
    for (const auto& r : rows) {
      std::string types;
      for (const auto& t : r["relationship_types"]) types += t.get<std::string>().substr(0, 1);
      out.insert(r["id"].get<std::string>() + ":" + std::to_string(r["depth"].get<int>()) + ":" + types);
    }
    return out;
  };
  const auto depth1 = graph().get_related_investigations(child, 1);
  EXPECT_EQ(summary(depth1),
            (std::multiset<std::string>{root + ":1:S", root + ":1:H", grandchild + ":1:S", grandchild + ":1:H"}));
  ASSERT_EQ(depth1[0].size(), 6u);
  // Equal depth: the newest first.
  EXPECT_EQ(depth1[0]["id"], grandchild);

  const auto depth2 = graph().get_related_investigations(child);
  std::multiset<std::string> at2;
  for (const auto& s : summary(depth2))
    if (s.find(":2:") != std::string::npos) at2.insert(s);
  EXPECT_EQ(at2,
            (std::multiset<std::string>{sibling + ":2:SS", sibling + ":2:SH", sibling + ":2:HS", sibling + ":2:HH"}));
  for (const auto& r : depth2) EXPECT_NE(r["id"], child);
  EXPECT_TRUE(graph().get_related_investigations(child, 0).empty());

  const auto tree = graph().get_investigation_tree(root);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ((*tree)["id"], root);
  EXPECT_EQ((*tree)["research_question"], "root");
  std::set<std::string> children;
  for (const auto& c : (*tree)["children"]) {
    EXPECT_TRUE(c["children"].empty());
    children.insert(c["id"].get<std::string>());
  }
  EXPECT_EQ(children, (std::set<std::string>{child, sibling, grandchild}));
  EXPECT_TRUE((*graph().get_investigation_tree(grandchild))["children"].empty());
  EXPECT_FALSE(graph().get_investigation_tree("ffffffff").has_value());
}

TEST_F(InquiryGraphTest, DatabaseErrorsReachTheCaller) {
  GraphdServer doomed;
  neo4j::Driver driver(doomed.uri(), neo4j::basic_auth(doomed.user(), doomed.password()));
  doomed.stop();
  // Index creation swallows the failure; the rest does not.
  InquiryGraph graph(*tmp_ / "lab", &driver);
  EXPECT_THROW(graph.create_investigation("Q?"), neo4j::ServiceUnavailable);
  EXPECT_THROW(graph.get_nodes("aaaaaaaa"), neo4j::ServiceUnavailable);
  EXPECT_THROW(graph.add_finding("aaaaaaaa", "s", 0.5, {}, FindingMethod::ANALYSIS), neo4j::ServiceUnavailable);
}

}  // namespace
