/*
 * Checks a source that asks a chat-completions service a question and turns the reply into an
 * answer record followed by citation records. A test queues replies on the fixture's fake server,
 * builds a source pointing at it, and compares the records, the sent JSON, the log lines and the
 * terminal output. Queued replies are used in order, so the calls to answer must stand in the
 * order of the requests they serve. The fixture keeps the key variable unset, so the key comes
 * from make's argument unless a test sets the variable itself.
 */
#include "velmora/sdk/sources/mistral.h"

#include <gtest/gtest.h>

#include "sdk/sources/sources_test_support.h"
#include "support/env_guard.h"
#include "support/http_fake.h"

namespace velmora::sdk::sources {
namespace {

using testing::FakeTime;
using testing::LogCapture;
using testing::ServiceFixture;
using testing::settings;
using testing::TerminalCapture;

constexpr const char* kLogger = "velmora.sdk.sources.mistral";
constexpr const char* kKey = "mistral-0123456789abcdef";

// Shaped like a chat-completions reply after the web-search tool ran: two tool calls (one of
// another kind), arguments as JSON text, and an answer that names one address again, one
// address of its own at the end of a sentence and one in parentheses.
const char* kReply = R"({"id":"cmpl-e5cc70bb28c444948073e77776eb30ef","object":"chat.completion","created":1702256327,
"model":"mistral-large-latest","usage":{"prompt_tokens":16,"completion_tokens":34,"total_tokens":50},
"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",
  "content":"See https://a.org/x and https://new.org/page. Also (http://paren.org/p) and https://a.org/x again.",
  "tool_calls":[
    {"id":"t1","type":"web_search","function":{"name":"web_search","arguments":"{\"urls\":[\"https://a.org/x\",\"https://b.org/y\"]}"}},
    {"id":"t2","type":"function","function":{"name":"other","arguments":"{\"urls\":[\"https://ignored.org\"]}"}}]}}]})";

struct MistralFixture : ServiceFixture {
  test::EnvGuard env{"MISTRAL_API_KEY", std::nullopt};
  LogCapture log{kLogger};

  // The rate limit of 0.0 lets a test send several requests without a pause. The base address ends
  // in /v1, and the source adds the rest of the path that answer registers.
  std::unique_ptr<MistralSource> make(std::optional<std::string> key = kKey) {
    return installed(
        std::make_unique<MistralSource>(key, "mistral-large-latest", 0.0, settings(fake.base_url() + "/v1", 0.5)));
  }
  void answer(const std::string& body, int status = 200) { fake.reply("POST", "/v1/chat/completions", status, body); }
  // The index counts requests from the start of the test, beginning at 0, whichever method of the
  // source sent them.
  Json sent(std::size_t i) const { return Json::parse(fake.requests()[i].body); }
};

TEST_F(MistralFixture, SearchAsksWithTheWebSearchToolAndMapsTheReply) {
  answer(kReply);
  auto source = make();
  std::vector<SourceResult> results = source->search("ocean warming", 10);

  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(fake.requests()[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(fake.requests()[0].header("Accept"), "application/json");
  // Comparing the whole body also catches an extra or missing member, and the order of members
  // counts. The default prompt is pasted in unescaped, so a quote or line break added to it would
  // break this comparison.
  EXPECT_EQ(sent(0).dump(),
            std::string(R"({"model":"mistral-large-latest","messages":[{"role":"system","content":")") +
                MistralSource::DEFAULT_SYSTEM_PROMPT +
                R"("},{"role":"user","content":"ocean warming"}],)"
                R"("tools":[{"type":"web_search","web_search":{"search_depth":"advanced"}}],"tool_choice":"auto"})");

  // Tool addresses first, then the answer's own ones not yet listed; a sentence's full stop
  // stays with its address, a closing bracket does not.
  std::vector<std::string> urls;
  for (const SourceResult& r : results) urls.push_back(r.url);
  // The tool call gives a.org/x and b.org/y, and the call named "other" is passed over. The answer
  // then adds new.org and paren.org, while both of its mentions of a.org/x are dropped as already
  // listed.
  EXPECT_EQ(urls, (std::vector<std::string>{MistralSource::SITE_URL, "https://a.org/x", "https://b.org/y",
                                            "https://new.org/page.", "http://paren.org/p"}));
  EXPECT_EQ(results[0].title, "Mistral AI: ocean warming...");
  EXPECT_EQ(results[0].authors, std::vector<std::string>{"Mistral AI"});
  EXPECT_EQ(results[0].source, "mistral");
  // The count of 4 covers the gathered addresses, two from the tool and two from the text, without
  // the answer record itself.
  EXPECT_EQ(results[0].metadata.dump(),
            R"({"type":"ai_synthesis","model":"mistral-large-latest","citations_count":4,"query":"ocean warming"})");
  // The answer takes place 0 in the results, so results[3] is the third citation and carries the
  // zero-based index 2.
  EXPECT_EQ(results[3].title, "Source: new.org");
  EXPECT_EQ(results[3].content, "Referenced in Mistral response for query: ocean warming");
  EXPECT_EQ(results[3].metadata.dump(), R"({"type":"citation","citation_index":2,"query":"ocean warming"})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info Mistral search 'ocean warming' returned 5 results"});
}

