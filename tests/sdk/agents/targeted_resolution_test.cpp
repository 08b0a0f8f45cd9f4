/*
 * Drives a TargetedResolutionAgent through source setup, search, screening, analysis, reasoning,
 * synthesis and the attempt loop, with the model, the literature sources and the clock replaced by
 * in-memory doubles. A test loads replies into a backend that picks one by prompt text and results
 * into sources handed over by an injected factory, then checks the returned JSON, the recorded
 * prompts and the emitted events. Agents made within one fixture test share the backend, clock and
 * recorder, so recordings add up until the test clears them. Prompt wording, event order and cut
 * lengths are compared literally, so a changed prompt opening in the agent needs its needle
 * changed here too.
 */
#include "velmora/sdk/agents/targeted_resolution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "../llm/log_capture.h"
#include "platform/text.h"
#include "agent_fixtures.h"
#include "support/env_guard.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::sdk::agents {
namespace {

using structures::Challenge;
using structures::ChallengeFields;
using structures::Finding;
using structures::NodeStatus;
using testing::EventRecorder;

// The logger name given to LogCapture. The log assertions below depend on the agent logging under
// exactly this name.
constexpr const char* MODULE_PATH = "velmora.sdk.agents.targeted_resolution";

// Prompt openings by which the fake backend routes.
constexpr const char* QUERIES = "Generate 3 SHORT search queries";
// This needle and the next share the words up to the colon, so each runs on to the first word that
// differs. A shorter needle would match both prompts, and the route registered first would answer
// for the two.
constexpr const char* ANALYSIS = "SCIENTIFIC EXTRACTION: Extract ONLY";
constexpr const char* INSIGHTS = "SCIENTIFIC EXTRACTION: Identify which";
constexpr const char* CROSS_REFERENCE = "SCIENTIFIC CROSS-REFERENCE";
constexpr const char* REASONING = "You are a world-class scientist";
constexpr const char* SYNTHESIS = "SCIENTIFIC SYNTHESIS";

// Case matters here, and an empty part is found in every text, so an empty needle would catch
// every prompt.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A backend that answers by the first route whose needle the prompt holds, and records prompts.
class RoutedBackend : public llm::LLMBackend {
 public:
  using Reply = std::function<std::string(const std::string& prompt)>;
  // Sets the base class flag directly, so the double counts as initialized from construction
  // without a separate setup call.
  RoutedBackend() : llm::LLMBackend(testing::ScriptedBackend::config_for_tests()) { _initialized = true; }
  // A needle given again replaces its earlier reply.
  void on(std::string needle, std::string reply) {
    // Wraps the fixed text in a function that ignores the prompt, so both overloads end in one
    // route table. A string literal selects this overload because it can't be called and so can't
    // become a Reply.
    on(std::move(needle), Reply([reply](const std::string&) { return reply; }));
  }
  void on(std::string needle, Reply reply) {
    // Replacing in place keeps the route's position and with it its priority in generate(). It
    // also lets a test override a reply installed by SetUp, as the FocusRun tests do, where an
    // appended duplicate would stay hidden behind the first.
    for (auto& route : routes_) {
      if (route.first == needle) {
        route.second = std::move(reply);
        return;
      }
    }
    routes_.emplace_back(std::move(needle), std::move(reply));
  }

  llm::LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system, std::optional<int>,
                            std::optional<double>, const llm::Options&) override {
    // Prompt and system text are pushed together, so systems[i] belongs to prompts[i]. A missing
    // system text is stored as an empty string to keep the two lists the same length. Recording
    // comes before the reply runs, so a reply that throws still leaves its prompt behind.
    prompts.push_back(prompt);
    systems.push_back(system.value_or(""));
    // Routes are tried in the order they were first registered and the first hit wins, even if a
    // later needle matches as well.
    for (const auto& [needle, reply] : routes_) {
      if (contains(prompt, needle)) return llm::LLMResponse{reply(prompt), "m", "routed"};
    }
    // Prompts without a route get text that holds no JSON. Tests use this to reach the agent's
    // default values, for example the first synthesis in
    // ResolutionSynthesisShowsTheLatestEvidenceAndFillsDefaults.
    return llm::LLMResponse{"no JSON here", "m", "routed"};
  }
  std::string class_name() const override { return "RoutedBackend"; }

  // Returns copies in call order, so for a prompt sent once per attempt, index 1 is the second
  // attempt's.
  std::vector<std::string> prompts_with(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& p : prompts) {
      if (contains(p, needle)) out.push_back(p);
    }
    return out;
  }

  std::vector<std::string> prompts;
  std::vector<std::string> systems;

 private:
  std::vector<std::pair<std::string, Reply>> routes_;
};

// A clock that stands still unless a test or a sleep moves it, which makes deadlines and pauses
// exact and instant.
class FakeClock : public AgentClock {
 public:
  TimePoint now() const override { return start_ + offset_; }
  // Notes the requested length and moves time on by it without waiting. Pauses therefore count
  // towards a Deadline measured on this clock, just as real ones would.
  void sleep_for(Seconds duration) override {
    sleeps.push_back(duration.count());
    advance(duration.count());
  }
  void advance(double seconds) {
    // The cast is needed because Seconds counts in floating point and the steady clock in whole
    // ticks; a fraction below one tick is dropped.
    offset_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
  }
  std::vector<double> sleeps;

 private:
  // The real starting moment has no effect on results, since the tests work with differences and
  // those come from offset_ alone.
  TimePoint start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration offset_{};
};

// A source whose outcome is set through public fields. They are read at the time of the search, so
// a test may still change them after the agent has been built.
class FakeSource : public sources::DataSource {
 public:
  explicit FakeSource(std::string name) : name_(std::move(name)) {}
  std::string source_name() const override { return name_; }
  std::vector<sources::SourceResult> search(const std::string& query, std::optional<int> max_results,
                                            const sources::Options&) override {
    // The call is noted first, then the hook runs, then the real delay, and then the error or the
    // results follow. A search that fails or comes back late has thus still been recorded.
    queries.push_back(query);
    limits.push_back(max_results);
    if (during) during();
    // This waits in real time and leaves FakeClock untouched, so it can exceed the per-source time
    // limit without using up an attempt's deadline.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (error) throw std::runtime_error(*error);
    // Returns the whole list whatever max_results says. Cutting to the collection limit is left to
    // the agent, which SearchStopsAtTheCollectionLimit relies on.
    return results;
  }
  std::optional<sources::SourceResult> fetch(const std::string&, const sources::Options&) override {
    return std::nullopt;
  }
  bool is_available() override { return true; }

  std::vector<sources::SourceResult> results;
  std::optional<std::string> error;
  std::chrono::milliseconds delay{0};
  // Runs inside search(). Moving the fake clock here makes a deadline pass in the middle of a
  // search.
  std::function<void()> during;
  std::vector<std::string> queries;
  std::vector<std::optional<int>> limits;

 private:
  std::string name_;
};

// The source field is deliberately unlike any key. A document that reports "pubmed" must therefore
// have taken the name from the key the agent searched under, not from the item.
sources::SourceResult result(std::string title, std::string content, std::string url, Json metadata = Json::object(),
                             std::vector<std::string> authors = {}) {
  return sources::SourceResult{.title = std::move(title),
                               .content = std::move(content),
                               .url = std::move(url),
                               .source = "own name",
                               .authors = std::move(authors),
                               .date = std::nullopt,
                               .metadata = std::move(metadata)};
}

// Builds a document with part of the fields that _search_sources produces; authors, metadata and
// query are left out.
Json doc(const std::string& title, const std::string& content) {
  return Json{{"source", "pubmed"}, {"title", title}, {"content", content}, {"url", "u"}};
}

// Settings that need no environment: PubMed alone.
TargetedResolutionSettings pubmed_only() {
  // PubMed stays on by its default. Switching Perplexity off also avoids the key lookup and its
  // warning, so the result doesn't depend on the environment.
  return {.use_openalex = false, .use_arxiv = false, .use_perplexity = false};
}

