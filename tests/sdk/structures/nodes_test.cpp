#include "velmora/sdk/structures/nodes.h"

#include "platform/digest.h"
#include "platform/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace velmora::sdk::structures;
namespace ptime = velmora::platform::time;

const double NaN = std::numeric_limits<double>::quiet_NaN();

bool is_hex12(const std::string& s) {
  return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Whether `id` is `prefix` + md5(content + iso time)[:12] for some microsecond in [from, to].
bool made_from(const std::string& id, std::string_view prefix, std::string_view content, Timestamp from, Timestamp to) {
  if (id.compare(0, prefix.size(), prefix) != 0) return false;
  for (Timestamp t = from; t <= to; t += std::chrono::microseconds(1)) {
    std::string text(content);
    text += iso_text(t);
    if (std::string(prefix) + velmora::platform::digest::md5_hex(text).substr(0, 12) == id) return true;
  }
  return false;
}

std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Kinds, statuses, identifiers

TEST(NodeKinds, MembersInDeclarationOrderWithTheirValues) {
  const std::vector<std::string> types = {"root_question", "challenge", "sub_challenge", "hypothesis", "finding",
                                          "discovery",     "solution",  "dead_end",      "evidence",   "question"};
  const std::vector<std::string> statuses = {"open",      "in_progress",         "resolved", "partially_resolved",
                                             "paused",    "needs_decomposition", "blocked",  "abandoned",
                                             "validated", "invalidated"};
  ASSERT_EQ(ALL_NODE_TYPES.size(), types.size());
  ASSERT_EQ(ALL_NODE_STATUSES.size(), statuses.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(value(ALL_NODE_TYPES[i]), types[i]);
    EXPECT_EQ(node_type_from_value(types[i]), ALL_NODE_TYPES[i]);
  }
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(value(ALL_NODE_STATUSES[i]), statuses[i]);
    EXPECT_EQ(node_status_from_value(statuses[i]), ALL_NODE_STATUSES[i]);
  }
}

TEST(NodeKinds, OnlyExactValuesTurnBackIntoMembers) {
  for (const char* text : {"Open", "OPEN", "", "opened", " open"}) {
    try {
      node_status_from_value(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + text + "'"), std::string::npos) << e.what();
    }
  }
  for (const char* text : {"ROOT_QUESTION", "Question", ""}) {
    EXPECT_THROW(node_type_from_value(text), ValueError) << text;
  }
}

TEST(GenerateId, HashesContentAndTheLocalTimeText) {
  for (std::string content : {"finding", "", "Zürich ☕ 测试"}) {
    for (std::string prefix : {"", "fnd_"}) {
      Timestamp before = ptime::unique_now();
      std::string id = generate_id(content, prefix);
      Timestamp after = ptime::unique_now();
      ASSERT_EQ(id.size(), prefix.size() + 12);
      EXPECT_TRUE(is_hex12(id.substr(prefix.size()))) << id;
      EXPECT_TRUE(made_from(id, prefix, content, before, after)) << content << " " << id;
    }
  }
}

TEST(GenerateId, TimeTextDropsAZeroFraction) {
  EXPECT_EQ(iso_text(parse_iso_text("2025-03-05T09:15:02")), "2025-03-05T09:15:02");
  EXPECT_EQ(iso_text(parse_iso_text("2025-03-05T09:15:02.000417")), "2025-03-05T09:15:02.000417");

  // A clock standing still on a whole second: the first identifier hashes the time without a
  // fraction, the next one a microsecond later, so the two still differ.
  Timestamp whole_second = std::chrono::floor<std::chrono::seconds>(ptime::unique_now()) + std::chrono::seconds(1);
  std::string time_text = iso_text(whole_second);
  ASSERT_EQ(time_text.size(), 19u);
  ptime::set_clock([whole_second] { return whole_second; });
  std::string first = generate_id("finding");
  std::string second = generate_id("finding", "fnd_");
  ptime::reset_clock();
  EXPECT_EQ(first, velmora::platform::digest::md5_hex("finding" + time_text).substr(0, 12));
  EXPECT_EQ(second, "fnd_" + velmora::platform::digest::md5_hex("finding" + time_text + ".000001").substr(0, 12));
}

TEST(GenerateId, ABurstOfRecordsNeverRepeatsAnIdentifier) {
  // Records built in a tight loop fall within one clock tick; their identifiers must still
  // differ, or the graph would merge distinct records into one.
  constexpr int N = 5000;
  std::set<std::string> ids;
  for (int i = 0; i < N; ++i) {
    ids.insert(Finding("same statement").id);
    ids.insert(Challenge(ChallengeFields{.statement = "same", .id = ""}).id);
    ids.insert(generate_id("x", "p_"));
  }
  EXPECT_EQ(ids.size(), 3u * N);
}

// The identifier rule, the same for every record: no id keeps the unprefixed default, an empty
// id or the type word gets the prefixed hash of the main text, anything else stays.
struct IdCase {
  const char* record;
  std::function<std::string(std::optional<std::string> id, std::string main_text)> make;
  const char* type_word;
  const char* prefix;
};

