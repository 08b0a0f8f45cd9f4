// The run recorder against a real velmora-graphd and a real redis-server: a scripted run gives
// exact console lines, graph-update records in Redis and graph contents; duplicates (with a
// deterministic encoder behind the real duplicate guard and vector index), progress statuses,
// failed progress writes and the combined handler with the real recorder.
#include "velmora/ui/run_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "../sdk/dedup/dedup_fakes.h"
#include "platform/fs.h"
#include "support/env_guard.h"
#include "support/graphd_server.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "velmora/constants.h"
#include "velmora/core/events.h"

namespace ui = velmora::ui;
namespace dd = velmora::sdk::dedup;
namespace st = velmora::sdk::structures;
namespace ev = velmora::core::events;
using velmora::Json;
using velmora::sdk::agents::EventFields;
using velmora::sdk::agents::EventMetadata;
using velmora::test::FakeEncoder;

namespace {

// SetUp stores an investigation under this id, one() binds it as $id, and the records in Redis
// carry it as investigation_id, so the three must keep using the same value.
const std::string kInv = "inv_run";

EventMetadata md(EventFields fields) { return EventMetadata(std::move(fields)); }

class RunRecorderTest : public ::testing::Test {
 protected:
  // Both servers are started once for the suite, since starting them for each test would be slow.
  // If either program is absent, both pointers stay null, and SetUp turns that into a skip.
  static void SetUpTestSuite() {
    if (!velmora::test::GraphdServer::available() || !velmora::test::RedisServer::available()) return;
    graph_ = new velmora::test::GraphdSuite("UTC");
    redis_ = new velmora::test::RedisServer();
    // The shared event system of the combined handler finds this server.
    ::setenv("REDIS_HOST", redis_->host().c_str(), 1);
    ::setenv("REDIS_PORT", std::to_string(redis_->port()).c_str(), 1);
  }
  // Runs after a skipped suite too, where both pointers are null and delete does nothing.
  static void TearDownTestSuite() {
    delete graph_;
    delete redis_;
    graph_ = nullptr;
    redis_ = nullptr;
  }

  // Brings the shared servers and the process-wide embedding generator back to a known state
  // before each test. After GTEST_SKIP the rest of this method and the test body do not run, but
  // TearDown still does.
  void SetUp() override {
    if (!graph_ || !redis_) GTEST_SKIP() << "velmora-graphd or redis-server is not available";
    graph_->clear();
    events_ = std::make_unique<ev::EventSystem>(redis_->host(), redis_->port(), std::chrono::seconds(1), std::nullopt);
    ASSERT_TRUE(events_->redis_available());
    // The Redis server outlives the single test, and the scripted run compares the full key list
    // and the total event count, so records left by an earlier test would make it fail.
    events_->command({"FLUSHALL"});
    // Puts a model folder with one snapshot into the cache. The combined handler test removes this
    // folder again, because it needs the path on which the model is downloaded.
    std::filesystem::create_directories(cache_.get() / dd::MODEL_CACHE_FOLDER / "snapshots" / "rev");
    // The loader gets the address of encoder_, a member of this fixture. The generator is static
    // state, so TearDown resets it before the fixture and its encoder are destroyed.
    dd::EmbeddingGenerator::_reset(velmora::test::fake_loader(&encoder_), cache_.get());
    ASSERT_TRUE(velmora::sdk::storage::store_investigation(graph_->driver(), kInv, "Why do we sleep?"));
  }
  void TearDown() override { dd::EmbeddingGenerator::_reset(); }

  std::string one(const std::string& query) {
    auto rows = graph_->run(query, {{"id", kInv}});
    if (rows.empty() || rows[0][0].is_null()) return "<none>";
    const auto& v = rows[0][0];
    return v.is<std::string>() ? v.as_string() : v.is<std::int64_t>() ? std::to_string(v.as_int()) : "<value>";
  }

