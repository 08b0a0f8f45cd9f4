// The progress reporter: every arm's terminal lines as golden text, byte for byte, and the event
// each arm forwards, read back from a real redis-server; then quiet mode, colour tables, the
// workspace name, the chain, loaders, and payload values that are not what an arm expects.
#include "velmora/ui/progress_reporter.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/core/events.h"
#include "support/env_guard.h"
#include "support/redis_server.h"

namespace ev = velmora::core::events;
namespace ui = velmora::ui;
using velmora::Json;
using velmora::sdk::agents::EventFields;
using velmora::sdk::agents::EventMetadata;
using velmora::test::EnvGuard;
using velmora::test::RedisServer;

namespace {

// Replaces {gold}, {green}, ... {reset} and {RULE} by the default colour codes and the rule.
std::string expand(std::string s) {
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += "\u2550";
  auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
      s.replace(p, from.size(), to);
  };
  replace("{RULE}", rule);
  for (const auto& [key, code] : ui::COLORS()) replace("{" + key + "}", code);
  return s;
}

EventMetadata metadata(const Json& fields) {
  EventFields entries;
  for (const auto& [key, value] : fields.items()) entries.emplace_back(key, value);
  return EventMetadata(std::move(entries));
}

std::string render(ui::ProgressEventHandler& reporter, const std::string& message, const EventMetadata& md) {
  testing::internal::CaptureStdout();
  try {
    reporter.on_event(message, md);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

const std::vector<std::string> kStandardFields = {"message", "type",      "timestamp", "workspace",
                                                  "agent",   "iteration", "phase"};

// The fields of a forwarded record beyond the standard ones.
Json extra_of(const Json& record) {
  Json extra = Json::object();
  for (const auto& [key, value] : record.items()) {
    if (std::find(kStandardFields.begin(), kStandardFields.end(), key) == kStandardFields.end()) extra[key] = value;
  }
  return extra;
}

// A reporter whose forwarded events land in a real Redis, and whose loaders are recorded.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    server_ = std::make_unique<RedisServer>();
    events_ =
        std::make_unique<ev::EventSystem>(server_->host(), server_->port(), std::chrono::seconds(1), std::nullopt);
    ASSERT_TRUE(events_->redis_available());
  }

  std::unique_ptr<ui::ProgressEventHandler> reporter(bool quiet = false, bool use_loaders = true,
                                                     std::optional<ui::ColorTable> colors = std::nullopt) {
    auto r = std::make_unique<ui::ProgressEventHandler>(use_loaders, nullptr, std::move(colors), quiet, "ws", false);
    r->terminal = &std::cout;
    r->_event_system = events_.get();
    r->loader_factory = [this](std::string_view phase, std::string label) {
      loaders_made_.emplace_back(std::string(phase), label);
      return ui::phase_loader(phase, label);
    };
    return r;
  }

  // The last record forwarded to workspace "ws", or null when there is none.
  Json last_forwarded() {
    auto recent = events_->get_recent("ws", 1);
    return recent.empty() ? Json(nullptr) : recent[0];
  }
  long long forwarded_count() {
    Json stats = events_->get_stats("ws");
    return stats.contains("total_events") ? stats["total_events"].get<long long>() : 0;
  }

  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<ev::EventSystem> events_;
  std::vector<std::pair<std::string, std::string>> loaders_made_;
};

struct Case {
  std::string type;  // empty: no "type" entry at all
  Json payload;
  std::string message;
  std::string lines;  // expected standard output, with {colour} placeholders
  std::string fwd_message;
  std::string fwd_type;
  Json fwd_extra;
};