TEST(IdentifierRule, AppliesToEveryRecordKind) {
  std::vector<IdCase> cases = {
      {"Finding",
       [](std::optional<std::string> id, std::string text) {
         return id ? Finding({.statement = text, .id = *id}).id : Finding({.statement = text}).id;
       },
       "finding", "fnd_"},
      {"Challenge",
       [](std::optional<std::string> id, std::string text) {
         return id ? Challenge({.statement = text, .id = *id}).id : Challenge({.statement = text}).id;
       },
       "challenge", "chl_"},
      {"Hypothesis",
       [](std::optional<std::string> id, std::string text) {
         return id ? Hypothesis({.statement = text, .id = *id}).id : Hypothesis({.statement = text}).id;
       },
       "hypothesis", "hyp_"},
      {"Resolution",
       [](std::optional<std::string> id, std::string text) {
         return id ? Resolution({.challenge_id = "chl_1", .solution = text, .id = *id}).id
                   : Resolution({.challenge_id = "chl_1", .solution = text}).id;
       },
       "resolution", "res_"},
      {"ChallengeSynthesis",
       [](std::optional<std::string> id, std::string text) {
         return id ? ChallengeSynthesis({.challenge_id = text, .id = *id}).id
                   : ChallengeSynthesis({.challenge_id = text}).id;
       },
       "synthesis", "syn_"},
      {"ResearchNode",
       [](std::optional<std::string> id, std::string text) {
         return id ? ResearchNode({.content = text, .id = *id}).id : ResearchNode({.content = text}).id;
       },
       "node", "nod_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Timestamp before = ptime::unique_now();
    std::string plain = c.make(std::nullopt, "main text");
    Timestamp after = ptime::unique_now();
    EXPECT_TRUE(is_hex12(plain)) << plain;
    EXPECT_TRUE(made_from(plain, "", c.type_word, before, after));

    for (std::string given : {std::string(""), std::string(c.type_word)}) {
      before = ptime::unique_now();
      std::string id = c.make(given, "main text");
      after = ptime::unique_now();
      EXPECT_EQ(id.size(), 16u);
      EXPECT_TRUE(made_from(id, c.prefix, "main text", before, after)) << id;
    }
    for (std::string kept : {"FINDING", "challenge_1", "x"}) {
      if (kept == c.type_word) continue;
      EXPECT_EQ(c.make(kept, "main text"), kept);
    }
  }
  EXPECT_EQ(Finding({.statement = "s", .id = "challenge"}).id, "challenge");
}

TEST(Confidence, ConstructionBringsItIntoRange) {
  struct Case {
    double given, held;
  };
  for (auto [given, held] :
       std::vector<Case>{{1.7, 1.0}, {-0.2, 0.0}, {NaN, 1.0}, {0.0, 0.0}, {1.0, 1.0}, {0.7, 0.7}}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(Finding({.statement = "s", .confidence = given}).confidence, held);
    EXPECT_EQ(Hypothesis({.statement = "s", .confidence = given}).confidence, held);
    EXPECT_EQ(Resolution({.challenge_id = "c", .solution = "s", .confidence = given}).confidence, held);
    EXPECT_EQ(ChallengeSynthesis({.challenge_id = "c", .overall_confidence = given}).overall_confidence, held);
  }
  // A value assigned later is kept as assigned.
  Resolution r("c", "s");
  r.confidence = 1.5;
  EXPECT_EQ(r.to_dict()["confidence"], 1.5);
}

TEST(Confidence, PercentagesRoundHalfToEven) {
  struct Case {
    double confidence;
    const char* finding;
    const char* hypothesis;
    const char* synthesis;
  };
  for (const auto& c : std::vector<Case>{
           {0.125, "[12%] S", "💡 [12%] S", "Synthesis[continue_research] confidence=12%, facts=0, gaps=0"},
           {0.85, "[85%] S", "💡 [85%] S", "Synthesis[continue_research] confidence=85%, facts=0, gaps=0"},
           {1.0, "[100%] S", "💡 [100%] S", "Synthesis[continue_research] confidence=100%, facts=0, gaps=0"},
           {0.5, "[50%] S", "💡 [50%] S", "Synthesis[continue_research] confidence=50%, facts=0, gaps=0"},
       }) {
    EXPECT_EQ(Finding({.statement = "S", .confidence = c.confidence}).str(), c.finding);
    EXPECT_EQ(Hypothesis({.statement = "S", .confidence = c.confidence}).str(), c.hypothesis);
    EXPECT_EQ(ChallengeSynthesis({.challenge_id = "c", .overall_confidence = c.confidence}).str(), c.synthesis);
  }
  EXPECT_EQ(Finding({.statement = "", .confidence = 0.3}).str(), "[30%] ");
  EXPECT_EQ(Hypothesis("").str(), "💡 [50%] ");
}

// ---------------------------------------------------------------------------------------------
// Finding

TEST(Finding, DefaultsFromTheStatementAlone) {
  Timestamp before = ptime::now();
  Finding f("Water boils at 100 C");
  EXPECT_EQ(f.confidence, 0.5);
  EXPECT_EQ(f.category, "finding");
  EXPECT_TRUE(f.tags.empty());
  EXPECT_TRUE(f.sources.empty());
  EXPECT_EQ(f.metadata, Json::object());
  EXPECT_FALSE(f.explanation || f.reasoning || f.evidence || f.source || f.parent_id);
  EXPECT_GE(f.created_at, before);
  EXPECT_TRUE(is_hex12(f.id));
}

TEST(Finding, MapFormKeysAndValues) {
  Finding f({.statement = "S", .confidence = 0.8, .tags = {"a"}, .evidence = "doi:1"});
  Json d = f.to_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id", "statement", "explanation", "reasoning", "tags", "confidence",
                                                  "evidence", "source_context", "category", "source", "sources",
                                                  "parent_id", "parent_type", "created_at", "metadata"}));
  EXPECT_TRUE(d["explanation"].is_null());
  EXPECT_EQ(d["evidence"], "doi:1");
  EXPECT_EQ(d["created_at"], iso_text(f.created_at));
}

