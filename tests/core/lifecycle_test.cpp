// The investigation lifecycle: its tables and metadata text on their own, its transitions
// against a real velmora-graphd, and its failures against a database that refuses connections.
#include "velmora/core/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/graphd_server.h"
#include "core/log_capture.h"
#include "platform/neo4j/driver.h"
#include "support/redis_server.h"

namespace lc = velmora::core::lifecycle;
namespace neo4j = velmora::platform::neo4j;
using lc::TransitionError;
using lc::TransitionMetadata;
using ::testing::HasSubstr;
using velmora::core::testing::GraphdSuite;
using velmora::core::testing::LogCapture;

namespace {

const std::vector<std::string> kStatuses = {"initiated", "in_progress", "paused", "completed", "failed", "archived"};

// Records every event; can be told to fail.
class RecordingSink : public lc::EventSink {
 public:
  bool fail = false;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  void emit(const std::string& message, const nlohmann::ordered_json& fields) override {
    if (fail) throw std::runtime_error("event system gone");
    events.emplace_back(message, fields);
  }
};

std::string expect_transition_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const TransitionError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no TransitionError";
  return "";
}

}  // namespace

TEST(LifecycleTables, TransitionTableAndNamedMoves) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"initiated", {"in_progress", "archived"}},
      {"in_progress", {"paused", "completed", "failed", "archived"}},
      {"paused", {"in_progress", "completed", "failed", "archived"}},
      {"completed", {"archived"}},
      {"failed", {"in_progress", "archived"}},
      {"archived", {}},
  };
  EXPECT_EQ(lc::VALID_TRANSITIONS(), expected);
  EXPECT_EQ(lc::RESTRICTED_TRANSITIONS().at({"paused", "in_progress"}), "resume");
  EXPECT_EQ(lc::RESTRICTED_TRANSITIONS().at({"failed", "in_progress"}), "retry");
  EXPECT_EQ(lc::RESTRICTED_TRANSITIONS().size(), 2u);
  for (std::size_t i = 0; i < kStatuses.size(); ++i)
    EXPECT_EQ(lc::status_value(static_cast<lc::InvestigationStatus>(i)), kStatuses[i]);
}

TEST(LifecycleTables, MetadataTextReadsLikeTheMappingItStoresFor) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"agent": "main", "action": "start"})", "{'agent': 'main', 'action': 'start'}"},
      {R"({"agent": null, "action": "start"})", "{'agent': None, 'action': 'start'}"},
      {R"({"action": "complete", "quality_score": 0.85})", "{'action': 'complete', 'quality_score': 0.85}"},
      {R"({"score": 1.0, "n": 3, "ok": true, "no": false})", "{'score': 1.0, 'n': 3, 'ok': True, 'no': False}"},
      {R"({"tiny": 1e-05, "big": 1e16})", "{'tiny': 1e-05, 'big': 1e+16}"},
      {R"({"reason": "it's"})", "{'reason': \"it's\"}"},
      {R"({"reason": "both ' and \""})", R"({'reason': 'both \' and "'})"},
      {R"({"error": "a\\b\nc\td\re"})", R"({'error': 'a\\b\nc\td\re'})"},
      {R"({"text": "grün"})", "{'text': 'grün'}"},
      {"{}", "{}"},
      {"null", "{}"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(lc::metadata_text(TransitionMetadata::parse(json)), text) << json;
}

TEST(LifecycleOffline, ADatabaseThatIsDownReadsAsAMissingInvestigation) {
  neo4j::Driver driver("bolt://127.0.0.1:" + std::to_string(velmora::test::free_port()),
                       neo4j::basic_auth("neo4j", "x"));
  auto sink = std::make_shared<RecordingSink>();
  lc::InvestigationLifecycle life(&driver, "demo", true, sink);
  LogCapture log("velmora.core.lifecycle");
  EXPECT_FALSE(life.get_status("abc"));
  EXPECT_THAT(log.text(), HasSubstr("error Failed to get status for abc: "));
  EXPECT_EQ(life.can_transition("abc", "paused"), std::make_pair(false, std::string("Investigation abc not found")));
  EXPECT_EQ(expect_transition_error([&] { life.pause("abc"); }), "Investigation abc not found");
  EXPECT_EQ(expect_transition_error([&] { life._transition("abc", "archived", std::nullopt, true); }),
            "Investigation abc not found");
  EXPECT_TRUE(life.get_history("abc").empty());
  EXPECT_THAT(log.text(), HasSubstr("error Failed to get history for abc: "));
  EXPECT_TRUE(sink->events.empty());

  lc::InvestigationLifecycle quiet(&driver, "demo", false, sink);
  EXPECT_FALSE(quiet.has_event_system());
  EXPECT_TRUE(life.has_event_system());
  EXPECT_EQ(lc::get_lifecycle(&driver)->workspace(), "default");
  EXPECT_TRUE(lc::get_lifecycle(&driver)->emit_events());
}