const std::string k60(60, 'q');
const std::string k61 = std::string(61, 'q');
const std::string k100(100, 'e');
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // run, iteration and phase events
      {"iteration_started",
       {{"iteration", 2}, {"max_iterations", 5}},
       "m",
       "\n{gold}{RULE}{reset}\n{gold}  Iteration 2{reset}\n{gold}{RULE}{reset}\n",
       "Starting iteration 2",
       "progress",
       {}},
      {"iteration_started",
       {},
       "m",
       "\n{gold}{RULE}{reset}\n{gold}  Iteration 0{reset}\n{gold}{RULE}{reset}\n",
       "Starting iteration 0",
       "progress",
       {}},
      {"phase_started",
       {{"phase", "extract_findings"}, {"iteration", 1}},
       "m",
       "",
       "Extracting findings",
       "progress",
       {}},
      {"phase_started", {{"phase", "Extract-Findings"}}, "m", "", "Extract-Findings", "progress", {}},
      {"phase_completed",
       {{"phase", "extract"}, {"count", 5}},
       "m",
       "{green}✓{reset} extract complete (5 items)\n",
       "extract complete (5 items)",
       "progress",
       {{"count", 5}}},
      {"phase_completed",
       {{"phase", "evaluate"}, {"quality", 0}},
       "m",
       "{green}✓{reset} evaluate complete (0% quality)\n",
       "evaluate complete (0% quality)",
       "progress",
       {{"count", 0}}},
      {"phase_completed",
       {{"phase", "evaluate"}, {"quality", 0.125}, {"count", 3}},
       "m",
       "{green}✓{reset} evaluate complete (12% quality)\n",
       "evaluate complete (12% quality)",
       "progress",
       {{"count", 3}}},
      {"phase_completed",
       {{"phase", "extract"}},
       "m",
       "{green}✓{reset} extract complete\n",
       "extract complete",
       "progress",
       {}},
      {"phase_completed", {}, "m", "{green}✓{reset}  complete\n", " complete", "progress", {}},
      {"phase_completed",
       {{"phase", "store"}, {"failed", true}},
       "m",
       "{red}✗{reset} store failed\n",
       "store failed",
       "progress",
       {}},
      {"iteration_completed",
       {},
       "m",
       "\n{blue}→{reset} Iteration 0: 0% quality, decision: continue\n",
       "Iteration 0 complete: 0% quality, continue",
       "progress",
       {{"quality", 0}, {"decision", "continue"}}},
      {"iteration_completed",
       {{"iteration", 3}, {"quality", 0.875}, {"decision", "complete"}},
       "m",
       "\n{blue}→{reset} Iteration 3: 88% quality, decision: complete\n",
       "Iteration 3 complete: 88% quality, complete",
       "progress",
       {{"quality", 0.875}, {"decision", "complete"}}},
      {"discovery",
       {{"confidence", 0.9}},
       "Gene X binds Y",
       "{yellow}★{reset} Discovery: Gene X binds Y\n",
       "Gene X binds Y",
       "discovery",
       {}},
      {"error", {}, "step failed", "{red}✗{reset} Error: step failed\n", "step failed", "error", {}},
      {"warning", {}, "careful", "{yellow}⚠{reset} Warning: careful\n", "careful", "warning", {}},
      {"info", {}, "hello", "{blue}[info        ]{reset} hello\n", "hello", "info", {}},
      {"", {{"count", 1}}, "no type", "{blue}[info        ]{reset} no type\n", "no type", "info", {}},
      // pass-through and fallback
      {"finding_created",
       {{"finding", "f"}, {"confidence", 0.8}},
       "New finding",
       "",
       "New finding",
       "finding_created",
       {}},
      {"challenge_resolved", {{"challenge_id", "chl_1"}}, "Resolved", "", "Resolved", "challenge_resolved", {}},
      {"progress",
       {{"current", 1}, {"total", 3}},
       "stored",
       "{gray}[progress    ]{reset} stored\n",
       "stored",
       "progress",
       {}},
      {"hypothesis_elaboration_batch_started",
       {{"total", 2}},
       "go",
       "{gray}[hypothesis_elaboration_batch_started]{reset} go\n",
       "go",
       "hypothesis_elaboration_batch_started",
       {}},
      // source events
      {"source_search",
       {{"source", "semantic_scholar"}, {"query", k61}},
       "crispr",
       "{cyan}🔎 [Semantic Scholar]{reset} " + k60 + "...\n",
       "Searching Semantic Scholar: crispr",
       "source_search",
       {{"source", "semantic_scholar"}, {"query", k61}}},
      {"source_search",
       {{"source", "pubmed"}, {"query", k60}},
       "m",
       "{cyan}🔎 [Pubmed]{reset} " + k60 + "\n",
       "Searching Pubmed: m",
       "source_search",
       {{"source", "pubmed"}, {"query", k60}}},
      {"source_search", {}, "m", "", "Searching External: m", "source_search", {{"source", "external"}, {"query", ""}}},
      {"sources_found",
       {{"count", 4}, {"source", "semantic_scholar"}},
       "m",
       "{cyan}📚{reset} Found 4 documents from Semantic_Scholar\n",
       "Found 4 documents from Semantic_Scholar",
       "sources_found",
       {{"count", 4}, {"source", "semantic_scholar"}}},
      {"sources_found",
       {{"count", 9}},
       "m",
       "{cyan}📚{reset} Found 9 documents\n",
       "Found 9 documents",
       "sources_found",
       {{"count", 9}, {"source", ""}}},
      {"source_rate_limit",
       {},
       "m",
       "{gray}⏳ Rate limiting: waiting 1.0s...{reset}\n",
       "Rate limiting: 1.0s",
       "source_rate_limit",
       {{"wait_seconds", 1.0}}},
      {"sources_filtered",
       {{"relevant", 2}, {"skipped", 0}},
       "m",
       "",
       "Filtered: 0 skipped, 2 relevant",
       "sources_filtered",
       {{"relevant", 2}, {"skipped", 0}}},
      {"sources_filtered",
       {{"relevant", 0}, {"skipped", 3}},
       "m",
       "{yellow}🔍 Filtered:{reset} 3 irrelevant sources skipped, 0 relevant to analyze\n"
       "{gray}    (will try context-based resolution instead){reset}\n",
       "Filtered: 3 skipped, 0 relevant",
       "sources_filtered",
       {{"relevant", 0}, {"skipped", 3}}},
      {"sources_filtered",
       {{"relevant", 1}, {"skipped", 3}},
       "m",
       "{yellow}🔍 Filtered:{reset} 3 irrelevant sources skipped, 1 relevant to analyze\n",
       "Filtered: 3 skipped, 1 relevant",
       "sources_filtered",
       {{"relevant", 1}, {"skipped", 3}}},
      {"source_error",
       {},
       "m",
       "{red}⚠ [Unknown]{reset} Search failed: Unknown error\n",
       "Source error: unknown - Unknown error",
       "source_error",
       {{"source", "unknown"}, {"error", "Unknown error"}}},
      {"source_error",
       {{"source", "semantic_scholar"}, {"error", k100}},
       "m",
       "{red}⚠ [Semantic_Scholar]{reset} Search failed: " + std::string(80, 'e') + "...\n",
       "Source error: semantic_scholar - " + k100,
       "source_error",
       {{"source", "semantic_scholar"}, {"error", k100}}},
      // focus-mode events
      {"challenge_cap_reached",
       {{"count", 20}},
       "m",
       "\n{gold}⚡ Challenge cap reached (20) - switching to resolution mode{reset}\n",
       "Challenge cap reached: 20",
       "challenge_cap_reached",
       {{"count", 20}}},
      {"focus_mode_entered",
       {{"open_challenges", 7}},
       "m",
       "\n{gold}{RULE}{reset}\n{gold}  🎯 FOCUS MODE ACTIVATED{reset}\n{gold}  0 challenges (cap: 20){reset}\n"
       "{gold}  Switching to intensive resolution...{reset}\n{gold}{RULE}{reset}\n\n",
       "Focus mode: 0 challenges",
       "focus_mode_entered",
       {{"challenge_count", 0}}},
      {"focus_challenge_selected",
       {{"challenge", "Short one"}, {"remaining_challenges", 4}, {"priority", "high"}},
       "m",
       "\n{magenta}🔍 FOCUSING ON:{reset} Short one...\n{magenta}   (4 challenges remaining){reset}\n",
       "Focusing on: Short one",
       "focus_challenge",
       {{"remaining", 4}}},
      {"focus_challenge_selected",
       {{"challenge", repeat("é", 200)}},
       "m",
       "\n{magenta}🔍 FOCUSING ON:{reset} " + repeat("é", 80) + "...\n{magenta}   (0 challenges remaining){reset}\n",
       "Focusing on: " + repeat("é", 80),
       "focus_challenge",
       {{"remaining", 0}}},
      {"focus_challenge_selected",
       {},
       "m",
       "\n{magenta}🔍 FOCUSING ON:{reset} ...\n{magenta}   (0 challenges remaining){reset}\n",
       "Focusing on: ",
       "focus_challenge",
       {{"remaining", 0}}},
      {"focus_resolution_started",
       {{"challenge_id", "chl_1"}},
       "Resolving chl_1",
       "{blue}  Starting intensive resolution (max 10 attempts)...{reset}\n",
       "Resolving chl_1",
       "focus_resolution_started",
       {}},
      {"resolution_attempt",
       {},
       "m",
       "\n{blue}  ↻ Resolution attempt 0/10{reset}\n",
       "Attempt 0/10",
       "resolution_attempt",
       {{"attempt", 0}}},
      {"attempt_timeout",
       {{"attempt", 2}},
       "m",
       "\n{yellow}⏱  Attempt 2 timed out after 180s - moving to next attempt{reset}\n",
       "Attempt 2 timed out",
       "attempt_timeout",
       {{"attempt", 2}}},
      {"focus_resolution_result",
       {{"resolved", true}, {"confidence", 0.857}, {"sources_used", 3}},
       "m",
       "{green}  ✓ RESOLVED (86% confidence, 3 sources){reset}\n",
       "Resolved (86%)",
       "resolution_result",
       {{"resolved", true}, {"confidence", 0.857}}},
      {"focus_resolution_result",
       {{"resolved", false}, {"confidence", 0.857}},
       "m",
       "{red}  ✗ Unresolved (86% confidence){reset}\n",
       "Unresolved (86%)",
       "resolution_result",
       {{"resolved", false}, {"confidence", 0.857}}},
      {"focus_retry_round",
       {{"new_findings", 4}},
       "m",
       "\n{gold}{RULE}{reset}\n{yellow}  🔄 RETRY ROUND 1{reset}\n{yellow}  Retrying 0 blocked challenges with new "
       "context{reset}\n{gold}{RULE}{reset}\n\n",
       "Retry round 1: 0 challenges",
       "focus_retry_round",
       {}},
      {"focus_mode_complete",
       {},
       "sender's own text",
       "\n{gold}{RULE}{reset}\n{gold}  ✓ FOCUS MODE COMPLETE{reset}\n{gold}{RULE}{reset}\n\n",
       "Focus mode complete",
       "focus_mode_complete",
       {}},
      // resolution-step events
      {"generating_queries",
       {{"attempt", 1}},
       "Generating queries",
       "{cyan}    → Generating search queries...{reset}\n",
       "Generating queries",
       "generating_queries",
       {}},
      {"queries_generated",
       {{"count", 5}},
       "m",
       "{cyan}    ✓ Generated 5 queries{reset}\n",
       "Generated 5 queries",
       "queries_generated",
       {{"count", 5}}},
      {"analyzing_source",
       {{"source_index", 1}, {"total_sources", 3}, {"source_title", repeat("ü", 50)}},
       "m",
       "{gray}    📄 Analyzing source 1/3: " + repeat("ü", 40) + "...{reset}\n",
       "Analyzing source 1/3",
       "analyzing_source",
       {}},
      {"synthesizing_resolution",
       {{"findings_count", 4}, {"solutions_count", 2}},
       "m",
       "{cyan}    🔬 Synthesizing resolution (4 findings, 2 solutions)...{reset}\n",
       "Synthesizing from 4 findings",
       "synthesizing_resolution",
       {}},
      {"context_analysis_started",
       {{"count", 7}},
       "m",
       "{cyan}    📋 Context analysis: checking 7 existing findings...{reset}\n",
       "Context analysis: 7 findings",
       "context_analysis",
       {}},
      {"context_analysis_complete",
       {{"insights_count", 2}},
       "m",
       "{green}    ✓ Context analysis: 2 relevant insights found{reset}\n",
       "Context insights: 2",
       "context_analysis_complete",
       {}},
      {"context_analysis_complete",
       {},
       "m",
       "{gray}    ○ Context analysis: no direct insights{reset}\n",
       "Context insights: 0",
       "context_analysis_complete",
       {}},
      {"combined_analysis_started",
       {},
       "m",
       "{blue}    🔗 Combined analysis: cross-referencing sources and context...{reset}\n",
       "Combined source+context analysis",
       "combined_analysis",
       {}},
      {"combined_analysis_complete",
       {{"insights_count", 0}, {"solutions_count", 2}},
       "m",
       "{green}    ✓ Combined analysis: 0 insights, 2 solutions{reset}\n",
       "Combined: 0 insights",
       "combined_analysis_complete",
       {}},
      {"combined_analysis_complete",
       {},
       "m",
       "{gray}    ○ Combined analysis: no new connections{reset}\n",
       "Combined: 0 insights",
       "combined_analysis_complete",
       {}},
      {"intelligent_reasoning_started",
       {{"findings_count", 3}},
       "m",
       "{magenta}    🧠 Intelligent reasoning: synthesizing findings and generating hypotheses...{reset}\n",
       "Intelligent reasoning started",
       "intelligent_reasoning",
       {}},
      {"intelligent_reasoning_complete",
       {{"insights_count", 2},
        {"gaps_count", 1},
        {"hypotheses_count", 3},
        {"can_resolve", true},
        {"confidence", 0.125}},
       "m",
       "{green}    ✓ Reasoned insights: 2 (derived from verified evidence){reset}\n"
       "{cyan}    ◊ Hypotheses: 3 generated (require verification){reset}\n"
       "{gray}    ○ Knowledge gaps: 1 areas need more evidence{reset}\n"
       "{green}    ✓ Resolution possible (confidence: 12%){reset}\n",
       "Reasoning: 2 insights, 3 hypotheses",
       "intelligent_reasoning_complete",
       {}},
      {"intelligent_reasoning_complete",
       {},
       "m",
       "{gray}    ○ More evidence needed for resolution{reset}\n",
       "Reasoning: 0 insights, 0 hypotheses",
       "intelligent_reasoning_complete",
       {}},
      {"using_context_findings",
       {{"count", 3}},
       "m",
       "{yellow}    ⚡ Leveraging 3 existing findings (no external sources){reset}\n",
       "Using 3 context findings",
       "using_context",
       {}},
  };
  return table;
}