  // The graph-update records in Redis, oldest first, without their timestamps.
  std::vector<Json> recorded(const std::string& workspace = "ws") {
    // Queued events have to reach Redis before they are read back. This is an EXPECT because
    // ASSERT macros return without a value and so cannot be used in a function that returns one.
    EXPECT_TRUE(events_->flush());
    std::vector<Json> out = events_->get_recent(workspace, 100);
    // The timestamp differs from run to run; without it a whole record can be compared as text.
    for (auto& r : out) r.erase("timestamp");
    return out;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the servers belong
  // to the suite.
  static inline velmora::test::GraphdSuite* graph_ = nullptr;
  static inline velmora::test::RedisServer* redis_ = nullptr;
  std::unique_ptr<ev::EventSystem> events_;
  velmora::platform::fs::TempDir cache_, workspace_dir_;
  FakeEncoder encoder_;
};

// Terminal colour codes the recorder puts around its tags: grey, bright red, bright green and the
// reset. They are written out here so that the expected lines are compared byte for byte.
const std::string G = "\x1b[90m", R = "\x1b[91m", OK = "\x1b[92m", Z = "\x1b[0m";

}  // namespace

// One recorder takes thirteen events in order, and the later expectations rest on the earlier
// events: the challenge must be stored before it is blocked, attempted, synthesized and resolved.
// Console, counters, graph and Redis are then each compared with what that order should leave.
TEST_F(RunRecorderTest, ScriptedRunGivesExactLinesRecordsAndGraph) {
  int chained = 0;
  // The first flag turns on saving from events and the second turns on the console lines. The only
  // filter given is the one for hypotheses, with a floor of 0.5, and the workspace path is what
  // switches duplicate detection on.
  ui::DataEventHandler recorder(
      graph_->driver(), kInv, true, true, {}, {}, [](const st::Hypothesis& h) { return h.confidence >= 0.5; },
      [&](const std::string&, const EventMetadata&) { ++chained; }, workspace_dir_.get(), true, {}, "ws", false);
  // Lines go to std::cout so that GoogleTest's stdout capture sees them.
  recorder.terminal = &std::cout;
  // The recorder must publish through the fixture's event system, since recorded() flushes that
  // one before it reads.
  recorder._event_system = events_.get();

  auto f1 = std::make_shared<st::Finding>(st::FindingFields{
      .statement = "Sleep consolidates declarative memory", .confidence = 0.8, .tags = {"sleep"}, .id = "fnd_1"});
  auto f2 = std::make_shared<st::Finding>(
      st::FindingFields{.statement = "Sleep strengthens declarative memories", .id = "fnd_2"});
  // Two equal vectors are as close as vectors can be, so f2 has to be found a duplicate of f1
  // although the texts differ.
  encoder_.vectors[f1->statement] = velmora::test::unit(0);
  encoder_.vectors[f2->statement] = velmora::test::unit(0);  // the same claim in other words
  // The statement has 66 characters, longer than the 60 the console line keeps, so the expected
  // output ends in "consolidation in a...".
  auto c1 = std::make_shared<st::Challenge>(
      st::ChallengeFields{.statement = "Which sleep stage matters most for memory consolidation in adults?",
                          .priority = "high",
                          .depth = 2,
                          .id = "chl_1"});
  // A confidence of 0.2 is below the filter's 0.5, so this hypothesis must be reported as skipped
  // and never reach the graph.
  auto h1 = std::make_shared<st::Hypothesis>(
      st::HypothesisFields{.statement = "Slow-wave sleep drives it", .confidence = 0.2, .id = "hyp_1"});

  testing::internal::CaptureStdout();
  recorder.on_event("Iteration 1", md({{"type", "iteration_started"}, {"iteration", 1}}));
  recorder.on_event("Exploring", md({{"type", "phase_started"}, {"phase", "exploration"}}));
  // Checked in the middle of the run, because mark_completed later overwrites this status.
  EXPECT_EQ(one("MATCH (i:Investigation {id: $id}) RETURN i.status"), "in_progress");
  recorder.on_event("New finding", md({{"type", "finding_created"}, {"finding", f1}}));
  recorder.on_event("Again", md({{"type", "finding_created"}, {"finding", f1}}));        // already saved
  recorder.on_event("New finding", md({{"type", "finding_created"}, {"finding", f2}}));  // duplicate of f1
  // Changes the object the recorder was already given. The elaboration event must write the new
  // explanation over the stored null rather than treat fnd_1 as already saved.
  f1->explanation = "Replay during slow-wave sleep";
  recorder.on_event("Elaborated", md({{"type", "finding_elaborated"}, {"finding", f1}}));  // not its own duplicate
  recorder.on_event("New challenge", md({{"type", "challenge_created"}, {"challenge", c1}}));
  recorder.on_event("New hypothesis", md({{"type", "hypothesis_created"}, {"hypothesis", h1}}));
  recorder.on_event("Blocked", md({{"type", "challenge_blocked"},
                                   {"challenge_id", "chl_1"},
                                   {"blocked_reason", "no data"},
                                   {"total_attempts", 3}}));
  recorder.on_event(
      "Attempt",
      md({{"type", "resolution_attempted"}, {"challenge_id", "chl_1"}, {"can_resolve", true}, {"confidence", 0.4}}));
  // The confidence 0.655 is shown as a rounded percentage, 66%, in the synthesis line.
  recorder.on_event("Synth", md({{"type", "challenge_synthesized"},
                                 {"challenge_id", "chl_1"},
                                 {"synthesis", Json{{"id", "syn_1"}, {"recommendation", "decompose"}}},
                                 {"recommendation", "decompose"},
                                 {"confidence", 0.655}}));
  // The solution has 52 characters and the console keeps 50, so "stages" is cut to "stag" there,
  // while the graph must hold the full text.
  recorder.on_event("Resolved", md({{"type", "challenge_resolved"},
                                    {"challenge_id", "chl_1"},
                                    {"resolution", Json{{"solution",
                                                         "Record sleep EEG across the night and compare "
                                                         "stages"}}}}));
  // An entry without a type prints nothing and changes no counter, but it is still passed to the
  // chained callback.
  recorder.on_event("Note", md({{"message", "x"}}));
  recorder.mark_completed(true);
  const std::string out = testing::internal::GetCapturedStdout();

  // The finding's save line appears twice: once for its creation and once for its elaboration. The
  // repeated fnd_1, the duplicate f2, the iteration, the phase and the resolution attempt print
  // nothing. The elaborate, status and synthesis tags have no colour in front of them but still
  // end with the reset.
  EXPECT_EQ(out, G + "[save    ]" + Z + " Finding: Sleep consolidates declarative memory...\n" + G + "[save    ]" + Z +
                     " Finding: Sleep consolidates declarative memory...\n" + "[elaborate]" + Z +
                     " Elaborated: Sleep consolidates declarative memory...\n" + G + "[save    ]" + Z +
                     " Challenge [depth=2]: Which sleep stage matters most for memory "
                     "consolidation in a...\n" +
                     G + "[skip    ]" + Z + " Skipped hypothesis (filtered): Slow-wave sleep drives it...\n" +
                     "[status  ]" + Z + " Challenge blocked\n" + "[synthesis]" + Z + " Synthesized [decompose@66%]\n" +
                     OK + "[success ]" + Z + " Resolved: Record sleep EEG across the night and compare stag...\n" + OK +
                     "[success ]" + Z + " Investigation marked as completed\n");
  EXPECT_EQ(chained, 13);  // every event, the ones it ignored included
  EXPECT_EQ(recorder.get_stats().dump(),
            R"({"findings_saved":2,"findings_skipped":0,"challenges_saved":1,"challenges_skipped":0,)"
            R"("hypotheses_saved":0,"hypotheses_skipped":1,"errors":0,"current_iteration":1,)"
            R"("current_phase":"exploration","records_stored":2,"records_kept_out":1})");  // fnd_1 twice
  // Two saves of fnd_1 plus one of chl_1 make 3, although the graph holds just two such nodes.
  // This counter counts saves; records_stored counts distinct records and is 2.
  EXPECT_EQ(recorder.saved_count(), 3);
  EXPECT_EQ(recorder.skipped_count(), 1);
  // The four checks are f1, f2, the elaborated f1 and c1. The repeat of f1 was already saved and
  // h1 was filtered out, so neither is counted. One duplicate leaves three unique results, and the
  // index holds fnd_1 once though it was checked twice.
  EXPECT_EQ(recorder.get_dedup_stats()->dump(),
            R"({"checked":4,"duplicates_found":1,"unique":3,"llm_calls":0,"findings_count":1,)"
            R"("hypotheses_count":0,"challenges_count":1})");

  // Graph contents.
  EXPECT_EQ(one("MATCH (i:Investigation {id: $id}) RETURN i.status"), "completed");
  EXPECT_EQ(one("MATCH (i:Investigation {id: $id}) RETURN i.current_phase"), "completed");
  EXPECT_EQ(one("MATCH (i:Investigation {id: $id}) RETURN i.current_iteration"), "1");
  // f2 was a duplicate, so fnd_1 is the only finding node.
  EXPECT_EQ(one("MATCH (f:Finding) RETURN count(f)"), "1");
  EXPECT_EQ(one("MATCH (:Investigation {id: $id})-[:HAS_FINDING]->(f:Finding) RETURN f.id"), "fnd_1");
  EXPECT_EQ(one("MATCH (f:Finding) RETURN f.explanation"), "Replay during slow-wave sleep");
  EXPECT_EQ(one("MATCH (h:Hypothesis) RETURN count(h)"), "0");
  EXPECT_EQ(one("MATCH (c:Challenge {id: 'chl_1'}) RETURN c.status"), "resolved");
  // The challenge's metadata is stored as JSON text in one property. The keys from the blocked
  // event must still be there after the resolved event added its own, so updates merge into the
  // metadata instead of replacing it.
  const Json meta = velmora::platform::json::parse(one("MATCH (c:Challenge) RETURN c.metadata"));
  EXPECT_EQ(meta["blocked_reason"], "no data");
  EXPECT_EQ(meta["total_attempts"], 3);
  EXPECT_EQ(meta["resolution"]["solution"], "Record sleep EEG across the night and compare stages");
  const Json attempts = velmora::platform::json::parse(one("MATCH (c:Challenge) RETURN c.resolution_attempts"));
  // An ASSERT, because the next lines index the first element.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["can_resolve"], true);
  EXPECT_EQ(attempts[0]["confidence"], 0.4);
  EXPECT_EQ(velmora::platform::json::parse(one("MATCH (c:Challenge) RETURN c.latest_synthesis"))["id"], "syn_1");
  // The time itself changes from run to run, so the test only asks that one was written.
  EXPECT_NE(one("MATCH (c:Challenge) RETURN c.resolved_at"), "<none>");

  // Redis: one graph update per stored node, the elaborated finding announced again.
  auto records = recorded();
  // Three records come from fnd_1 created, fnd_1 elaborated and chl_1 created. The challenge's
  // later status changes publish none.
  ASSERT_EQ(records.size(), 3u);
  // The whole record is compared as text, which fixes the order of its keys as well. The
  // explanation is null here because the record was taken at creation; the next record, from the
  // elaboration, carries the new text.
  EXPECT_EQ(records[0].dump(),
            R"({"message":"Graph update: finding node_added","type":"graph_node_added","workspace":"ws",)"
            R"("node_type":"finding","node_data":{"id":"fnd_1","statement":"Sleep consolidates declarative memory",)"
            R"("confidence":0.8,"parent_id":null,"parent_type":null,"challenge_ids":[],"explanation":null,)"
            R"("reasoning":null,"tags":["sleep"],"sources":[],"evidence":null,"source_context":null,)"
            R"("category":"finding"},"investigation_id":"inv_run"})");
  EXPECT_EQ(records[1]["node_data"]["explanation"], "Replay during slow-wave sleep");
  EXPECT_EQ(records[2]["message"], "Graph update: challenge node_added");
  // The status is "open" although the challenge ends up resolved, since the record shows the node
  // as it was when it was added.
  EXPECT_EQ(records[2]["node_data"].dump(),
            R"({"id":"chl_1","statement":"Which sleep stage matters most for memory consolidation in adults?",)"
            R"("status":"open","priority":"high","depth":2,"parent_id":null,"parent_type":null,)"
            R"("challenge_type":"unknown","synthesis_history":[],"latest_synthesis":null})");
  const Json stats = events_->get_stats("ws");
  EXPECT_EQ(stats["total_events"], 3);
  EXPECT_EQ(stats["type_graph_node_added"], 3);
  // The run may leave no other keys in Redis than these two. KEYS returns names in no fixed order,
  // hence the sort before the comparison.
  auto keys = events_->command({"KEYS", "*"});
  std::vector<std::string> names;
  for (const auto& k : keys.elements) names.push_back(k.str);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"recent:ws", "stats:ws"}));
}