TEST(Finding, FromDictDefaultsAndRefusals) {
  Timestamp before = ptime::now();
  Finding empty = Finding::from_dict(Json::object());
  EXPECT_EQ(empty.statement, "");
  EXPECT_EQ(empty.confidence, 0.5);
  EXPECT_EQ(empty.category, "finding");
  EXPECT_GE(empty.created_at, before);
  EXPECT_EQ(empty.id.substr(0, 4), "fnd_");

  EXPECT_EQ(Finding::from_dict({{"confidence", 3}}).confidence, 1.0);
  EXPECT_GE(Finding::from_dict({{"created_at", nullptr}}).created_at, before);
  EXPECT_EQ(Finding::from_dict({{"id", nullptr}}).id.substr(0, 4), "fnd_");
  EXPECT_EQ(Finding::from_dict({{"id", "finding"}}).id.substr(0, 4), "fnd_");
  EXPECT_EQ(Finding::from_dict({{"id", "kept"}, {"extra", 1}}).id, "kept");

  try {
    Finding::from_dict({{"created_at", "yesterday"}});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("yesterday"), std::string::npos);
  }
  EXPECT_THROW(Finding::from_dict({{"created_at", ""}}), ValueError);
  for (Json bad : {Json(nullptr), Json("high"), Json(true), Json::array()}) {
    EXPECT_THROW(Finding::from_dict({{"confidence", bad}}), TypeError) << bad.dump();
  }
  EXPECT_THROW(Finding::from_dict({{"tags", "[\"a\"]"}}), TypeError);  // not parsed for findings
  EXPECT_THROW(Finding::from_dict(Json::array()), TypeError);
}

// ---------------------------------------------------------------------------------------------
// Challenge

TEST(Challenge, DefaultsFromTheStatementAlone) {
  Challenge c("How do we measure it?");
  EXPECT_EQ(c.status, NodeStatus::OPEN);
  EXPECT_EQ(c.challenge_type, "unknown");
  EXPECT_EQ(c.priority, "medium");
  EXPECT_EQ(c.depth, 0);
  EXPECT_TRUE(c.sub_challenges.empty() && c.resolution_attempts.empty() && c.synthesis_history.empty());
  EXPECT_FALSE(c.latest_synthesis || c.resolved_at);
  EXPECT_TRUE(is_hex12(c.id));
  EXPECT_EQ(c.str(), "○ [medium] How do we measure it?");
  Json d = c.to_dict();
  for (const char* key : {"parent_context", "parent_id", "parent_type", "latest_synthesis", "resolved_at"}) {
    EXPECT_TRUE(d[key].is_null()) << key;
  }
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id", "statement", "challenge_type", "priority", "parent_context",
                                                  "parent_id", "parent_type", "depth", "status", "sub_challenges",
                                                  "resolution_attempts", "synthesis_history", "latest_synthesis",
                                                  "created_at", "resolved_at", "metadata"}));
}

TEST(Challenge, ResolutionAttemptsMoveTheStatusByConfidence) {
  struct Case {
    Json attempt;
    NodeStatus status;
    bool resolved_at;
  };
  for (const auto& c : std::vector<Case>{
           {{{"confidence", 0.7}}, NodeStatus::RESOLVED, true},
           {{{"confidence", 1}}, NodeStatus::RESOLVED, true},
           {{{"confidence", 0.3}}, NodeStatus::PARTIALLY_RESOLVED, false},
           {{{"confidence", 0.69}}, NodeStatus::PARTIALLY_RESOLVED, false},
           {{{"confidence", 0.29}}, NodeStatus::OPEN, false},
           {{{"note", "no confidence"}}, NodeStatus::OPEN, false},
       }) {
    SCOPED_TRACE(c.attempt.dump());
    Challenge ch("q");
    Json attempt = c.attempt;
    ch.add_resolution_attempt(attempt);
    EXPECT_EQ(ch.status, c.status);
    EXPECT_EQ(ch.resolved_at.has_value(), c.resolved_at);
    EXPECT_TRUE(attempt.contains("timestamp"));  // stamped in the caller's map
    ASSERT_EQ(ch.resolution_attempts.size(), 1u);
    EXPECT_EQ(ch.resolution_attempts.back(), attempt);
  }
}

TEST(Challenge, ALaterMiddlingAttemptDemotesAResolvedChallenge) {
  Challenge ch("q");
  Json strong = {{"confidence", 0.9}, {"timestamp", "old"}};
  ch.add_resolution_attempt(strong);
  EXPECT_NE(strong["timestamp"], "old");
  ASSERT_TRUE(ch.is_resolved());
  EXPECT_EQ(ch.str(), "✓ [medium] q");
  auto first_resolved_at = ch.resolved_at;

  Json middling = {{"confidence", 0.5}};
  ch.add_resolution_attempt(middling);
  EXPECT_EQ(ch.status, NodeStatus::PARTIALLY_RESOLVED);
  EXPECT_FALSE(ch.is_resolved());
  EXPECT_EQ(ch.str(), "○ [medium] q");
  EXPECT_EQ(ch.resolved_at, first_resolved_at);

  Json again = {{"confidence", 0.8}};
  ch.add_resolution_attempt(again);
  EXPECT_GE(*ch.resolved_at, *first_resolved_at);
  EXPECT_EQ(ch.resolution_attempts.size(), 3u);
}