EventMetadata metadata_of(const Case& c) {
  Json fields = Json::object();
  if (!c.type.empty()) fields["type"] = c.type;
  for (const auto& [key, value] : c.payload.items()) fields[key] = value;
  return metadata(fields);
}

void expect_forwarded(const Json& record, const Case& c, const std::string& where) {
  ASSERT_TRUE(record.is_object()) << where << ": nothing forwarded";
  EXPECT_EQ(record["message"], c.fwd_message) << where;
  EXPECT_EQ(record["type"], c.fwd_type) << where;
  Json expected_extra = c.fwd_extra.is_null() ? Json::object() : c.fwd_extra;
  EXPECT_EQ(extra_of(record), expected_extra) << where;
}

TEST_F(ReporterTest, EveryArmWritesItsLinesByteForByteAndForwardsOneEvent) {
  for (const Case& c : cases()) {
    const std::string where = c.type.empty() ? "(no type)" : c.type + " " + c.payload.dump();
    auto r = reporter();
    const long long before = forwarded_count();
    EXPECT_EQ(render(*r, c.message, metadata_of(c)), expand(c.lines)) << where;
    EXPECT_EQ(forwarded_count(), before + 1) << where;
    expect_forwarded(last_forwarded(), c, where);
    r->stop();
  }
}