// Covers the calls a user makes directly, without events, and the rule that a mark is reported as
// done only if it changed the graph.
TEST_F(RunRecorderTest, ManualModeProgressAndMarksReportOnlyWhatWasWritten) {
  // Saving from events is off, and the finding filter refuses everything, so the one finding that
  // gets stored can only come from the direct save.
  ui::DataEventHandler manual(
      graph_->driver(), kInv, false, true, [](const st::Finding&) { return false; }, {}, {}, {}, std::nullopt, true, {},
      "ws", false);
  manual.terminal = &std::cout;
  EXPECT_EQ(manual.duplicate_guard(), nullptr);  // no workspace path: no duplicate detection
  auto f = std::make_shared<st::Finding>(st::FindingFields{.statement = "Short", .id = "fnd_m"});
  testing::internal::CaptureStdout();
  manual.on_event("x", md({{"type", "finding_created"}, {"finding", f}}));  // manual: not saved
  // Carries no iteration value; it must be accepted and print nothing.
  manual.on_event("x", md({{"type", "iteration_started"}}));
  EXPECT_TRUE(manual.save(f));           // filters never apply to manual saves
  EXPECT_FALSE(manual.save_finding(f));  // already saved
  manual.mark_paused();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            G + "[save    ]" + Z + " Finding: Short...\n" + G + "[save    ]" + Z + " Investigation paused\n");
  EXPECT_EQ(one("MATCH (i:Investigation {id: $id}) RETURN i.status"), "paused");
  EXPECT_EQ(one("MATCH (i:Investigation {id: $id}) RETURN i.current_phase"), "paused");
  // With duplicate detection off the result is empty rather than a set of zero counters.
  EXPECT_EQ(manual.get_dedup_stats(), std::nullopt);

  // An investigation that is not in the graph: nothing is reported as done.
  ui::DataEventHandler ghost(graph_->driver(), "inv_missing", true, true, {}, {}, {}, {}, std::nullopt, true, {}, "ws",
                             false);
  ghost.terminal = &std::cout;
  testing::internal::CaptureStdout();
  // False means the run failed, so the mark is "failed". The update matches no node, which gives
  // the one error line expected below. The pause after it also changes nothing and prints neither
  // an error nor a success line.
  ghost.mark_completed(false);
  ghost.mark_paused();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            R + "[error   ]" + Z + " Failed to mark as failed: investigation inv_missing was not updated\n");
  // The marks of the other handler must not touch this investigation, which keeps the status it
  // was given above.
  EXPECT_EQ(one("MATCH (i:Investigation {id: $id}) RETURN i.status"), "paused");

  // restore_state: restored ids count as saved.
  ghost.restore_state({f}, {}, {}, 4);
  // The id of f was handed over as restored, so the save is turned down as a repeat, although this
  // handler never wrote it.
  EXPECT_FALSE(ghost.save_finding(f));
  EXPECT_EQ(ghost.get_stats()["current_iteration"], 4);
}