TEST(Challenge, ANonNumericConfidenceFailsAfterTheAttemptIsRecorded) {
  for (Json bad : {Json("high"), Json(nullptr), Json::array()}) {
    Challenge ch("q");
    Json attempt = {{"confidence", bad}};
    EXPECT_THROW(ch.add_resolution_attempt(attempt), TypeError);
    EXPECT_EQ(ch.resolution_attempts.size(), 1u);
    EXPECT_EQ(ch.status, NodeStatus::OPEN);
    EXPECT_FALSE(ch.resolved_at);
  }
  Challenge ch("q");
  Json not_a_map = Json::array();
  EXPECT_THROW(ch.add_resolution_attempt(not_a_map), TypeError);
  EXPECT_TRUE(ch.resolution_attempts.empty());
}

TEST(Challenge, SynthesesAndTheirRecommendation) {
  Challenge ch("q");
  EXPECT_FALSE(ch.get_synthesis_recommendation());

  Json first = ChallengeSynthesis({.challenge_id = ch.id, .recommendation = "decompose"}).to_dict();
  Json second = {{"recommendation", "attempt_resolution"}};
  ch.add_synthesis(first);
  ch.add_synthesis(second);
  ASSERT_EQ(ch.synthesis_history.size(), 2u);
  EXPECT_EQ(ch.synthesis_history[0], first);
  EXPECT_TRUE(first.contains("timestamp") && second.contains("timestamp"));
  EXPECT_EQ(*ch.latest_synthesis, second);
  EXPECT_EQ(ch.get_synthesis_recommendation(), "attempt_resolution");
  EXPECT_EQ(ch.status, NodeStatus::OPEN);

  ch.latest_synthesis = Json::object();
  EXPECT_FALSE(ch.get_synthesis_recommendation());
  ch.latest_synthesis = Json{{"overall_confidence", 0.4}};
  EXPECT_FALSE(ch.get_synthesis_recommendation());
}

TEST(Challenge, FromDictReadsListFieldsFromJsonText) {
  struct Case {
    Json given;
    std::vector<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"[\"chl_a\", \"chl_b\"]", {"chl_a", "chl_b"}},
           {"not json", {}},
           {"", {}},
           {"null", {}},
           {Json::array({"chl_c"}), {"chl_c"}},
           {nullptr, {}},
       }) {
    EXPECT_EQ(Challenge::from_dict({{"sub_challenges", c.given}}).sub_challenges, c.expected) << c.given.dump();
  }
  Challenge parsed = Challenge::from_dict({
      {"resolution_attempts", "[{\"confidence\": 0.4}]"},
      {"synthesis_history", "[{\"recommendation\": \"pause\"}]"},
      {"latest_synthesis", "{}"},
      {"metadata", "{\"source\": \"graph\"}"},
  });
  EXPECT_EQ(parsed.resolution_attempts, (std::vector<Json>{Json{{"confidence", 0.4}}}));
  EXPECT_EQ(parsed.synthesis_history.size(), 1u);
  EXPECT_EQ(parsed.latest_synthesis, Json::object());
  EXPECT_FALSE(parsed.get_synthesis_recommendation());
  EXPECT_EQ(parsed.metadata, (Json{{"source", "graph"}}));
  EXPECT_EQ(Challenge::from_dict({{"metadata", "{broken"}}).metadata, Json::object());
  // JSON text of the wrong shape is turned away rather than held as something else.
  EXPECT_THROW(Challenge::from_dict({{"sub_challenges", "42"}}), TypeError);
}

TEST(Challenge, FromDictTypeFallbackStatusAndId) {
  EXPECT_EQ(Challenge::from_dict({{"type", "technical"}}).challenge_type, "technical");
  EXPECT_EQ(Challenge::from_dict({{"type", "technical"}, {"challenge_type", "method"}}).challenge_type, "method");
  EXPECT_EQ(Challenge::from_dict(Json::object()).challenge_type, "unknown");
  EXPECT_EQ(Challenge::from_dict({{"status", "in_progress"}}).status, NodeStatus::IN_PROGRESS);
  EXPECT_EQ(Challenge::from_dict({{"status", "in_progress"}}).to_dict()["status"], "in_progress");
  EXPECT_THROW(Challenge::from_dict({{"status", "OPEN"}}), ValueError);
  EXPECT_THROW(Challenge::from_dict({{"status", nullptr}}), ValueError);
  EXPECT_EQ(Challenge::from_dict({{"statement", "s"}}).id.substr(0, 4), "chl_");
  EXPECT_EQ(Challenge::from_dict({{"id", "challenge"}}).id.substr(0, 4), "chl_");
  EXPECT_EQ(Challenge::from_dict({{"id", "chl_given"}}).id, "chl_given");
  EXPECT_THROW(Challenge::from_dict({{"depth", "2"}}), TypeError);
}

// ---------------------------------------------------------------------------------------------
// Hypothesis