TEST_F(ReporterTest, QuietSilencesEveryArmButErrorAndResolutionResultAndForwardsAlike) {
  for (const Case& c : cases()) {
    const std::string where = c.type + " " + c.payload.dump();
    auto r = reporter(/*quiet=*/true);
    const bool always = c.type == "error" || c.type == "focus_resolution_result";
    EXPECT_EQ(render(*r, c.message, metadata_of(c)), always ? expand(c.lines) : "") << where;
    expect_forwarded(last_forwarded(), c, where);
    r->stop();
  }
}

TEST_F(ReporterTest, ForwardedEventsCarryTheWorkspaceAgentAndTheLastIterationAndPhaseSeen) {
  auto r = reporter(false, /*use_loaders=*/false);
  render(*r, "m", metadata({{"type", "iteration_started"}, {"iteration", 3}}));
  render(*r, "m", metadata({{"type", "phase_started"}, {"phase", "evaluate"}}));
  render(*r, "m", metadata({{"type", "phase_completed"}, {"phase", "evaluate"}}));
  render(*r, "later", metadata({{"type", "discovery"}}));
  Json record = last_forwarded();
  EXPECT_EQ(record["workspace"], "ws");
  EXPECT_EQ(record["agent"], "ResearchAgent");
  EXPECT_EQ(record["iteration"], 3);
  EXPECT_EQ(record["phase"], "evaluate");  // a completed phase is still the current one
  // iteration_completed reports its own iteration and leaves the current one alone.
  render(*r, "m", metadata({{"type", "iteration_completed"}, {"iteration", 9}}));
  EXPECT_EQ(r->current_iteration, 3);
}