// A reasoning model's reply as Mistral documents it: the content is a list of chunks, the
// thinking first, then text chunks and a reference chunk.
const char* kChunkedReply =
    R"({"id":"cmpl-8","object":"chat.completion","created":1750000000,"model":"magistral-medium-2506",
"usage":{"prompt_tokens":20,"completion_tokens":90,"total_tokens":110},
"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","tool_calls":null,"content":[
  {"type":"thinking","thinking":[{"type":"text","text":"Look at https://thought.org first."}]},
  {"type":"text","text":"Oceans warmed by 0.6 K, see "},
  {"type":"reference","reference_ids":[1]},
  {"type":"text","text":"https://c.org/z for the data."}]}}]})";

// The same reply is queued twice because search and ask send a request of their own, and both must
// extract the same text.
TEST_F(MistralFixture, ContentChunksAreJoinedAndThinkingLeftOut) {
  answer(kChunkedReply);
  answer(kChunkedReply);
  auto source = make();
  std::vector<SourceResult> results = source->search("ocean warming");
  ASSERT_EQ(results.size(), 2u);
  // The text chunks are joined without a separator. The space after "see" comes from the first
  // chunk, and the reference chunk adds nothing.
  EXPECT_EQ(results[0].content, "Oceans warmed by 0.6 K, see https://c.org/z for the data.");
  EXPECT_EQ(results[1].url, "https://c.org/z");
  EXPECT_EQ(source->ask("q"), "Oceans warmed by 0.6 K, see https://c.org/z for the data.");
}

TEST_F(MistralFixture, GatheringAddresses) {
  auto message = [](const std::string& calls) { return Json::parse(R"({"tool_calls":)" + calls + "}"); };
  // The arguments go in as raw JSON, so a case decides whether they arrive as a quoted string, the
  // form that is read, or as an object, which is ignored.
  auto call = [](const std::string& arguments) {
    return R"({"type":"web_search","function":{"arguments":)" + arguments + "}}";
  };
  struct Case {
    std::string calls;
    std::string content;
    std::string gathered;
  };
  // Closing brackets, quotes and commas end an address. So does the ideographic space, written
  // here as its three UTF-8 bytes, and a scheme with nothing after it gives no address.
  const Case cases[] = {
      // Two calls listing one address keep both; the answer repeating it adds nothing.
      {"[" + call(R"("{\"urls\":[\"https://a.org\"]}")") + "," + call(R"("{\"urls\":[\"https://a.org\"]}")") + "]",
       "at https://a.org", R"(["https://a.org","https://a.org"])"},
      // Arguments as an object, as text that is no JSON, without urls, or with urls not a list.
      {"[" + call(R"({"urls":["https://obj.org"]})") + "," + call(R"("not json")") + "," + call(R"("{}")") + "," +
           call(R"("{\"urls\":\"https://s.org\"}")") + "]",
       "", "[]"},
      // Entries that are not text are kept in place for counting.
      {"[" + call(R"("{\"urls\":[7,\"https://c.org\"]}")") + "]", "", R"([7,"https://c.org"])"},
      {"null", "<https://angle.org>, 'https://q.org' \"https://d.org\" {https://brace.org} [https://sq.org]",
       R"(["https://angle.org","https://q.org","https://d.org","https://brace.org","https://sq.org"])"},
      {"[]", "http:// nothing, https://\xE3\x80\x80gap, https://ok.org\xE3\x80\x80next httpx://no",
       R"(["https://ok.org"])"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MistralSource::_gather_addresses(message(c.calls), c.content).dump(), c.gathered) << c.calls << c.content;
  // A null list of calls counts as none, but a call that is no object, or an object in place of
  // the list, throws instead of being skipped.
  EXPECT_THROW(MistralSource::_gather_addresses(message("[5]"), ""), std::runtime_error);
  EXPECT_THROW(MistralSource::_gather_addresses(message(R"({"a":1})"), ""), std::runtime_error);
}

TEST_F(MistralFixture, CitationRecordsFromGatheredEntries) {
  // Ten tool addresses and no answer: only the first five count; a number and a non-http
  // address make no record, an unparseable host gets a numbered title, an address without
  // host part an empty one.
  answer(R"({"choices":[{"message":{"content":"","tool_calls":[{"type":"web_search","function":{"arguments":)"
         R"("{\"urls\":[\"https://a.org\",3,\"https://[bad/x\",\"https:nohost\",\"ftp://x.org\",\"https://f.org\",)"
         R"(\"https://g.org\",\"https://h.org\",\"https://i.org\",\"https://j.org\"]}"}}]}}]})");
  auto source = make();
  std::vector<SourceResult> results = source->search("q", 6);
  std::vector<std::string> titles;
  for (const SourceResult& r : results) titles.push_back(*r.title + "@" + r.metadata["citation_index"].dump());
  // The number in a substitute title counts from one and the index from zero, hence "Citation 3"
  // beside 2.
  EXPECT_EQ(titles, (std::vector<std::string>{"Source: a.org@0", "Citation 3@2", "Source: @3"}));

  // With neither text nor calls there is no answer record either, yet the search counts as
  // successful and logs its zero.
  answer(R"({"choices":[{"message":{"content":""}}]})");
  EXPECT_TRUE(source->search("q").empty());
  EXPECT_EQ(log.lines().back(), "info Mistral search 'q' returned 0 results");
}