// Holds the doubles and builds agents around them. The members outlive an agent made inside a test
// body, which matters because the factory and the recorder callback refer back to the fixture.
struct TargetedFixture : ::testing::Test {
  std::shared_ptr<RoutedBackend> backend = std::make_shared<RoutedBackend>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  EventRecorder recorder;
  // Filled on demand by fake() and keyed by source key.
  std::map<std::string, std::shared_ptr<FakeSource>> fakes;
  // Logs each factory call as key and API key, in the order the agent asked. Agents made earlier
  // in the same test stay in the list unless it is cleared.
  std::vector<std::pair<std::string, std::optional<std::string>>> made;

  // Creates the fake at the first request and returns the same object afterwards. This lets a test
  // load results before make() and later inspect the very source the agent used.
  std::shared_ptr<FakeSource> fake(const std::string& key) {
    auto& slot = fakes[key];
    if (!slot) slot = std::make_shared<FakeSource>(key);
    return slot;
  }
  SourceFactory factory() {
    // Captures the fixture by pointer, so this factory must not be called once the fixture is
    // gone.
    return {[this](const std::string& key, const std::optional<std::string>& api_key) {
      made.emplace_back(key, api_key);
      return fake(key);
    }};
  }
  std::unique_ptr<TargetedResolutionAgent> make(TargetedResolutionSettings settings = pubmed_only()) {
    return std::make_unique<TargetedResolutionAgent>(backend, settings, recorder.callback(), factory(), clock);
  }
  std::vector<std::string> messages_of(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& e : recorder.events) {
      if (e.type() == type) out.push_back(e.message);
    }
    return out;
  }
  // Keys come out in the iteration order of agent.sources, so comparing them checks order as well
  // as membership.
  std::vector<std::string> source_keys_of(const TargetedResolutionAgent& agent) {
    std::vector<std::string> keys;
    for (const auto& [key, source] : agent.sources) keys.push_back(key);
    return keys;
  }
};

// ---------------------------------------------------------------------------------------------
// Construction and source set

TEST_F(TargetedFixture, SourceSetFollowsTheSwitchesInItsOwnOrder) {
  test::EnvGuard env;
  // Perplexity is on by default but needs a key. Without this line a key in the developer's
  // environment would add "perplexity" to the "defaults" case and break it.
  env.unset("PERPLEXITY_API_KEY");
  struct Case {
    const char* name;
    TargetedResolutionSettings settings;
    std::vector<std::string> keys;
  };
  // The switches are set in a different order from the expected keys, which shows that the agent's
  // own order decides. In "every switch" the key given as an argument is what brings Perplexity
  // in; the "defaults" case has the switch on but no key and so goes without.
  const std::vector<Case> cases = {
      {"defaults", {}, {"pubmed", "openalex", "arxiv"}},
      {"every switch",
       {.use_semantic_scholar = true,
        .use_biorxiv = true,
        .use_medrxiv = true,
        .use_web = true,
        .perplexity_api_key = "pk"},
       {"pubmed", "perplexity", "semantic_scholar", "openalex", "biorxiv", "medrxiv", "arxiv", "web"}},
      {"none", {.use_pubmed = false, .use_openalex = false, .use_arxiv = false, .use_perplexity = false}, {}},
      {"as the swarm builds it",
       {.max_attempts = 4, .use_arxiv = true, .use_web = true},
       {"pubmed", "openalex", "arxiv", "web"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a line logged by an earlier agent from satisfying this
    // one's check.
    llm::testing::LogCapture log(MODULE_PATH);
    auto agent = make(c.settings);
    EXPECT_EQ(source_keys_of(*agent), c.keys) << c.name;
    std::vector<std::string> quoted;
    for (const auto& k : c.keys) quoted.push_back("'" + k + "'");
    std::string listing;
    // Rebuilds the list as the agent logs it, with quotes and a comma between items. The keys
    // pubmed and arxiv give 'pubmed', 'arxiv', and no keys give an empty pair of brackets.
    for (std::size_t i = 0; i < quoted.size(); ++i) listing += (i ? ", " : "") + quoted[i];
    EXPECT_TRUE(log.contains("info TargetedResolutionAgent initialized with sources: [" + listing + "]"))
        << c.name << log.text();
  }
  // The attempt time limit and the results per source are not set here, so the 180 and 5 below pin
  // their defaults.
  auto swarm = make({.max_attempts = 4, .min_confidence = 0.7, .use_arxiv = true, .use_web = true});
  EXPECT_EQ(swarm->max_attempts, 4);
  EXPECT_EQ(swarm->attempt_timeout, 180);
  EXPECT_EQ(swarm->max_results_per_source, 5);
  EXPECT_DOUBLE_EQ(swarm->min_confidence, 0.7);
}

TEST_F(TargetedFixture, PerplexityKeyComesFromTheArgumentElseTheEnvironment) {
  test::EnvGuard env;
  env.set("PERPLEXITY_API_KEY", "from-env");
  struct Case {
    std::optional<std::string> argument;
    std::string used;
  };
  // An empty argument counts as no argument: "" and nullopt both fall back to "from-env", while
  // "from-arg" wins over the variable.
  for (const Case& c : {Case{"from-arg", "from-arg"}, Case{"", "from-env"}, Case{std::nullopt, "from-env"}}) {
    // Drops the calls of the previous round, so that exactly one entry remains to be checked.
    made.clear();
    make({.use_pubmed = false, .use_openalex = false, .use_arxiv = false, .perplexity_api_key = c.argument});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].first, "perplexity");
    EXPECT_EQ(made[0].second, c.used);
  }

  // A variable that is set but empty counts as no key. The source is left out with a warning and
  // construction still succeeds.
  env.set("PERPLEXITY_API_KEY", "");
  llm::testing::LogCapture log(MODULE_PATH);
  auto without_key = make({.use_pubmed = false, .use_openalex = false, .use_arxiv = false});
  EXPECT_TRUE(without_key->sources.empty());
  EXPECT_TRUE(
      log.contains("warning Perplexity enabled but no API key found. Set "
                   "PERPLEXITY_API_KEY or pass perplexity_api_key."));

  // With the switch off a missing key is no problem, so nothing about Perplexity may be logged. A
  // second capture is used because the first already holds the warning.
  llm::testing::LogCapture quiet(MODULE_PATH);
  make(pubmed_only());
  EXPECT_FALSE(quiet.contains("Perplexity"));
}

TEST_F(TargetedFixture, KeysReachTheirSourcesAndTheCallbackTheBase) {
  make({.use_semantic_scholar = true,
        .use_openalex = false,
        .use_arxiv = false,
        .use_perplexity = false,
        .pubmed_api_key = "pm",
        .semantic_scholar_api_key = "ss"});
  // Comparing the whole list also proves that no other source was requested and that the two keys
  // were not swapped.
  EXPECT_EQ(made, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"pubmed", "pm"},
                                                                                   {"semantic_scholar", "ss"}}));
  // Calling emit() directly shows that the callback passed to the constructor is the one the base
  // class reports to.
  auto agent = make();
  agent->emit("hello", "info");
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"hello"});
  EXPECT_EQ(agent->role(), SwarmRole::RESOLUTION_AGENT);
}