TEST_F(ReporterTest, ANonNumericConfidenceOrQualityIsShownAsTextAndTheRunGoesOn) {
  struct Row {
    Json fields;
    std::string lines, fwd_message;
  };
  const std::vector<Row> rows = {
      {{{"type", "focus_resolution_result"}, {"resolved", true}, {"confidence", "high"}, {"sources_used", 2}},
       "{green}  ✓ RESOLVED (high confidence, 2 sources){reset}\n",
       "Resolved (high)"},
      {{{"type", "focus_resolution_result"}, {"confidence", nullptr}},
       "{red}  ✗ Unresolved (None confidence){reset}\n",
       "Unresolved (None)"},
      {{{"type", "iteration_completed"}, {"quality", "0.8"}},
       "\n{blue}→{reset} Iteration 0: 0.8 quality, decision: continue\n",
       "Iteration 0 complete: 0.8 quality, continue"},
      {{{"type", "phase_completed"}, {"phase", "evaluate"}, {"quality", "good"}},
       "{green}✓{reset} evaluate complete (good quality)\n",
       "evaluate complete (good quality)"},
      {{{"type", "intelligent_reasoning_complete"}, {"can_resolve", true}, {"confidence", "likely"}},
       "{green}    ✓ Resolution possible (confidence: likely){reset}\n",
       "Reasoning: 0 insights, 0 hypotheses"},
  };
  for (const Row& row : rows) {
    auto r = reporter();
    int chained = 0;
    r->chain = [&](const std::string&, const EventMetadata&) { ++chained; };
    EXPECT_EQ(render(*r, "m", metadata(row.fields)), expand(row.lines)) << row.fields.dump();
    EXPECT_EQ(last_forwarded()["message"], row.fwd_message) << row.fields.dump();
    EXPECT_EQ(chained, 1);
  }
}

