// The investigation store against a real velmora-graphd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/graphd_server.h"
#include "platform/fs.h"
#include "velmora/core/investigation.h"

namespace core = velmora::core;
namespace pfs = velmora::platform::fs;
namespace neo4j = velmora::platform::neo4j;
using core::InvestigationStatus;
using core::Record;
using core::testing::GraphdSuite;

namespace {

const std::regex kZoned(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
const std::regex kLocal(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})");

std::vector<std::string> keys_of(const Record& r) {
  std::vector<std::string> out;
  for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
  return out;
}

class InvestigationGraph : public GraphdSuite {
 protected:
  void SetUp() override {
    GraphdSuite::SetUp();
    if (IsSkipped()) return;
    ws_ = tmp_ / "demo";
    std::filesystem::create_directory(ws_);
  }

  core::Investigation store() { return core::Investigation(ws_, driver_.get()); }
  std::vector<neo4j::Record> run(const std::string& q, neo4j::Map p = {}) { return server_->run(q, std::move(p)); }
  neo4j::Node node(const std::string& id) {
    auto rows = run("MATCH (i:Investigation {id: $id}) RETURN i", {{"id", id}});
    EXPECT_EQ(rows.size(), 1u);
    return rows.at(0)["i"].as<neo4j::Node>();
  }
  std::filesystem::path record_path(const std::string& id) const { return ws_ / ".investigations" / (id + ".yaml"); }
  std::optional<Record> file_of(const std::string& id) {
    core::Investigation files_only(ws_);
    return files_only.load(id);
  }

  pfs::TempDir tmp_;
  std::filesystem::path ws_;
};

}  // namespace

TEST_F(InvestigationGraph, CreateWritesTheNodeAndLoadFillsTheGraphResult) {
  auto inv = store();
  const std::string id = inv.create("Does it rain?", Record::parse(R"({"k": "v"})"));
  const auto n = node(id);
  EXPECT_TRUE(n.properties.at("created_at").is<neo4j::DateTime>());
  EXPECT_FALSE(n.properties.contains("last_active"));
  EXPECT_FALSE(n.properties.contains("metadata"));
  EXPECT_EQ(n.properties.at("workspace").as_string(), "demo");
  EXPECT_EQ(n.properties.at("standard_version").as_string(), "1.0");

  const auto loaded = inv.load(id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(keys_of(*loaded), (std::vector<std::string>{"id", "research_question", "workspace", "status", "created_at",
                                                        "last_active", "standard_version", "findings_count",
                                                        "challenges_count", "hypotheses_count", "metadata"}));
  EXPECT_EQ((*loaded)["research_question"], "Does it rain?");
  EXPECT_EQ((*loaded)["status"], "initiated");
  EXPECT_TRUE(std::regex_match((*loaded)["created_at"].get<std::string>(), kZoned)) << *loaded;
  EXPECT_TRUE(std::regex_match((*loaded)["last_active"].get<std::string>(), kLocal)) << *loaded;
  EXPECT_EQ((*loaded)["metadata"], Record::object());
  EXPECT_EQ((*loaded)["findings_count"], 0);
}

TEST_F(InvestigationGraph, CountsDistinctRecordsOfTheirOwnLabelOnly) {
  auto inv = store();
  const std::string id = inv.create("q");
  run("MATCH (i:Investigation {id: $id}) "
      "CREATE (f1:Finding {id: 'f1'}), (f2:Finding {id: 'f2'}), (o:Other {id: 'o'}), (c:Challenge {id: 'c'}), "
      "(h1:Hypothesis {id: 'h1'}), (h2:Hypothesis {id: 'h2'}), (h3:Hypothesis {id: 'h3'}) "
      "CREATE (i)-[:HAS_FINDING]->(f1), (i)-[:HAS_FINDING]->(f1), (i)-[:HAS_FINDING]->(f2), "
      "(i)-[:HAS_FINDING]->(o), (i)-[:HAS_CHALLENGE]->(c), (i)-[:HAS_HYPOTHESIS]->(h1), "
      "(i)-[:HAS_HYPOTHESIS]->(h2), (i)-[:HAS_HYPOTHESIS]->(h3)",
      {{"id", id}});
  const auto loaded = *inv.load(id);
  EXPECT_EQ(loaded["findings_count"], 2);
  EXPECT_EQ(loaded["challenges_count"], 1);
  EXPECT_EQ(loaded["hypotheses_count"], 3);
  // The listing counts relationships, not distinct nodes.
  const auto entries = inv.list_investigations().entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["findings_count"], 3);
  EXPECT_EQ(entries[0]["branches_count"], 0);
}