TEST_F(MistralFixture, FailuresSpeakAsMistral) {
  auto keyless = make(std::nullopt);
  {
    // The block ends this capture before the one for the second source begins.
    TerminalCapture out(keyless);
    EXPECT_FALSE(keyless->is_available());
    EXPECT_TRUE(keyless->search("q").empty());
    EXPECT_FALSE(keyless->ask("q"));
    EXPECT_EQ(out.lines(),
              std::vector<std::string>(
                  2, "[Mistral ERROR] No API key provided. Set MISTRAL_API_KEY or pass api_key parameter."));
  }
  // A missing key must be noticed before a request goes out.
  EXPECT_EQ(fake.count(), 0u);
  auto source = make();
  answer(R"({"object":"error","message":"Requests rate limit exceeded"})", 429);
  // A content list has to hold chunk objects; bare strings make the reply a parse error.
  answer(R"({"choices":[{"message":{"content":["not","text"]}}]})");
  TerminalCapture out(source);
  EXPECT_TRUE(source->search("q").empty());
  EXPECT_TRUE(source->search("q").empty());
  const std::vector<std::string> printed = out.lines();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(
      printed[0],
      R"([Mistral ERROR] HTTP 429: Too Many Requests - {"object":"error","message":"Requests rate limit exceeded"})");
  // Just the start is compared, because the rest is the text of the underlying exception.
  EXPECT_EQ(printed[1].rfind("[Mistral ERROR] Parse error: ", 0), 0u) << printed[1];
  const std::vector<std::string> logged = log.lines();
  // The log spans both sources of this test, so the lines are looked up wherever they stand.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "error Mistral HTTP error 429: Too Many Requests"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "error Mistral API key not configured"), logged.end());

  test::EnvGuard from_env("MISTRAL_API_KEY", std::string("env-mistral-key"));
  // An empty key argument counts as none and falls back to the environment.
  EXPECT_EQ(make(std::string())->api_key, "env-mistral-key");
}

TEST_F(MistralFixture, AskOffersTheToolOnlyWhenAsked) {
  auto source = make();
  // Three replies for three outcomes: text, a message without content, which gives an empty
  // string, and no choices, which gives no value at all.
  answer(R"({"choices":[{"message":{"content":"yes","tool_calls":null}}]})");
  answer(R"({"choices":[{"message":{}}]})");
  answer(R"({"choices":[]})");
  EXPECT_EQ(source->ask("q?", std::string("ctx")), "yes");
  // Passing false leaves out both tools and tool_choice, and without a context there is no system
  // message, as sent(1) shows below.
  EXPECT_EQ(source->ask("q?", std::nullopt, false), "");
  EXPECT_FALSE(source->ask("q?"));
  // The tool that ask offers carries no search_depth, unlike the one search sends.
  EXPECT_EQ(
      sent(0).dump(),
      R"({"model":"mistral-large-latest","messages":[{"role":"system","content":"Context: ctx\n\nProvide accurate, )"
      R"(well-cited answers."},{"role":"user","content":"q?"}],"tools":[{"type":"web_search"}],"tool_choice":"auto"})");
  EXPECT_EQ(sent(1).dump(), R"({"model":"mistral-large-latest","messages":[{"role":"user","content":"q?"}]})");

  answer(kReply);
  // A system prompt among fetch's options has no effect: the fourth request, sent(3), still
  // carries the default one.
  std::optional<SourceResult> fetched = source->fetch("ocean warming", Options{{"system_prompt", "x"}});
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->url, MistralSource::SITE_URL);
  EXPECT_EQ(sent(3)["messages"][0]["content"], MistralSource::DEFAULT_SYSTEM_PROMPT);
}

}  // namespace
}  // namespace velmora::sdk::sources