namespace {

class LifecycleGraph : public GraphdSuite {
 protected:
  void SetUp() override {
    GraphdSuite::SetUp();
    if (IsSkipped()) return;
    sink_ = std::make_shared<RecordingSink>();
    life_ = std::make_unique<lc::InvestigationLifecycle>(driver_.get(), "demo", true, sink_);
  }

  void make(const std::string& id, const std::string& status) {
    server_->run("CREATE (:Investigation {id: $id, status: $status, workspace: 'demo'})",
                 {{"id", id}, {"status", status}});
  }
  neo4j::Map props(const std::string& id) {
    auto rows = server_->run("MATCH (i:Investigation {id: $id}) RETURN i", {{"id", id}});
    return rows.at(0)["i"].as<neo4j::Node>().properties;
  }
  std::size_t audit_nodes() {
    return static_cast<std::size_t>(
        server_->run("MATCH (t:StatusTransition) RETURN count(t) as n").at(0)["n"].as_int());
  }

  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<lc::InvestigationLifecycle> life_;
};

}  // namespace

TEST_F(LifecycleGraph, EveryPairIsAllowedExactlyAsTheTableSays) {
  for (const auto& [from, targets] : lc::VALID_TRANSITIONS()) {
    make("inv-" + from, from);
    for (const auto& to : kStatuses) {
      const bool allowed = std::find(targets.begin(), targets.end(), to) != targets.end();
      const auto [ok, reason] = life_->can_transition("inv-" + from, to);
      EXPECT_EQ(ok, allowed) << from << " -> " << to;
      EXPECT_EQ(reason, allowed ? "Transition allowed" : "Cannot transition from '" + from + "' to '" + to + "'");
    }
  }
  EXPECT_EQ(life_->can_transition("nobody", "paused"),
            std::make_pair(false, std::string("Investigation nobody not found")));
  EXPECT_TRUE(sink_->events.empty());
  EXPECT_EQ(audit_nodes(), 0u);
}

TEST_F(LifecycleGraph, PauseWritesStatusAuditEventAndLog) {
  make("a", "in_progress");
  LogCapture log("velmora.core.lifecycle");
  EXPECT_TRUE(life_->pause("a", "user"));
  const auto p = props("a");
  EXPECT_EQ(p.at("status").as_string(), "paused");
  EXPECT_EQ(p.at("previous_status").as_string(), "in_progress");
  EXPECT_TRUE(p.at("status_changed_at").is<neo4j::DateTime>());
  EXPECT_EQ(p.at("status_changed_at"), p.at("last_active"));
  EXPECT_EQ(p.at("status_changed_at"), p.at("updated_at"));
  EXPECT_THAT(log.text(), HasSubstr("info Investigation a: in_progress -> paused"));

  const auto history = life_->get_history("a");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].from_status.as_string(), "in_progress");
  EXPECT_EQ(history[0].to_status.as_string(), "paused");
  EXPECT_EQ(history[0].metadata.as_string(), "{'reason': 'user', 'action': 'pause'}");
  EXPECT_TRUE(history[0].timestamp.is<neo4j::DateTime>());

  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].first, "Investigation status: in_progress -> paused");
  EXPECT_EQ(sink_->events[0].second.dump(),
            R"({"type":"status_change","workspace":"demo","investigation_id":"a","from_status":"in_progress",)"
            R"("to_status":"paused","reason":"user","action":"pause"})");

  EXPECT_EQ(expect_transition_error([&] { life_->pause("a"); }), "Cannot transition from 'paused' to 'paused'");
  EXPECT_EQ(life_->get_history("a").size(), 1u);
}