TEST_F(ReporterTest, APayloadOfTheWrongKindFailsTheArmBeforeForwardingAndChaining) {
  const std::vector<Json> bad = {
      {{"type", "source_search"}, {"source", 5}},
      {{"type", "source_error"}, {"error", nullptr}},
      {{"type", "analyzing_source"}, {"source_title", 12}},
      {{"type", "sources_filtered"}, {"skipped", "many"}},
  };
  for (const Json& fields : bad) {
    auto r = reporter();
    int chained = 0;
    r->chain = [&](const std::string&, const EventMetadata&) { ++chained; };
    const long long before = forwarded_count();
    EXPECT_THROW(render(*r, "m", metadata(fields)), std::invalid_argument) << fields.dump();
    EXPECT_EQ(forwarded_count(), before) << fields.dump();
    EXPECT_EQ(chained, 0) << fields.dump();
  }
}

TEST_F(ReporterTest, TheChainGetsTheVeryMetadataOfEveryEventAndItsErrorsReachTheCaller) {
  auto r = reporter(false, false);
  std::vector<const EventMetadata*> seen;
  r->chain = [&](const std::string& message, const EventMetadata& md) {
    EXPECT_EQ(message, "msg");
    seen.push_back(&md);
  };
  const EventMetadata rendered = metadata({{"type", "discovery"}});
  const EventMetadata data = metadata({{"type", "hypothesis_created"}, {"confidence", 0.7}});
  const EventMetadata fallback = metadata({{"type", "invented_by_agent"}});
  for (const EventMetadata* md : {&rendered, &data, &fallback}) render(*r, "msg", *md);
  EXPECT_EQ(seen, (std::vector<const EventMetadata*>{&rendered, &data, &fallback}));
  EXPECT_EQ(data.json("confidence"), 0.7);  // the payload travels on whole

  r->chain = [](const std::string&, const EventMetadata&) { throw std::runtime_error("recorder failed"); };
  testing::internal::CaptureStdout();
  EXPECT_THROW(r->on_event("boom", metadata({{"type", "warning"}})), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expand("{yellow}⚠{reset} Warning: boom\n"));
  EXPECT_EQ(last_forwarded()["message"], "boom");  // rendered and forwarded before the chain failed
}