TEST(TargetedResolutionSources, TheRealSourcesConstructWithoutTouchingTheNetwork) {
  SourceFactory real = default_source_factory();
  for (const auto& key : source_keys()) {
    // Perplexity is given a placeholder key; the other sources must be constructible without one.
    SourcePtr source = real.make(key, key == "perplexity" ? std::optional<std::string>("k") : std::nullopt);
    ASSERT_TRUE(source) << key;
  }
  // An unknown key must throw instead of giving a null source, which would otherwise surface only
  // when it is first searched.
  EXPECT_THROW(real.make("library", std::nullopt), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Attempt time limit

TEST(AttemptTimeoutTest, EndsTheBodyAtTheLimitAndReportsIt) {
  auto clock = std::make_shared<FakeClock>();
  std::vector<std::string> reports;
  AttemptTimeout scope(
      2, [&](const std::string& m) { reports.push_back(m); }, clock);
  bool after_limit_ran = false;
  // run() returns true when the limit ended the body. The first check comes at 1.0 of 2 seconds
  // and passes, the second at 2.5 seconds and throws, so the assignment after it is not reached.
  EXPECT_TRUE(scope.run([&](const Deadline& deadline) {
    clock->advance(1.0);
    deadline.check();
    clock->advance(1.5);
    deadline.check();
    after_limit_ran = true;
  }));
  EXPECT_FALSE(after_limit_ran);
  EXPECT_EQ(reports, std::vector<std::string>{"Operation timed out"});

  reports.clear();
  // The clock already stands 2.5 seconds on, yet this run isn't late. The limit is counted from
  // the start of each run, so one scope can be used again.
  EXPECT_FALSE(scope.run([&](const Deadline& deadline) { deadline.check(); }));
  EXPECT_TRUE(reports.empty());

  // Exceptions other than a time-out leave run() unchanged and are not reported, so real failures
  // are not mistaken for slowness.
  EXPECT_THROW(scope.run([](const Deadline&) { throw std::runtime_error("other"); }), std::runtime_error);
  EXPECT_TRUE(reports.empty());

  // No limit, yet a time-out raised inside is still reported and stopped here.
  AttemptTimeout unlimited(
      0, [&](const std::string& m) { reports.push_back(m); }, clock);
  EXPECT_TRUE(unlimited.run([&](const Deadline& deadline) {
    EXPECT_FALSE(deadline.is_limited());
    // A million seconds pass and the check still lets the body go on, because an AttemptTimeout
    // built with 0 has no limit.
    clock->advance(1e6);
    deadline.check();
    throw TimeoutException();
  }));
  EXPECT_EQ(reports.size(), 1u);
  // A null reporter is accepted; the time-out is then caught without being announced.
  AttemptTimeout silent(1, nullptr, clock);
  // A sleep longer than the time left is cut to what remains: of the 5 seconds asked, 1 is slept,
  // and then the limit ends the body.
  EXPECT_TRUE(silent.run([&](const Deadline& d) { d.sleep(*clock, 5.0); }));
  EXPECT_DOUBLE_EQ(clock->sleeps.back(), 1.0);
}

// ---------------------------------------------------------------------------------------------
// Queries and source search

TEST_F(TargetedFixture, QueriesAreTheFirstThreeTrueItemsAsText) {
  auto agent = make();
  Challenge challenge(ChallengeFields{.statement = "S?", .challenge_type = "technical"});
  struct Case {
    const char* reply;
    std::vector<std::string> queries;
  };
  // The first three items are taken before empty or zero ones are dropped. From "a", "", 0, "d"
  // that leaves just "a", since "d" is fourth and doesn't move up. Numbers are turned into text,
  // so 7 becomes "7", and a reply without an array gives no queries.
  for (const Case& c : {Case{R"(["a", "b", "c", "d", "e"])", {"a", "b", "c"}}, Case{R"(["a", "", 0, "d"])", {"a"}},
                        Case{R"([7, "x"])", {"7", "x"}}, Case{"none", {}}}) {
    backend->on(QUERIES, c.reply);
    EXPECT_EQ(agent->_generate_search_queries(challenge), c.queries) << c.reply;
  }
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test. Index 0 is the prompt from the first case.
  EXPECT_EQ(backend->prompts[0].rfind("\nGenerate 3 SHORT search queries to find scientific "
                                      "information about this challenge.\n\nCHALLENGE: S?\nTYPE: "
                                      "technical\n\nRULES:\n",
                                      0),
            0u);
  EXPECT_TRUE(contains(backend->prompts[0], "3. NO parentheses, NO \"e.g.\", NO long lists\n"));
  EXPECT_TRUE(contains(backend->prompts[0], "\n\nOutput JSON array:\n[\"query 1\", \"query 2\", \"query 3\"]\n"));
  EXPECT_EQ(backend->systems[0],
            "You are an expert research problem solver. Your role is to deeply analyze\n"
            "challenges and synthesize solutions using scientific evidence. Be rigorous - only "
            "claim\nresolution when there is strong supporting evidence. Cite sources and be "
            "specific.");
}

TEST_F(TargetedFixture, SearchTurnsItemsIntoDocumentsAndReportsEachSource) {
  auto pubmed = fake("pubmed");
  // Both lists are longer than the agent keeps: 3000 characters are cut to 2500 and six authors to
  // five.
  pubmed->results = {
      result("T", std::string(3000, 'c'), "u1", Json{{"pmid", "1"}}, {"a1", "a2", "a3", "a4", "a5", "a6"})};
  auto agent = make({.use_openalex = true, .use_arxiv = false, .use_perplexity = false, .max_results_per_source = 3});
  const std::string long_query(60, 'q');
  // Two queries over two sources make four searches. PubMed answers both queries with the same
  // item, and both copies are kept, told apart by their query field.
  auto docs = agent->_search_sources({long_query, "second"});

  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["source"], "pubmed");
  EXPECT_EQ(docs[0]["title"], "T");
  EXPECT_EQ(docs[0]["content"].get<std::string>().size(), 2500u);
  EXPECT_EQ(docs[0]["authors"], Json::array({"a1", "a2", "a3", "a4", "a5"}));
  EXPECT_EQ(docs[0]["metadata"], (Json{{"pmid", "1"}}));
  EXPECT_EQ(docs[0]["query"], long_query);
  EXPECT_EQ(docs[1]["query"], "second");
  // The configured number of results per source must reach the source on every query.
  EXPECT_EQ(pubmed->limits, (std::vector<std::optional<int>>{3, 3}));

  // Messages show at most 50 characters of the query and add the dots even to a short one, as in
  // "second...". Searches run query by query, going through all sources before the next query
  // starts.
  EXPECT_EQ(recorder.messages(),
            (std::vector<std::string>{
                "Searching 2 sources: pubmed, openalex", "Searching pubmed: " + std::string(50, 'q') + "...",
                "Found 1 papers from pubmed", "Searching openalex: " + std::string(50, 'q') + "...",
                "Found 0 papers from openalex", "Searching pubmed: second...", "Found 1 papers from pubmed",
                "Searching openalex: second...", "Found 0 papers from openalex", "Total: 2 documents from 2 sources"}));
  EXPECT_EQ(recorder.events[0].metadata.json("sources"), Json::array({"pubmed", "openalex"}));
  // The event metadata keeps the full 60 characters that the message shortens.
  EXPECT_EQ(recorder.events[1].metadata.json("query"), long_query);
  // A pause after every search and one before each query after the first.
  EXPECT_EQ(clock->sleeps, (std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.5}));
}

TEST_F(TargetedFixture, SearchStopsAtTheCollectionLimit) {
  auto pubmed = fake("pubmed");
  // Three items against a limit of two: the third is dropped in the middle of one source's list.
  // The event says "Found 2", so it counts the documents kept and not the items returned.
  pubmed->results = {result("a", "", "1"), result("b", "", "2"), result("c", "", "3")};
  auto agent = make({.use_openalex = true, .use_arxiv = false, .use_perplexity = false});
  // A pause of zero must not reach the clock as a sleep of zero, which is why the list of sleeps
  // stays empty. OpenAlex and the second query are not searched once the limit is reached.
  auto docs = agent->_search_sources({"q1", "q2"}, 2, 0.0);
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_EQ(recorder.messages(),
            (std::vector<std::string>{"Searching 2 sources: pubmed, openalex", "Searching pubmed: q1...",
                                      "Found 2 papers from pubmed", "Reached max results (2), stopping search",
                                      "Total: 2 documents from 2 sources"}));
  EXPECT_EQ(recorder.events[3].type(), "info");
  EXPECT_TRUE(clock->sleeps.empty());

  recorder.events.clear();
  // The limit is checked before a search starts, so with 0 the stop message directly follows the
  // opening one and PubMed isn't asked.
  EXPECT_TRUE(agent->_search_sources({"q"}, 0).empty());
  EXPECT_EQ(recorder.messages()[1], "Reached max results (0), stopping search");
  recorder.events.clear();
  // Without queries the opening and closing events are still sent, so a listener sees a complete
  // search.
  EXPECT_TRUE(agent->_search_sources({}).empty());
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"sources_initialized", "sources_found"}));
  auto bare = make({.use_pubmed = false, .use_openalex = false, .use_arxiv = false, .use_perplexity = false});
  recorder.events.clear();
  bare->_search_sources({"q"});
  EXPECT_EQ(recorder.messages(),
            (std::vector<std::string>{"Searching 0 sources: ", "Total: 0 documents from 0 sources"}));
}

