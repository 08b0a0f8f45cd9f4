// GraphStorage and the module functions against a real velmora-graphd: what each operation
// leaves in the graph, and what the reads give back.
#include "velmora/sdk/storage/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log_capture.h"
#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "support/graphd_server.h"

namespace {

namespace neo4j = velmora::platform::neo4j;
namespace st = velmora::sdk::structures;
using velmora::Json;
using velmora::core::testing::LogCapture;
using velmora::test::GraphdServer;
using namespace velmora::sdk::storage;

// Logger name handed to each LogCapture below. Captured lines are matched as the level, a space
// and the message, as in "error Failed to store node: ".
constexpr const char* kLogger = "velmora.sdk.storage.graph";

// Fixture shared by the tests that need a running server. It inspects the graph with plain queries
// through run(), so what a store operation wrote is checked without relying on the read functions,
// which are checked on their own against the same records.
class GraphStorageTest : public ::testing::Test {
 protected:
  // One server for the suite, in a zone far from UTC: offset-less times must still be stored as
  // the instants they name.
  static void SetUpTestSuite() {
    // When no server can be had, suite_ stays null and SetUp skips the test. The helpers below
    // dereference suite_ without a check, so they depend on that skip.
    if (GraphdServer::available()) suite_ = std::make_unique<velmora::test::GraphdSuite>("Asia/Kolkata");
  }
  // Releases the suite's server when the last test of the fixture has run, rather than leaving it
  // to the destruction of statics at program exit.
  static void TearDownTestSuite() { suite_.reset(); }
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no test reaches the null suite_.
    if (!suite_) GTEST_SKIP() << "velmora-graphd has not been built";
    // Tests assert exact totals over the whole graph, such as one Finding or no node at all, and
    // reuse ids like inv1, so each has to start from an empty graph.
    suite_->clear();
  }

  static neo4j::Driver& driver() { return suite_->driver(); }
  static std::vector<neo4j::Record> run(const std::string& q, neo4j::Map params = {}) {
    return suite_->run(q, std::move(params));
  }
  // Creates the bare node that the HAS_... links start from. Storing a record links it to an
  // investigation that already exists, so a test that expects such a link calls this before
  // storing.
  static void investigation(const std::string& id) { run("CREATE (:Investigation {id: $id})", {{"id", id}}); }
  // The properties of the one node of that label and id.
  static neo4j::Map props(const std::string& label, const std::string& id) {
    // The label is joined into the query text because an ordinary Cypher parameter stands for a
    // value, not a label. The id goes in as a parameter.
    auto rows = run("MATCH (n:" + label + " {id: $id}) RETURN n", {{"id", id}});
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void. The empty map below is the fallback when no row came back.
    EXPECT_EQ(rows.size(), 1u) << label << " " << id;
    return rows.empty() ? neo4j::Map{} : rows[0]["n"].as<neo4j::Node>().properties;
  }
  // Takes a query without its RETURN clause. An aggregate with no grouping key gives one row even
  // when nothing matches, so index 0 is valid and the result is then 0.
  static std::int64_t count(const std::string& q, neo4j::Map params = {}) {
    return run(q + " RETURN count(*) AS n", std::move(params))[0]["n"].as_int();
  }
  // Counts the directed relationships of one type between two ids. Neither end names a label, so
  // ids have to be unique across the kinds of node in a test. Expecting 1 therefore checks two
  // things: the link exists, and storing again did not double it.
  static std::int64_t links(const std::string& from, const std::string& type, const std::string& to) {
    return count("MATCH (a {id: $a})-[:" + type + "]->(b {id: $b})", {{"a", from}, {"b", to}});
  }
  // Parses a property that holds JSON text, for checks on the value alone. Where a test compares
  // the raw string instead, the spacing, escaping and key order are part of what it checks.
  static Json json_prop(const neo4j::Map& p, const char* key) {
    return velmora::platform::json::parse(p.at(key).as_string());
  }
  // Brings a stored time to whole microseconds so it can be compared with a record's Timestamp.
  // With epoch_seconds 2 and nanoseconds 5000 the result is 2000005; anything below a microsecond
  // is cut off.
  static std::int64_t epoch_micros(const neo4j::Value& v) {
    const auto& dt = v.as<neo4j::DateTime>();
    return dt.epoch_seconds * 1000000 + dt.nanoseconds / 1000;
  }
  // Uses the raw tick count, so it relies on Timestamp counting microseconds since the epoch. With
  // another tick length the comparisons against stored times would fail.
  static std::int64_t epoch_micros(const st::Timestamp& t) { return t.time_since_epoch().count(); }

  // Static so that the suite-level hooks and the static helpers can reach it, and inline so that
  // it is defined here in the class.
  static inline std::unique_ptr<velmora::test::GraphdSuite> suite_;
};

// A finding with its text fields, tags and sources filled in, so that a property dropped or mixed
// up on the way to the graph shows as a mismatch. The accented tag is there to exercise the
// escaping of non-ASCII text.
st::Finding full_finding() {
  return st::Finding(st::FindingFields{.statement = "Glucose uptake rises",
                                       .confidence = 0.8,
                                       .explanation = "because",
                                       .reasoning = "chain",
                                       .tags = {"café", "metabolism"},
                                       .evidence = "Table 2",
                                       .source_context = "quote",
                                       .category = "observation",
                                       .source = "pubmed",
                                       .sources = {Json{{"title", "Paper"}, {"year", 2021}}}});
}

// ---------------------------------------------------------------------------------------------
// Findings