TEST(Hypothesis, DefaultsFromTheStatementAlone) {
  Hypothesis h("Higher doses help");
  EXPECT_EQ(h.confidence, 0.5);
  EXPECT_EQ(h.status, NodeStatus::OPEN);
  EXPECT_FALSE(h.validated_at);
  EXPECT_TRUE(h.supporting_evidence.empty() && h.contradicting_evidence.empty());
  EXPECT_TRUE(is_hex12(h.id));
  EXPECT_EQ(keys_of(h.to_dict()), (std::vector<std::string>{"id",
                                                            "statement",
                                                            "rationale",
                                                            "test",
                                                            "confidence",
                                                            "parent_id",
                                                            "parent_type",
                                                            "status",
                                                            "supporting_evidence",
                                                            "contradicting_evidence",
                                                            "created_at",
                                                            "validated_at",
                                                            "metadata",
                                                            "explanation",
                                                            "reasoning",
                                                            "tags",
                                                            "sources",
                                                            "evidence_text",
                                                            "source_context",
                                                            "category"}));
}

TEST(Hypothesis, EvidenceMovesConfidenceInExactSteps) {
  struct Case {
    double start;
    bool supports;
    int steps;
    double expected;
  };
  for (const auto& c : std::vector<Case>{
           {0.5, true, 3, 0.7999999999999999},
           {0.5, true, 5, 0.9999999999999999},
           {0.5, true, 6, 1.0},
           {0.5, false, 5, 2.7755575615628914e-17},
           {0.5, false, 6, 0.0},
           {0.95, true, 1, 1.0},
           {0.05, false, 1, 0.0},
       }) {
    Hypothesis h({.statement = "s", .confidence = c.start});
    for (int i = 0; i < c.steps; ++i) h.add_evidence("e" + std::to_string(i), c.supports);
    EXPECT_EQ(h.confidence, c.expected) << c.start << " " << c.supports << " " << c.steps;
    EXPECT_EQ((c.supports ? h.supporting_evidence : h.contradicting_evidence).size(),
              static_cast<std::size_t>(c.steps));
    EXPECT_EQ(h.status, NodeStatus::OPEN);
  }
  Hypothesis h("S");
  for (int i = 0; i < 3; ++i) h.add_evidence("same");
  EXPECT_EQ(h.str(), "💡 [80%] S");
  EXPECT_EQ(h.supporting_evidence, (std::vector<std::string>{"same", "same", "same"}));
}

TEST(Hypothesis, ValidateStampsBothWays) {
  Hypothesis h("s");
  h.validate(false);
  EXPECT_EQ(h.status, NodeStatus::INVALIDATED);
  ASSERT_TRUE(h.validated_at);
  h.validate();
  EXPECT_EQ(h.status, NodeStatus::VALIDATED);
  EXPECT_EQ(h.confidence, 0.5);
}

TEST(Hypothesis, FromDictDefaultsAndRefusals) {
  Hypothesis h = Hypothesis::from_dict(Json::object());
  EXPECT_EQ(h.statement, "");
  EXPECT_EQ(h.confidence, 0.5);
  EXPECT_EQ(h.status, NodeStatus::OPEN);
  EXPECT_EQ(h.id.substr(0, 4), "hyp_");
  EXPECT_EQ(Hypothesis::from_dict({{"confidence", 3}}).confidence, 1.0);
  EXPECT_THROW(Hypothesis::from_dict({{"status", "OPEN"}}), ValueError);
  EXPECT_THROW(Hypothesis::from_dict({{"confidence", nullptr}}), TypeError);
}

// ---------------------------------------------------------------------------------------------
// Resolution and synthesis

TEST(Resolution, DefaultsAndMapForm) {
  Resolution r("chl_1", "Use a larger sample");
  EXPECT_EQ(r.confidence, 0.5);
  EXPECT_TRUE(r.evidence.empty());
  EXPECT_FALSE(r.method);
  EXPECT_TRUE(is_hex12(r.id));
  Json d = r.to_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id", "challenge_id", "solution", "confidence", "evidence", "method",
                                                  "created_at", "metadata"}));
  EXPECT_TRUE(d["method"].is_null());
  EXPECT_EQ(d["created_at"], iso_text(r.created_at));
}

TEST(ChallengeSynthesis, QuestionsReadTheRecommendationAndLists) {
  ChallengeSynthesis fresh("chl_1");
  EXPECT_EQ(fresh.recommendation, "continue_research");
  EXPECT_FALSE(fresh.should_attempt_resolution() || fresh.should_decompose() || fresh.should_pause() ||
               fresh.has_critical_gaps() || fresh.has_contradictions());
  EXPECT_TRUE(is_hex12(fresh.id));

  EXPECT_TRUE(
      ChallengeSynthesis({.challenge_id = "c", .recommendation = "attempt_resolution"}).should_attempt_resolution());
  EXPECT_TRUE(ChallengeSynthesis({.challenge_id = "c", .recommendation = "decompose"}).should_decompose());
  EXPECT_FALSE(ChallengeSynthesis({.challenge_id = "c", .recommendation = "Decompose"}).should_decompose());
  EXPECT_TRUE(ChallengeSynthesis({.challenge_id = "c", .recommendation = "pause"}).should_pause());
  EXPECT_FALSE(ChallengeSynthesis({.challenge_id = "c", .knowledge_gaps = {"a", "b"}}).has_critical_gaps());
  EXPECT_TRUE(ChallengeSynthesis({.challenge_id = "c", .knowledge_gaps = {"a", "b", ""}}).has_critical_gaps());
  EXPECT_TRUE(ChallengeSynthesis({.challenge_id = "c", .contradictions = {"x"}}).has_contradictions());

  ChallengeSynthesis s({.challenge_id = "c",
                        .established_facts = {"f1", "f2"},
                        .knowledge_gaps = {"g1", "g2"},
                        .overall_confidence = 0.65});
  EXPECT_EQ(s.str(), "Synthesis[continue_research] confidence=65%, facts=2, gaps=2");
}