TEST_F(TargetedFixture, AFailingSourceIsReportedWithoutItsSecretsAndSkipped) {
  // The text is long enough to be cut at both lengths checked below, and the key sits near the
  // front, where cutting alone would not remove it.
  fake("pubmed")->error =
      "GET https://eutils.example/esearch?api_key=SECRET123&term=x failed "
      "with a long explanation of what went wrong";
  fake("openalex")->results = {result("t", "c", "u")};
  auto agent = make({.use_openalex = true, .use_arxiv = false, .use_perplexity = false});
  llm::testing::LogCapture log(MODULE_PATH);
  ::testing::internal::CaptureStdout();
  // OpenAlex still delivers after PubMed has thrown, so one failing source doesn't end the search.
  auto docs = agent->_search_sources({"q"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(docs.size(), 1u);
  const auto& error = recorder.first("source_error");
  EXPECT_EQ(error.message.rfind("pubmed search failed: ", 0), 0u);
  // The prefix "pubmed search failed: " is 22 code points long and the error adds at most 50. The
  // metadata has room for 100. Code points are counted so that a character of several bytes counts
  // as one.
  EXPECT_EQ(platform::text::code_points(error.message), 22u + 50u);
  EXPECT_EQ(error.metadata.json("source"), "pubmed");
  EXPECT_EQ(platform::text::code_points(error.metadata.json("error").get<std::string>()), 100u);
  EXPECT_FALSE(contains(error.metadata.json("error").get<std::string>(), "SECRET123"));
  EXPECT_TRUE(log.contains("warning pubmed search failed: GET"));
  EXPECT_FALSE(log.contains("SECRET123"));
  // Both sources are followed by a pause, including the one that failed.
  EXPECT_EQ(clock->sleeps.size(), 2u);
}

TEST_F(TargetedFixture, ASlowSourceTimesOutAfterItsSearchEnds) {
  auto pubmed = fake("pubmed");
  // 300 milliseconds of real time against a limit of 0.05 seconds leaves a wide margin, so the
  // outcome does not hinge on how busy the machine is.
  pubmed->delay = std::chrono::milliseconds(300);
  pubmed->results = {result("late", "c", "u")};
  std::ostringstream terminal;
  TargetedResolutionSettings settings = pubmed_only();
  // The agent is handed a bare pointer, so the stream has to live longer. It is declared before
  // the agent and is therefore destroyed after it.
  settings.terminal = &terminal;
  auto agent = make(settings);
  llm::testing::LogCapture log(MODULE_PATH);
  // The arguments after the query list are the document limit, the pause and the time limit per
  // source in seconds. The item "late" is dropped even though the source does return it in the
  // end.
  auto docs = agent->_search_sources({"q"}, 15, 0.0, 0.05);
  const std::string printed = terminal.str();
  EXPECT_TRUE(docs.empty());
  EXPECT_EQ(printed,
            "[TargetedResolution ERROR] pubmed TIMED OUT after 0.05s\n"
            "[TargetedResolution ERROR] pubmed timeout: pubmed search timed out after 0.05s\n");
  const auto& error = recorder.first("source_error");
  // The event message stays short, while the metadata and the log line carry the full reason with
  // the limit.
  EXPECT_EQ(error.message, "pubmed timed out");
  EXPECT_EQ(error.metadata.json("error"), "pubmed search timed out after 0.05s");
  EXPECT_TRUE(log.contains("warning pubmed search timed out: pubmed search timed out after 0.05s"));
  EXPECT_EQ(recorder.events.back().message, "Total: 0 documents from 1 sources");
}

TEST_F(TargetedFixture, TheAttemptLimitPassesThroughTheSourceSearch) {
  auto pubmed = fake("pubmed");
  // Moves the clock 100 seconds on from inside the search, well past the 10 second deadline, while
  // the source itself returns normally.
  pubmed->during = [this] { clock->advance(100); };
  auto agent = make();
  Deadline deadline(*clock, 10);
  // The attempt's own limit has to leave the search as an exception. Were it treated like a source
  // failure, the search would go on with the next source after the attempt's time was up.
  EXPECT_THROW(agent->_search_sources({"q"}, 15, 0.5, 60.0, deadline), TimeoutException);
  // EventRecorder::first throws when no event has the given type, and the tests use that to check
  // for absence.
  EXPECT_THROW(recorder.first("source_error"), std::out_of_range);
  EXPECT_EQ(recorder.types().back(), "source_search");
}

// ---------------------------------------------------------------------------------------------
// Screening and analysis

TEST_F(TargetedFixture, RelevanceLooksForTheFirstFiveKeyTerms) {
  auto agent = make();
  struct Case {
    const char* statement;
    Json document;
    bool relevant;
  };
  // Terms keep their punctuation, so "work?" is found in "will it work?" but not in "work".
  // Matching ignores case and accepts part of a word, as "neuron" in "neuronal". A term at offset
  // 400 of the content counts and one at 600 doesn't. "foxtrot" is the sixth term of its statement
  // and is ignored. A document without fields is simply irrelevant.
  const std::vector<Case> cases = {
      {"Which dose is best?", doc("dose best which", ""), false},
      {"Vector potency", doc("", std::string(600, 'x') + "potency"), false},
      {"Vector potency", doc("", std::string(400, 'x') + "POTENCY"), true},
      {"alpha1 bravo2 charl3 delta4 echos5 foxtrot", doc("foxtrot", "foxtrot"), false},
      {"alpha1 bravo2 charl3 delta4 echos5 foxtrot", doc("ECHOS5", ""), true},
      {"Does it work?", doc("work", ""), false},
      {"Does it work?", doc("will it work?", ""), true},
      {"Neuron tropism", doc("neuronal targets", ""), true},
      {"between, cells", doc("between,", ""), true},
      {"Neuron tropism", Json::object(), false},
  };
  for (const auto& c : cases) {
    Challenge challenge(c.statement);
    EXPECT_EQ(agent->_is_source_relevant(c.document, challenge), c.relevant) << c.statement;
  }
}

TEST_F(TargetedFixture, AnalysisPresentsTheDocumentAndNamesItsSource) {
  auto agent = make();
  // The reply brings its own source_title, which must lose to the document's title, while a field
  // the agent doesn't know is passed through.
  backend->on(ANALYSIS, R"({"confidence": 0.7, "source_title": "model's", "extra": 1})");
  Challenge challenge("Vector potency");
  // The 3500 characters of content are longer than the 3000 the prompt may show.
  Json analysis = agent->_analyze_source(
      Json{{"title", "Paper"}, {"content", std::string(3500, 'z')}, {"url", "https://p"}}, challenge);
  EXPECT_EQ(analysis,
            (Json{{"confidence", 0.7}, {"source_title", "Paper"}, {"extra", 1}, {"source_url", "https://p"}}));
  const std::string& prompt = backend->prompts.back();
  EXPECT_TRUE(contains(prompt,
                       "\nSCIENTIFIC EXTRACTION: Extract ONLY what is EXPLICITLY STATED "
                       "in this source.\n\nCHALLENGE: Vector potency\n\nSOURCE CONTENT:\n"
                       "Title: Paper\n\n" +
                           std::string(3000, 'z') + "\n\nYOU ARE"));
  EXPECT_TRUE(contains(prompt, "GOOD ENRICHED FINDING:\n{\n    \"statement\": \"Carbon black"));
  EXPECT_TRUE(contains(prompt, "        },\n        ...\n    ],\n    \"proposed_solutions\": "));
  EXPECT_TRUE(contains(prompt, "If it's not in the source, don't include it.\n"));

  backend->on(ANALYSIS, "plain prose");
  // A reply without JSON still yields the two source fields. An empty title reads "Unknown" in the
  // prompt but stays empty in the result; a missing title becomes "Unknown" in both.
  EXPECT_EQ(agent->_analyze_source(Json{{"title", ""}}, challenge), (Json{{"source_title", ""}, {"source_url", ""}}));
  EXPECT_TRUE(contains(backend->prompts.back(), "Title: Unknown\n\n\n"));
  EXPECT_EQ(agent->_analyze_source(Json::object(), challenge)["source_title"], "Unknown");
}

// ---------------------------------------------------------------------------------------------
// Reasoning and resolution synthesis

std::vector<FindingPtr> findings_of(int n) {
  std::vector<FindingPtr> out;
  for (int i = 0; i < n; ++i) {
    auto f = std::make_shared<Finding>("finding " + std::to_string(i));
    f->confidence = 0.85;
    out.push_back(f);
  }
  return out;
}

TEST_F(TargetedFixture, ContextInsightsAndCrossReferenceShowBoundedLists) {
  auto agent = make();
  Challenge challenge("Vector potency");
  // With no findings there is nothing to extract, so the method returns before it asks the model.
  // The check that no prompt was recorded has to come before the next call.
  EXPECT_TRUE(agent->_extract_context_insights(challenge, {}).empty());
  EXPECT_TRUE(backend->prompts.empty());

  backend->on(INSIGHTS, R"(["one", "", 0, 2])");
  // Eleven findings go in and ten are shown, numbers 0 to 9. In the reply the empty string and the
  // 0 are dropped and the 2 becomes text.
  EXPECT_EQ(agent->_extract_context_insights(challenge, findings_of(11)), (std::vector<std::string>{"one", "2"}));
  const std::string insights_prompt = backend->prompts.back();
  EXPECT_TRUE(contains(insights_prompt, "EXISTING VERIFIED FINDINGS:\n- [85%] finding 0\n"));
  EXPECT_TRUE(contains(insights_prompt, "- [85%] finding 9\n\nSTRICT RULES"));
  EXPECT_FALSE(contains(insights_prompt, "finding 10"));

  backend->on(CROSS_REFERENCE, R"({"insights": ["i"]})");
  std::vector<Json> docs;
  // Six documents for a list that shows five. The first has no content, yet its line still ends in
  // the dots.
  for (int i = 0; i < 6; ++i) docs.push_back(doc("d" + std::to_string(i), i == 0 ? "" : "short"));
  ResearchContext context(std::string(400, 'g'));
  EXPECT_EQ(agent->_combined_reasoning(challenge, docs, findings_of(11), &context),
            (Json{{"insights", Json::array({"i"})}}));
  const std::string cross = backend->prompts.back();
  EXPECT_TRUE(contains(cross, "EXTERNAL SOURCES:\n- d0: ...\n- d1: short...\n"));
  EXPECT_TRUE(contains(cross, "- d4: short...\n\nEXISTING"));
  EXPECT_FALSE(contains(cross, "d5"));
  // This prompt has tighter limits than the previous one: eight findings and 200 characters of the
  // research goal.
  EXPECT_TRUE(contains(cross, "- [85%] finding 7\n\nRESEARCH GOAL: " + std::string(200, 'g') + "\n\n"));
  EXPECT_TRUE(contains(cross,
                       "\"confidence\": 0.0-1.0\n}\n\nReturn empty arrays if no DIRECT "
                       "matches found. Do not fabricate.\n"));

  // Empty lists and a null context are each replaced by a sentence, so no section of the prompt is
  // left blank.
  agent->_combined_reasoning(challenge, {}, {}, nullptr);
  EXPECT_TRUE(contains(backend->prompts.back(),
                       "EXTERNAL SOURCES:\nNo external sources available\n\n"
                       "EXISTING VERIFIED FINDINGS:\nNo prior findings available\n\n"
                       "RESEARCH GOAL: General research\n"));
}

TEST_F(TargetedFixture, ReasoningLabelsPatternsConnectionsAndHypotheses) {
  auto agent = make();
  Challenge challenge("Vector potency");
  // Mixes usable and unusable entries. A connection without its text, an empty pattern and a
  // pattern given as plain text are left out; for hypotheses plain text is accepted, but an object
  // without the text or a bare number isn't.
  backend->on(REASONING, R"({
    "connections": [{"connection": "A with B"}, {"reasoning": "none"}],
    "patterns": [{"pattern": "p1"}, {"pattern": "p2", "confidence": 0.8}, {"pattern": ""},
                 "plain pattern"],
    "hypotheses": [{"hypothesis": "h1", "confidence": 0.9}, "text h", {"confidence": 1}, 5],
    "gaps": ["g"],
    "synthesis": {"can_resolve": true, "confidence": 0.6}
  })");
  ResearchContext context(std::string(400, 'g'));
  Json out = agent->_intelligent_reasoning(challenge, {"v1", "v2"}, &context);
  // Patterns come before connections, although the reply lists them the other way round. A pattern
  // without a confidence is shown as 50%.
  EXPECT_EQ(out["reasoned_insights"],
            Json::array({"[PATTERN] p1 (confidence: 50%)", "[PATTERN] p2 (confidence: 80%)", "[CONNECTION] A with B"}));
  EXPECT_EQ(out["hypotheses"], Json::array({"[HYPOTHESIS 90%] h1", "[HYPOTHESIS] text h"}));
  // The raw list keeps all four entries, including the two that have no labelled form, so callers
  // have to check the shape of each.
  EXPECT_EQ(out["hypotheses_raw"].size(), 4u);
  EXPECT_EQ(out["gaps"], Json::array({"g"}));
  EXPECT_EQ(out["suggested_queries"], Json::array());
  // This flag, the proposed answer and the confidence are lifted out of the nested synthesis
  // object; the answer is absent there and becomes an empty string.
  EXPECT_EQ(out["can_resolve"], true);
  EXPECT_EQ(out["proposed_answer"], "");
  EXPECT_EQ(out["confidence"], 0.6);
  const std::string& prompt = backend->prompts.back();
  EXPECT_TRUE(contains(prompt,
                       "VERIFIED FINDINGS (extracted directly from sources - these are "
                       "facts):\n- v1\n- v2\n\nRESEARCH GOAL: " +
                           std::string(300, 'g') + "\n\n"));
  EXPECT_TRUE(contains(prompt, "\"caveats\": [\"caveat 1\", \"caveat 2\"]\n    }\n}\n\n"));

  backend->on(REASONING, "prose");
  Json defaults = agent->_intelligent_reasoning(challenge, {}, nullptr);
  // The first key shows that Json keeps insertion order; in a sorted object "can_resolve" would
  // come first.
  EXPECT_EQ(defaults.begin().key(), "reasoned_insights");
  EXPECT_EQ(defaults, (Json{{"reasoned_insights", Json::array()},
                            {"hypotheses", Json::array()},
                            {"hypotheses_raw", Json::array()},
                            {"gaps", Json::array()},
                            {"suggested_queries", Json::array()},
                            {"synthesis", Json::object()},
                            {"can_resolve", false},
                            {"proposed_answer", ""},
                            {"confidence", 0.0}}));
  EXPECT_TRUE(contains(backend->prompts.back(),
                       "No verified findings yet\n\n"
                       "RESEARCH GOAL: General research\n"));
}

TEST_F(TargetedFixture, ResolutionSynthesisShowsTheLatestEvidenceAndFillsDefaults) {
  // The attempt limit of 10 is the second number in "3/10" below.
  auto agent = make({.max_attempts = 10, .use_perplexity = false});
  Challenge challenge(ChallengeFields{.statement = "S", .challenge_type = "knowledge"});
  std::vector<std::string> evidence, findings;
  // The three lists are longer than the prompt shows, and the newest entries are the ones kept: 15
  // of 20 evidence lines from e5, 10 of 12 findings from f2 and 5 of 7 solutions from s2.
  for (int i = 0; i < 20; ++i) evidence.push_back("e" + std::to_string(i));
  for (int i = 0; i < 12; ++i) findings.push_back("f" + std::to_string(i));
  std::vector<Json> solutions;
  for (int i = 0; i < 7; ++i) solutions.push_back("s" + std::to_string(i));
  ResearchContext context(std::string(400, 'g'));
  // No route exists for the synthesis prompt yet, so the reply has no JSON and the result consists
  // of defaults.
  Json first = agent->_synthesize_resolution(challenge, evidence, findings, solutions, &context, 3);
  const std::string prompt = backend->prompts.back();
  EXPECT_TRUE(contains(prompt,
                       "\nSCIENTIFIC SYNTHESIS: Assess if the challenge can be resolved "
                       "based ONLY on provided evidence.\n\nCHALLENGE: S\nTYPE: knowledge"
                       "\n\nACCUMULATED EVIDENCE (verified from sources):\ne5\n"));
  EXPECT_FALSE(contains(prompt, "e4\n"));
  EXPECT_TRUE(contains(prompt, "e19\n\nKEY FINDINGS (from verified sources):\n- f2\n"));
  // The line break in the needle is essential: "- f1" alone would also match f10 and f11, which
  // are shown.
  EXPECT_FALSE(contains(prompt, "- f1\n"));
  EXPECT_TRUE(contains(prompt, "- f11\n\nPROPOSED SOLUTIONS (from sources, not invented):\n- s2\n"));
  EXPECT_TRUE(contains(prompt,
                       "- s6\n\nEXISTING HYPOTHESES (testable predictions - resolution "
                       "may support/contradict):\nNo hypotheses generated yet\n\n"
                       "RESEARCH CONTEXT:\n" +
                           std::string(300, 'g') + "\n\nPREVIOUS ATTEMPTS: 3/10\n\n"));
  EXPECT_TRUE(contains(prompt, "{\n    \"resolved\": true|false,\n"));
  EXPECT_TRUE(contains(prompt, "\"Contradicts HYPOTHESIS: Y because...\"]\n}\n\nCRITICAL: Only"));
  EXPECT_EQ(first, (Json{{"resolved", false},
                         {"solution", nullptr},
                         {"confidence", 0.0},
                         {"supporting_evidence", Json::array()},
                         {"sources_used", Json::array()},
                         {"remaining_gaps", Json::array()},
                         {"next_search_queries", Json::array()}}));

  backend->on(SYNTHESIS, R"({"resolved": true, "confidence": null, "hypothesis_implications": []})");
  // A single blank piece of evidence joins to an empty text and reads "None yet", the same as an
  // empty list.
  Json second = agent->_synthesize_resolution(challenge, {""}, {}, {}, nullptr, 1);
  EXPECT_EQ(second["resolved"], true);
  EXPECT_EQ(second["confidence"], 0.0);  // nothing is no number: the default
  // Fields beyond the defaults survive, so filling in the defaults must not discard the rest of
  // the reply.
  EXPECT_TRUE(second.contains("hypothesis_implications"));
  EXPECT_TRUE(contains(backend->prompts.back(),
                       "ACCUMULATED EVIDENCE (verified from sources):\nNone yet\n\n"
                       "KEY FINDINGS (from verified sources):\nNone yet\n\n"
                       "PROPOSED SOLUTIONS (from sources, not invented):\nNone yet\n"));
  EXPECT_TRUE(contains(backend->prompts.back(), "RESEARCH CONTEXT:\nGeneral research\n"));
}

// ---------------------------------------------------------------------------------------------
// The attempt loop

// A run against one PubMed fake with two relevant documents and one irrelevant one.
struct FocusRun : TargetedFixture {
  // Longer than 60 characters, so event messages that quote it are cut.
  ChallengePtr challenge =
      std::make_shared<Challenge>("Which AAV serotype gives the highest neuronal transduction efficiency?");
  ResearchContext context{"Gene therapy for the brain"};
  // Counts the synthesis prompts answered, which lets a reply differ from one attempt to the next.
  int syntheses = 0;

  // Gives detailed statements that differ just in their tag, so a test can tell which finding a
  // record came from.
  static std::string specific(const std::string& tag) {
    return "AAV9 reached 62 percent neuronal transduction in adult mice, study " + tag;
  }

  void SetUp() override {
    // The pasta item shares no key term with the challenge and is filtered out. The last item has
    // no title, which shows up later as " (u3)". The first carries both journal fields to show
    // which one is used.
    fake("pubmed")->results = {
        result("AAV serotype study", "capsid data", "u1",
               Json{{"journal", "J"}, {"journal_ref", "JR"}, {"year", 2020}}),
        result("Cooking pasta", "water and salt", "u2"),
        result("", "neuronal delivery data", "u3"),
    };
    backend->on(QUERIES, R"(["aav serotype neurons"])");
    // Each analysed document gets this same reply: one finding as an object and three as plain
    // text, of which two per document become records. The empty evidence field tests the fallback
    // to the document's title.
    backend->on(ANALYSIS, Json{{"relevant_findings", Json::array({Json{{"statement", specific("one")},
                                                                       {"explanation", "why"},
                                                                       {"tags", Json::array({"aav", "cns"})},
                                                                       {"evidence", ""},
                                                                       {"category", "quantitative_data"}},
                                                                  specific("two"), specific("three"), "short"})},
                               {"proposed_solutions", Json::array({"Use AAV9", ""})},
                               {"confidence", 0.6}}
                              .dump());
    backend->on(INSIGHTS, R"(["insight one"])");
    backend->on(CROSS_REFERENCE, R"({"insights": ["combined one"], "solutions": ["Use AAV9", "Use PHP.eB"]})");
    // Seven pieces of evidence are more than a hypothesis keeps: three go into its rationale and
    // five become its tags.
    backend->on(REASONING, R"({"patterns": [{"pattern": "p"}], "connections": [{"connection": "c"}],
        "hypotheses": [{"hypothesis": "H1", "evidence_basis": ["a","b","c","d","e","f","g"],
                        "testable": true, "confidence": 0.9}],
        "gaps": ["g"], "synthesis": {"can_resolve": true, "confidence": 0.8}})");
    // Puts one finding in the buffer beforehand, so expected buffer sizes start from 1 and records
    // made by the agent from index 1.
    context.add_finding(std::make_shared<Finding>("Known fact about vectors"));
  }
};

TEST_F(FocusRun, ResolvesOnTheFirstGoodEnoughAttempt) {
  // The first reply claims success at a confidence of 0.5, which is below the agent's minimum, and
  // so triggers a second attempt. The second reply reaches 0.8 and ends the loop.
  backend->on(SYNTHESIS, [this](const std::string&) {
    return ++syntheses == 1 ? std::string(R"({"resolved": true, "confidence": 0.5})")
                            : std::string(R"({"resolved": true, "confidence": 0.8,
                                 "solution": "AAV9", "supporting_evidence": ["e"],
                                 "remaining_gaps": ["rg"], "sources_used": ["theirs"]})");
  });
  auto agent = make({.max_attempts = 3, .use_openalex = false, .use_arxiv = false, .use_perplexity = false});
  Json out = agent->resolve_with_focus(challenge, &context, context.findings_buffer);

  // The sources are built from the documents the agent found, and "theirs" from the model's
  // sources_used is ignored. Both attempts found the same two documents, yet each is listed once.
  EXPECT_EQ(out, (Json{{"resolved", true},
                       {"challenge_id", challenge->id},
                       {"challenge", challenge->statement},
                       {"solution", "AAV9"},
                       {"confidence", 0.8},
                       {"supporting_evidence", Json::array({"e"})},
                       {"sources", Json::array({"AAV serotype study (u1)", " (u3)"})},
                       {"attempts", 2},
                       {"remaining_gaps", Json::array({"rg"})}}));
  EXPECT_EQ(challenge->status, NodeStatus::RESOLVED);
  // Two attempts ran, but just the successful resolution is recorded on the challenge.
  ASSERT_EQ(challenge->resolution_attempts.size(), 1u);
  EXPECT_TRUE(context.resolutions[challenge->id].contains("timestamp"));

  const auto& resolved = recorder.first("challenge_resolved");
  EXPECT_EQ(resolved.message, "RESOLVED: " + challenge->statement.substr(0, 60) + "...");
  EXPECT_EQ(resolved.metadata.json("challenge_id"), challenge->id);
  EXPECT_EQ(resolved.metadata.challenge("challenge"), challenge);
  EXPECT_EQ(resolved.metadata.json("attempts"), 2);
  EXPECT_EQ(resolved.metadata.json("sources_count"), 2);

  // Attempt 1 from its first event to its outcome.
  std::vector<std::string> types = recorder.types();
  auto begin = std::find(types.begin(), types.end(), "resolution_attempt");
  auto end = std::find(types.begin(), types.end(), "resolution_attempt_incomplete");
  // The slice is inclusive, hence end + 1. The event sources_found appears twice in a row because
  // one reports PubMed's count and the other the total. Finding events sit between the analyses,
  // so records are stored document by document and not at the end of the attempt.
  EXPECT_EQ(std::vector<std::string>(begin, end + 1), (std::vector<std::string>{"resolution_attempt",
                                                                                "generating_queries",
                                                                                "queries_generated",
                                                                                "sources_initialized",
                                                                                "source_search",
                                                                                "sources_found",
                                                                                "sources_found",
                                                                                "sources_filtered",
                                                                                "analyzing_source",
                                                                                "finding_created",
                                                                                "finding_created",
                                                                                "analyzing_source",
                                                                                "finding_created",
                                                                                "finding_created",
                                                                                "context_analysis_started",
                                                                                "context_analysis_complete",
                                                                                "combined_analysis_started",
                                                                                "combined_analysis_complete",
                                                                                "intelligent_reasoning_started",
                                                                                "intelligent_reasoning_complete",
                                                                                "hypothesis_created",
                                                                                "synthesizing_resolution",
                                                                                "resolution_attempt_incomplete"}));
  EXPECT_EQ(types.front(), "focus_resolution_started");
  EXPECT_EQ(recorder.first("resolution_attempt_incomplete").message, "Attempt 1 incomplete - confidence: 50%");
  EXPECT_EQ(recorder.first("queries_generated").message, "Generated 1 queries: aav serotype neurons...");
  EXPECT_EQ(recorder.first("sources_filtered").message, "Filtered 1 irrelevant sources, analyzing 2 relevant ones");
  // Turns the iterator into an index, which works because types lists the recorded events in the
  // same order.
  EXPECT_EQ(recorder.events[std::find(types.begin(), types.end(), "analyzing_source") - types.begin()].message,
            "Analyzing source 1/2: AAV serotype study...");

  // The seeding finding plus two records from each relevant document at each attempt; the
  // buffer handed in is the context's own, so the context analysis sees the records made so far.
  EXPECT_EQ(context.findings_buffer.size(), 9u);
  // The counts are 1 + 4 = 5 in the first attempt and 5 + 4 = 9 in the second, as each attempt
  // stores its own records before the context analysis runs.
  const auto counts = messages_of("context_analysis_started");
  EXPECT_EQ(counts, (std::vector<std::string>{"Context analysis: extracting insights from 5 existing findings",
                                              "Context analysis: extracting insights from 9 existing findings"}));

  // Index 0 is the seeding finding, so this is the record made from the object form.
  const Finding& record = *context.findings_buffer[1];
  EXPECT_EQ(record.statement, specific("one"));
  // The finding has no confidence of its own and takes the 0.6 of the whole analysis.
  EXPECT_DOUBLE_EQ(record.confidence, 0.6);
  EXPECT_EQ(record.category, "quantitative_data");
  EXPECT_EQ(record.evidence, "AAV serotype study");
  EXPECT_EQ(record.source, "u1");
  EXPECT_EQ(record.parent_id, challenge->id);
  EXPECT_EQ(record.parent_type, "challenge");
  EXPECT_EQ(record.tags, (std::vector<std::string>{"aav", "cns"}));
  // Of the two journal fields in the metadata, journal_ref is the one that ends up in the record.
  EXPECT_EQ(record.sources[0], (Json{{"source_type", "pubmed"},
                                     {"title", "AAV serotype study"},
                                     {"url", "u1"},
                                     {"authors", Json::array()},
                                     {"journal", "JR"},
                                     {"year", 2020}}));
  // The plain text form has no category, evidence or explanation: the first two get fallbacks and
  // the explanation stays unset.
  const Finding& text_form = *context.findings_buffer[2];
  EXPECT_EQ(text_form.category, "discovery");
  EXPECT_EQ(text_form.evidence, "AAV serotype study");
  EXPECT_FALSE(text_form.explanation);
  const auto& created = recorder.first("finding_created");
  EXPECT_EQ(created.message, "Finding for challenge: " + specific("one").substr(0, 60) + "...");
  EXPECT_EQ(created.metadata.json("has_explanation"), true);
  EXPECT_EQ(created.metadata.json("tags_count"), 2);
  EXPECT_EQ(created.metadata.json("source"), "pubmed");

  // One hypothesis per attempt, although the reply was the same both times; the attempt number in
  // the metadata tells them apart.
  ASSERT_EQ(context.hypotheses_buffer.size(), 2u);
  const auto& h = *context.hypotheses_buffer[0];
  EXPECT_EQ(h.statement, "H1");
  EXPECT_EQ(h.rationale, "Evidence basis: a, b, c");
  EXPECT_EQ(h.test, "Requires experimental validation");
  EXPECT_DOUBLE_EQ(h.confidence, 0.9);
  EXPECT_EQ(h.tags, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(h.category, "exploratory");
  EXPECT_EQ(h.metadata["attempt"], 1);
  EXPECT_EQ(context.hypotheses_buffer[1]->metadata["attempt"], 2);

  // Evidence lines are labelled by origin, and the second attempt's prompt must hold a line from
  // each stage, from the existing findings to the reasoning.
  const std::string second = backend->prompts_with(SYNTHESIS)[1];
  for (const char* line : {"[Existing] Known fact about vectors", "[pubmed] AAV9 reached", "[context] insight one",
                           "[combined] combined one", "[PATTERN] p (confidence: 50%)", "[CONNECTION] c",
                           "- Use AAV9\n- Use PHP.eB\n", "PREVIOUS ATTEMPTS: 2/3"}) {
    EXPECT_TRUE(contains(second, line)) << line;
  }
}

TEST_F(FocusRun, RunsOutOfAttemptsWithThePartialResult) {
  // The confidence of 0.9 is high, but resolved is false. A high confidence alone must not end the
  // loop.
  backend->on(SYNTHESIS, R"({"resolved": false, "confidence": 0.9, "remaining_gaps": ["gap"]})");
  auto agent = make({.max_attempts = 2, .use_openalex = false, .use_arxiv = false, .use_perplexity = false});
  Json out = agent->resolve_with_focus(challenge, nullptr, {});
  EXPECT_EQ(out["resolved"], false);
  // The synthesis offered no solution, so the partial one comes from those gathered during the
  // attempts.
  EXPECT_EQ(out["partial_solution"], "Use AAV9");
  EXPECT_EQ(out["confidence"], 0.9);
  EXPECT_EQ(out["attempts"], 2);
  EXPECT_EQ(out["remaining_gaps"], Json::array({"gap"}));
  EXPECT_EQ(out["accumulated_evidence"][0], "[pubmed] " + specific("one"));
  EXPECT_EQ(challenge->status, NodeStatus::OPEN);
  EXPECT_TRUE(challenge->resolution_attempts.empty());
  auto types = recorder.types();
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
            (std::vector<std::string>{"resolution_attempt_incomplete", "resolution_max_attempts"}));
  EXPECT_EQ(recorder.events.back().message, "Max attempts reached for: " + challenge->statement.substr(0, 60) + "...");
  EXPECT_EQ(recorder.events.back().metadata.json("attempts"), 2);
  // No context: the records are announced but stored nowhere.
  EXPECT_EQ(context.findings_buffer.size(), 1u);

  recorder.events.clear();
  // With no attempts allowed the loop body isn't entered, so just the opening and closing events
  // appear and the result holds its initial values. The recorder is shared, which is why it is
  // cleared first.
  auto none = make({.max_attempts = 0, .use_perplexity = false});
  Json empty = none->resolve_with_focus(challenge);
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"focus_resolution_started", "resolution_max_attempts"}));
  EXPECT_TRUE(empty["partial_solution"].is_null());
  EXPECT_EQ(empty["confidence"], 0);
  EXPECT_EQ(empty["attempts"], 0);
  EXPECT_EQ(empty["remaining_gaps"], Json::array());
}