TEST_F(GraphStorageTest, FindingIsStoredWholeLinkedAndReadBack) {
  // Both link targets are made before the store, since a link is added only to a node that is
  // already there.
  investigation("inv1");
  run("CREATE (:ResearchNode {id: 'nod_1'})");
  const auto f = full_finding();
  GraphStorage storage(driver(), "inv1");
  // The second argument is nullopt, so the investigation given to the constructor applies. The
  // third names the research node that gets the DISCOVERED link.
  ASSERT_TRUE(storage.store_finding(f, std::nullopt, std::string("nod_1")));

  const auto p = props("Finding", f.id);
  EXPECT_EQ(p.at("statement").as_string(), f.statement);
  EXPECT_DOUBLE_EQ(p.at("confidence").as_double(), 0.8);
  EXPECT_EQ(p.at("evidence").as_string(), "Table 2");
  EXPECT_EQ(p.at("category").as_string(), "observation");
  EXPECT_EQ(p.at("source").as_string(), "pubmed");
  EXPECT_EQ(p.at("explanation").as_string(), "because");
  EXPECT_EQ(p.at("reasoning").as_string(), "chain");
  // Lists are kept as JSON text in a single string property. Non-ASCII characters are escaped, and
  // items are separated by a comma and a space, so any change in the encoder's style breaks this
  // comparison.
  EXPECT_EQ(p.at("tags").as_string(), "[\"caf\\u00e9\", \"metabolism\"]");
  EXPECT_EQ(p.at("sources").as_string(), "[{\"title\": \"Paper\", \"year\": 2021}]");
  EXPECT_EQ(p.at("source_context").as_string(), "quote");
  EXPECT_EQ(p.at("investigation_id").as_string(), "inv1");
  // A finding without a parent has no parent_id property at all, rather than an empty string.
  EXPECT_FALSE(p.contains("parent_id"));
  // This is where the server's zone matters: Asia/Kolkata is 5 hours 30 minutes ahead of UTC, so a
  // UTC time read as local time would be off by 19800 seconds.
  EXPECT_EQ(epoch_micros(p.at("created_at")), epoch_micros(f.created_at));
  EXPECT_TRUE(p.at("updated_at").is<neo4j::DateTime>());
  EXPECT_EQ(links("inv1", "HAS_FINDING", f.id), 1);
  EXPECT_EQ(links("nod_1", "DISCOVERED", f.id), 1);

  // No arguments, so the read is scoped to inv1, the storage's own investigation, and finds the
  // record through what the store wrote.
  const auto read = storage.get_findings();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, f.id);
  EXPECT_EQ(read[0].statement, f.statement);
  EXPECT_DOUBLE_EQ(read[0].confidence, f.confidence);
  EXPECT_EQ(read[0].evidence, f.evidence);
  EXPECT_EQ(read[0].category, f.category);
  EXPECT_EQ(read[0].source, f.source);
}

TEST_F(GraphStorageTest, FindingLinksAppearOnceTheirTargetsExist) {
  // The parent does not exist yet. The test first stores the finding with nothing to link to, then
  // stores it again once the parent and the investigation are present.
  auto f = st::Finding(st::FindingFields{.statement = "s", .parent_id = "chl_p", .parent_type = "challenge"});
  GraphStorage storage(driver());
  {
    // The capture lives only in this block, so the warning has to come from this one call and not
    // from the later stores.
    LogCapture log(kLogger);
    // Storing with neither an investigation nor an existing parent still succeeds; it only leaves
    // a warning and no links.
    ASSERT_TRUE(storage.store_finding(f));
    EXPECT_TRUE(log.contains("store_finding called without investigation_id for finding " + f.id));
  }
  EXPECT_FALSE(props("Finding", f.id).contains("investigation_id"));

  // An empty argument falls back to the default; the targets exist now.
  investigation("inv1");
  run("CREATE (:Challenge {id: 'chl_p'})");
  GraphStorage scoped(driver(), "inv1");
  ASSERT_TRUE(scoped.store_finding(f, std::string("")));
  // The second store of the same record checks that repeating is harmless: the counts below stay
  // at one node and one link of each kind.
  ASSERT_TRUE(scoped.store_finding(f));
  EXPECT_EQ(props("Finding", f.id).at("investigation_id").as_string(), "inv1");
  EXPECT_EQ(links("inv1", "HAS_FINDING", f.id), 1);
  // The link comes from parent_id together with parent_type "challenge", with no extra argument to
  // store_finding.
  EXPECT_EQ(links("chl_p", "HAS_FINDING", f.id), 1);
  EXPECT_EQ(count("MATCH (f:Finding)"), 1);

  // Stored again without an investigation: the property goes, the link stays; an empty tag
  // list is "[]".
  ASSERT_TRUE(storage.store_finding(f));
  const auto p = props("Finding", f.id);
  EXPECT_FALSE(p.contains("investigation_id"));
  EXPECT_EQ(p.at("tags").as_string(), "[]");
  EXPECT_EQ(p.at("sources").as_string(), "[]");
  EXPECT_EQ(links("inv1", "HAS_FINDING", f.id), 1);
}

TEST_F(GraphStorageTest, FindingThatJsonCannotHoldFailsToTheCaller) {
  auto f = st::Finding("s");
  // A binary value has no JSON text form, so encoding the sources list fails.
  f.sources.push_back(Json::binary({1, 2, 3}));
  GraphStorage storage(driver(), "inv1");
  // An encoding failure in store_finding reaches the caller as an exception, while store_challenge
  // turns the same kind of failure into false and a log line. The total of 0 below shows that
  // encoding happens before anything is written.
  EXPECT_THROW(storage.store_finding(f), JsonEncodeError);
  EXPECT_EQ(count("MATCH (f:Finding)"), 0);
}

// ---------------------------------------------------------------------------------------------
// Challenges and their updates

