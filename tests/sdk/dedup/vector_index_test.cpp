// The vector index on a temporary workspace: cosine search with the threshold tested before
// rounding, the investigation filter, collections, counts, reset, persistence and failures.
#include "velmora/sdk/dedup/vector_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>

#include "platform/fs.h"

namespace dd = velmora::sdk::dedup;
using velmora::Json;

namespace {

// A unit vector whose cosine similarity to {1, 0} is exactly `s`.
std::vector<float> at_similarity(double s) {
  return {static_cast<float>(s), static_cast<float>(std::sqrt(1.0 - s * s))};
}

std::vector<std::string> ids(const std::vector<Json>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r["id"].get<std::string>());
  return out;
}

class VectorIndexTest : public ::testing::Test {
 protected:
  velmora::platform::fs::TempDir dir_;
};

}  // namespace

TEST_F(VectorIndexTest, AppliesTheThresholdBeforeRoundingAndSortsBySimilarity) {
  dd::VectorIndex index(dir_.get());
  EXPECT_FALSE(std::filesystem::exists(index.chromadb_path));  // nothing before the first operation
  const std::vector<float> query = {1, 0};
  ASSERT_TRUE(index.add("finding", "below", "b", at_similarity(0.84996)));
  ASSERT_TRUE(index.add("finding", "above", "a", at_similarity(0.85004)));
  ASSERT_TRUE(index.add("finding", "same1", "s", {1, 0}));
  ASSERT_TRUE(index.add("findings", "same2", "t", {2, 0}));  // plural: the same collection
  ASSERT_TRUE(index.add("finding", "far", "f", {0, 1}));

  auto results = index.query_similar("finding", query, 0.85, 10);
  EXPECT_EQ(ids(results), (std::vector<std::string>{"same1", "same2", "above"}));
  EXPECT_EQ(results[2]["similarity"].get<double>(), 0.85);
  EXPECT_EQ(results[0].dump(),
            R"({"id":"same1","statement":"s","similarity":1.0,"metadata":{"statement_preview":"s"}})");

  // A limit takes the nearest records first, then the threshold.
  EXPECT_EQ(ids(index.query_similar("finding", query, 0.0, 2)), (std::vector<std::string>{"same1", "same2"}));
  EXPECT_EQ(index.query_similar("finding", query, 0.0, 10).size(), 5u);
  // Equal to the threshold passes.
  EXPECT_EQ(ids(index.query_similar("finding", query, 1.0, 10)), (std::vector<std::string>{"same1", "same2"}));
  // Other kinds live apart.
  EXPECT_TRUE(index.query_similar("hypothesis", query, 0.0, 10).empty());
}

TEST_F(VectorIndexTest, FiltersByInvestigationAndKeepsMetadata) {
  dd::VectorIndex index(dir_.get());
  const std::string statement(250, 'x');
  ASSERT_TRUE(index.add("challenge", "c1", statement, {1, 0}, "inv1",
                        Json{{"statement_preview", "mine"}, {"investigation_id", "other"}, {"k", 1}}));
  ASSERT_TRUE(index.add("challenge", "c2", "two", {1, 0}, "inv2"));
  ASSERT_TRUE(index.add("challenge", "c3", "three", {1, 0}, "", Json{{"investigation_id", "kept"}}));
  ASSERT_TRUE(index.add("challenge", "c4", "four", {1, 0}));

  auto only = index.query_similar("challenge", {1, 0}, 0.5, 10, "inv1");
  ASSERT_EQ(ids(only), std::vector<std::string>{"c1"});
  EXPECT_EQ(only[0]["statement"], statement);
  EXPECT_EQ(only[0]["metadata"].dump(),
            R"({"statement_preview":")" + std::string(200, 'x') + R"(","investigation_id":"inv1","k":1})");
  EXPECT_EQ(ids(index.query_similar("challenge", {1, 0}, 0.5, 10, "kept")), std::vector<std::string>{"c3"});
  EXPECT_EQ(index.query_similar("challenge", {1, 0}, 0.5, 10, "").size(), 4u);
  EXPECT_EQ(index.query_similar("challenge", {1, 0}, 0.5, 10, std::nullopt).size(), 4u);

  auto c4 = index.query_similar("challenge", {1, 0}, 0.5, 10);
  EXPECT_EQ(c4[3]["metadata"].dump(), R"({"statement_preview":"four"})");  // no investigation key
}

TEST_F(VectorIndexTest, CountsDeletesResetsAndPersists) {
  {
    dd::VectorIndex index(dir_.get());
    EXPECT_EQ(index.count("hypothesis"), 0);  // creates the directory and an empty collection
    EXPECT_TRUE(std::filesystem::is_directory(index.chromadb_path));
    index.add("finding", "f1", "a", {1, 0});
    index.add("finding", "f2", "b", {0, 1});
    index.add("discovery", "d1", "c", {1, 1});
    index.add("x'); DROP TABLE records; --", "z", "q", {1, 0});  // a node type is only ever a value
    EXPECT_EQ(index.count("findings"), 2);
    EXPECT_TRUE(index.delete_("finding", "f2"));
    EXPECT_EQ(index.count("finding"), 1);
  }
  dd::VectorIndex again(dir_.get());
  EXPECT_EQ(again.count("finding"), 1);
  EXPECT_EQ(again.count("discovery"), 1);
  EXPECT_EQ(again.count("x'); DROP TABLE records; --"), 1);

  again.reset("finding");
  EXPECT_EQ(again.count("finding"), 0);
  EXPECT_NO_THROW(again.reset("never-made"));  // a failed delete is silent
  again.add("challenge", "c1", "c", {1, 0});
  again.reset();
  EXPECT_EQ(again.count("challenge"), 0);
  EXPECT_EQ(again.count("discovery"), 1);  // only the three kinds are reset
}

TEST_F(VectorIndexTest, FailsSoftlyWhenTheIndexCannotBeOpened) {
  // The workspace path is a file, so the index directory cannot be made.
  const auto file = dir_.get() / "not-a-dir";
  std::ofstream(file) << "x";
  dd::VectorIndex index(file);
  EXPECT_FALSE(index.add("finding", "f", "s", {1, 0}));
  EXPECT_TRUE(index.query_similar("finding", {1, 0}).empty());
  EXPECT_FALSE(index.delete_("finding", "f"));
  EXPECT_EQ(index.count("finding"), 0);
  EXPECT_THROW(index.reset(), std::exception);

  // A query of another dimension fails the query only.
  dd::VectorIndex good(dir_.get() / "ws");
  good.add("finding", "f", "s", {1, 0, 0});
  EXPECT_TRUE(good.query_similar("finding", {1, 0}, 0.0).empty());
  EXPECT_EQ(good.query_similar("finding", {1, 0, 0}, 0.0).size(), 1u);
}
