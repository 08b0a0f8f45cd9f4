/*
 * Checks three agents that send a prompt to a language model and turn its JSON reply into
 * challenges, narrower sub-challenges or a recorded resolution attempt. A test queues replies on a
 * scripted backend, calls the agent, then compares the returned objects, the prompt that was sent,
 * the events and the changes to the parent challenge or the context. Replies are consumed in the
 * order they were queued, so a test with several calls must queue them in call order. The last
 * test uses the mock backend and passes challenges from one agent to the next.
 */
#include "velmora/sdk/agents/challenge.h"

#include <gtest/gtest.h>

#include "agent_fixtures.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::sdk::agents {
namespace {

using structures::Challenge;
using structures::ChallengeFields;
using structures::Finding;
using structures::Hypothesis;
using structures::HypothesisFields;
using structures::NodeStatus;
using testing::EventRecorder;
using testing::ScriptedBackend;

// Fills the optional fields with values that differ from the defaults, such as "technical" against
// "unknown" and "high" against "medium", so a test can tell a copied field from one that was
// filled in.
Json challenge_item(const std::string& statement) {
  return Json{{"statement", statement},
              {"type", "technical"},
              {"priority", "high"},
              {"parent_context", "Context"},
              {"success_criteria", "Shown by X"},
              {"search_terms", Json::array({"aav", "dose"})}};
}

std::string array_of(std::vector<Json> items) {
  Json a = Json::array();
  for (auto& i : items) a.push_back(std::move(i));
  return a.dump();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------------------------
// Extraction

struct ExtractorFixture : testing::AgentFixture<ChallengeExtractorAgent> {};

TEST_F(ExtractorFixture, PromptCutsTheTextNamesTheFocusAndSendsSingleBraces) {
  backend->reply("[]");
  // 2500 characters go in and the expected prompt holds exactly 2000, followed directly by the
  // focus line. With no context given, the focus reads "General research".
  agent.extract(std::string(2500, 'x'));
  const std::string& prompt = backend->last_prompt();
  // rfind with position 0 can match only at the start of the string, so this is a starts-with
  // test.
  EXPECT_EQ(
      prompt.rfind("\nExtract SPECIFIC, ACTIONABLE challenges from this research text:\n\n" + std::string(2000, 'x') +
                       "\n\nCURRENT RESEARCH FOCUS: General research\n\nCHALLENGE "
                       "REQUIREMENTS:\n",
                   0),
      0u);
  EXPECT_TRUE(contains(prompt, "[\n    {\n        \"statement\": \"Specific challenge with"));
  EXPECT_TRUE(contains(prompt,
                       "\"search_terms\": [\"term1\", \"term2\", \"term3\"]\n    }\n]\n\n"
                       "Extract up to 5 most important challenges. Quality over "
                       "quantity.\n"));
  EXPECT_EQ(prompt.back(), '\n');
  EXPECT_FALSE(contains(prompt, "{{"));
  EXPECT_EQ(backend->requests.back().system,
            "You are an expert at identifying research challenges and obstacles.\n"
            "Your role is to find all problems, gaps, and barriers that need to be addressed.\n"
            "Be thorough - even implicit challenges should be surfaced.");
}

TEST_F(ExtractorFixture, FocusComesFromTheCurrentNodeCutTo200Characters) {
  ResearchContext context("goal");
  context.current_node = std::make_shared<structures::ResearchNode>(std::string(300, 'n'));
  backend->reply("[]");
  agent.extract("text", &context);
  EXPECT_TRUE(contains(backend->last_prompt(), "CURRENT RESEARCH FOCUS: " + std::string(200, 'n') + "\n"));
}

TEST_F(ExtractorFixture, LooksAtTheFirstFiveItemsAndSkipsUnusableOnes) {
  struct Case {
    std::vector<Json> items;
    std::size_t expected;
  };
  // The limit of five applies before the filter. In the second case two of the first five items
  // have no usable statement, which leaves 3, and "f" and "g" are not drawn in to replace them. In
  // the third a string, a number and an array are passed over without an error, which leaves 1.
  const std::vector<Case> cases = {
      {{challenge_item("a"), challenge_item("b"), challenge_item("c"), challenge_item("d"), challenge_item("e"),
        challenge_item("f"), challenge_item("g")},
       5},
      {{Json{{"type", "x"}}, Json{{"statement", ""}}, challenge_item("c"), challenge_item("d"), challenge_item("e"),
        challenge_item("f"), challenge_item("g")},
       3},
      {{Json("bare text"), Json(5), Json::array({1}), challenge_item("d")}, 1},
  };
  for (const auto& c : cases) {
    // The recorder lives through all cases, so without this the events of earlier cases would add
    // to the next count.
    recorder.events.clear();
    backend->reply(array_of(c.items));
    auto challenges = agent.extract("text");
    EXPECT_EQ(challenges.size(), c.expected);
    EXPECT_EQ(recorder.events.size(), c.expected + 1);
    EXPECT_EQ(recorder.events.back().metadata.json("challenges_count"), static_cast<int>(c.expected));
  }
}

TEST_F(ExtractorFixture, BuildsChallengesWithDefaultsAndAnnouncesEach) {
  ResearchContext context("goal");
  std::vector<std::string> seen_in_context;
  EventRecorder events;
  // A second agent is needed because its callback has to look into the context while extract is
  // still running. It captures the locals by reference, so they are declared before it.
  ChallengeExtractorAgent watched{backend, [&](const std::string& m, const EventMetadata& md) {
                                    seen_in_context.push_back(std::to_string(context.challenges_buffer.size()));
                                    events.callback()(m, md);
                                  }};
  const std::string long_statement(100, 's');
  backend->reply(array_of({challenge_item(long_statement), Json{{"statement", "Bare?"}}}));
  auto challenges = watched.extract("text", &context);

  ASSERT_EQ(challenges.size(), 2u);
  const Challenge& full = *challenges[0];
  EXPECT_EQ(full.challenge_type, "technical");
  EXPECT_EQ(full.priority, "high");
  EXPECT_EQ(full.parent_context, "Context");
  EXPECT_EQ(full.depth, 0);
  EXPECT_EQ(full.metadata["success_criteria"], "Shown by X");
  EXPECT_EQ(full.metadata["search_terms"], Json::array({"aav", "dose"}));
  const Challenge& bare = *challenges[1];
  EXPECT_EQ(bare.challenge_type, "unknown");
  EXPECT_EQ(bare.priority, "medium");
  EXPECT_EQ(bare.parent_context, "");
  // Both metadata keys exist even when the item lacks them, as an empty string and an empty array.
  EXPECT_EQ(bare.metadata["success_criteria"], "");
  EXPECT_EQ(bare.metadata["search_terms"], Json::array());
  EXPECT_EQ(bare.status, NodeStatus::OPEN);

  EXPECT_EQ(events.types(),
            (std::vector<std::string>{"challenge_created", "challenge_created", "challenges_extracted"}));
  EXPECT_EQ(events.events[0].message, "Challenge: " + std::string(80, 's'));
  EXPECT_EQ(events.events[1].message, "Challenge: Bare?");
  const auto& md = events.events[0].metadata;
  // Compares pointers, so the event must carry the very object that extract returns; a copy with
  // equal fields would fail.
  EXPECT_EQ(md.challenge("challenge"), challenges[0]);
  EXPECT_EQ(md.json("priority"), "high");
  EXPECT_EQ(md.json("challenge_type"), "technical");
  EXPECT_EQ(md.json("success_criteria"), "Shown by X");
  EXPECT_EQ(events.events[2].message, "Extracted 2 challenges");
  // The context receives the challenges only after all were built, before the closing event.
  EXPECT_EQ(seen_in_context, (std::vector<std::string>{"0", "0", "2"}));
  EXPECT_EQ(context.challenges_buffer, challenges);
}

TEST_F(ExtractorFixture, ReplyWithoutAnArrayGivesNoChallenges) {
  backend->reply("I found nothing worth listing.");
  EXPECT_TRUE(agent.extract("text").empty());
  // The closing event is sent even when nothing was found, so a listener still learns that the
  // extraction ended.
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Extracted 0 challenges"});
}

// ---------------------------------------------------------------------------------------------
// Specification

struct SpecifierFixture : testing::AgentFixture<ChallengeSpecifierAgent> {
  // Depth, type and priority differ from those of a fresh challenge, so the tests can see that
  // sub-challenges derive them from here. The parent context stays unset, which the prompt shows
  // as "Not specified".
  ChallengePtr parent = std::make_shared<Challenge>(ChallengeFields{
      .statement = "How to deliver genes to neurons?", .challenge_type = "technical", .priority = "high", .depth = 1});
};

TEST_F(SpecifierFixture, EmptyReplyMeansSpecificEnough) {
  // An empty array and a reply with no array are handled alike: both mean there is nothing to
  // split.
  for (const char* reply : {"[]", "no array at all"}) {
    recorder.events.clear();
    backend->reply(reply);
    EXPECT_TRUE(agent.specify(parent).empty());
    EXPECT_EQ(recorder.types(), std::vector<std::string>{"challenge_specific_enough"});
    EXPECT_EQ(recorder.events[0].message, "Challenge already specific: How to deliver genes to neurons?...");
    EXPECT_EQ(recorder.events[0].metadata.json("challenge_id"), parent->id);
    EXPECT_TRUE(parent->sub_challenges.empty());
  }
  EXPECT_TRUE(contains(backend->last_prompt(), "TYPE: technical\nCONTEXT: Not specified\n\n"));
}

TEST_F(SpecifierFixture, BuildsAtMostThreeSubChallengesBelowTheParent) {
  // This item asks for its own priority and type, yet the checks below expect the parent's "high"
  // and "technical".
  Json own = Json{{"statement", "s1"}, {"search_query", "q1"}, {"priority", "low"}, {"type", "method"}};
  backend->reply(array_of({own, Json{{"statement", "s2"}}, Json{{"statement", "s3"}}, Json{{"statement", "s4"}},
                           Json{{"statement", "s5"}}}));
  auto subs = agent.specify(parent);
  ASSERT_EQ(subs.size(), 3u);
  for (const auto& sub : subs) {
    EXPECT_EQ(sub->depth, 2);
    EXPECT_EQ(sub->parent_id, parent->id);
    EXPECT_EQ(sub->parent_type, "challenge");
    EXPECT_EQ(sub->parent_context, parent->statement);
    EXPECT_EQ(sub->challenge_type, "technical");
    EXPECT_EQ(sub->priority, "high");
  }
  // The whole object is compared, so an extra or lost metadata key fails here. The item gave no
  // success criteria, hence the empty string.
  EXPECT_EQ(subs[0]->metadata, (Json{{"success_criteria", ""}, {"search_query", "q1"}, {"specificity", "high"}}));
  EXPECT_EQ(parent->sub_challenges, (std::vector<std::string>{subs[0]->id, subs[1]->id, subs[2]->id}));
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"challenge_created", "challenge_created", "challenge_created",
                                                        "sub_challenges_created"}));
  const auto& created = recorder.events[0].metadata;
  EXPECT_EQ(recorder.events[0].message, "Sub-challenge: s1");
  EXPECT_EQ(created.challenge("challenge"), subs[0]);
  EXPECT_EQ(created.json("parent_id"), parent->id);
  EXPECT_EQ(created.json("depth"), 2);
  EXPECT_EQ(created.json("search_query"), "q1");
  EXPECT_EQ(recorder.events[3].message, "Created 3 sub-challenges");
  EXPECT_EQ(recorder.events[3].metadata.json("parent_challenge"), parent->statement.substr(0, 50));
}