TEST_F(GraphStorageTest, ChallengeIsStoredWithItsEncodingsAndLinks) {
  investigation("inv1");
  run("CREATE (:ResearchNode {id: 'nod_1'}), (:Challenge {id: 'chl_parent'})");
  std::vector<Json> attempts;
  // Five attempts go in so that the limit shows: only the two newest, 4 and 5, are expected in the
  // stored list.
  for (int i = 1; i <= 5; ++i) attempts.push_back(Json{{"n", i}});
  // Sets the fields that need encoding beside the plain ones. The empty latest_synthesis is
  // deliberate: it checks that an empty object is left out of the graph, while an empty metadata
  // object, stored further down, becomes "{}".
  auto c = st::Challenge(st::ChallengeFields{.statement = "Why?",
                                             .challenge_type = "gap",
                                             .priority = "high",
                                             .parent_context = "ctx",
                                             .parent_id = "chl_parent",
                                             .parent_type = "challenge",
                                             .depth = 2,
                                             .status = st::NodeStatus::NEEDS_DECOMPOSITION,
                                             .sub_challenges = {"chl_a", "chl_b"},
                                             .resolution_attempts = attempts,
                                             .synthesis_history = {Json{{"r", "x"}}},
                                             .latest_synthesis = Json::object(),
                                             .resolved_at = velmora::platform::time::now(),
                                             .metadata = Json{{"k", "v"}}});
  GraphStorage storage(driver(), "inv1");
  ASSERT_TRUE(storage.store_challenge(c, std::nullopt, std::string("nod_1")));

  auto p = props("Challenge", c.id);
  EXPECT_EQ(p.at("challenge_type").as_string(), "gap");
  EXPECT_EQ(p.at("priority").as_string(), "high");
  EXPECT_EQ(p.at("status").as_string(), "needs_decomposition");
  EXPECT_EQ(p.at("depth").as_int(), 2);
  EXPECT_EQ(p.at("sub_challenges").as_string(), "[\"chl_a\", \"chl_b\"]");
  // Of the attempts 1 to 5 the last two are kept, in their original order.
  EXPECT_EQ(p.at("resolution_attempts").as_string(), "[{\"n\": 4}, {\"n\": 5}]");
  EXPECT_EQ(p.at("synthesis_history").as_string(), "[{\"r\": \"x\"}]");
  EXPECT_FALSE(p.contains("latest_synthesis"));
  EXPECT_EQ(p.at("metadata").as_string(), "{\"k\": \"v\"}");
  EXPECT_EQ(epoch_micros(p.at("created_at")), epoch_micros(c.created_at));
  EXPECT_EQ(epoch_micros(p.at("resolved_at")), epoch_micros(*c.resolved_at));
  EXPECT_EQ(links("inv1", "HAS_CHALLENGE", c.id), 1);
  EXPECT_EQ(links("nod_1", "IDENTIFIED", c.id), 1);
  // A parent of type "challenge" gives a HAS_CHILD link here, whereas the same parent type on a
  // finding gives HAS_FINDING.
  EXPECT_EQ(links("chl_parent", "HAS_CHILD", c.id), 1);

  // A record without a resolution time, attempts or metadata clears them.
  c.resolved_at.reset();
  c.resolution_attempts.clear();
  c.metadata = Json::object();
  ASSERT_TRUE(storage.store_challenge(c));
  p = props("Challenge", c.id);
  EXPECT_FALSE(p.contains("resolved_at"));
  EXPECT_EQ(p.at("resolution_attempts").as_string(), "[]");
  EXPECT_EQ(p.at("metadata").as_string(), "{}");

  const auto read = storage.get_challenges();
  // The parent challenge created by hand has no HAS_CHALLENGE link from inv1, so the scoped read
  // gives back only c.
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, c.id);
  EXPECT_EQ(read[0].statement, "Why?");
  EXPECT_EQ(read[0].challenge_type, "gap");
  EXPECT_EQ(read[0].priority, "high");
  EXPECT_EQ(read[0].status, st::NodeStatus::NEEDS_DECOMPOSITION);
  EXPECT_EQ(read[0].parent_context, "ctx");
}

TEST_F(GraphStorageTest, ChallengeThatJsonCannotHoldIsLoggedAndNotWritten) {
  auto c = st::Challenge("s");
  // The binary value sits one level down, inside an otherwise valid object, and still makes the
  // encoding of the whole metadata fail.
  c.metadata = Json{{"raw", Json::binary({0})}};
  LogCapture log(kLogger);
  // The result is false rather than an exception, so a caller has to look at the return value to
  // learn that nothing was stored.
  EXPECT_FALSE(GraphStorage(driver(), "inv1").store_challenge(c));
  EXPECT_TRUE(log.contains("error Failed to store challenge: "));
  EXPECT_EQ(count("MATCH (c:Challenge)"), 0);
}

TEST_F(GraphStorageTest, IncrementalUpdatesExtendWhatIsStored) {
  investigation("inv1");
  // The two metadata keys are the base for the merge below: one is left untouched by the update
  // and the other is overwritten.
  auto c = st::Challenge(
      st::ChallengeFields{.statement = "Why?", .metadata = Json{{"paused_reason", "slow"}, {"total_attempts", 3}}});
  GraphStorage storage(driver(), "inv1");
  ASSERT_TRUE(storage.store_challenge(c));

  const Json s1{{"recommendation", "decompose"}, {"confidence", 0.4}};
  const Json s2{{"recommendation", "resolve"}};
  // Each call appends to synthesis_history and replaces latest_synthesis, so after s1 and s2 the
  // history holds both in order and the latest is s2.
  ASSERT_TRUE(storage.update_challenge_synthesis(c.id, s1));
  ASSERT_TRUE(storage.update_challenge_synthesis(c.id, s2));
  // The stored list is trimmed as it grows: after the first call it holds 1, after the second 1
  // and 2, after the third 2 and 3.
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(storage.update_challenge_resolution_attempt(c.id, Json{{"can_resolve", false}, {"confidence", i}}));
  // The given metadata is merged by key into the stored object: paused_reason stays,
  // total_attempts goes from 3 to 4 in place, and retry_round is added at the end.
  ASSERT_TRUE(storage.update_challenge_status(c.id, "paused", Json{{"total_attempts", 4}, {"retry_round", 1}}));

  auto p = props("Challenge", c.id);
  EXPECT_EQ(json_prop(p, "synthesis_history"), Json::array({s1, s2}));
  EXPECT_EQ(json_prop(p, "latest_synthesis"), s2);
  EXPECT_EQ(p.at("resolution_attempts").as_string(),
            "[{\"can_resolve\": false, \"confidence\": 2}, {\"can_resolve\": false, \"confidence\": 3}]");
  // Compared as text, so this also checks that the merge keeps the order of the existing keys and
  // puts the new one last.
  EXPECT_EQ(p.at("metadata").as_string(), "{\"paused_reason\": \"slow\", \"total_attempts\": 4, \"retry_round\": 1}");
  EXPECT_EQ(p.at("status").as_string(), "paused");
  EXPECT_FALSE(p.contains("resolved_at"));

  // Resolved with a time, then moved on without one: the time stays; empty metadata updates
  // leave the metadata alone.
  ASSERT_TRUE(storage.update_challenge_status(c.id, "resolved", std::nullopt,
                                              velmora::platform::time::isoformat(c.created_at)));
  // An empty object counts as no metadata change. No resolution time is given either, and moving
  // away from "resolved" does not remove the stored one.
  ASSERT_TRUE(storage.update_challenge_status(c.id, "blocked", Json::object()));
  p = props("Challenge", c.id);
  EXPECT_EQ(p.at("status").as_string(), "blocked");
  // The record's own created_at was passed as the resolution time, which gives a known instant to
  // compare after the trip through ISO text.
  EXPECT_EQ(epoch_micros(p.at("resolved_at")), epoch_micros(c.created_at));
  EXPECT_EQ(json_prop(p, "metadata")["retry_round"], 1);

  // nullopt keeps the default investigation while the second argument filters by status, so this
  // also confirms that the new status is what the read sees.
  const auto read = storage.get_challenges(std::nullopt, std::string("blocked"));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].status, st::NodeStatus::BLOCKED);
}