TEST_F(InvestigationGraph, LegacyAndSparseNodesLoadWithDefaults) {
  run("CREATE (:Investigation {id: 'old', question: 'Legacy?', updated_at: datetime('2025-01-02T03:04:05Z')}), "
      "(:Investigation {id: 'both', question: 'Q1', research_question: 'Q2', workspace: '', status: ''})");
  auto inv = store();
  const auto old = *inv.load("old");
  EXPECT_EQ(old["research_question"], "Legacy?");
  EXPECT_EQ(old["workspace"], "demo");
  EXPECT_EQ(old["status"], "initiated");
  EXPECT_EQ(old["standard_version"], "1.0");
  EXPECT_TRUE(std::regex_match(old["last_active"].get<std::string>(), kZoned));
  EXPECT_THAT(old["last_active"].get<std::string>(), ::testing::StartsWith("2025-01-02T03:04:05"));
  EXPECT_TRUE(std::regex_match(old["created_at"].get<std::string>(), kLocal));  // none stored: time of the call
  auto props = node("old").properties;
  EXPECT_FALSE(props.contains("question"));
  EXPECT_EQ(props.at("research_question").as_string(), "Legacy?");
  EXPECT_EQ((*inv.load("old"))["research_question"], "Legacy?");

  const auto both = *inv.load("both");
  EXPECT_EQ(both["research_question"], "Q2");
  EXPECT_EQ(both["workspace"], "demo");
  props = node("both").properties;
  EXPECT_EQ(props.at("question").as_string(), "Q1");  // left as it was
}

TEST_F(InvestigationGraph, LoadFallsBackToTheFileWhenTheGraphHasNoNode) {
  auto offline_store = core::Investigation(ws_);
  const std::string id = offline_store.create("file only");
  auto inv = store();
  const auto loaded = inv.load(id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 8u);
  run("CREATE (:Investigation {id: ''})");
  EXPECT_FALSE(inv.load(""));
  EXPECT_FALSE(inv.load("../demo"));
}

TEST_F(InvestigationGraph, UpdateStatusWritesBothStoresAndPausesTheActiveOne) {
  auto inv = store();
  const std::string a = inv.create("a"), b = inv.create("b");
  ASSERT_TRUE(inv.update_status(b, InvestigationStatus::IN_PROGRESS));
  EXPECT_TRUE(node(b).properties.at("last_active").is<neo4j::DateTime>());
  ASSERT_TRUE(inv.update_status(a, InvestigationStatus::IN_PROGRESS));
  EXPECT_EQ(node(b).properties.at("status").as_string(), "paused");
  EXPECT_EQ((*file_of(b))["status"], "paused");
  EXPECT_EQ(node(a).properties.at("status").as_string(), "in_progress");
  EXPECT_EQ((*file_of(a))["status"], "in_progress");
}

TEST_F(InvestigationGraph, UpdateStatusOfANodeWithoutFileWritesOneWithTheLoadedKeys) {
  run("CREATE (:Investigation {id: 'graphonly', research_question: 'G?', workspace: 'demo', status: 'initiated', "
      "created_at: datetime()})");
  auto inv = store();
  ASSERT_TRUE(inv.update_status("graphonly", InvestigationStatus::ARCHIVED));
  const auto file = *file_of("graphonly");
  EXPECT_EQ(file["status"], "archived");
  EXPECT_EQ(file["findings_count"], 0);
  EXPECT_TRUE(file.contains("hypotheses_count"));
  EXPECT_TRUE(std::regex_match(file["created_at"].get<std::string>(), kZoned));
  EXPECT_TRUE(std::regex_match(file["last_active"].get<std::string>(), kLocal));
  EXPECT_EQ(node("graphonly").properties.at("status").as_string(), "archived");
}

TEST_F(InvestigationGraph, ActiveInvestigationFromTheGraphHasFiveKeys) {
  run("CREATE (:Investigation {id: 'g1', research_question: 'R', workspace: 'demo', status: 'in_progress', "
      "created_at: datetime('2025-05-05T05:05:05Z')})");
  auto inv = store();
  const auto active = inv.get_active_investigation();
  ASSERT_TRUE(active);
  EXPECT_EQ(keys_of(*active),
            (std::vector<std::string>{"id", "research_question", "status", "created_at", "last_active"}));
  EXPECT_EQ((*active)["id"], "g1");
  EXPECT_EQ((*active)["last_active"], (*active)["created_at"]);
}