// Builds the handler through the factory instead of the constructor, so the workspace name, the
// index directory, the event system and the embedding options come from the environment and the
// options struct.
TEST_F(RunRecorderTest, CombinedHandlerUsesTheRealRecorderAndChecksTheWorkspaceName) {
  velmora::test::TempHome home;
  // Names the workspace. It becomes both the directory that holds the vector index and the name
  // under which the records are kept in Redis.
  velmora::test::EnvGuard env("VELMORA_WORKSPACE", "lab");
  ui::ResearchHandlerOptions options;
  options.driver = &graph_->driver();
  options.investigation_id = kInv;
  options.use_loaders = false;
  options.terminal = &std::cout;
  // The embedding model's download reports on the handler's notices, bound by its limits.
  std::ostringstream notices;
  options.errors = &notices;
  options.errors_terminal = true;
  // Each limit pairs a number with the name of its setting. All the values differ, so the checks
  // below would notice two limits being swapped.
  options.hub_limits = dd::HubLimits{{1, "reply"}, {2, "file"}, {3, "stall"}};
  // Receives the options the loader is called with, so the test can see that the handler's limits
  // travelled that far.
  dd::EmbeddingRuntimeOptions handed;
  // SetUp created this folder. It has to go before the reset below, so that the model counts as
  // not yet downloaded.
  std::filesystem::remove_all(cache_.get() / dd::MODEL_CACHE_FOLDER);
  dd::EmbeddingGenerator::_reset(velmora::test::downloading_loader(&encoder_, &handed), cache_.get());
  auto handler = ui::create_research_handler(options);
  auto f = std::make_shared<st::Finding>(st::FindingFields{.statement = "Naps help", .id = "fnd_h"});
  // The handler prints to std::cout; the text is captured and dropped because only the notices
  // stream matters here.
  testing::internal::CaptureStdout();
  handler->on_event("Found", md({{"type", "finding_created"}, {"finding", f}}));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(notices.str().find(velmora::test::kTerminalProgress), std::string::npos) << notices.str();
  // An ASSERT, because the next lines dereference the optional.
  ASSERT_TRUE(handed.hub_limits.has_value());
  EXPECT_EQ(handed.hub_limits->file_bytes.setting, "file");
  EXPECT_EQ(handed.hub_limits->stall_seconds.max, 3u);
  EXPECT_EQ(one("MATCH (f:Finding) RETURN f.id"), "fnd_h");
  ASSERT_TRUE(handler->get_dedup_stats().has_value());
  EXPECT_EQ((*handler->get_dedup_stats())["findings_count"], 1);
  EXPECT_TRUE(std::filesystem::exists(velmora::constants::WORKSPACES_DIR() / "lab" / ".chromadb"));
  // This handler publishes through the shared event system, not through events_, so that one must
  // be flushed. Both talk to the same Redis server, so events_ can then read the result.
  ev::_get_event_system()->flush();
  auto updates = events_->get_recent("lab", 100);
  // The type is tested first, so node_data is looked up only in graph records.
  EXPECT_TRUE(std::any_of(updates.begin(), updates.end(), [](const Json& r) {
    return r.value("type", "") == "graph_node_added" && r["node_data"]["id"] == "fnd_h";
  }));

  // A name that cannot be a directory: duplicate detection off, records still stored.
  for (const std::string bad : {"..", ".", "a/b"}) {
    // Replaces the outer value for one pass and puts "lab" back at the end of it.
    velmora::test::EnvGuard bad_env("VELMORA_WORKSPACE", bad);
    auto h = ui::create_research_handler(options);
    // Each pass uses its own id, such as "fnd_..", so each save is of a new finding.
    auto g = std::make_shared<st::Finding>(st::FindingFields{.statement = "x", .id = "fnd_" + bad});
    testing::internal::CaptureStdout();
    h->on_event("Found", md({{"type", "finding_created"}, {"finding", g}}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(h->get_dedup_stats(), std::nullopt) << bad;
    EXPECT_EQ(h->saved_count(), 1) << bad;
  }
  // These are the places the bad names would lead to: "." joined to the workspaces directory is
  // that directory itself, and ".." is its parent. Neither may have received an index.
  EXPECT_FALSE(std::filesystem::exists(velmora::constants::WORKSPACES_DIR() / ".chromadb"));
  EXPECT_FALSE(std::filesystem::exists(velmora::constants::WORKSPACES_DIR().parent_path() / ".chromadb"));
}

// The first recorder has a graph it cannot reach, the second one works but is silent. Together
// they separate what is counted from what is printed.
TEST_F(RunRecorderTest, FailedWritesAreCountedAndQuietModePrintsNothing) {
  // A graph server that does not answer: every write is refused.
  velmora::platform::neo4j::Driver down("bolt://127.0.0.1:" + std::to_string(velmora::test::free_port()),
                                        velmora::platform::neo4j::basic_auth("neo4j", "x"));
  ui::DataEventHandler recorder(down, kInv, true, true, {}, {}, {}, {}, std::nullopt, true, {}, "ws", false);
  recorder.terminal = &std::cout;
  recorder._event_system = events_.get();
  auto f = std::make_shared<st::Finding>(st::FindingFields{.statement = "s", .id = "fnd_x"});
  testing::internal::CaptureStdout();
  recorder.on_event("x", md({{"type", "finding_created"}, {"finding", f}}));
  recorder.on_event("x", md({{"type", "iteration_started"}, {"iteration", 2}}));  // write fails quietly
  EXPECT_FALSE(recorder.save_finding(f));                                         // not marked saved: tried again
  // Only the two failed saves print a line; the failed iteration write between them does not.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), R + "[error   ]" + Z + " Failed to save finding: fnd_x\n" + R +
                                                        "[error   ]" + Z + " Failed to save finding: fnd_x\n");
  // Two failed saves make 2. The failed progress write is not counted as an error.
  EXPECT_EQ(recorder.get_stats()["errors"], 2);
  // The iteration is kept in memory too, so it moves to 2 even though the graph never got it.
  EXPECT_EQ(recorder.get_stats()["current_iteration"], 2);
  // A finding that was not stored must not be announced either.
  EXPECT_TRUE(recorded().empty());

  // An entry that holds no record of its kind is the emitter's error; the chain is not called.
  int chained = 0;
  ui::DataEventHandler quiet(
      graph_->driver(), kInv, true, false, {}, {}, {}, [&](const std::string&, const EventMetadata&) { ++chained; },
      std::nullopt, true, {}, "ws", false);
  // A stream is set, so empty output shows that the print flag works and not that there was
  // nowhere to write.
  quiet.terminal = &std::cout;
  testing::internal::CaptureStdout();
  // A JSON object takes the place of the Finding pointer. The recorder throws instead of
  // converting it.
  EXPECT_THROW(quiet.on_event("x", md({{"type", "finding_created"}, {"finding", Json{{"statement", "s"}}}})),
               std::invalid_argument);
  EXPECT_TRUE(quiet.save(f));
  quiet.mark_completed();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The event threw before the chain was reached, and direct calls such as save and mark_completed
  // do not go through the chain.
  EXPECT_EQ(chained, 0);
  EXPECT_EQ(one("MATCH (f:Finding) RETURN f.id"), "fnd_x");
}

// Values of an event's payload that come from a model's reply, in every shape the reply may give
// them: each event is handled (its graph write made, its chain called) and its line shows the
// value read by its type, or the default.
TEST_F(RunRecorderTest, EveryPayloadValueInEveryShapeIsReadByItsType) {
  int chained = 0;
  ui::DataEventHandler recorder(
      graph_->driver(), kInv, true, true, {}, {}, {}, [&](const std::string&, const EventMetadata&) { ++chained; },
      std::nullopt, true, {}, "ws", false);
  recorder.terminal = &std::cout;
  auto c = std::make_shared<st::Challenge>(st::ChallengeFields{.statement = "Why?", .id = "chl_s"});
  struct Shape {
    const char* name;
    Json value;
    std::string as_text;  // the solution's and the recommendation's text ("" for the default)
  };
  // The number 7 is read as the text "7" and the text "0.5" stays as it is. Null, a list, an
  // object and a missing key all fall back to the default.
  const Shape shapes[] = {
      {"null", nullptr, ""},          {"number", 7, "7"},      {"text", "0.5", "0.5"}, {"list", Json::array({"x"}), ""},
      {"object", Json{{"k", 1}}, ""}, {"missing", Json(), ""},
  };
  const Json synthesis = {{"id", "syn_s"}};
  testing::internal::CaptureStdout();
  // The events below update chl_s, so its node must exist first. The save is captured apart to
  // keep its line out of the output that is searched.
  ASSERT_TRUE(recorder.save_challenge(c));
  testing::internal::GetCapturedStdout();
  for (const Shape& shape : shapes) {
    const bool missing = std::string(shape.name) == "missing";
    // Adds the key with the shape's value, or leaves the key out for the "missing" shape, so that
    // an absent key and an explicit null are both tried.
    auto with = [&](EventFields fields, const char* key) {
      if (!missing) fields.emplace_back(key, shape.value);
      return md(std::move(fields));
    };
    // Here the resolution is an object and its solution has the odd shape. A later event gives the
    // resolution itself that shape, so both levels are covered.
    const Json resolution = missing ? Json::object() : Json{{"solution", shape.value}};
    // With the "missing" shape the synthesis still has a confidence, 0.25; a missing confidence is
    // covered by the last event, the resolution attempt.
    const std::vector<EventMetadata> events = {
        with({{"type", "iteration_started"}}, "iteration"),
        with({{"type", "phase_started"}}, "phase"),
        md({{"type", "challenge_resolved"}, {"challenge_id", "chl_s"}, {"resolution", resolution}}),
        with({{"type", "challenge_resolved"}, {"challenge_id", "chl_s"}}, "resolution"),
        with({{"type", "challenge_synthesized"},
              {"challenge_id", "chl_s"},
              {"synthesis", synthesis},
              {"confidence", missing ? Json(0.25) : shape.value}},
             "recommendation"),
        with({{"type", "resolution_attempted"}, {"challenge_id", "chl_s"}, {"can_resolve", shape.value}}, "confidence"),
    };
    testing::internal::CaptureStdout();
    chained = 0;
    for (const auto& event : events) EXPECT_NO_THROW(recorder.on_event("e", event)) << shape.name;
    const std::string out = testing::internal::GetCapturedStdout();
    // Each shape sends six events, and each must reach the chain, which shows that none was
    // dropped on the way.
    EXPECT_EQ(chained, static_cast<int>(events.size())) << shape.name;
    const std::string solution = "Resolved: " + shape.as_text + "...\n";
    EXPECT_NE(out.find(solution), std::string::npos) << shape.name << ": " << out;
    // An empty recommendation is shown as "unknown". The search stops at "@" because the
    // percentage after it depends on the shape.
    const std::string recommendation = shape.as_text.empty() ? "unknown" : shape.as_text;
    EXPECT_NE(out.find("Synthesized [" + recommendation + "@"), std::string::npos) << shape.name << ": " << out;
  }
  const Json attempts = velmora::platform::json::parse(one("MATCH (c:Challenge) RETURN c.resolution_attempts"));
  for (const Json& attempt : attempts) {
    // Whatever shape came in, the stored attempt holds a real number and a real boolean, so a
    // reader of the graph need not handle the other types.
    EXPECT_TRUE(attempt["confidence"].is_number()) << attempt;
    EXPECT_TRUE(attempt["can_resolve"].is_boolean()) << attempt;
  }
  EXPECT_EQ(one("MATCH (c:Challenge) RETURN c.status"), "resolved");
  // A number out of every iteration's range counts as none.
  for (const Json& huge : {Json(1e300), Json("1e400"), Json(-1e19)}) {
    recorder.on_event("i", md({{"type", "iteration_started"}, {"iteration", huge}}));
    EXPECT_EQ(recorder.current_iteration, 0) << huge;
  }
}

// The statuses focus mode, decomposition and a partial resolution leave, as the swarm announces
// them, reach the graph: the parent's status and sub-challenges, the sub-challenge's parent.
TEST_F(RunRecorderTest, ChallengeStatusesTheRunEndsWithReachTheGraph) {
  ui::DataEventHandler recorder(graph_->driver(), kInv, true, false, {}, {}, {}, {}, std::nullopt, true, {}, "ws",
                                false);
  recorder.terminal = &std::cout;
  auto parent = std::make_shared<st::Challenge>(st::ChallengeFields{.statement = "How?", .id = "chl_p"});
  auto other = std::make_shared<st::Challenge>(st::ChallengeFields{.statement = "When?", .id = "chl_o"});
  // Both challenges are stored first, because the status events that follow name them only by id.
  recorder.on_event("c", md({{"type", "challenge_created"}, {"challenge", parent}}));
  recorder.on_event("c", md({{"type", "challenge_created"}, {"challenge", other}}));
  recorder.on_event("n", md({{"type", "challenge_needs_decomposition"},
                             {"challenge_id", "chl_p"},
                             {"decomposition_reason", "No new findings after retry rounds"}}));
  auto sub = std::make_shared<st::Challenge>(st::ChallengeFields{
      .statement = "How, in part?", .parent_id = "chl_p", .parent_type = "challenge", .depth = 1, .id = "chl_s"});
  recorder.on_event("s", md({{"type", "challenge_created"}, {"challenge", sub}}));
  // The recorder is given this same object again in the decomposed event, which must carry the
  // status, the child list and the new metadata key into the graph together.
  parent->status = st::NodeStatus::PARTIALLY_RESOLVED;
  parent->sub_challenges = {"chl_s"};
  parent->metadata["subchallenges_created"] = 1;
  recorder.on_event("d", md({{"type", "challenge_decomposed"}, {"challenge_id", "chl_p"}, {"challenge", parent}}));
  // Reads one field of a challenge by its id, as one() does for the investigation. It handles text
  // fields only.
  const auto of = [&](const std::string& id, const std::string& field) {
    auto rows = graph_->run("MATCH (c:Challenge {id: $id}) RETURN c." + field, {{"id", id}});
    return rows.empty() || rows[0][0].is_null() ? std::string("<none>") : rows[0][0].as_string();
  };
  // Paused, then reopened for a retry round.
  recorder.on_event("p", md({{"type", "challenge_paused"}, {"challenge_id", "chl_o"}}));
  EXPECT_EQ(of("chl_o", "status"), "paused");
  // The paused event changed the graph and not this object, whose status is still open. Sending
  // the object in the update event is therefore what reopens the node.
  other->metadata["retry_round"] = 1;
  recorder.on_event("u", md({{"type", "challenge_updated"}, {"challenge_id", "chl_o"}, {"challenge", other}}));
  EXPECT_EQ(of("chl_o", "status"), "open");
  EXPECT_EQ(velmora::platform::json::parse(of("chl_o", "metadata"))["retry_round"], 1);
  // The attempt names a status, and that status becomes the challenge's. In the test of payload
  // shapes the attempts name none, and the challenge stays resolved.
  recorder.on_event("a", md({{"type", "resolution_attempted"},
                             {"challenge_id", "chl_o"},
                             {"confidence", 0.5},
                             {"status", "partially_resolved"}}));

  EXPECT_EQ(of("chl_p", "status"), "partially_resolved");
  EXPECT_EQ(velmora::platform::json::parse(of("chl_p", "sub_challenges")), Json::array({"chl_s"}));
  EXPECT_EQ(velmora::platform::json::parse(of("chl_p", "metadata"))["subchallenges_created"], 1);
  EXPECT_EQ(of("chl_s", "parent_id"), "chl_p");
  EXPECT_EQ(of("chl_o", "status"), "partially_resolved");
  EXPECT_EQ(recorder.get_stats()["records_stored"], 3);  // the parent's update is no new record
}