// The updates work only on a challenge that is already stored. For an unknown id each returns
// false with a warning, and none creates a node to hold the update.
TEST_F(GraphStorageTest, IncrementalUpdatesOfAMissingChallengeReportFalse) {
  GraphStorage storage(driver());
  // Pairs the expected warning with the call that should cause it. The status update appears
  // twice, with and without metadata, and both forms have to report the missing challenge alike.
  // The lambdas hold storage by reference, so it must outlive the loop.
  const struct {
    const char* warning;
    std::function<bool()> call;
  } cases[] = {
      {"Challenge chl_x not found for synthesis update",
       [&] {
         return storage.update_challenge_synthesis("chl_x", Json{{"a", 1}});
       }},
      {"Challenge chl_x not found for resolution attempt update",
       [&] {
         return storage.update_challenge_resolution_attempt("chl_x", Json{{"a", 1}});
       }},
      {"Challenge chl_x not found for status update",
       [&] {
         return storage.update_challenge_status("chl_x", "paused", Json{{"a", 1}});
       }},
      {"Challenge chl_x not found for status update",
       [&] { return storage.update_challenge_status("chl_x", "paused"); }},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a warning from an earlier one cannot satisfy the check,
    // which matters for the two cases that share their text.
    LogCapture log(kLogger);
    EXPECT_FALSE(c.call()) << c.warning;
    EXPECT_TRUE(log.contains(std::string("warning ") + c.warning)) << log.text();
  }
  // Matches nodes of any label, so a challenge created by mistake under any form would be counted.
  EXPECT_EQ(count("MATCH (n)"), 0);
}

TEST_F(GraphStorageTest, DamagedStoredValuesFollowTheDecodingRule) {
  // Three kinds of damage: text that is not JSON, valid JSON of the wrong shape (a list where
  // metadata needs an object), and a native list property in place of JSON text.
  run("CREATE (:Challenge {id: 'c1', synthesis_history: 'not json', metadata: '[1, 2]', status: 'open',"
      " resolution_attempts: ['native']})");
  GraphStorage storage(driver());
  // Unreadable history counts as an empty list, so the update succeeds and the new entry becomes
  // the only one.
  ASSERT_TRUE(storage.update_challenge_synthesis("c1", Json{{"x", 1}}));
  // A native list is accepted as it is and extended. With the new attempt it has two items, which
  // is within the limit of two, so "native" survives.
  ASSERT_TRUE(storage.update_challenge_resolution_attempt("c1", Json{{"y", 2}}));
  {
    LogCapture log(kLogger);
    // The stored metadata decodes to a list, into which keys cannot be merged, so the update is
    // refused as a whole: the checks below find both the status and the metadata as they were.
    EXPECT_FALSE(storage.update_challenge_status("c1", "paused", Json{{"k", 1}}));
    EXPECT_TRUE(log.contains("error Failed to update challenge status: "));
  }
  const auto p = props("Challenge", "c1");
  EXPECT_EQ(p.at("synthesis_history").as_string(), "[{\"x\": 1}]");
  EXPECT_EQ(p.at("resolution_attempts").as_string(), "[\"native\", {\"y\": 2}]");
  EXPECT_EQ(p.at("status").as_string(), "open");
  EXPECT_EQ(p.at("metadata").as_string(), "[1, 2]");
  {
    LogCapture log(kLogger);
    // Here the new value is what cannot be encoded, not the stored one. The update functions log
    // this and return false, as store_challenge does.
    EXPECT_FALSE(storage.update_challenge_synthesis("c1", Json{{"b", Json::binary({1})}}));
    EXPECT_TRUE(log.contains("error Failed to update challenge synthesis: "));
  }
}

// ---------------------------------------------------------------------------------------------
// Hypotheses and research nodes

TEST_F(GraphStorageTest, HypothesisStoresOnlyWhatItHoldsAndLinksByExactParentType) {
  investigation("inv1");
  run("CREATE (:Finding {id: 'fnd_1'}), (:Challenge {id: 'chl_1'})");
  // The third case differs from the first only in the capital letter of the parent type. It is
  // still stored, but link is null because no relationship to the parent is expected.
  const struct {
    std::string parent_id, parent_type;
    const char* link;
  } cases[] = {
      {"fnd_1", "finding", "INSPIRED"}, {"chl_1", "challenge", "HAS_HYPOTHESIS"}, {"fnd_1", "Finding", nullptr}};
  GraphStorage storage(driver(), "inv1");
  for (const auto& c : cases) {
    auto h =
        st::Hypothesis(st::HypothesisFields{.statement = "h", .parent_id = c.parent_id, .parent_type = c.parent_type});
    ASSERT_TRUE(storage.store_hypothesis(h));
    // The pattern names no relationship type, so a result of 0 rules out any link from the parent
    // and not just the expected one.
    EXPECT_EQ(count("MATCH ({id: $p})-->(h:Hypothesis {id: $h})", {{"p", c.parent_id}, {"h", h.id}}), c.link ? 1 : 0)
        << c.parent_type;
    // The guard is needed because links() takes a std::string, and building one from a null
    // pointer is undefined behaviour.
    if (c.link) {
      EXPECT_EQ(links(c.parent_id, c.link, h.id), 1);
    }
    // The link to the investigation does not depend on the parent type, so it is expected for the
    // unmatched case as well.
    EXPECT_EQ(links("inv1", "HAS_HYPOTHESIS", h.id), 1);
    const auto p = props("Hypothesis", h.id);
    // Empty lists, metadata and rationale leave no property on a hypothesis, unlike a finding,
    // whose empty tags and sources are stored as "[]".
    for (const char* absent :
         {"tags", "sources", "metadata", "supporting_evidence", "contradicting_evidence", "rationale"})
      EXPECT_FALSE(p.contains(absent)) << absent;
  }

  // The filled-in counterpart of the loop above: the same properties, now with values, have to be
  // present. Its confidence of 0.0 is also the value most easily mistaken for "not set".
  auto full = st::Hypothesis(st::HypothesisFields{.statement = "full",
                                                  .rationale = "why",
                                                  .test = "how",
                                                  .confidence = 0.0,
                                                  .status = st::NodeStatus::VALIDATED,
                                                  .supporting_evidence = {"a"},
                                                  .contradicting_evidence = {"b"},
                                                  .metadata = Json{{"m", 1}},
                                                  .explanation = "e",
                                                  .tags = {"t"},
                                                  .evidence_text = "ev",
                                                  .category = "mechanism"});
  ASSERT_TRUE(storage.store_hypothesis(full));
  const auto p = props("Hypothesis", full.id);
  EXPECT_EQ(p.at("tags").as_string(), "[\"t\"]");
  EXPECT_EQ(p.at("metadata").as_string(), "{\"m\": 1}");
  EXPECT_EQ(p.at("supporting_evidence").as_string(), "[\"a\"]");
  EXPECT_EQ(p.at("contradicting_evidence").as_string(), "[\"b\"]");
  EXPECT_EQ(p.at("evidence_text").as_string(), "ev");
  EXPECT_EQ(p.at("status").as_string(), "validated");
  EXPECT_EQ(epoch_micros(p.at("created_at")), epoch_micros(full.created_at));

  // A stored confidence of 0 reads back as 0, not as the default.
  const auto read = get_hypotheses(driver(), "inv1");
  // Three hypotheses from the loop plus this one. Reads go from the highest confidence to the
  // lowest, so the one with 0.0 is expected at the back.
  ASSERT_EQ(read.size(), 4u);
  const auto& last = read.back();
  EXPECT_EQ(last.id, full.id);
  EXPECT_EQ(last.confidence, 0.0);
  EXPECT_EQ(last.rationale, "why");
  EXPECT_EQ(last.test, "how");
  EXPECT_EQ(last.status, st::NodeStatus::VALIDATED);
}