TEST_F(ReporterTest, LinesGoOnlyToTheTerminalTheProgramHandsIn) {
  auto r = reporter();
  std::ostringstream handed;
  r->terminal = &handed;
  EXPECT_EQ(render(*r, "careful", metadata({{"type", "warning"}})), "");
  EXPECT_EQ(handed.str(), expand("{yellow}⚠{reset} Warning: careful\n"));
  r->terminal = nullptr;
  EXPECT_EQ(render(*r, "unseen", metadata({{"type", "warning"}})), "");
  EXPECT_EQ(last_forwarded()["message"], "unseen");  // forwarded all the same
}

TEST_F(ReporterTest, AFieldNamedLikeAStandardOneIsNotForwarded) {
  auto r = reporter();
  r->_emit_redis("first", "info");
  r->_emit_redis("second", "info", {{"agent", "other"}});
  EXPECT_EQ(last_forwarded()["message"], "first");
}

TEST_F(ReporterTest, PhaseAndSourceLoadersStartAndStopWhereTheArmsSay) {
  auto r = reporter();
  render(*r, "m", metadata({{"type", "phase_started"}, {"phase", "Extract-Findings"}}));
  render(*r, "m", metadata({{"type", "phase_started"}, {"phase", "synthesize_challenges"}}));
  ASSERT_NE(r->_current_loader, nullptr);
  EXPECT_EQ(r->_current_loader->message(), "Synthesize Challenges");
  render(*r, "m", metadata({{"type", "discovery"}}));  // leaves the loader running
  EXPECT_NE(r->_current_loader, nullptr);
  render(*r, "m", metadata({{"type", "source_search"}, {"source", "semantic_scholar"}}));
  ASSERT_NE(r->_current_loader, nullptr);
  EXPECT_EQ(r->_current_loader->message(), "Searching Semantic Scholar");
  render(*r, "m", metadata({{"type", "sources_found"}, {"count", 1}}));
  EXPECT_EQ(r->_current_loader, nullptr);  // the phase loader does not come back

  const std::vector<std::pair<std::string, std::string>> made = {{"Extract-Findings", "Extracting findings"},
                                                                 {"synthesize_challenges", "Synthesize Challenges"},
                                                                 {"source_search", "Searching Semantic Scholar"}};
  EXPECT_EQ(loaders_made_, made);

  for (const char* stopper : {"iteration_started", "phase_completed", "iteration_completed", "source_error",
                              "resolution_attempt", "focus_mode_complete"}) {
    render(*r, "m", metadata({{"type", "phase_started"}, {"phase", "store"}}));
    ASSERT_NE(r->_current_loader, nullptr);
    render(*r, "m", metadata({{"type", stopper}}));
    EXPECT_EQ(r->_current_loader, nullptr) << stopper;
  }
  r->stop();
  r->stop();  // stopping with no loader does nothing
}