TEST_F(FocusRun, ATimedOutAttemptKeepsWhatItGatheredAndTheNextOneStarts) {
  int analyses = 0;
  backend->on(ANALYSIS, [&](const std::string&) {
    // The limit passes while the second document of the first attempt is being analysed.
    if (++analyses == 2) clock->advance(30);
    return Json{{"relevant_findings", Json::array({specific("x")})}, {"confidence", 0.9}}.dump();
  });
  backend->on(SYNTHESIS, R"({"resolved": false, "confidence": 0.2})");
  auto agent = make(
      {.max_attempts = 2, .use_openalex = false, .use_arxiv = false, .use_perplexity = false, .attempt_timeout = 10});
  Json out = agent->resolve_with_focus(challenge, &context, {});

  const auto& timeout = recorder.first("attempt_timeout");
  EXPECT_EQ(timeout.message, "Attempt 1 timed out after 10s - moving to next");
  EXPECT_EQ(timeout.metadata.json("timeout_seconds"), 10);
  auto types = recorder.types();
  auto at = std::find(types.begin(), types.end(), "attempt_timeout");
  // No finding event follows the last analysis: the deadline is checked before the late reply is
  // turned into records.
  EXPECT_EQ(*(at - 1), "analyzing_source");
  EXPECT_EQ(*(at + 1), "resolution_attempt");
  // The attempt that timed out skips the synthesis, so both counts come from the second attempt
  // alone.
  EXPECT_EQ(std::count(types.begin(), types.end(), "synthesizing_resolution"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "resolution_attempt_incomplete"), 1);
  // One record from the first document of attempt 1, one from each document of attempt 2.
  EXPECT_EQ(context.findings_buffer.size(), 4u);
  EXPECT_EQ(out["confidence"], 0.2);
}