TEST_F(GraphStorageTest, NodeIsStoredWithItsContentsInOrder) {
  investigation("inv1");
  // The parent id names a node that does not exist yet; the HAS_CHILD link is checked at the end
  // of the test, once that node is stored.
  auto node = st::ResearchNode(st::ResearchNodeFields{.content = "Root?",
                                                      .node_type = st::NodeType::ROOT_QUESTION,
                                                      .status = st::NodeStatus::IN_PROGRESS,
                                                      .parent_id = "nod_parent",
                                                      .depth = 1,
                                                      .confidence = 0.3,
                                                      .priority = 0.9});
  // The contents refer to each other: the finding's parent is this challenge, and the hypothesis's
  // parent is that finding. Which of those links appear depends on the order in which store_node
  // writes them.
  auto challenge = std::make_shared<st::Challenge>("c");
  auto f1 = std::make_shared<st::Finding>(
      st::FindingFields{.statement = "f1", .parent_id = challenge->id, .parent_type = "challenge"});
  auto h = std::make_shared<st::Hypothesis>(
      st::HypothesisFields{.statement = "h", .parent_id = f1->id, .parent_type = "finding"});
  node.add_finding(f1);
  node.add_challenge(challenge);
  node.add_hypothesis(h);
  GraphStorage storage(driver());
  // The storage has no default investigation, so inv1 comes only from this argument and has to be
  // passed on to the contents for their links to appear.
  ASSERT_TRUE(storage.store_node(node, std::string("inv1")));

  const auto p = props("ResearchNode", node.id);
  EXPECT_EQ(p.at("content").as_string(), "Root?");
  EXPECT_EQ(p.at("node_type").as_string(), "root_question");
  EXPECT_EQ(p.at("status").as_string(), "in_progress");
  EXPECT_EQ(p.at("depth").as_int(), 1);
  // Compared with the record's current value rather than the literal 0.3, since what has to match
  // is the value the node held when it was stored.
  EXPECT_DOUBLE_EQ(p.at("confidence").as_double(), node.confidence);
  EXPECT_DOUBLE_EQ(p.at("priority").as_double(), 0.9);
  EXPECT_EQ(p.at("parent_id").as_string(), "nod_parent");
  // A research node carries its investigation only as a HAS_NODE link, while findings also keep an
  // investigation_id property.
  EXPECT_FALSE(p.contains("investigation_id"));
  EXPECT_FALSE(p.contains("resolved_at"));
  EXPECT_EQ(epoch_micros(p.at("created_at")), epoch_micros(node.created_at));
  EXPECT_EQ(links("inv1", "HAS_NODE", node.id), 1);
  EXPECT_EQ(links(node.id, "DISCOVERED", f1->id), 1);
  EXPECT_EQ(links(node.id, "IDENTIFIED", challenge->id), 1);
  // The hypothesis is tied to its finding and to the investigation, but gets no link from the
  // research node that contains it.
  EXPECT_EQ(count("MATCH (:ResearchNode)-->(:Hypothesis)"), 0);
  // The finding came before its challenge was ever stored; the hypothesis after its finding.
  EXPECT_EQ(links(challenge->id, "HAS_FINDING", f1->id), 0);
  EXPECT_EQ(links(f1->id, "INSPIRED", h->id), 1);
  for (const auto& id : {f1->id, challenge->id, h->id})
    EXPECT_EQ(count("MATCH (:Investigation {id: 'inv1'})-->({id: $id})", {{"id", id}}), 1);

  // The parent stored later: storing the child again adds the link.
  auto parent = st::ResearchNode(st::ResearchNodeFields{.content = "parent", .id = "nod_parent"});
  // Storing a parent does not look for children that already name it, so the count stays 0 until
  // the child is stored again: the link is made from the child's side.
  ASSERT_TRUE(storage.store_node(parent));
  EXPECT_EQ(links("nod_parent", "HAS_CHILD", node.id), 0);
  ASSERT_TRUE(storage.store_node(node, std::string("inv1")));
  EXPECT_EQ(links("nod_parent", "HAS_CHILD", node.id), 1);
  // The child was stored twice and the parent once, which has to leave two nodes.
  EXPECT_EQ(count("MATCH (n:ResearchNode)"), 2);
}

