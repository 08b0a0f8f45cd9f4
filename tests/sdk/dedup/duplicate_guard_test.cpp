// The duplicate guard over a real vector index in a temporary workspace and a deterministic
// encoder: candidates, the language-model verdict, the 0.95 rule, failures that count as unique,
// the record's own entry, statistics and the factory.
#include "velmora/sdk/dedup/duplicate_guard.h"

#include <gtest/gtest.h>

#include <sstream>

#include "dedup_fakes.h"
#include "platform/fs.h"
#include "support/log_capture.h"
#include "velmora/sdk/llm/backend.h"

namespace dd = velmora::sdk::dedup;
using velmora::Json;
using velmora::test::at_similarity;
using velmora::test::FakeEncoder;
using velmora::test::unit;

namespace {

// Fixture for the guard tests. The embedding generator is shared by the whole process, so SetUp
// points it at this fixture's encoder and TearDown resets it before encoder_ is destroyed. dir_
// serves both as the root of the model cache and as the workspace of most guards.
class DuplicateGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A model in the cache, so that no download banner is printed.
    std::filesystem::create_directories(dir_.get() / dd::MODEL_CACHE_FOLDER / "snapshots" / "rev");
    dd::EmbeddingGenerator::_reset(velmora::test::fake_loader(&encoder_), dir_.get());
  }
  void TearDown() override { dd::EmbeddingGenerator::_reset(); }

  // Stores `text` (with the vector given) as `id` through the guard.
  void stored(dd::DuplicateGuard& guard, const std::string& kind, const std::string& id, const std::string& text,
              std::vector<float> v, const std::string& inv = "inv1") {
    // The vector is registered first, because the guard encodes the text while storing it.
    encoder_.vectors[text] = std::move(v);
    // ASSERT_TRUE returns from this helper only, so the calling test goes on after a failed store.
    ASSERT_TRUE(guard.add_to_store(kind, id, text, inv));
  }
  // Picks out the four running counters, so a test can compare them in one expectation without the
  // store counts that get_stats adds.
  Json counters(dd::DuplicateGuard& g) {
    return Json{{"checked", g.stats["checked"]},
                {"duplicates_found", g.stats["duplicates_found"]},
                {"unique", g.stats["unique"]},
                {"llm_calls", g.stats["llm_calls"]}};
  }

  velmora::platform::fs::TempDir dir_;
  FakeEncoder encoder_;
};

// The default result is what a unique record, a disabled guard and a failed check all return. The
// tests therefore also look at the counters to tell these outcomes apart.
const dd::DuplicateCheckResult kNone{};

}  // namespace

TEST_F(DuplicateGuardTest, WithoutAModelOnlyNearIdenticalMatchesCount) {
  dd::DuplicateGuard guard(dir_.get());
  // The new record points along unit(0), and each at_similarity(s) entry below is stored to score
  // s against it.
  encoder_.vectors["new"] = unit(0);
  EXPECT_EQ(guard.check_duplicate("finding", "new", "inv1"), kNone);  // empty index
  EXPECT_EQ(counters(guard), (Json{{"checked", 1}, {"duplicates_found", 0}, {"unique", 1}, {"llm_calls", 0}}));

  stored(guard, "finding", "f95", "ninety-five", at_similarity(0.95));
  EXPECT_EQ(guard.check_duplicate("finding", "new", "inv1"), kNone);  // 0.95 itself is not enough
  stored(guard, "finding", "f9501", "close", at_similarity(0.9501));
  EXPECT_EQ(guard.check_duplicate("finding", "new", "inv1"), (dd::DuplicateCheckResult{true, "f9501"}));
  // Other investigations and other kinds are not compared.
  EXPECT_EQ(guard.check_duplicate("finding", "new", "inv2"), kNone);
  EXPECT_EQ(guard.check_duplicate("hypothesis", "new", "inv1"), kNone);
  // A record is never a duplicate of its own entry.
  EXPECT_EQ(guard.check_duplicate("finding", "new", "inv1", std::nullopt, false, "f9501"), kNone);
  // Six checks so far: empty index, 0.95, 0.9501, other investigation, other kind, and own entry
  // left out. Only the third found a duplicate. The sixth still had f95 to look at, but 0.95 does
  // not exceed the limit.
  EXPECT_EQ(counters(guard), (Json{{"checked", 6}, {"duplicates_found", 1}, {"unique", 5}, {"llm_calls", 0}}));

  // Comparing the dumped text also pins the order of the keys. The two findings are f95 and f9501;
  // checking "new" stored nothing.
  EXPECT_EQ(guard.get_stats().dump(),
            R"({"checked":6,"duplicates_found":1,"unique":5,"llm_calls":0,"findings_count":2,)"
            R"("hypotheses_count":0,"challenges_count":0})");
  guard.reset_stats();
  EXPECT_EQ(guard.stats.dump(), R"({"checked":0,"duplicates_found":0,"unique":0,"llm_calls":0})");
}