TEST(ChallengeSynthesis, FromDict) {
  ChallengeSynthesis empty = ChallengeSynthesis::from_dict(Json::object());
  EXPECT_EQ(empty.challenge_id, "");
  EXPECT_EQ(empty.recommendation, "continue_research");
  EXPECT_EQ(empty.overall_confidence, 0.0);
  EXPECT_EQ(empty.id.substr(0, 4), "syn_");
  EXPECT_EQ(ChallengeSynthesis::from_dict({{"overall_confidence", 2}}).overall_confidence, 1.0);
  EXPECT_THROW(ChallengeSynthesis::from_dict({{"created_at", ""}}), ValueError);
  EXPECT_THROW(ChallengeSynthesis::from_dict({{"overall_confidence", "0.4"}}), TypeError);
  // The stamp a challenge adds to a stored synthesis is ignored.
  Json stored = ChallengeSynthesis("c").to_dict();
  stored["timestamp"] = "2025-01-01T00:00:00";
  EXPECT_EQ(ChallengeSynthesis::from_dict(stored).to_dict().dump(),
            ChallengeSynthesis::from_dict(ChallengeSynthesis::from_dict(stored).to_dict()).to_dict().dump());
}

// ---------------------------------------------------------------------------------------------
// Research node

TEST(ResearchNode, DefaultsFromContentAlone) {
  ResearchNode n("What causes it?");
  EXPECT_EQ(n.node_type, NodeType::QUESTION);
  EXPECT_EQ(n.status, NodeStatus::OPEN);
  EXPECT_TRUE(is_hex12(n.id));
  EXPECT_EQ(n.depth, 0);
  EXPECT_EQ(n.confidence, 0.0);
  EXPECT_EQ(n.priority, 0.5);
  EXPECT_FALSE(n.parent_id || n.resolved_at || n.resolution_evidence);
  EXPECT_EQ(n.repr(), "ResearchNode(id=" + n.id + ", type=question, status=open)");
}

TEST(ResearchNode, FindingsSetTheMeanConfidence) {
  ResearchNode n("q");
  n.confidence = 0.9;
  n.add_finding(std::make_shared<Finding>(FindingFields{.statement = "a", .confidence = 0.8}));
  EXPECT_EQ(n.confidence, 0.8);

  ResearchNode m("q");
  m.add_finding(std::make_shared<Finding>(FindingFields{.statement = "a", .confidence = 0.75}));
  auto same = std::make_shared<Finding>(FindingFields{.statement = "b", .confidence = 0.25});
  m.add_finding(same);
  EXPECT_EQ(m.confidence, 0.5);
  m.add_finding(same);
  EXPECT_EQ(m.findings.size(), 3u);
  EXPECT_EQ(m.confidence, (0.75 + 0.25 + 0.25) / 3);

  m.add_finding(Json{{"statement", "from a map"}, {"confidence", 0.9}});
  EXPECT_EQ(m.findings.back()->statement, "from a map");
  EXPECT_THROW(m.add_finding(Json{{"confidence", "high"}}), TypeError);
  EXPECT_EQ(m.findings.size(), 4u);
  EXPECT_THROW(m.add_challenge(Json{{"status", "nope"}}), ValueError);
  EXPECT_TRUE(m.challenges.empty());
}

TEST(ResearchNode, ChildrenBlockersAndResolution) {
  ResearchNode n("q");
  n.add_child("a");
  n.add_child("a");
  n.add_child("b");
  EXPECT_EQ(n.children, (std::vector<std::string>{"a", "b"}));

  n.block("no data");
  n.block("no data");
  EXPECT_EQ(n.status, NodeStatus::BLOCKED);
  EXPECT_EQ(n.blockers.size(), 2u);

  n.resolve(Json{{"why", "answered"}});
  EXPECT_TRUE(n.is_resolved());
  auto first = *n.resolved_at;
  n.resolve(Json::object());
  n.resolve();
  EXPECT_EQ(n.resolution_evidence, (Json{{"why", "answered"}}));
  EXPECT_GE(*n.resolved_at, first);
  EXPECT_EQ(n.blockers.size(), 2u);
}

TEST(ResearchNode, ResolutionRateAndTopFindings) {
  ResearchNode n("q");
  EXPECT_EQ(n.get_resolution_rate(), 1.0);
  for (NodeStatus s : {NodeStatus::RESOLVED, NodeStatus::PARTIALLY_RESOLVED, NodeStatus::OPEN, NodeStatus::BLOCKED}) {
    n.add_challenge(std::make_shared<Challenge>(ChallengeFields{.statement = "c", .status = s}));
  }
  EXPECT_EQ(n.get_resolution_rate(), 0.25);

  for (double c : {0.1, 0.9, 0.5, 0.5, 0.5, 0.3, 0.7}) {
    n.add_finding(std::make_shared<Finding>(FindingFields{.statement = std::to_string(c), .confidence = c}));
  }
  auto top = n.get_top_findings();
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0]->confidence, 0.9);
  EXPECT_EQ(top[1]->confidence, 0.7);
  // Equal confidences keep the order in which they were added.
  EXPECT_EQ(top[2], n.findings[2]);
  EXPECT_EQ(top[3], n.findings[3]);
  EXPECT_EQ(top[4], n.findings[4]);
  EXPECT_EQ(n.findings[0]->confidence, 0.1);  // own list not reordered
  EXPECT_EQ(n.get_top_findings(10).size(), 7u);
  EXPECT_TRUE(n.get_top_findings(0).empty());

  ResearchNode statuses("s");
  for (NodeStatus s : {NodeStatus::PARTIALLY_RESOLVED, NodeStatus::VALIDATED}) {
    statuses.status = s;
    EXPECT_FALSE(statuses.is_resolved());
  }
}