TEST_F(GraphStorageTest, NodeStopsAtAFindingThatJsonCannotHold) {
  // The middle one of three findings cannot be encoded, so the test can tell apart what is written
  // before a failure and what comes after it.
  auto node = st::ResearchNode("n");
  auto good = std::make_shared<st::Finding>("first");
  auto bad = std::make_shared<st::Finding>("second");
  bad->sources.push_back(Json::binary({9}));
  auto after = std::make_shared<st::Finding>("third");
  node.add_finding(good);
  node.add_finding(bad);
  node.add_finding(after);
  LogCapture log(kLogger);
  // store_finding throws for the bad record, and store_node turns that into false and a log line
  // instead of letting it through.
  EXPECT_FALSE(GraphStorage(driver()).store_node(node));
  EXPECT_TRUE(log.contains("error Failed to store node: "));
  EXPECT_EQ(count("MATCH (n:ResearchNode)"), 1);
  // What was written before the failure stays: the node itself and the first finding. Together
  // with the total below, this shows that the third finding was not attempted once the second
  // failed.
  EXPECT_EQ(count("MATCH (f:Finding {id: $id})", {{"id", good->id}}), 1);
  EXPECT_EQ(count("MATCH (f:Finding)"), 1);
}

// ---------------------------------------------------------------------------------------------
// Reads