TEST_F(SpecifierFixture, UnusableItemsGiveZeroSubChallengesButNotSpecificEnough) {
  // The array is not empty, so the challenge is not taken for specific enough. Both items are then
  // dropped, one for not being an object and one for its empty statement, and the count event
  // still goes out with 0.
  backend->reply(array_of({Json("text"), Json{{"statement", ""}}}));
  EXPECT_TRUE(agent.specify(parent).empty());
  EXPECT_EQ(recorder.types(), std::vector<std::string>{"sub_challenges_created"});
  EXPECT_EQ(recorder.events[0].metadata.json("sub_count"), 0);
}

TEST_F(SpecifierFixture, ProcessSpecifiesAFreshChallenge) {
  backend->reply(array_of({Json{{"statement", "narrower"}}}));
  // std::get throws if process returned another alternative, which fails the test. The text
  // becomes a fresh challenge of depth 0 and priority "medium", so the child has depth 1 and the
  // same priority.
  auto out = std::get<std::vector<ChallengePtr>>(agent.process("Broad question"));
  EXPECT_TRUE(contains(backend->last_prompt(), "CHALLENGE: Broad question\nTYPE: unknown\nCONTEXT: Not specified\n"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->depth, 1);
  EXPECT_EQ(out[0]->priority, "medium");
}

// ---------------------------------------------------------------------------------------------
// Single-pass resolution

struct ResolutionFixture : testing::AgentFixture<ResolutionAgent> {
  ChallengePtr challenge = std::make_shared<Challenge>("Which vector reaches neurons best?");
  ResearchContext context{"goal"};

  static std::string reply(double confidence, bool can_resolve = true) {
    return Json{{"can_resolve", can_resolve}, {"solution", "AAV9"}, {"confidence", confidence}}.dump();
  }
};

TEST_F(ResolutionFixture, ConfidenceAloneDecidesTheOutcome) {
  struct Case {
    double confidence;
    bool can_resolve;
    bool resolved;
  };
  // The bound of 0.7 is inclusive: 0.7 resolves and 0.69 does not, although both replies claim
  // can_resolve. The last case resolves at 0.8 although the reply denies it.
  for (const Case& c : {Case{0.7, true, true}, Case{0.69, true, false}, Case{0.8, false, true}}) {
    recorder.events.clear();
    // The three cases share one challenge id. Without the reset, the resolution stored by the
    // first case would still be there when the second expects none.
    context.resolutions = Json::object();
    backend->reply(reply(c.confidence, c.can_resolve));
    Json result = agent.resolve(challenge, {}, &context);
    std::vector<std::string> expected = {"resolution_attempted"};
    // The resolved event is sent before the attempt event, so it goes in at the front.
    if (c.resolved) expected.insert(expected.begin(), "challenge_resolved");
    EXPECT_EQ(recorder.types(), expected) << c.confidence;
    EXPECT_EQ(context.resolutions.contains(challenge->id), c.resolved) << c.confidence;
    EXPECT_EQ(result, challenge->resolution_attempts.back());
  }
}

// Every field of the reply in every shape a model may give it: the attempt is recorded, the
// result holds each field in its own type (or its default), and nothing throws.
TEST_F(ResolutionFixture, EveryReplyFieldInEveryShapeIsReadByItsType) {
  struct Field {
    const char* key;
    Json fallback;
    bool (*of_kind)(const Json&);
  };
  // solution and partial_solution accept null next to text because null is their default; the
  // other fields must hold their own type even when the reply gives nothing usable.
  const Field fields[] = {
      {"can_resolve", false, [](const Json& v) { return v.is_boolean(); }},
      {"solution", nullptr, [](const Json& v) { return v.is_string() || v.is_null(); }},
      {"confidence", 0.0, [](const Json& v) { return v.is_number(); }},
      {"missing_info", Json::array(), [](const Json& v) { return v.is_array(); }},
      {"partial_solution", nullptr, [](const Json& v) { return v.is_string() || v.is_null(); }},
      {"reasoning", "", [](const Json& v) { return v.is_string(); }},
  };
  const std::pair<const char*, Json> shapes[] = {
      {"null", nullptr},          {"number", 0.9},     {"text", "0.8"}, {"list", Json::array({"a"})},
      {"object", Json{{"k", 1}}}, {"missing", Json()},
  };
  for (const Field& field : fields) {
    for (const auto& [shape, value] : shapes) {
      // The base reply sets only two of the six fields. Erasing a key that is not there does
      // nothing, so the "missing" shape works for the other four as well.
      Json reply = {{"confidence", 0.75}, {"can_resolve", true}};
      if (std::string(shape) == "missing")
        reply.erase(field.key);
      else
        reply[field.key] = value;
      backend->reply(reply.dump());
      Json result;
      ASSERT_NO_THROW(result = agent.resolve(challenge, {}, &context)) << field.key << " as " << shape;
      EXPECT_TRUE(field.of_kind(result[field.key])) << field.key << " as " << shape << ": " << result[field.key];
      // A shape that is not the field's kind takes the default.
      const std::string name = shape;
      // Only these shapes are tied to the default for each field. A number, text or list may be
      // converted, as the replies after the loop show, so for those only the resulting type is
      // checked.
      if (name == "null" || name == "object" || name == "missing") {
        EXPECT_EQ(result[field.key], field.fallback) << field.key << " as " << shape;
      }
    }
  }
  // Read, not refused: a confidence written as text counts, one that says nothing is 0.
  backend->reply(R"({"confidence": "0.9", "solution": 42})");
  Json result = agent.resolve(challenge, {}, &context);
  EXPECT_EQ(result["confidence"], 0.9);
  EXPECT_EQ(result["solution"], "42");
  backend->reply(R"({"confidence": "high", "missing_info": "a source"})");
  result = agent.resolve(challenge, {}, &context);
  EXPECT_EQ(result["confidence"], 0.0);
  // A single string given where a list belongs becomes a list with one entry.
  EXPECT_EQ(result["missing_info"], Json::array({"a source"}));
}

// An attempt that resolves a challenge in part says so, so that the graph follows.
TEST_F(ResolutionFixture, AttemptEventCarriesTheStatusItLeft) {
  // 0.5 is under the 0.7 bound and leaves the challenge resolved in part; 0.75 is over it.
  for (const auto& [confidence, status] : {std::pair{0.5, "partially_resolved"}, std::pair{0.75, "resolved"}}) {
    recorder.events.clear();
    backend->reply(reply(confidence));
    agent.resolve(challenge, {}, &context);
    EXPECT_EQ(recorder.first("resolution_attempted").metadata.json("status"), status) << confidence;
  }
}

TEST_F(ResolutionFixture, ResolvedEventCarriesTheResolution) {
  backend->reply(Json{{"confidence", 0.85}, {"reasoning", "r"}}.dump());
  Json result = agent.resolve(challenge, {}, &context);
  const auto& resolved = recorder.first("challenge_resolved");
  EXPECT_EQ(resolved.message, "RESOLVED: Which vector reaches neurons best?");
  EXPECT_EQ(resolved.metadata.json("challenge_id"), challenge->id);
  // With no solution in the reply the event carries an empty string, while the result itself keeps
  // null.
  EXPECT_EQ(resolved.metadata.json("solution"), "");
  EXPECT_EQ(resolved.metadata.json("confidence"), 0.85);
  EXPECT_EQ(resolved.metadata.json("resolution"), result);
  EXPECT_TRUE(result["solution"].is_null());
  EXPECT_EQ(challenge->status, NodeStatus::RESOLVED);
  EXPECT_EQ(recorder.first("resolution_attempted").message, "Resolution attempt: confidence=85%");
}

TEST_F(ResolutionFixture, UnparseableReplyTakesEveryDefault) {
  backend->reply("I cannot say.");
  Json result = agent.resolve(challenge, {});
  EXPECT_EQ(result["can_resolve"], false);
  EXPECT_TRUE(result["solution"].is_null());
  EXPECT_EQ(result["confidence"], 0.0);
  EXPECT_EQ(result["missing_info"], Json::array());
  EXPECT_TRUE(result["partial_solution"].is_null());
  EXPECT_EQ(result["reasoning"], "");
  EXPECT_TRUE(result.contains("timestamp"));
  // Unlike the keys above, this one gets no default when the reply lacks it, so readers must test
  // for it first.
  EXPECT_FALSE(result.contains("hypothesis_implications"));
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Resolution attempt: confidence=0%"});
}

TEST_F(ResolutionFixture, PromptListsTenFindingsTenHypothesesAndThePreviousAttempts) {
  std::vector<FindingPtr> findings;
  // Twelve findings and, further down, eleven hypotheses exceed the limit of ten, so the prompt
  // must stop at "finding 9" and "h9".
  for (int i = 0; i < 12; ++i) {
    auto f = std::make_shared<Finding>("finding " + std::to_string(i));
    f->confidence = 0.85;
    findings.push_back(f);
  }
  for (int i = 0; i < 11; ++i) {
    context.add_hypothesis(std::make_shared<Hypothesis>(
        HypothesisFields{.statement = "h" + std::to_string(i),
                         .confidence = 0.5,
                         .category = i == 0 ? std::optional<std::string>("mechanism") : std::nullopt}));
  }
  // h1 gets an empty category where h2 to h10 have none at all; both kinds print without a
  // category suffix.
  context.hypotheses_buffer[1]->category = "";
  backend->reply("{}");
  backend->reply("{}");
  agent.resolve(challenge, findings, &context);
  // No findings and no context bring up the placeholder lines. The prompt also counts one previous
  // attempt, because the first call was recorded although its reply was an empty object.
  agent.resolve(challenge, {}, nullptr);

  const std::string& first = backend->requests[0].prompt;
  EXPECT_TRUE(contains(first, "AVAILABLE FINDINGS:\n- [85%] finding 0\n"));
  EXPECT_TRUE(contains(first, "- [85%] finding 9\n\nEXISTING"));
  EXPECT_FALSE(contains(first, "finding 10"));
  EXPECT_TRUE(contains(first,
                       "- [HYPOTHESIS 50%] h0 (Category: mechanism)\n"
                       "- [HYPOTHESIS 50%] h1\n"));
  EXPECT_TRUE(contains(first, "- [HYPOTHESIS 50%] h9\n\nPREVIOUS ATTEMPTS: 0\n"));
  EXPECT_FALSE(contains(first, "h10"));
  const std::string& second = backend->requests[1].prompt;
  EXPECT_TRUE(contains(second, "AVAILABLE FINDINGS:\nNo findings available\n"));
  EXPECT_TRUE(contains(second, "\nNo hypotheses generated yet\n\nPREVIOUS ATTEMPTS: 1\n"));
  EXPECT_TRUE(contains(second, "{\n    \"can_resolve\": true|false,\n"));
}

TEST_F(ResolutionFixture, BatchResolvesOpenChallengesOnly) {
  auto first = std::make_shared<Challenge>("first");
  auto done = std::make_shared<Challenge>("done");
  done->status = NodeStatus::RESOLVED;
  auto third = std::make_shared<Challenge>("third");
  // Two replies serve three challenges: the resolved one must be skipped without a request, or it
  // would use up the reply meant for "third".
  backend->reply(Json{{"confidence", 0.1}}.dump());
  backend->reply(Json{{"confidence", 0.2}, {"challenge", "from reply"}}.dump());
  auto entries = agent.batch_resolve({first, done, third}, {});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["challenge_id"], first->id);
  EXPECT_EQ(entries[0]["challenge"], "first");
  // Insertion order has to survive: sorted by name, "can_resolve" would come before this key.
  EXPECT_EQ(entries[0].begin().key(), "challenge_id");
  EXPECT_EQ(entries[1]["challenge_id"], third->id);
  // The fields of the reply are laid over the entry, so a "challenge" key in the reply replaces
  // the challenge's own statement.
  EXPECT_EQ(entries[1]["challenge"], "from reply");
  EXPECT_TRUE(done->resolution_attempts.empty());
}

// The canned replies of the mock backend route to these prompts and parse.
TEST(ChallengeAgentsWithMock, CannedRepliesRouteAndParse) {
  // Nothing is queued here: the mock chooses its answer from the prompt, so one instance can serve
  // all three agents.
  auto mock = std::make_shared<llm::MockLLMBackend>();
  ChallengeExtractorAgent extractor(mock);
  auto challenges = extractor.extract("Gene therapy delivery to the brain");
  ASSERT_EQ(challenges.size(), 3u);
  EXPECT_EQ(challenges[0]->statement, "How to deliver therapeutic agents to target cells?");
  EXPECT_EQ(challenges[0]->priority, "high");

  ResolutionAgent resolver(mock);
  Json result = resolver.resolve(challenges[0], {});
  EXPECT_EQ(result["confidence"], 0.75);
  // The canned confidence of 0.75 clears the 0.7 bound, and the status changes on the extractor's
  // own object because the agents share it by pointer.
  EXPECT_EQ(challenges[0]->status, NodeStatus::RESOLVED);

  ChallengeSpecifierAgent specifier(mock);
  EXPECT_TRUE(specifier.specify(challenges[1]).empty());
}

}  // namespace
}  // namespace velmora::sdk::agents