TEST_F(FocusRun, AnUnreadableAnalysisConfidenceCountsAsNone) {
  // A confidence given as words can't be read as a number.
  backend->on(ANALYSIS, Json{{"relevant_findings", Json::array({specific("x")})}, {"confidence", "very high"}}.dump());
  backend->on(SYNTHESIS, R"({"resolved": false})");
  auto agent = make({.max_attempts = 1, .use_openalex = false, .use_arxiv = false, .use_perplexity = false});
  Json out = agent->resolve_with_focus(challenge, &context, {});
  EXPECT_EQ(out["resolved"], false);
  // No record is made at that confidence, but the statement still enters the accumulated evidence,
  // as the last check shows.
  EXPECT_THROW(recorder.first("finding_created"), std::out_of_range);
  EXPECT_EQ(out["accumulated_evidence"][0], "[pubmed] " + specific("x"));
}

TEST_F(FocusRun, ProcessResolvesATextWithACopyOfTheContextFindings) {
  backend->on(SYNTHESIS, R"({"resolved": false})");
  auto agent = make({.max_attempts = 2, .use_openalex = false, .use_arxiv = false, .use_perplexity = false});
  // process() returns a variant, and std::get throws if it holds something other than Json.
  Json out = std::get<Json>(agent->process(challenge->statement, &context));
  EXPECT_EQ(out["challenge"], challenge->statement);
  const auto counts = messages_of("context_analysis_started");
  // The count stays at 1 in both attempts because the agent works on a copy taken at the start. In
  // ResolvesOnTheFirstGoodEnoughAttempt the context's own buffer is passed and the count grows.
  EXPECT_EQ(counts, (std::vector<std::string>{"Context analysis: extracting insights from 1 existing findings",
                                              "Context analysis: extracting insights from 1 existing findings"}));
}