TEST_F(GraphStorageTest, ReadsFilterOrderAndLimit) {
  investigation("inv1");
  GraphStorage storage(driver(), "inv1");
  // Stored out of order so that the sorting shows, and including 0.0 to check that the default
  // minimum does not drop it.
  for (double c : {0.2, 0.9, 0.5, 0.0})
    ASSERT_TRUE(storage.store_finding(st::Finding(st::FindingFields{.statement = "f", .confidence = c})));
  // Has no confidence property and no link to an investigation. It is missing even from the
  // unscoped read below, since a comparison with null is not true in Cypher and the minimum
  // filters it out.
  run("CREATE (:Finding {id: 'bare', statement: 'no confidence'})");
  // Stored without an investigation, so it should appear only in the unscoped read, where 0.7
  // falls between 0.9 and 0.5.
  ASSERT_TRUE(GraphStorage(driver()).store_finding(
      st::Finding(st::FindingFields{.statement = "elsewhere", .confidence = 0.7})));

  // Reduces the findings to their confidences in the order returned, so one comparison checks the
  // filter, the order and the limit.
  auto confidences = [](const std::vector<st::Finding>& fs) {
    std::vector<double> out;
    for (const auto& f : fs) out.push_back(f.confidence);
    return out;
  };
  EXPECT_EQ(confidences(storage.get_findings()), (std::vector<double>{0.9, 0.5, 0.2, 0.0}));
  // The minimum is inclusive: the finding at exactly 0.5 is kept.
  EXPECT_EQ(confidences(storage.get_findings(std::nullopt, 0.5)), (std::vector<double>{0.9, 0.5}));
  EXPECT_EQ(confidences(storage.get_findings(std::nullopt, 0.0, 2)), (std::vector<double>{0.9, 0.5}));
  // A limit of 0 means no rows, not "no limit".
  EXPECT_TRUE(storage.get_findings(std::nullopt, 0.0, 0).empty());
  EXPECT_TRUE(storage.get_findings(std::string("nope")).empty());
  EXPECT_EQ(confidences(GraphStorage(driver()).get_findings()), (std::vector<double>{0.9, 0.7, 0.5, 0.2, 0.0}));
  // The free function with an options object and the member with positional arguments have to give
  // the same rows for the same investigation and limit.
  EXPECT_EQ(confidences(get_findings(driver(), "inv1", {.limit = 3})),
            confidences(storage.get_findings(std::nullopt, 0.0, 3)));

  // Challenges: newest first, a status filter, and a status outside the enumeration.
  for (const char* s : {"c1", "c2", "c3"}) {
    ASSERT_TRUE(storage.store_challenge(st::Challenge(s)));
    // Challenges are ordered by time, and the pause keeps their times apart, so that "newest
    // first" has one definite answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto challenges = storage.get_challenges();
  ASSERT_EQ(challenges.size(), 3u);
  EXPECT_EQ(challenges[0].statement, "c3");
  EXPECT_EQ(challenges[2].statement, "c1");
  // An empty status string means no filter, just as an empty investigation id falls back to the
  // default.
  EXPECT_EQ(storage.get_challenges(std::nullopt, std::string("")).size(), 3u);
  EXPECT_TRUE(storage.get_challenges(std::nullopt, std::string("resolved")).empty());
  EXPECT_EQ(get_challenges(driver(), "inv1", {.limit = 1}).size(), 1u);
  run("CREATE (:Challenge {id: 'odd', statement: 'x', status: 'wont_fix'})");
  LogCapture log(kLogger);
  // One record with an unknown status makes the whole read fail, so the three good challenges are
  // not returned either. The log line is what tells this from a graph without challenges.
  EXPECT_TRUE(GraphStorage(driver()).get_challenges().empty());
  EXPECT_TRUE(log.contains("error Failed to get challenges: "));
  // Setting a property to null removes it in Cypher. With the status gone the record can be read
  // again, and the defaults for missing properties can be checked.
  run("MATCH (c:Challenge {id: 'odd'}) SET c.status = null, c.priority = null");
  const auto defaults = GraphStorage(driver()).get_challenges(std::nullopt, std::nullopt, 100);
  ASSERT_EQ(defaults.size(), 4u);
  // Searched by id because the record has no created_at, so its place in a time order is not
  // something to rely on.
  const auto odd = std::find_if(defaults.begin(), defaults.end(), [](const auto& c) { return c.id == "odd"; });
  ASSERT_NE(odd, defaults.end());
  EXPECT_EQ(odd->status, st::NodeStatus::OPEN);
  EXPECT_EQ(odd->priority, "medium");
  EXPECT_EQ(odd->challenge_type, "unknown");
}

// Uses different numbers of each kind on one investigation, so that a query which multiplied the
// matches together would show: 3 findings, 2 challenges, 1 node and 1 hypothesis would give 6 rows
// for each.
TEST_F(GraphStorageTest, StatisticsCountEachKindOnce) {
  investigation("inv1");
  investigation("inv2");
  GraphStorage storage(driver(), "inv1");
  for (int i = 0; i < 3; ++i) storage.store_finding(st::Finding("f" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) storage.store_challenge(st::Challenge("c" + std::to_string(i)));
  storage.store_hypothesis(st::Hypothesis("h"));
  storage.store_node(st::ResearchNode("n"));
  GraphStorage(driver(), "inv2").store_finding(st::Finding("other"));
  // Linked to no investigation, so it raises only the unscoped count of hypotheses, from 1 to 2.
  // The finding under inv2 does the same for findings, from 3 to 4.
  run("CREATE (:Hypothesis {id: 'loose'})");

  const struct {
    std::optional<std::string> id;
    Json expected;
  } cases[] = {
      {"inv1", Json{{"findings", 3}, {"challenges", 2}, {"nodes", 1}, {"hypotheses", 1}}},
      {std::nullopt, Json{{"findings", 4}, {"challenges", 2}, {"nodes", 1}, {"hypotheses", 2}}},
      {"missing", Json{{"findings", 0}, {"challenges", 0}, {"nodes", 0}, {"hypotheses", 0}}},
  };
  for (const auto& c : cases) {
    // The storage has no default investigation, so nullopt really means the whole graph. An
    // unknown id gives zeros for each kind rather than an empty object.
    const Json stats = GraphStorage(driver()).get_statistics(c.id);
    // Comparing the dumped text also fixes the order of the keys and that the counts are integers.
    EXPECT_EQ(stats.dump(), c.expected.dump()) << c.id.value_or("(all)");
  }
}

TEST_F(GraphStorageTest, HypothesisReadsTakeDefaultsAndFailWhole) {
  investigation("inv1");
  // The records are made by hand so that properties can be missing: h1 has no status, and h3 has
  // neither status nor confidence nor a link to inv1.
  run("MATCH (i:Investigation {id: 'inv1'})"
      " CREATE (i)-[:HAS_HYPOTHESIS]->(:Hypothesis {id: 'h1', statement: 'a', confidence: 0.4}),"
      " (i)-[:HAS_HYPOTHESIS]->(:Hypothesis {id: 'h2', statement: 'b', confidence: 0.6, status: 'validated'}),"
      " (:Hypothesis {id: 'h3', statement: 'c'})");
  // An empty id is treated like no id and reads all hypotheses, including the unlinked h3.
  const auto all = get_hypotheses(driver(), std::string(""));
  ASSERT_EQ(all.size(), 3u);
  const auto scoped = get_hypotheses(driver(), "inv1");
  ASSERT_EQ(scoped.size(), 2u);
  EXPECT_EQ(scoped[0].id, "h2");
  EXPECT_EQ(scoped[1].status, st::NodeStatus::OPEN);
  EXPECT_EQ(get_hypotheses(driver(), std::nullopt, 1).size(), 1u);
  EXPECT_TRUE(get_hypotheses(driver(), std::nullopt, 0).empty());
  // A missing confidence sorts first in descending order and reads as the default.
  EXPECT_EQ(all.front().id, "h3");
  // A hypothesis without a confidence is kept and given 0.5, while get_findings leaves out a
  // finding without one.
  EXPECT_DOUBLE_EQ(all.front().confidence, 0.5);

  // Only h1 is damaged, yet the valid h2 is not returned either: a status outside the enumeration
  // fails the read as a whole.
  run("MATCH (h:Hypothesis {id: 'h1'}) SET h.status = 'maybe'");
  LogCapture log(kLogger);
  EXPECT_TRUE(get_hypotheses(driver(), "inv1").empty());
  EXPECT_TRUE(log.contains("error Failed to get hypotheses: "));
}

// ---------------------------------------------------------------------------------------------
// Investigations

TEST_F(GraphStorageTest, InvestigationIsStoredUpdatedAndKeepsItsWorkspace) {
  // Called without options, so the checks that follow fix the values a new investigation starts
  // with.
  ASSERT_TRUE(store_investigation(driver(), "inv1", "Q1?"));
  auto p = props("Investigation", "inv1");
  EXPECT_EQ(p.at("research_question").as_string(), "Q1?");
  EXPECT_EQ(p.at("status").as_string(), "in_progress");
  EXPECT_EQ(p.at("current_iteration").as_int(), 0);
  EXPECT_EQ(p.at("current_phase").as_string(), "");
  EXPECT_EQ(p.at("workspace").as_string(), "");
  EXPECT_EQ(p.at("standard_version").as_string(), "1.0");
  // Kept to compare after the later stores, which must not move the creation time.
  const auto created = p.at("created_at");
  for (const char* t : {"created_at", "last_active", "updated_at"}) EXPECT_TRUE(p.at(t).is<neo4j::DateTime>()) << t;

  // A property the store functions do not write, used to show that storing again updates the node
  // in place instead of replacing its contents.
  run("MATCH (i:Investigation {id: 'inv1'}) SET i.note = 'kept'");
  ASSERT_TRUE(store_investigation(driver(), "inv1", "Q1?", {.workspace = "lab"}));
  // Leaves the workspace out. The earlier "lab" has to survive, so a missing workspace must not be
  // written as an empty one, while the question, status, iteration and phase are overwritten.
  ASSERT_TRUE(store_investigation(driver(), "inv1", "Q2?", {.iteration = 3, .phase = "extract", .status = "paused"}));
  p = props("Investigation", "inv1");
  EXPECT_EQ(p.at("research_question").as_string(), "Q2?");
  EXPECT_EQ(p.at("workspace").as_string(), "lab");
  EXPECT_EQ(p.at("status").as_string(), "paused");
  EXPECT_EQ(p.at("current_iteration").as_int(), 3);
  EXPECT_EQ(p.at("current_phase").as_string(), "extract");
  EXPECT_EQ(p.at("note").as_string(), "kept");
  EXPECT_EQ(p.at("created_at"), created);

  ASSERT_TRUE(update_investigation_progress(driver(), "inv1", 4, "hypothesize"));
  p = props("Investigation", "inv1");
  EXPECT_EQ(p.at("current_iteration").as_int(), 4);
  EXPECT_EQ(p.at("current_phase").as_string(), "hypothesize");
  // The investigation was paused before. A progress update without a status sets it to in_progress
  // rather than keeping the old one.
  EXPECT_EQ(p.at("status").as_string(), "in_progress");

  LogCapture log(kLogger);
  // Progress can only be recorded for an investigation that exists. An unknown id gives false, and
  // the count below shows that no node was created for it.
  EXPECT_FALSE(update_investigation_progress(driver(), "nope", 1, "x", "completed"));
  EXPECT_EQ(count("MATCH (i:Investigation)"), 1);
}

TEST_F(GraphStorageTest, InvestigationStateComesBackWithItsRecords) {
  // An investigation that is not there gives an empty optional, which is also the result when a
  // load fails; only the failure logs an error.
  EXPECT_FALSE(load_investigation_state(driver(), "inv1").has_value());
  // Holds the question under a different property name and lacks the iteration and phase. The load
  // still succeeds: the question stays unset, the status comes back as the plain stored text, and
  // the rest take their defaults.
  run("CREATE (:Investigation {id: 'inv1', question: 'old form', status: 'initiated'})");
  auto state = load_investigation_state(driver(), "inv1");
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->research_question.has_value());
  EXPECT_EQ(state->status, "initiated");
  EXPECT_EQ(state->current_iteration, 0);
  EXPECT_EQ(state->current_phase, "");
  EXPECT_TRUE(state->findings.empty() && state->challenges.empty() && state->hypotheses.empty());

  ASSERT_TRUE(store_investigation(driver(), "inv1", "Q?", {.workspace = "lab", .iteration = 2, .phase = "p"}));
  GraphStorage storage(driver(), "inv1");
  // No node with id x exists, so there is no link to it. The parent fields checked after the load
  // therefore come from the finding's own properties.
  auto f0 = st::Finding(
      st::FindingFields{.statement = "zero", .confidence = 0.0, .parent_id = "x", .parent_type = "challenge"});
  auto f1 = st::Finding(st::FindingFields{.statement = "one", .confidence = 0.9, .evidence = "e", .source = "s"});
  storage.store_finding(f0);
  storage.store_finding(f1);
  auto c1 =
      st::Challenge(st::ChallengeFields{.statement = "first", .parent_id = "p", .parent_type = "finding", .depth = 2});
  auto c2 = st::Challenge(st::ChallengeFields{.statement = "second", .status = st::NodeStatus::PAUSED});
  storage.store_challenge(c1);
  storage.store_challenge(c2);
  auto h = st::Hypothesis(st::HypothesisFields{.statement = "h", .confidence = 0.0});
  storage.store_hypothesis(h);

  state = load_investigation_state(driver(), "inv1");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->research_question, "Q?");
  EXPECT_EQ(state->workspace, "lab");
  EXPECT_EQ(state->current_iteration, 2);
  EXPECT_TRUE(state->created_at.is<neo4j::DateTime>());
  ASSERT_EQ(state->findings.size(), 2u);
  // f1 was stored second but comes first, because findings are returned from the highest
  // confidence down.
  EXPECT_EQ(state->findings[0].id, f1.id);
  EXPECT_EQ(state->findings[0].evidence, "e");
  EXPECT_EQ(state->findings[0].source, "s");
  EXPECT_EQ(state->findings[1].confidence, 0.0);
  EXPECT_EQ(state->findings[1].parent_id, "x");
  EXPECT_EQ(state->findings[1].parent_type, "challenge");
  ASSERT_EQ(state->challenges.size(), 2u);
  // The challenge made first is expected first, the opposite of get_challenges, which gives the
  // newest first.
  EXPECT_EQ(state->challenges[0].id, c1.id);
  EXPECT_EQ(state->challenges[0].depth, 2);
  EXPECT_EQ(state->challenges[0].parent_type, "finding");
  EXPECT_EQ(state->challenges[1].status, st::NodeStatus::PAUSED);
  ASSERT_EQ(state->hypotheses.size(), 1u);
  EXPECT_EQ(state->hypotheses[0].confidence, 0.0);

  // An unknown status on a single hypothesis makes the whole load return nothing, even though the
  // investigation, findings and challenges are readable.
  run("MATCH (h:Hypothesis) SET h.status = 'unheard'");
  LogCapture log(kLogger);
  EXPECT_FALSE(load_investigation_state(driver(), "inv1").has_value());
  EXPECT_TRUE(log.contains("error Failed to load investigation state: "));
}

