// The duplicate-check prompt: candidate blocks, the filled template and the reading of verdicts.
#include "velmora/sdk/dedup/prompts.h"

#include <gtest/gtest.h>

namespace dd = velmora::sdk::dedup;
using velmora::Json;

TEST(DuplicatePrompt, FormatsCandidatesWithTruncatedPercentagesAndDefaults) {
  std::vector<Json> candidates = {
      Json{{"id", "fnd_a"}, {"statement", "Sleep helps memory"}, {"similarity", 0.8799}},
      Json::object(),
      Json{{"id", "fnd_c"}, {"statement", "x"}, {"similarity", 0.29}, {"metadata", {{"k", 1}}}},
      Json{{"id", "fnd_d"}, {"statement", "y"}, {"similarity", 1.0}},
  };
  EXPECT_EQ(dd::format_candidates(candidates, "finding"),
            "CANDIDATE_1 (ID: fnd_a, Similarity: 87%):\n  Statement: \"Sleep helps memory\"\n\n"
            "CANDIDATE_2 (ID: unknown, Similarity: 0%):\n  Statement: \"\"\n\n"
            "CANDIDATE_3 (ID: fnd_c, Similarity: 28%):\n  Statement: \"x\"\n\n"
            "CANDIDATE_4 (ID: fnd_d, Similarity: 100%):\n  Statement: \"y\"");
  EXPECT_EQ(dd::format_candidates({Json{{"similarity", 0.57}}}, "x"),
            "CANDIDATE_1 (ID: unknown, Similarity: 56%):\n  Statement: \"\"");
  EXPECT_EQ(dd::format_candidates({}, "finding"), "");
  EXPECT_THROW(dd::format_candidates({Json("not a mapping")}, "finding"), std::exception);
  EXPECT_THROW(dd::format_candidates({Json{{"similarity", "high"}}}, "finding"), std::exception);
}

TEST(DuplicatePrompt, FillsTheTemplateOnceWithExtraLines) {
  const std::vector<Json> one = {Json{{"id", "h1"}, {"statement", "s"}, {"similarity", 0.9}}};
  const std::string prompt = dd::build_duplicate_check_prompt("hypothesis", "A {b} \"c\"", one, 0.856, "ctx");
  EXPECT_NE(prompt.find("## NEW HYPOTHESIS TO CHECK:\nStatement: \"A {b} \"c\"\"\nConfidence: 0.86\nContext: ctx\n\n"
                        "## EXISTING HYPOTHESISS TO COMPARE:\nCANDIDATE_1 (ID: h1, Similarity: 90%):\n"
                        "  Statement: \"s\"\n\n---\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.rfind("## Your Analysis:\n"), prompt.size() - 18);
  EXPECT_EQ(prompt.find("You are a research deduplication expert."), 0u);

  // No extra lines: the line of the extra information stays empty; an empty context adds nothing.
  const std::string bare = dd::build_duplicate_check_prompt("finding", "s", {}, std::nullopt, "");
  EXPECT_NE(bare.find("Statement: \"s\"\n\n\n## EXISTING FINDINGS TO COMPARE:\n\n\n---"), std::string::npos);
  EXPECT_NE(dd::build_duplicate_check_prompt("finding", "s", {}, 0.0).find("\"s\"\nConfidence: 0.00\n\n"),
            std::string::npos);
}

TEST(DuplicatePrompt, ParsesOneVerdictPerCandidate) {
  struct Case {
    std::string reply;
    int n;
    std::vector<bool> expected;
  };
  const std::vector<Case> cases = {
      {"candidate_2: duplicate - same claim", 3, {false, true, false}},
      {"CANDIDATE_1: NOT_DUPLICATE - x\nCANDIDATE_1: DUPLICATE - y", 1, {true}},
      {"CANDIDATE_1: DUPLICATE - y\nCANDIDATE_1: NOT_DUPLICATE - x", 1, {true}},
      {"CANDIDATE_4: DUPLICATE\n1. CANDIDATE_1: DUPLICATE\n**CANDIDATE_2: DUPLICATE**\nCANDIDATE_3 : DUPLICATE",
       3,
       {false, false, false}},
      {"CANDIDATE_10: DUPLICATE", 10, {false, false, false, false, false, false, false, false, false, true}},
      {"   \n  CANDIDATE_2:   DUPLICATE\n", 2, {false, true}},
      {"CANDIDATE_1: DUPLICATE", 0, {}},
      {"", 2, {false, false}},
      {"CANDIDATE_1: maybe", 1, {false}},
  };
  for (const auto& c : cases) EXPECT_EQ(dd::parse_duplicate_response(c.reply, c.n), c.expected) << c.reply;
}