TEST_F(DuplicateGuardTest, TheModelDecidesAmongCandidates) {
  std::vector<std::string> prompts;
  // Candidates are numbered by falling similarity, so 1 is h1 (0.99), 2 is h2 (0.97) and 3 is h3
  // (0.9). The first one marked DUPLICATE wins, which gives h2 although h1 is closer and h3 is
  // marked as well.
  std::string reply = "CANDIDATE_1: NOT_DUPLICATE - more detail\nCANDIDATE_2: DUPLICATE\nCANDIDATE_3: DUPLICATE";
  // The lambda holds reply by reference, so assigning to it later changes the answer of the same
  // guard.
  dd::DuplicateGuard guard(dir_.get(), [&](const std::string& p) {
    prompts.push_back(p);
    return reply;
  });
  stored(guard, "hypothesis", "h1", "first", at_similarity(0.99));
  stored(guard, "hypothesis", "h2", "second", at_similarity(0.97));
  stored(guard, "hypothesis", "h3", "third", at_similarity(0.9));
  // At 0.5 this entry falls below the guard's candidate threshold, so it must not appear in the
  // prompt.
  stored(guard, "hypothesis", "h4", "far", at_similarity(0.5));
  encoder_.vectors["new"] = unit(0);

  EXPECT_EQ(guard.check_duplicate("hypothesis", "new", "inv1", 0.7), (dd::DuplicateCheckResult{true, "h2"}));
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("Confidence: 0.70\n"), std::string::npos);
  EXPECT_NE(prompts[0].find("CANDIDATE_3 (ID: h3, Similarity: 90%)"), std::string::npos);
  EXPECT_EQ(prompts[0].find("h4"), std::string::npos);

  // Candidates 2 and 3 get no verdict now and count as different. Once the model has answered, the
  // 0.95 rule is not applied on top, or h1 at 0.99 would be reported.
  reply = "CANDIDATE_1: NOT_DUPLICATE";
  EXPECT_EQ(guard.check_duplicate("hypothesis", "new", "inv1"), kNone);
  // skip_llm: the 0.95 rule decides and the model is not asked.
  EXPECT_EQ(guard.check_duplicate("hypothesis", "new", "inv1", std::nullopt, true),
            (dd::DuplicateCheckResult{true, "h1"}));
  // Still two prompts after three checks: the skip_llm check added none.
  EXPECT_EQ(prompts.size(), 2u);
  EXPECT_EQ(counters(guard), (Json{{"checked", 3}, {"duplicates_found", 2}, {"unique", 1}, {"llm_calls", 2}}));

  // A failing model counts as unique.
  dd::DuplicateGuard failing(dir_.get(), [](const std::string&) -> std::string { throw std::runtime_error("down"); });
  // This guard opens the same workspace and finds the entries stored above. The call is counted
  // although it throws, and h1 at 0.99 is not taken as a fallback.
  EXPECT_EQ(failing.check_duplicate("hypothesis", "new", "inv1"), kNone);
  EXPECT_EQ(counters(failing), (Json{{"checked", 1}, {"duplicates_found", 0}, {"unique", 1}, {"llm_calls", 1}}));
}

TEST_F(DuplicateGuardTest, ErrorsCountAsNoDuplicateAndPrintOncePerKind) {
  // Replaces the loader from SetUp with one that reports the model as missing, so each attempt to
  // encode fails.
  dd::EmbeddingGenerator::_reset(
      [](const dd::EmbeddingRuntimeOptions&) {
        dd::EmbeddingRuntimeLoad load;
        load.status = dd::EmbeddingRuntimeStatus::missing;
        load.install_hint = "hint";
        return load;
      },
      dir_.get());
  dd::DuplicateGuard guard(dir_.get() / "ws");
  std::ostringstream reports;
  // Sends the guard's printed error lines into a stream, which is compared as a whole at the end
  // of the test.
  guard.notices = &reports;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guard.check_duplicate("finding", "x", "inv1"), kNone);
  {
    // Storing without the model says so once per process, as a warning, however many records.
    velmora::test::LogCapture log("velmora.sdk.dedup.duplicate_guard");
    EXPECT_FALSE(guard.add_to_store("finding", "f", "x", "inv1"));
    // A second guard in the same process shows that the warning is held back across instances, not
    // per guard: its failure appears at debug level only.
    dd::DuplicateGuard other(dir_.get() / "ws");
    EXPECT_FALSE(other.add_to_store("finding", "g", "y", "inv1"));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0],
              "warning Duplicate detection is off: sentence-transformers is required for deduplication. hint");
    EXPECT_EQ(lines[1].rfind("debug ", 0), 0u) << lines[1];
  }
  // A failed check counts as checked but neither as duplicate nor as unique, so the last two need
  // not add up to the first.
  EXPECT_EQ(counters(guard), (Json{{"checked", 3}, {"duplicates_found", 0}, {"unique", 0}, {"llm_calls", 0}}));

  // Another kind of error prints its own line once; the kind already seen stays quiet after a reset.
  dd::EmbeddingGenerator::_reset(
      [](const dd::EmbeddingRuntimeOptions&) {
        dd::EmbeddingRuntimeLoad load;
        load.status = dd::EmbeddingRuntimeStatus::failed;
        load.message = "broken model";
        return load;
      },
      dir_.get());
  guard.reset_stats();
  EXPECT_EQ(guard.check_duplicate("finding", "x", "inv1"), kNone);
  EXPECT_EQ(guard.check_duplicate("finding", "x", "inv1"), kNone);
  EXPECT_EQ(guard.stats["checked"], 2);
  // Five failed checks print two lines: one for the three with the missing model, one for the two
  // with the broken model.
  EXPECT_EQ(reports.str(),
            "Error checking duplicate: sentence-transformers is required for deduplication. hint\n"
            "Error checking duplicate: broken model\n");
}

