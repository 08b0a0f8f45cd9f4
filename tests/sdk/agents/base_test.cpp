/*
 * Checks the helpers that the agents share, from filling a prompt template to reading a model's
 * free-form reply, and then the base agent that joins them to a backend and an event callback.
 * Most tests are tables that pair an input with its exact result. Replies may be wrapped in prose,
 * fenced, cut off or not JSON at all, and the extraction helpers are expected to return what is
 * complete or an empty value, not to throw. A small probe agent shows the path from template to
 * prompt to reply.
 */
#include "velmora/sdk/agents/base.h"

#include <gtest/gtest.h>

#include "agent_fixtures.h"

namespace velmora::sdk::agents {
namespace {

using testing::EventRecorder;
using testing::ScriptedBackend;

TEST(FillTemplate, ReplacesFieldsAndUndoublesBraces) {
  struct Case {
    std::string tmpl;
    PromptFields fields;
    std::string expected;
  };
  // Values are written the way Python prints them: 1.0 keeps its decimal, true becomes True and
  // null becomes None. A field that the template doesn't use is ignored, while the reverse is an
  // error, as the next test shows.
  const std::vector<Case> cases = {
      {"A {x} B", {{"x", "text"}}, "A text B"},
      {"{{\n    \"k\": {v}\n}}", {{"v", 1}}, "{\n    \"k\": 1\n}"},
      {"[{n}] {f} {g} {h}", {{"n", 3}, {"f", 0.85}, {"g", 1.0}, {"h", 60.0}}, "[3] 0.85 1.0 60.0"},
      {"{a}{a}", {{"a", "x"}, {"unused", "y"}}, "xx"},
      // a substituted value is not read as a template again
      {"{a}", {{"a", "{b} and }}"}}, "{b} and }}"},
      {"{flag} {none}", {{"flag", true}, {"none", nullptr}}, "True None"},
      {"no fields", {}, "no fields"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_template(c.tmpl, c.fields), c.expected) << c.tmpl;
}

// Only x is supplied, so {missing} has no value. A lone brace on either side and an empty field
// name are errors too: literal braces have to be doubled.
TEST(FillTemplate, RejectsMissingFieldsAndStrayBraces) {
  for (const char* tmpl : {"{missing}", "a } b", "a { b", "{}"}) {
    EXPECT_THROW(fill_template(tmpl, {{"x", 1}}), TemplateError) << tmpl;
  }
}

// One row of the two extraction tables below. The expected text is parsed before comparing, so its
// spacing doesn't matter.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::string expected;  // JSON text of the expected result
};

TEST(ExtractList, FindsTheArrayInAnyReplyShape) {
  // Cut-off replies keep only elements known to be complete. In "[0.5, 0.7" the second number
  // might have had more digits, so just 0.5 stays, while "Two?" has its closing quote and is kept.
  // A lone object becomes a list of one, but an object whose single member is a list gives that
  // list. The citation [1] parses as an array too, yet loses to the longer answer after it.
  const std::vector<ReplyCase> cases = {
      {"bare", R"([{"statement": "a"}, {"statement": "b"}])", R"([{"statement":"a"},{"statement":"b"}])"},
      {"fenced json", "Here you go:\n```json\n[\"Q1?\", \"Q2?\"]\n```\nHope it helps.", R"(["Q1?","Q2?"])"},
      {"fenced plain", "```\n[1, 2]\n```", "[1,2]"},
      {"prose around", "Sure! [\"Why?\"] is my answer, nothing more.", R"(["Why?"])"},
      {"citation before the answer", "As shown in [1], the list is:\n[{\"s\": 1}, {\"s\": 2}]", R"([{"s":1},{"s":2}])"},
      {"trailing comma", "[{\"a\": 1}, {\"a\": 2},]", R"([{"a":1},{"a":2}])"},
      {"raw line break in a string", "[\"line one\nline two\"]", R"(["line one\nline two"])"},
      {"object holding one list", R"({"questions": ["A?", "B?"]})", R"(["A?","B?"])"},
      {"lone object", R"({"statement": "x", "confidence": 0.9})", R"([{"statement":"x","confidence":0.9}])"},
      {"cut off inside an element", R"([{"statement": "a", "confidence": 0.8}, {"statement": "b", "conf)",
       R"([{"statement":"a","confidence":0.8}])"},
      {"cut off after a text element", R"(["One?", "Two?", "Thr)", R"(["One?","Two?"])"},
      {"cut off inside a number", "[0.5, 0.7", "[0.5]"},
      {"nothing completed", R"([{"statement": "a)", "[]"},
      {"no JSON", "I cannot answer that.", "[]"},
      {"backend error text", "[Groq API error: 401 Unauthorized]", "[]"},
      {"empty", "", "[]"},
      {"empty array", "[]", "[]"},
      {"braces in prose only", "use {curly} and [square brackets] freely", "[]"},
      {"brackets inside strings", R"(["He said \"[x]\" {y}?", "ok]"])", R"(["He said \"[x]\" {y}?","ok]"])"},
      {"unclosed fence cut off", "```json\n[\"A?\", \"B?\", \"C", R"(["A?","B?"])"},
      {"first fence holds no JSON", "```python\nprint(1)\n```\n```json\n[\"Q?\"]\n```", R"(["Q?"])"},
      {"non-ASCII text", R"(["Què passa?", "日本語?"])", R"(["Què passa?","日本語?"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_list(c.reply), Json::parse(c.expected)) << c.name;
  }
}

TEST(ExtractDict, FindsTheObjectInAnyReplyShape) {
  // The cut-off rule is the same here: "done" has its closing quote and stays, 0.7 at the very end
  // is dropped, and an unfinished nested object is dropped with its key. An array of one object
  // gives that object, but with several there is no single answer and the result is empty. Braces
  // inside strings don't count towards the nesting.
  const std::vector<ReplyCase> cases = {
      {"bare", R"({"quality_score": 0.8, "decision": "continue"})", R"({"quality_score":0.8,"decision":"continue"})"},
      {"fenced with text after", "```json\n{\"a\": 1}\n```\nLet me know.", R"({"a":1})"},
      {"prose before", "My evaluation: {\"a\": {\"b\": [1, 2]}} done", R"({"a":{"b":[1,2]}})"},
      {"largest wins", "{\"x\": 1} and then {\"explanation\": \"long text here\", \"y\": 2}",
       R"({"explanation":"long text here","y":2})"},
      {"array of one object", R"([{"a": 1}])", R"({"a":1})"},
      {"array of several objects", R"([{"a": 1}, {"a": 2}])", "{}"},
      {"array of texts", R"(["a", "b"])", "{}"},
      {"cut off in a text member", R"({"completeness": 0.7, "accuracy": 0.9, "reasoning": "The fi)",
       R"({"completeness":0.7,"accuracy":0.9})"},
      {"cut off after a text member", R"({"decision": "complete", "reasoning": "done")",
       R"({"decision":"complete","reasoning":"done"})"},
      {"cut off in a nested object", R"({"a": 1, "predictions": {"if_true": "x")", R"({"a":1})"},
      {"cut off in a number", R"({"a": 1, "b": 0.7)", R"({"a":1})"},
      {"raw line breaks", "{\"explanation\": \"para one\n\npara two\"}", R"({"explanation":"para one\n\npara two"})"},
      {"no JSON", "Quality looks fine.", "{}"},
      {"empty object", "{}", "{}"},
      {"closing brace inside a string", R"({"a": "}", "b": "{"} tail)", R"({"a":"}","b":"{"})"},
      {"an earlier empty object loses", "{} then {\"a\": 1}", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_dict(c.reply), Json::parse(c.expected)) << c.name;
  }
}