TEST(ResearchNode, TextFormCutsByCodePoints) {
  std::string short_content = "Why?";
  EXPECT_EQ(ResearchNode(short_content).str(), "○ [question] Why?...");
  std::string long_content;
  for (int i = 0; i < 100; ++i) long_content += "é";  // two bytes each
  std::string first80;
  for (int i = 0; i < 80; ++i) first80 += "é";
  EXPECT_EQ(ResearchNode(long_content).str(), "○ [question] " + first80 + "...");

  struct Case {
    NodeStatus status;
    const char* icon;
  };
  for (auto [status, icon] : std::vector<Case>{{NodeStatus::RESOLVED, "✓"},
                                               {NodeStatus::PARTIALLY_RESOLVED, "◐"},
                                               {NodeStatus::BLOCKED, "✗"},
                                               {NodeStatus::IN_PROGRESS, "⟳"},
                                               {NodeStatus::PAUSED, "?"},
                                               {NodeStatus::ABANDONED, "?"}}) {
    ResearchNode n({.content = "c", .node_type = NodeType::ROOT_QUESTION, .status = status});
    EXPECT_EQ(n.str(), std::string(icon) + " [root_question] c...");
  }
}

TEST(ResearchNode, MapFormAndRebuild) {
  ResearchNode n("q");
  n.resolve();
  Json d = n.to_dict();
  EXPECT_EQ(keys_of(d),
            (std::vector<std::string>{"id", "content", "node_type", "status", "parent_id", "depth", "children",
                                      "findings", "challenges", "hypotheses", "confidence", "priority",
                                      "resolution_evidence", "blockers", "created_at", "resolved_at", "metadata"}));
  EXPECT_EQ(d["status"], "resolved");
  EXPECT_TRUE(d["resolved_at"].is_string());

  ResearchNode empty = ResearchNode::from_dict(Json::object());
  EXPECT_EQ(empty.content, "");
  EXPECT_EQ(empty.node_type, NodeType::QUESTION);
  EXPECT_EQ(empty.id.substr(0, 4), "nod_");
  EXPECT_EQ(empty.priority, 0.5);

  // A stored confidence is kept, not recomputed from the stored findings.
  Json stored = {{"confidence", 0.2}, {"findings", {{{"statement", "f"}, {"confidence", 0.9}}}}};
  ResearchNode kept = ResearchNode::from_dict(stored);
  EXPECT_EQ(kept.confidence, 0.2);
  ASSERT_EQ(kept.findings.size(), 1u);

  EXPECT_EQ(ResearchNode::from_dict({{"node_type", "root_question"}, {"status", "in_progress"}}).node_type,
            NodeType::ROOT_QUESTION);
  EXPECT_THROW(ResearchNode::from_dict({{"node_type", "ROOT"}}), ValueError);
  EXPECT_THROW(ResearchNode::from_dict({{"findings", {{{"created_at", "bad"}}}}}), ValueError);
  EXPECT_THROW(ResearchNode::from_dict({{"children", "[\"a\"]"}}), TypeError);
}

TEST(ResearchNode, RecordsAreSharedNotCopied) {
  auto challenge = std::make_shared<Challenge>("shared");
  ResearchNode a("a");
  ResearchNode b("b");
  a.add_challenge(challenge);
  b.add_challenge(challenge);
  b.challenges[0]->status = NodeStatus::RESOLVED;
  EXPECT_TRUE(a.challenges[0]->is_resolved());
  EXPECT_EQ(a.get_resolution_rate(), 1.0);
}