TEST_F(LifecycleGraph, NamedMovesStoreTheirActionAndAnyWayIntoProgressIsAccepted) {
  make("p", "paused");
  make("f", "failed");
  make("i", "initiated");
  EXPECT_TRUE(life_->start("p", "main"));
  EXPECT_TRUE(life_->start("f"));
  EXPECT_TRUE(life_->retry("i"));
  EXPECT_EQ(life_->get_history("p").at(0).metadata.as_string(), "{'agent': 'main', 'action': 'start'}");
  EXPECT_EQ(life_->get_history("f").at(0).metadata.as_string(), "{'agent': None, 'action': 'start'}");
  EXPECT_EQ(life_->get_history("i").at(0).metadata.as_string(), "{'action': 'retry'}");

  EXPECT_TRUE(life_->fail("p", "boom"));
  EXPECT_TRUE(life_->resume("p"));
  EXPECT_TRUE(life_->archive("p"));
  const auto history = life_->get_history("p");
  std::vector<std::string> trail;
  for (const auto& t : history)
    trail.push_back(t.from_status.as_string() + ">" + t.to_status.as_string() + " " + t.metadata.as_string());
  EXPECT_EQ(trail, (std::vector<std::string>{"paused>in_progress {'agent': 'main', 'action': 'start'}",
                                             "in_progress>failed {'error': 'boom', 'action': 'fail'}",
                                             "failed>in_progress {'action': 'resume'}",
                                             "in_progress>archived {'reason': None, 'action': 'archive'}"}));
  EXPECT_EQ(expect_transition_error([&] { life_->archive("p"); }), "Cannot transition from 'archived' to 'archived'");
}

TEST_F(LifecycleGraph, CompleteStoresTheScoreOnlyWhenGiven) {
  make("zero", "in_progress");
  make("none", "paused");
  make("early", "initiated");
  EXPECT_TRUE(life_->complete("zero", 0.0, ""));
  auto p = props("zero");
  EXPECT_EQ(p.at("quality_score"), neo4j::Value(0.0));
  EXPECT_TRUE(p.at("completed_at").is<neo4j::DateTime>());
  EXPECT_EQ(life_->get_history("zero").at(0).metadata.as_string(), "{'action': 'complete', 'quality_score': 0.0}");

  EXPECT_TRUE(life_->complete("none", std::nullopt, "done"));
  p = props("none");
  EXPECT_FALSE(p.contains("quality_score"));
  EXPECT_FALSE(p.contains("completed_at"));
  EXPECT_EQ(life_->get_history("none").at(0).metadata.as_string(), "{'action': 'complete', 'summary': 'done'}");

  EXPECT_EQ(expect_transition_error([&] { life_->complete("early", 0.9); }),
            "Cannot transition from 'initiated' to 'completed'");
  EXPECT_FALSE(props("early").contains("quality_score"));
}

TEST_F(LifecycleGraph, WordsOutsideTheTableMoveOnlyByForce) {
  make("act", "active");
  for (const auto& to : std::vector<std::string>{"paused", "in_progress", "archived"}) {
    EXPECT_EQ(life_->can_transition("act", to).second, "Cannot transition from 'active' to '" + to + "'");
  }
  EXPECT_EQ(expect_transition_error([&] { life_->pause("act"); }), "Cannot transition from 'active' to 'paused'");
  EXPECT_TRUE(life_->_transition("act", "paused", std::nullopt, true));
  EXPECT_EQ(props("act").at("status").as_string(), "paused");
  EXPECT_EQ(life_->get_history("act").at(0).metadata.as_string(), "{}");
  // Without metadata the event carries only its five fields.
  EXPECT_EQ(sink_->events.back().second.size(), 5u);
  EXPECT_TRUE(life_->_transition("act", "whatever", TransitionMetadata::parse(R"({"by": "admin"})"), true));
  EXPECT_EQ(props("act").at("status").as_string(), "whatever");

  EXPECT_EQ(expect_transition_error([&] { life_->start("ghost"); }), "Investigation ghost not found");
  EXPECT_TRUE(life_->get_history("ghost").empty());
}

TEST_F(LifecycleGraph, AFailingEventSystemFailsTheTransitionButKeepsTheWrites) {
  make("e", "in_progress");
  sink_->fail = true;
  LogCapture log("velmora.core.lifecycle");
  EXPECT_EQ(expect_transition_error([&] { life_->pause("e"); }), "Database error: event system gone");
  EXPECT_THAT(log.text(), HasSubstr("error Failed to transition e: event system gone"));
  EXPECT_EQ(props("e").at("status").as_string(), "paused");
  EXPECT_EQ(audit_nodes(), 1u);

  // A metadata key that repeats a fixed field cannot be emitted either.
  sink_->fail = false;
  EXPECT_THAT(expect_transition_error(
                  [&] { life_->_transition("e", "in_progress", TransitionMetadata::parse(R"({"type": "x"})")); }),
              ::testing::StartsWith("Database error: "));

  lc::InvestigationLifecycle silent(driver_.get(), "demo", false, sink_);
  const auto before = sink_->events.size();
  EXPECT_TRUE(silent.pause("e"));
  EXPECT_EQ(sink_->events.size(), before);
  EXPECT_EQ(props("e").at("status").as_string(), "paused");
}