// Unlike extract_dict(), which answers {} when nothing is found, this gives null. An object
// without members and a plain array count as nothing found.
TEST(ExtractJson, IsFalseWithoutAnObjectWithMembers) {
  EXPECT_TRUE(extract_json("no json").is_null());
  EXPECT_TRUE(extract_json("{}").is_null());
  EXPECT_TRUE(extract_json("[1, 2]").is_null());
  EXPECT_EQ(extract_json("ok: {\"a\": 1}"), Json::parse(R"({"a":1})"));
}

TEST(ExtractList, BoundsTheWorkOnPathologicalReplies) {
  std::string reply;
  // Makes 10000 opening brackets and no closing one. Each is a possible start of a value, so
  // scanning to the end from every one would cost quadratic time.
  for (int i = 0; i < 5000; ++i) reply += "{[ ";
  EXPECT_EQ(extract_list(reply), Json::array());
  // The other extreme is a single value nested 20000 deep, where a helper that recursed once per
  // level could exhaust the stack.
  std::string nested(20000, '[');
  EXPECT_EQ(extract_list(nested), Json::array());
}

TEST(ReplyValues, EmptinessMatchesTheAgentsRule) {
  // The values that Python treats as false. A string holding one space, an array holding 0 and an
  // object holding a null member are not empty, as the next loop shows.
  for (const char* empty : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(is_empty_value(Json::parse(empty))) << empty;
  }
  for (const char* given : {"true", "1", "-0.5", "\" \"", "[0]", "{\"a\":null}"}) {
    EXPECT_FALSE(is_empty_value(Json::parse(given))) << given;
  }
  // is_given() needs the key to be present and its value to be non-empty, so null, "" and a
  // missing key all come out the same.
  Json item = Json::parse(R"({"a": "x", "b": null, "c": ""})");
  EXPECT_TRUE(is_given(item, "a"));
  EXPECT_FALSE(is_given(item, "b"));
  EXPECT_FALSE(is_given(item, "c"));
  EXPECT_FALSE(is_given(item, "missing"));
  // An item that isn't an object has no members, so the answer is false and not an exception.
  // Models do return lists of bare values.
  EXPECT_FALSE(is_given(Json::array({1}), "a"));
}