// ---------------------------------------------------------------------------------------------
// A database that has gone away

TEST(GraphStorageWithoutDatabase, EveryOperationLogsAndReportsByValue) {
  // A plain TEST with a server of its own, because it stops that server; doing so to the shared
  // one would break the fixture's tests. It needs its own availability check since it does not go
  // through SetUp.
  if (!GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
  auto server = std::make_unique<GraphdServer>();
  // The driver is made while the server is up, since the address and login come from it. The
  // server is then stopped, leaving a driver whose calls fail.
  neo4j::Driver driver(server->uri(), neo4j::basic_auth(server->user(), server->password()));
  server->stop();
  GraphStorage storage(driver, "inv1");
  // Each lambda returns true when the operation gave its failure value: false, an empty container
  // or an empty optional. None of them may throw; for store_finding that leaves encoding errors as
  // the case that does.
  const struct {
    const char* line;
    std::function<bool()> failed;
  } cases[] = {
      {"Failed to store finding: ", [&] { return !storage.store_finding(st::Finding("f")); }},
      {"Failed to store challenge: ", [&] { return !storage.store_challenge(st::Challenge("c")); }},
      {"Failed to store hypothesis: ", [&] { return !storage.store_hypothesis(st::Hypothesis("h")); }},
      {"Failed to store node: ", [&] { return !storage.store_node(st::ResearchNode("n")); }},
      {"Failed to update challenge synthesis: ",
       [&] { return !storage.update_challenge_synthesis("c", Json::object()); }},
      {"Failed to update challenge status: ", [&] { return !storage.update_challenge_status("c", "paused"); }},
      {"Failed to update challenge resolution attempt: ",
       [&] { return !storage.update_challenge_resolution_attempt("c", Json::object()); }},
      {"Failed to get findings: ", [&] { return storage.get_findings().empty(); }},
      {"Failed to get challenges: ", [&] { return storage.get_challenges().empty(); }},
      {"Failed to get statistics: ", [&] { return storage.get_statistics().empty(); }},
      {"Failed to get hypotheses: ", [&] { return get_hypotheses(driver).empty(); }},
      {"Failed to store investigation: ", [&] { return !store_investigation(driver, "i", "q"); }},
      {"Failed to update investigation progress: ",
       [&] { return !update_investigation_progress(driver, "i", 1, "p"); }},
      {"Failed to load investigation state: ", [&] { return !load_investigation_state(driver, "i"); }},
  };
  for (const auto& c : cases) {
    LogCapture log(kLogger);
    EXPECT_TRUE(c.failed()) << c.line;
    // The return value alone proves little for the reads, since an empty graph also gives an empty
    // list. The log line shows that the operation failed, and the new capture for each case ties
    // the line to that operation.
    EXPECT_TRUE(log.contains(std::string("error ") + c.line)) << c.line << log.text();
  }
}

}  // namespace