// ---------------------------------------------------------------------------------------------
// Batch

TEST_F(TargetedFixture, BatchResolvesOpenChallengesByPriority) {
  // Looks at the challenge text inside the prompt, so one route can resolve a single challenge and
  // refuse the others.
  backend->on(SYNTHESIS, [](const std::string& prompt) {
    return std::string(contains(prompt, "CHALLENGE: high one") ? R"({"resolved": true, "confidence": 0.9})"
                                                               : R"({"resolved": false})");
  });
  // With no sources at all the batch exercises selection and ordering, while each resolution still
  // goes through to its synthesis.
  auto agent = make(
      {.max_attempts = 1, .use_pubmed = false, .use_openalex = false, .use_arxiv = false, .use_perplexity = false});
  auto challenge = [](const std::string& statement, const std::string& priority, NodeStatus status = NodeStatus::OPEN) {
    return std::make_shared<Challenge>(ChallengeFields{.statement = statement, .priority = priority, .status = status});
  };
  // "urgent" and "High" are not known priorities and rank with medium, where the three keep their
  // input order. The resolved and paused challenges are skipped. Six are open, so the default
  // limit of five leaves "sixth" out.
  std::vector<ChallengePtr> list = {
      challenge("low one", "low"),
      challenge("high one", "high"),
      challenge("odd one", "urgent"),
      challenge("medium one", "medium"),
      challenge("capital", "High"),
      challenge("done", "high", NodeStatus::RESOLVED),
      challenge("paused", "high", NodeStatus::PAUSED),
      challenge("sixth", "low"),
  };
  auto results = agent->batch_resolve_focused(list);
  ASSERT_EQ(results.size(), 5u);
  std::vector<std::string> order;
  for (const auto& r : results) order.push_back(r["challenge"]);
  EXPECT_EQ(order, (std::vector<std::string>{"high one", "odd one", "medium one", "capital", "low one"}));
  EXPECT_EQ(recorder.first("batch_resolve_progress").message, "Focus resolving challenge 1/5");
  EXPECT_EQ(recorder.events.back().message, "Batch resolution complete: 1/5 resolved");
  EXPECT_EQ(recorder.events.back().metadata.json("resolved"), 1);
  EXPECT_EQ(recorder.events.back().metadata.json("total"), 5);

  recorder.events.clear();
  // A limit of 0 selects nothing, but the closing event is still sent, with a total of 0.
  EXPECT_TRUE(agent->batch_resolve_focused(list, nullptr, {}, 0).empty());
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Batch resolution complete: 0/0 resolved"});
}