TEST_F(ReporterTest, ASourceSearchRunsItsLoaderEvenWithLoadersOffOrQuiet) {
  auto r = reporter(/*quiet=*/true, /*use_loaders=*/false);
  render(*r, "m", metadata({{"type", "phase_started"}, {"phase", "extract"}}));
  EXPECT_EQ(r->_current_loader, nullptr);
  render(*r, "m", metadata({{"type", "source_search"}, {"source", "pubmed"}, {"query", "q"}}));
  ASSERT_NE(r->_current_loader, nullptr);
  { ui::ProgressScope scope(*r); }
  EXPECT_EQ(r->_current_loader, nullptr);
}

TEST_F(ReporterTest, AGivenColourTableReplacesTheDefaultsWhole) {
  // No gold and no reset: the banner has no escape codes at all.
  auto plain = reporter(false, true, ui::ColorTable{{"green", "<g>"}});
  EXPECT_EQ(render(*plain, "m", metadata({{"type", "iteration_started"}, {"iteration", 1}})),
            "\n" + expand("{RULE}") + "\n  Iteration 1\n" + expand("{RULE}") + "\n");
  // The tagged line falls back to the standard reset; a missing colour is empty.
  EXPECT_EQ(render(*plain, "text", metadata({{"type", "custom"}})), "[custom      ]\x1b[0m text\n");
  testing::internal::CaptureStdout();
  plain->_print("green", "x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<g>x\x1b[0m\n");
  // Elsewhere a missing reset is empty.
  EXPECT_EQ(render(*plain, "m", metadata({{"type", "queries_generated"}, {"count", 2}})),
            "    ✓ Generated 2 queries\n");

  auto defaults = reporter(false, true, ui::ColorTable{});
  EXPECT_EQ(defaults->colors, ui::COLORS());
}

TEST(ProgressReporterWorkspace, ArgumentThenEnvironmentThenDefault) {
  EnvGuard env;
  env.unset("VELMORA_WORKSPACE");
  auto make = [](std::optional<std::string> ws) {
    return ui::ProgressEventHandler(true, nullptr, std::nullopt, false, std::move(ws), false).workspace;
  };
  EXPECT_EQ(make("lab"), "lab");
  EXPECT_EQ(make(std::nullopt), "default");
  EXPECT_EQ(make(""), "default");
  env.set("VELMORA_WORKSPACE", "from-env");
  EXPECT_EQ(make(""), "from-env");
  EXPECT_EQ(make("lab"), "lab");
  env.set("VELMORA_WORKSPACE", "");
  EXPECT_EQ(make(std::nullopt), "");  // set but empty stays empty
}

TEST(ProgressReporterWithoutRedis, RendersAndChainsWhenTheEventSystemIsOffOrUnreachable) {
  EnvGuard env;
  env.set("REDIS_HOST", "127.0.0.1");
  env.set("REDIS_PORT", std::to_string(velmora::test::free_port()));
  int chained = 0;
  auto count = [&](const std::string&, const EventMetadata&) { ++chained; };

  ui::ProgressEventHandler off(true, count, std::nullopt, false, "ws", /*emit_to_redis=*/false);
  EXPECT_EQ(off._event_system, nullptr);
  auto unreachable = ui::create_progress_reporter(false, count, false);
  ASSERT_NE(unreachable->_event_system, nullptr);
  EXPECT_FALSE(unreachable->_event_system->redis_available());
  EXPECT_FALSE(unreachable->use_loaders);
  EXPECT_EQ(unreachable->agent_name, "ResearchAgent");

  for (ui::ProgressEventHandler* r : {&off, unreachable.get()}) {
    r->terminal = &std::cout;
    testing::internal::CaptureStdout();
    r->on_event("boom", metadata({{"type", "error"}}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expand("{red}✗{reset} Error: boom\n"));
  }
  EXPECT_EQ(chained, 2);
}

}  // namespace