TEST_F(InvestigationGraph, ActiveWordsOtherThanInProgressAreFoundOnlyThroughTheFile) {
  auto inv = store();
  const std::string id = inv.create("q");
  run("MATCH (i:Investigation {id: $id}) SET i.status = 'active'", {{"id", id}});
  EXPECT_FALSE(inv.get_active_investigation());  // the file still says initiated

  core::Investigation(ws_).update_status(id, InvestigationStatus::IN_PROGRESS);
  run("MATCH (i:Investigation {id: $id}) SET i.status = 'active'", {{"id", id}});
  const auto active = inv.get_active_investigation();
  ASSERT_TRUE(active);
  EXPECT_EQ((*active)["id"], id);
  EXPECT_EQ(active->size(), 8u);  // the whole record file
}

TEST_F(InvestigationGraph, ListingPrefersTheGraphAndStopsThereWhenAskedForTheStatus) {
  auto offline = core::Investigation(ws_);
  const std::string file_only = offline.create("from file");
  auto inv = store();

  auto empty = inv.list_investigations(true);
  EXPECT_EQ(empty.db_status, "connected");
  EXPECT_TRUE(empty.entries.empty());
  auto fallback = inv.list_investigations();
  ASSERT_EQ(fallback.entries.size(), 1u);
  EXPECT_EQ(fallback.entries[0]["id"], file_only);

  run("CREATE (:Investigation {id: 'n1', research_question: 'one', workspace: 'demo', status: 'paused', "
      "created_at: datetime('2025-01-01T00:00:00Z'), last_active: datetime('2025-03-01T00:00:00Z')}), "
      "(:Investigation {id: 'n2', question: 'legacy', status: 'initiated', created_at: datetime('2025-01-01T00:00:00Z'), "
      "last_active: datetime('2025-04-01T00:00:00Z')}), "
      "(:Investigation {id: 'n3', research_question: 'three', workspace: '', status: 'initiated'}), "
      "(:Investigation {id: 'elsewhere', workspace: 'other', status: 'initiated'})");
  auto listing = inv.list_investigations(true);
  EXPECT_EQ(listing.db_status, "connected");
  std::vector<std::string> ids;
  for (const auto& e : listing.entries) ids.push_back(e["id"]);
  // No activity at all sorts first in the database's descending order; the file is not listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"n3", "n2", "n1"}));
  EXPECT_EQ(listing.entries[1]["research_question"], "legacy");
  EXPECT_TRUE(listing.entries[0]["last_active"].is_null());
  EXPECT_EQ(inv.list_investigations().entries, listing.entries);
}

TEST_F(InvestigationGraph, StatisticsCountInvestigationsOnceAndExtendersEach) {
  run("CREATE (a:Investigation {id: 'a', workspace: 'demo', status: 'in_progress'}), "
      "(b:Investigation {id: 'b', workspace: 'demo', status: 'completed'}), "
      "(:Investigation {id: 'c', workspace: 'demo', status: 'active'}), "
      "(:Investigation {id: 'd', status: 'completed'}), "
      "(:Investigation {id: 'e', workspace: 'other', status: 'completed'}), "
      "(x:Ext {id: 'x'}), (y:Ext {id: 'y'}) "
      "CREATE (x)-[:EXTENDS]->(a), (y)-[:EXTENDS]->(a), (y)-[:EXTENDS]->(b)");
  auto inv = store();
  // d, with no workspace of its own (as import, merge and restore write one), is listed and counted.
  EXPECT_EQ(inv.get_statistics().dump(), R"({"total":4,"active":1,"completed":2,"with_extensions":2})");
  EXPECT_EQ(inv.list_investigations(true).entries.size(), 4u);
}

TEST_F(InvestigationGraph, WrongPasswordListsTheFilesAsNoDriver) {
  auto offline = core::Investigation(ws_);
  const std::string id = offline.create("q");
  auto bad = server_->driver("wrong-password");
  core::Investigation inv(ws_, &bad);
  const auto listing = inv.list_investigations(true);
  EXPECT_EQ(listing.db_status, "no_driver");
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0]["id"], id);
  EXPECT_EQ(inv.get_statistics()["total"], 0);
}