TEST(DebugForms, NameTheRecordAndEveryFieldInDeclarationOrder) {
  struct Case {
    std::string repr;
    std::string kind;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {Finding("s").repr(),
       "Finding",
       {"statement", "confidence", "explanation", "reasoning", "tags", "evidence", "source_context", "category",
        "source", "sources", "parent_id", "parent_type", "id", "created_at", "metadata"}},
      {Challenge("s").repr(),
       "Challenge",
       {"statement", "challenge_type", "priority", "parent_context", "parent_id", "parent_type", "depth", "status",
        "id", "sub_challenges", "resolution_attempts", "synthesis_history", "latest_synthesis", "created_at",
        "resolved_at", "metadata"}},
      {Hypothesis("s").repr(),
       "Hypothesis",
       {"statement",
        "rationale",
        "test",
        "confidence",
        "parent_id",
        "parent_type",
        "status",
        "id",
        "supporting_evidence",
        "contradicting_evidence",
        "created_at",
        "validated_at",
        "metadata",
        "explanation",
        "reasoning",
        "tags",
        "sources",
        "evidence_text",
        "source_context",
        "category"}},
      {Resolution("c", "s").repr(),
       "Resolution",
       {"challenge_id", "solution", "confidence", "evidence", "method", "id", "created_at", "metadata"}},
      {ChallengeSynthesis("c").repr(),
       "ChallengeSynthesis",
       {"challenge_id", "established_facts", "knowledge_gaps", "contradictions", "overall_confidence", "recommendation",
        "recommendation_rationale", "findings_analyzed", "hypotheses_analyzed", "iteration_number", "id", "created_at",
        "metadata"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.repr.substr(0, c.kind.size() + 1), c.kind + "(") << c.repr;
    std::size_t at = 0;
    for (const auto& field : c.fields) {
      std::size_t found = c.repr.find((at == 0 ? "(" : ", ") + field + "=", at);
      ASSERT_NE(found, std::string::npos) << c.kind << " lacks " << field << " after " << at;
      at = found + 1;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Round trips: to_dict -> from_dict -> to_dict gives the same map, times included.

TEST(RoundTrip, EveryRecordKindComesBackIdentical) {
  Finding finding({.statement = "Ice floats ☃",
                   .confidence = 0.85,
                   .explanation = "less dense",
                   .tags = {"water", "density"},
                   .sources = {Json{{"title", "Paper"}, {"year", 2020}}},
                   .parent_id = "nod_1",
                   .parent_type = "node",
                   .metadata = {{"agent", "extractor"}}});
  EXPECT_EQ(Finding::from_dict(finding.to_dict()).to_dict().dump(), finding.to_dict().dump());
  EXPECT_EQ(Finding::from_dict(finding.to_dict()), finding);

  Challenge challenge({.statement = "Measure it",
                       .challenge_type = "method",
                       .priority = "high",
                       .depth = 2,
                       .sub_challenges = {"chl_a"},
                       .metadata = {{"k", 1}}});
  Json attempt = {{"confidence", 0.9}, {"approach", "survey"}};
  challenge.add_resolution_attempt(attempt);
  Json synthesis = ChallengeSynthesis({.challenge_id = challenge.id, .recommendation = "pause"}).to_dict();
  challenge.add_synthesis(synthesis);
  Challenge challenge_back = Challenge::from_dict(challenge.to_dict());
  EXPECT_EQ(challenge_back.to_dict().dump(), challenge.to_dict().dump());
  EXPECT_EQ(challenge_back, challenge);
  EXPECT_TRUE(challenge_back.resolved_at);

  Hypothesis hypothesis({.statement = "More is better",
                         .rationale = "dose response",
                         .confidence = 0.4,
                         .tags = {"dose"},
                         .category = "predictive"});
  hypothesis.add_evidence("trial A");
  hypothesis.add_evidence("trial B", false);
  hypothesis.validate();
  EXPECT_EQ(Hypothesis::from_dict(hypothesis.to_dict()).to_dict().dump(), hypothesis.to_dict().dump());
  EXPECT_EQ(Hypothesis::from_dict(hypothesis.to_dict()), hypothesis);

  ChallengeSynthesis syn({.challenge_id = "chl_1",
                          .established_facts = {"a"},
                          .knowledge_gaps = {"b", "c"},
                          .overall_confidence = 0.61,
                          .recommendation_rationale = "why",
                          .findings_analyzed = 4,
                          .iteration_number = 3});
  EXPECT_EQ(ChallengeSynthesis::from_dict(syn.to_dict()).to_dict().dump(), syn.to_dict().dump());
  EXPECT_EQ(ChallengeSynthesis::from_dict(syn.to_dict()), syn);

  ResearchNode node({.content = "Root",
                     .node_type = NodeType::ROOT_QUESTION,
                     .children = {"x", "y"},
                     .priority = 0.9,
                     .blockers = {"wait"},
                     .metadata = {{"m", true}}});
  node.add_finding(std::make_shared<Finding>(finding));
  node.add_challenge(std::make_shared<Challenge>(challenge));
  node.add_hypothesis(std::make_shared<Hypothesis>(hypothesis));
  node.resolve(Json{{"e", 1}});
  ResearchNode node_back = ResearchNode::from_dict(node.to_dict());
  EXPECT_EQ(node_back.to_dict().dump(), node.to_dict().dump());
  EXPECT_EQ(node_back, node);
}

// The stamps of challenges, hypotheses and nodes come back when they can be read; a damaged one
// reads as absent instead of losing the record (findings and syntheses still refuse theirs).
TEST(RoundTrip, AnUnreadableStampOfAChallengeHypothesisOrNodeReadsAsAbsent) {
  Timestamp before = ptime::now();
  for (Json bad : {Json("yesterday"), Json(""), Json(42), Json::array()}) {
    Challenge c = Challenge::from_dict({{"statement", "s"}, {"created_at", bad}, {"resolved_at", bad}});
    EXPECT_GE(c.created_at, before) << bad.dump();
    EXPECT_FALSE(c.resolved_at) << bad.dump();
    Hypothesis h = Hypothesis::from_dict({{"statement", "s"}, {"created_at", bad}, {"validated_at", bad}});
    EXPECT_GE(h.created_at, before) << bad.dump();
    EXPECT_FALSE(h.validated_at) << bad.dump();
    ResearchNode n = ResearchNode::from_dict({{"content", "c"}, {"created_at", bad}, {"resolved_at", bad}});
    EXPECT_GE(n.created_at, before) << bad.dump();
    EXPECT_FALSE(n.resolved_at) << bad.dump();
  }
  Challenge kept =
      Challenge::from_dict({{"statement", "s"}, {"created_at", "2025-03-05T09:15:02"}, {"resolved_at", "not a time"}});
  EXPECT_EQ(iso_text(kept.created_at), "2025-03-05T09:15:02");
  EXPECT_FALSE(kept.resolved_at);
}

}  // namespace