TEST_F(DuplicateGuardTest, DisabledGuardTouchesNothing) {
  // The arguments after the directory are no model function, threshold 0.85, batch size 10 and
  // enabled = false.
  dd::DuplicateGuard guard(dir_.get(), nullptr, 0.85, 10, false);
  EXPECT_EQ(guard.check_duplicate("finding", "x"), kNone);
  // Storing and removing report success while disabled, so a caller does not take the switched-off
  // guard for a failure.
  EXPECT_TRUE(guard.add_to_store("finding", "f", "x"));
  EXPECT_TRUE(guard.remove_from_store("finding", "f"));
  EXPECT_EQ(encoder_.loads, 0);
  EXPECT_EQ(guard.stats["checked"], 0);
  EXPECT_EQ(guard.get_stats()["findings_count"], 0);
}

namespace {
// Backend that gives a fixed verdict and records what it was called with, to show how the factory
// turns a backend into llm_func.
class EchoBackend : public velmora::sdk::llm::LLMBackend {
 public:
  EchoBackend() : LLMBackend(velmora::sdk::llm::LLMConfig{}) {}
  velmora::sdk::llm::LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system,
                                          std::optional<int>, std::optional<double>,
                                          const velmora::sdk::llm::Options&) override {
    seen_system = system.has_value();
    velmora::sdk::llm::LLMResponse r;
    r.content = "CANDIDATE_1: DUPLICATE";
    last_prompt = prompt;
    return r;
  }
  std::string class_name() const override { return "EchoBackend"; }
  std::string last_prompt;
  // Starts as true so that the later EXPECT_FALSE can pass only if generate ran and got no system
  // prompt.
  bool seen_system = true;
};
}  // namespace

TEST_F(DuplicateGuardTest, FactoryReadsSettingsAndWrapsTheBackend) {
  auto plain = dd::create_duplicate_guard(dir_.get());
  EXPECT_EQ(plain->similarity_threshold, 0.85);
  EXPECT_EQ(plain->batch_size, 10);
  EXPECT_TRUE(plain->enabled);
  // Without a backend llm_func stays empty.
  EXPECT_FALSE(plain->llm_func);
  EXPECT_FALSE(dd::create_duplicate_guard(dir_.get(), nullptr, Json{{"enabled", false}})->enabled);
  // Keys the factory does not know, such as "x", are ignored.
  EXPECT_EQ(dd::create_duplicate_guard(dir_.get(), nullptr, Json{{"batch_size", 3}, {"x", 1}})->batch_size, 3);

  auto backend = std::make_shared<EchoBackend>();
  auto guard = dd::create_duplicate_guard(dir_.get(), backend, Json{{"similarity_threshold", 0.5}});
  ASSERT_TRUE(guard->llm_func);
  EXPECT_EQ(guard->llm_func("p"), "CANDIDATE_1: DUPLICATE");
  EXPECT_EQ(backend->last_prompt, "p");
  EXPECT_FALSE(backend->seen_system);
  stored(*guard, "challenge", "c1", "old", at_similarity(0.6));
  encoder_.vectors["new"] = unit(0);
  // A similarity of 0.6 is a candidate only because the threshold was set to 0.5, and it is far
  // below 0.95. The duplicate verdict must therefore have come from the backend.
  EXPECT_EQ(guard->check_duplicate("challenge", "new", "inv1"), (dd::DuplicateCheckResult{true, "c1"}));
}