TEST_F(FocusRun, BatchHandsOnTheFindingsTheContextGathered) {
  backend->on(SYNTHESIS, R"({"resolved": false})");
  auto agent = make({.max_attempts = 1, .use_openalex = false, .use_arxiv = false, .use_perplexity = false});
  auto second = std::make_shared<Challenge>("Which neuronal serotype transduction works best?");
  // The five findings counted below are the seeding one plus the four records made while resolving
  // the first challenge.
  agent->batch_resolve_focused({challenge, second}, &context);
  const auto counts = messages_of("context_analysis_started");
  // The first resolution gets the caller's (empty) list, the second the context's buffer.
  EXPECT_EQ(counts, std::vector<std::string>{"Context analysis: extracting insights from 5 existing findings"});
}

// ---------------------------------------------------------------------------------------------
// The mock backend's canned replies route to these prompts and parse.

TEST(TargetedResolutionWithMock, ARunCompletesOnTheCannedReplies) {
  auto mock = std::make_shared<llm::MockLLMBackend>();
  EventRecorder recorder;
  auto pubmed = std::make_shared<FakeSource>("pubmed");
  // Title and content share words with the challenge, so the document passes the relevance screen
  // and is analysed.
  pubmed->results = {result("Delivery of therapeutic agents", "targets cells", "u")};
  // Returns the same source for whatever key is asked. It holds a reference to the local pointer,
  // which is declared before the agent and so outlives it.
  SourceFactory factory{[&](const std::string&, const std::optional<std::string>&) { return pubmed; }};
  TargetedResolutionAgent agent(mock,
                                {.max_attempts = 1, .use_openalex = false, .use_arxiv = false, .use_perplexity = false},
                                recorder.callback(), factory, std::make_shared<FakeClock>());
  auto challenge = std::make_shared<Challenge>("How to deliver therapeutic agents to target cells?");
  Json out = agent.resolve_with_focus(challenge);
  // The query prompt gets the notice (no queries), the synthesis prompt the resolution
  // assessment, which carries a confidence but no resolved flag.
  EXPECT_EQ(recorder.first("queries_generated").metadata.json("count"), 0);
  // The missing flag is filled in as false, so the attempt counts as incomplete in spite of its
  // confidence of 0.75.
  EXPECT_EQ(out["resolved"], false);
  EXPECT_EQ(out["confidence"], 0.75);
  EXPECT_EQ(recorder.first("resolution_attempt_incomplete").message, "Attempt 1 incomplete - confidence: 75%");
}

}  // namespace
}  // namespace velmora::sdk::agents
