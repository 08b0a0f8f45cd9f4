// The refined report's text quality checker, case by case, with its rules alone and with a
// stand-in refiner.
#include <gtest/gtest.h>

#include "velmora/export/refined_pdf.h"

namespace velmora::export_::refined_pdf {
namespace {

const std::string kLong =  // 15+ words a sentence, lengths varied, over 200 characters
    "This estuary shows a tidal range that reaches four metres at spring tides and drops to one metre at neaps. "
    "Silt settles. "
    "The mud banks that form on the inner bends then grow in height every winter when storms bring fresh sediment "
    "from the catchment upstream of the weir";

TEST(QualityChecker, Tests) {
  const QualityChecker qc = QualityChecker::without_model();
  struct Robotic {
    std::string text;
    bool robotic;
  };
  const Robotic robotic[] = {
      {"the investigation went well", true},
      {"A SYSTEMATIC ANALYSIS of x", true},
      {"Additionally x. additionally y", true},
      {"Additionally x.\nadditionally y", false},
      {"The research is good and the research is bad", true},  // any case
      {"The research is good", false},
      {"The research is good. The research is bad", true},
      {"yielded 12 discoveries", true},
      {"A a. A b. B c. B d", false},      // four pieces, two first words
      {"A a. A b. A c. B d. B e", true},  // five pieces, two first words
      {"", false},
  };
  for (const auto& c : robotic) EXPECT_EQ(qc._is_robotic(c.text), c.robotic) << c.text;

  EXPECT_DOUBLE_EQ(qc._calculate_readability(""), 0.5);
  EXPECT_DOUBLE_EQ(qc._calculate_readability("one two three"), 0.35);
  // Lengths 15 and 20: average 17.5 inside the band, variance 6.25.
  const std::string w15 = "a b c d e f g h i j k l m n o", w20 = w15 + " p q r s t";
  EXPECT_DOUBLE_EQ(qc._calculate_readability(w15 + ". " + w20), (1.0 + 6.25 / 25) / 2);
  // Lengths 5 and 12: average outside the band, variance 12.25, just under the 12.5 that passes.
  EXPECT_NEAR(qc._calculate_readability("a b c d e. " + w15.substr(0, 23)), (0.7 + 12.25 / 25) / 2, 1e-12);

  EXPECT_TRUE(qc._check_coherence(std::string("These results were clear ") + std::string(200, 'x')));
  EXPECT_FALSE(qc._check_coherence(std::string(100, 'x') + " this " + std::string(200, 'x')));
  EXPECT_FALSE(qc._check_coherence("The short one"));

  EXPECT_EQ(qc.check_quality(""), (std::pair<bool, std::string>{false, ""}));
  EXPECT_TRUE(qc.check_quality(kLong).first) << qc._calculate_readability(kLong);
}

TEST(QualityChecker, RuleRewritesKeepSentencesWhole) {
  const QualityChecker qc = QualityChecker::without_model();
  EXPECT_EQ(qc._improve_text("Intro. The study found X. The investigation yielded discoveries", "analysis"),
            "Intro. The study found X. This work uncovered insights");
  EXPECT_EQ(qc._improve_text("systematic analysis and evidence demonstrates it, achieving high confidence", ""),
            "comprehensive investigation and evidence shows it, with strong support");
}

TEST(QualityChecker, ScientificIntegrity) {
  const QualityChecker qc = QualityChecker::without_model();
  struct Case {
    const char* original;
    const char* improved;
    bool kept;
  };
  const Case cases[] = {
      {"rose by 45% in 2020", "it rose 45 percent in 2020", true},  // "percent" is the unit "%"
      {"rose by 45% in 2020", "in 2020 it rose 45%", false},        // the numbers keep their order
      {"rose by 45% in 2020", "it rose in 2021 by 45", false},
      {"rose by 45% in 2020", "it rose by 45 units in 2020", false},
      {"12 of 14 mice", "14 of 12 mice", false},
      {"12 of 14 mice", "12 of 14 mice, 99% of 1000 cured", false},
      {"cut by 5-10 mg", "cut by 5-10 mg", true},
      {"cut by 5-10 mg", "cut by 5-10 g", false},
      // An ordinary word that opens a sentence is no fact; a name that opens one is.
      {"The study grew. This held in Bristol", "the study grew, and this held in Bristol", true},
      {"Parkinson progressed slowly", "the disease progressed slowly", false},
      {"a 3.5x gain", "a gain of 3.5x", true},
      {"a 3.5x gain", "gain of 3", false},  // the number is "3", the factor "3.5x" is lost
      {"the α-helix and β2 of Gene", "Gene has α-helix and β2", true},
      {"the α-helix and β2 of Gene", "Gene has a helix and β2", false},
      {"CamelCase Term", "Term and CamelCase", true},
      {"Kraków lies", "Krak lies", true},  // \b is Unicode-aware: "Kraków" has no ASCII-only term
      {"nothing here", "", true},
      // Names with a capital inside or a digit among letters are facts as well.
      {"fasting lowers HbA1c", "fasting lowers glucose", false},
      {"fasting lowers HbA1c", "HbA1c falls with fasting", true},
      {"delivered by AAV9", "delivered by the vector", false},
      {"carried as mRNA", "carried as some", false},
      {"raised IgG titres", "raised antibody titres", false},
      {"edited with CRISPR-Cas9", "edited with CRISPR", false},
      {"edited with CRISPR-Cas9", "CRISPR-Cas9 edited it", true},
      {"binds p53 and COVID-19 spike", "binds p53 and the spike", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qc._verify_scientific_integrity(c.original, c.improved), c.kept) << c.original << " -> " << c.improved;
}

class Refiner : public TextRefiner {
 public:
  explicit Refiner(std::string answer) : answer_(std::move(answer)) {}
  std::string refine_text(const std::string& text, const std::string& purpose) override {
    purposes.push_back(purpose);
    return answer_;
  }
  std::vector<std::string> purposes;

 private:
  std::string answer_;
};

TEST(QualityChecker, TheRefinerIsUsedWhenItKeepsTheFacts) {
  auto good = std::make_shared<Refiner>("The flow in 2020 was Strong.");
  QualityChecker with_good(good);
  EXPECT_EQ(with_good.check_quality("The investigation saw Strong flow in 2020", "analysis").second,
            "The flow in 2020 was Strong.");
  EXPECT_EQ(good->purposes, std::vector<std::string>{"analysis"});
  QualityChecker with_bad(std::make_shared<Refiner>("Flow was weak."));
  EXPECT_EQ(with_bad.check_quality("The investigation saw Strong flow in 2020", "analysis").second,
            "This work saw Strong flow in 2020");
}

}  // namespace
}  // namespace velmora::export_::refined_pdf