TEST(ReplyValues, NumbersConvertLenientlyAndBadConfidencesFallBack) {
  struct Case {
    const char* json;
    std::optional<double> expected;
  };
  // Strings are trimmed and must then be a decimal number in full, so "85%" fails on its last
  // character. "0x10" and "nan" are refused although strtod would accept both. Booleans count as 1
  // and 0.
  const std::vector<Case> cases = {
      {"0.8", 0.8},
      {"1", 1.0},
      {"\"0.8\"", 0.8},
      {"\" 0.25\\n\"", 0.25},
      {"true", 1.0},
      {"false", 0.0},
      {"\"1e-1\"", 0.1},
      {"null", std::nullopt},
      {"\"high\"", std::nullopt},
      {"\"0x10\"", std::nullopt},
      {"\"nan\"", std::nullopt},
      {"[0.5]", std::nullopt},
      {"{}", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"85%\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_number(Json::parse(c.json)), c.expected) << c.json;

  // A number in quotes is used as it is, while unreadable, null and missing values take the
  // default given in the call. The last check passes 0.3 to show that the default isn't fixed.
  Json item = Json::parse(R"({"good": "0.9", "bad": "very high", "none": null})");
  EXPECT_DOUBLE_EQ(confidence_of(item, "good", 0.5, "velmora.test"), 0.9);
  EXPECT_DOUBLE_EQ(confidence_of(item, "bad", 0.5, "velmora.test"), 0.5);
  EXPECT_DOUBLE_EQ(confidence_of(item, "none", 0.5, "velmora.test"), 0.5);
  EXPECT_DOUBLE_EQ(confidence_of(item, "missing", 0.3, "velmora.test"), 0.3);
}

TEST(ReplyValues, TagsFollowTheSplitRule) {
  struct Case {
    const char* item;
    std::vector<std::string> expected;
  };
  // Text is split at commas, each part is trimmed and empty parts are dropped, so the first row
  // gives three tags out of five parts. In an array each element is one tag: 3 becomes "3" and
  // null is skipped. A bare 7 becomes a single tag.
  const std::vector<Case> cases = {
      {R"({"tags": " aging , telomere,, stem cells ,"})", {"aging", "telomere", "stem cells"}},
      {R"({"tags": ["a", "b c"]})", {"a", "b c"}},
      {R"({"tags": ["a", 3, null]})", {"a", "3"}},
      {R"({"tags": null})", {}},
      {R"({})", {}},
      {R"({"tags": 7})", {"7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tags_of(Json::parse(c.item), "tags"), c.expected) << c.item;
}

TEST(ReplyValues, TextFormsAndPercentages) {
  // The shortest form that reads back as the same number, not a long binary expansion.
  EXPECT_EQ(value_text(Json(0.1)), "0.1");
  EXPECT_EQ(value_text(Json(2)), "2");
  // The list is written with a space after the comma, as Python prints it, unlike a compact JSON
  // dump.
  EXPECT_EQ(value_text(Json::parse(R"(["a", 1])")), R"(["a", 1])");
  // A null member counts as no text, but a number such as 1998 is converted and not rejected.
  EXPECT_EQ(optional_text(Json::parse(R"({"a": null})"), "a"), std::nullopt);
  EXPECT_EQ(optional_text(Json::parse(R"({"a": 1998})"), "a"), "1998");
  EXPECT_EQ(whole_percent(0.85), "85%");
  // 0.125 is exactly 12.5 percent, and the result is 12: a half here is not rounded up to 13.
  EXPECT_EQ(whole_percent(0.125), "12%");
  EXPECT_EQ(whole_percent(0.6), "60%");
  // Counts characters, not bytes: é takes two bytes in UTF-8, so the four characters kept are five
  // bytes.
  EXPECT_EQ(first_chars("héllo wörld", 4), "héll");
}

// The smallest concrete agent: it supplies a role, a template and a system prompt, and process()
// passes its text through format_prompt() and llm_generate() unchanged. What the tests see is
// therefore the behaviour of the base class.
class ProbeAgent : public BaseSwarmAgent {
 public:
  using BaseSwarmAgent::BaseSwarmAgent;
  SwarmRole role() const override { return SwarmRole::EVALUATOR; }
  std::string_view default_prompt_template() const override { return "Rate {{this}}: {what}"; }
  std::string _get_default_system_prompt() const override { return "You are a probe."; }
  AgentOutput process(const std::string& text, ResearchContext* = nullptr) override {
    return llm_generate(format_prompt({{"what", text}}));
  }
};

TEST(BaseSwarmAgent, RunsWithTheBackendAloneAndSendsTheSystemPrompt) {
  auto backend = std::make_shared<ScriptedBackend>();
  backend->reply("fine");
  ProbeAgent agent(backend);
  AgentOutput out = agent.process("it");
  EXPECT_EQ(std::get<std::string>(out), "fine");
  ASSERT_EQ(backend->requests.size(), 1u);
  // {{this}} in the template reaches the backend as {this}, while {what} is replaced by the text.
  EXPECT_EQ(backend->requests[0].prompt, "Rate {this}: it");
  EXPECT_EQ(backend->requests[0].system, "You are a probe.");
  agent.emit("nobody listens", "info", {{"n", 1}});  // no callback: nothing happens
  // A missing backend is refused on construction, not at the first call that would need it.
  EXPECT_THROW(ProbeAgent(nullptr), std::invalid_argument);
}

TEST(BaseSwarmAgent, EmitBuildsOneEventWithTypeAndFieldsInOrder) {
  auto backend = std::make_shared<ScriptedBackend>();
  EventRecorder recorder;
  ProbeAgent agent(backend, recorder.callback());
  // Held by a shared pointer so that the test can compare addresses and tell the same record from
  // an equal copy.
  auto finding = std::make_shared<structures::Finding>("A finding");

  agent.emit("typed", "finding_created", {{"finding", finding}, {"confidence", 0.5}});
  // With no type given, the entry is left out of the metadata. An empty optional stays as a field
  // holding null.
  agent.emit("untyped", std::nullopt,
             {{"questions_count", 3},
              {"parent_id", std::optional<std::string>()},
              {"category", std::optional<std::string>("fact")}});

  ASSERT_EQ(recorder.events.size(), 2u);
  const EventMetadata& typed = recorder.events[0].metadata;
  EXPECT_EQ(recorder.events[0].message, "typed");
  EXPECT_EQ(typed.type(), "finding_created");
  // The type comes first, followed by the two fields in the order they were passed.
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed.entries()[0].first, "type");
  EXPECT_EQ(typed.entries()[1].first, "finding");
  EXPECT_EQ(typed.finding("finding").get(), finding.get());  // the record itself, not a copy
  EXPECT_EQ(typed.json("confidence"), Json(0.5));
  // Turning the metadata into JSON writes the record out as an object, where the entry itself
  // holds a pointer.
  EXPECT_EQ(typed.to_json()["finding"]["statement"], "A finding");

  const EventMetadata& untyped = recorder.events[1].metadata;
  EXPECT_FALSE(untyped.contains("type"));
  // type() still answers "info" although no such entry exists, so only contains() tells a default
  // from a type that was given.
  EXPECT_EQ(untyped.type(), "info");
  EXPECT_EQ(untyped.json("questions_count"), Json(3));
  EXPECT_EQ(untyped.json("parent_id"), Json(nullptr));
  EXPECT_EQ(untyped.json("category"), Json("fact"));
  // An absent key reads as null, the same as parent_id above, which is present but empty.
  EXPECT_EQ(untyped.json("missing"), Json(nullptr));
}

TEST(BaseSwarmAgent, TruncateTextCountsCodePoints) {
  EXPECT_EQ(BaseSwarmAgent::truncate_text("abcde", 5), "abcde");
  EXPECT_EQ(BaseSwarmAgent::truncate_text("abcdef", 5), "abcde");
  // The six characters take eleven bytes. A cut after five bytes would fall inside ü and leave
  // invalid UTF-8.
  EXPECT_EQ(BaseSwarmAgent::truncate_text("äöüßé!", 5), "äöüßé");
  EXPECT_EQ(BaseSwarmAgent::truncate_text("", 5), "");
}

TEST(SwarmRole, MembersHaveTextValues) {
  EXPECT_EQ(value(SwarmRole::EXTRACTOR), "extractor");
  EXPECT_EQ(value(SwarmRole::RESOLUTION_AGENT), "resolution_agent");
}

}  // namespace
}  // namespace velmora::sdk::agents
