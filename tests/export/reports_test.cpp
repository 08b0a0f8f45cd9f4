// The basic, refined and styled reports, written from graphs in a real velmora-graphd and read
// back with poppler's tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "export/report_fixture.h"
#include "platform/cli.h"
#include "support/env_guard.h"
#include "velmora/core/finding_queries.h"
#include "velmora/export/pdf_writer.h"
#include "velmora/export/refined_pdf.h"
#include "velmora/export/report_text.h"
#include "velmora/export/styled_pdf.h"

namespace velmora::export_ {
namespace {

using test::ReportWorkspace;

// Checks the report writers at two levels. Tests on the Reports fixture fill a live graph, run a
// whole generator and search the flattened text of the PDF; plain tests hand a writer ready-made
// Json and look at single sentences, lists or word positions. A graph must be loaded before the
// generator runs or the writer is built, because that is when it is read. The refined canvas takes
// its font from a static table, which several tests replace before a canvas is built and put back
// with nullopt afterwards.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// pdftotext -layout spreads justified lines; compare with runs of blanks made single.
std::string flat(std::string t) {
  // Newlines and the form feed that pdftotext puts after a page count as blanks too, so a phrase
  // can be found across a line or page break. The end of the document therefore leaves one
  // trailing blank.
  t = std::regex_replace(t, std::regex("[ \n\f]+"), " ");
  return t;
}

// Every page renders, every font is embedded, the text holds no "None".
void check_pdf(const std::filesystem::path& pdf, const std::filesystem::path& scratch) {
  // Give each PDF its own scratch directory: renders() counts all .png files in it against the
  // page count, so images left by another PDF would fail the check.
  EXPECT_TRUE(test::renders(pdf, scratch)) << pdf;
  const std::string fonts = test::pdf_fonts(pdf);
  EXPECT_TRUE(test::all_fonts_embedded(fonts)) << fonts;
  // "None" is how a missing value shows up in the text. A report that prints it on purpose, such
  // as the unscored finding in BasicReportEdges, cannot go through this function.
  EXPECT_FALSE(has(test::pdf_text(pdf), "None")) << test::pdf_text(pdf);
}

TEST(ReportText, TitleCase) {
  // Each "_" or "-" becomes one blank, so a doubled separator stays doubled. A letter after a
  // digit starts a new capital ("19trial" gives "19Trial"), the other letters are lowered ("RNA"
  // gives "Rna"), and a non-ASCII first letter is raised as well.
  const std::pair<const char*, const char*> cases[] = {
      {"gene_therapy-2024", "Gene Therapy 2024"}, {"RNA_seq", "Rna Seq"},
      {"covid19trial", "Covid19Trial"},           {"deep__space", "Deep  Space"},
      {"gene2b_study", "Gene2B Study"},           {"élan_vital", "Élan Vital"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(report_title(in), out) << in;
  // The value depends on the day the test runs, so only its shape can be checked.
  EXPECT_TRUE(std::regex_match(month_year(), std::regex("[A-Z][a-z]+ [0-9]{4}")));
}

TEST(ReportText, SentenceEndsAndCounts) {
  // Trailing blanks go before the ending is judged, so "It does. " gains no second full stop, and
  // empty text stays empty instead of becoming a lone ".".
  const std::pair<const char*, const char*> ends[] = {
      {"Does it?", "Does it?"}, {"It does", "It does."}, {"It does. ", "It does."}, {"Wow!", "Wow!"}, {"", ""}};
  for (const auto& [in, out] : ends) EXPECT_EQ(end_sentence(in), out) << in;
  EXPECT_EQ(without_full_stop("It does. "), "It does");
  // Only a full stop is dropped; a question mark carries meaning and stays.
  EXPECT_EQ(without_full_stop("Really?"), "Really?");
  EXPECT_EQ(counted(1, "hypothesis", "hypotheses"), "1 hypothesis");
  EXPECT_EQ(counted(0, "hypothesis", "hypotheses"), "0 hypotheses");
  EXPECT_EQ(counted(2, "hypothesis", "hypotheses"), "2 hypotheses");
}

// The reports that load the local text refiner find no model runtime here: it uses its templates.
class Reports : public ReportWorkspace {
 protected:
  // Set in the constructor because gtest runs it before SetUp, so the environment is in place
  // before anything else starts. PATH keeps the two system directories because the poppler tools
  // are started by bare name.
  Reports() {
    env_.set("PATH", "/usr/bin:/bin");
    env_.unset("VELMORA_LLAMA_CLI");
  }
  test::EnvGuard env_;
  platform::cli::Outcome printed_;
  // Writes into printed_, which has to be declared first: members are initialised in declaration
  // order.
  platform::cli::OutcomeConsole console_{printed_};
};

TEST_F(Reports, BasicReportOfAResearchRun) {
  // Confidence is 0.2 + 0.07 * i, so number 11 has 0.97 and leads, number 2 has 0.34 and is the
  // tenth and last one shown, and numbers 1 and 0 drop out.
  load_run_graph(12);
  const std::string path = out("research.pdf").string();
  EXPECT_EQ(pdf_writer::generate_research_pdf(workspace(), path), path);
  const std::string text = flat(test::pdf_text(path));
  EXPECT_TRUE(has(text, "Research Report"));
  // The "&" and "<silt>" must arrive as plain characters; if the statement were read as markup
  // they would vanish or break the paragraph.
  EXPECT_TRUE(has(text, "Finding (confidence 97.0%): Finding number 11 about Tidal Range & <silt>")) << text;
  EXPECT_TRUE(has(text, "Finding (confidence 34.0%): Finding number 2 "));
  // The word "about" matters: without it the search would also hit numbers 10 and 11, which do
  // belong in the report.
  EXPECT_FALSE(has(text, "Finding number 1 about"));  // the eleventh and twelfth are left out
  check_pdf(path, out("png-basic"));
}

TEST_F(Reports, BasicReportEdges) {
  const std::string empty = out("empty.pdf").string();
  pdf_writer::generate_research_pdf(workspace(), empty);
  EXPECT_EQ(test::pdf_pages(empty), 1);
  // Equality rather than a search: the title is all that an empty graph may produce. The last
  // blank is what flat() makes of the page end.
  EXPECT_EQ(flat(test::pdf_text(empty)), "Research Report ");

  // A finding without confidence sorts first and must not break the report.
  run("CREATE (:Finding {id: 'x', statement: 'Unscored'})");
  const std::string path = out("unscored.pdf").string();
  pdf_writer::generate_research_pdf(workspace(), path);
  EXPECT_TRUE(has(flat(test::pdf_text(path)), "Finding (confidence None): Unscored"));
  // The statement is a number here as well. Only the first 26 characters, exactly the length of
  // the expected prefix, are compared, so the test does not fix how such a statement is printed.
  EXPECT_EQ(pdf_writer::finding_sentence(0.853, 0.853).substr(0, 26), "Finding (confidence 85.3%)");
  // An integer confidence is scaled like a fraction: 1 gives 100.0%.
  EXPECT_EQ(pdf_writer::finding_sentence("t", 1), "Finding (confidence 100.0%): t");

  // Kept to the end, since nothing can query the graph after this. The failed read must leave no
  // file behind, not even an empty one.
  server_->stop();
  EXPECT_ANY_THROW(pdf_writer::generate_research_pdf(workspace(), out("down.pdf").string()));
  EXPECT_FALSE(std::filesystem::exists(out("down.pdf")));
}

TEST_F(Reports, RefinedReportOfTheDiscoverySchema) {
  load_discovery_graph();
  // An empty table offers no font files, so the outcome does not depend on which fonts the machine
  // has installed.
  refined_pdf::SophisticatedCanvas::set_font_table_for_testing(std::vector<refined_pdf::FontChoice>{});
  const std::string path = out("refined.pdf").string();
  EXPECT_EQ(refined_pdf::generate_refined_pdf(workspace(), path, console_), path);
  const std::string printed = printed_.out;
  refined_pdf::SophisticatedCanvas::set_font_table_for_testing(std::nullopt);
  // Only the tail is compared, so other lines may come before it. "templates" also confirms that
  // the fixture's environment kept a model runtime from being found.
  EXPECT_TRUE(printed.ends_with("PDF Writer using: templates\n✓ Refined PDF generated: " + path + "\n")) << printed;
  const std::string text = flat(test::pdf_text(path));
  // The key finding is d1, whose 0.92 is the highest confidence in the graph. The "Insights"
  // heading comes from branch b1, and the upper-case workspace name comes from the footer.
  for (const char* piece : {"Tide Study 2024", "Research Analysis & Findings", "EXECUTIVE SUMMARY",
                            "This investigation explores: How do tides shape estuaries?",
                            "Key finding: Lunar forcing drives Estuary mixing", "CONTENTS", "INTRODUCTION",
                            "DISCOVERIES & INSIGHTS", "Primary Discoveries", "Insights: lunar forcing", "ANALYSIS",
                            "IMPLICATIONS & FUTURE DIRECTIONS", "METHODOLOGY NOTE", "TIDE_STUDY-2024"})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
  const int pages = test::pdf_pages(path);
  EXPECT_GE(pages, 3);
  // Ties the last footer to the page count: with three pages, the name must somewhere be followed
  // by 3. The closing \s keeps 3 from matching the start of 30.
  EXPECT_TRUE(
      std::regex_search(test::pdf_text(path), std::regex("TIDE_STUDY-2024\\s+" + std::to_string(pages) + "\\s")));
  check_pdf(path, out("png-refined"));
}

TEST_F(Reports, RefinedReportOfAResearchRunShowsItsFindings) {
  // This graph has Finding nodes but no Discovery, MainQuestion or ResearchBranch, so what the
  // report calls discoveries must come from the findings. Numbers 9, 10 and 11 score 0.83, 0.90
  // and 0.97, which makes 3 / 12 = 25%.
  load_run_graph(12);
  const std::string path = out("refined-run.pdf").string();
  refined_pdf::generate_refined_pdf(workspace(), path, console_);
  const std::string text = flat(test::pdf_text(path));
  EXPECT_TRUE(has(text, "Key finding: Finding number 11 about Tidal Range & <silt>")) << text;
  EXPECT_TRUE(has(text, "Success rate: 25% across 12 discoveries.")) << text;  // 3 of 12 at 0.8 or more
  check_pdf(path, out("png-refined-run"));
}

TEST_F(Reports, RefinedResearchData) {
  // The writer gathers its data while it is constructed, so this one keeps the view of an empty
  // graph and a second writer is needed after the load below.
  refined_pdf::RefinedPDFWriter empty(workspace(), console_);
  // Comparing the whole dump also pins the zero counts, the empty containers and the null context,
  // which single lookups could miss.
  EXPECT_EQ(empty.data.dump(), Json({{"main_question", "the research question"},
                                     {"discoveries", Json::array()},
                                     {"statistics",
                                      {{"total_discoveries", 0},
                                       {"high_confidence", 0},
                                       {"total_evidence", 0},
                                       {"total_sources", 0},
                                       {"total_hypotheses", 0},
                                       {"verified_hypotheses", 0}}},
                                     {"branches", Json::object()},
                                     {"context", nullptr}})
                                   .dump());
  // Confidences 0.20, 0.27, 0.34 and 0.41. The same call creates hypothesis hyp_1 with confidence
  // 0.8, the one counted as verified below.
  load_run_graph(4);
  run("CREATE (:MainQuestion {context: 'c'}), (:Hypothesis {statement: 's', score: 0.7})");
  refined_pdf::RefinedPDFWriter filled(workspace(), console_);
  // A main question without text names nothing: the default question stays.
  EXPECT_EQ(filled.data["main_question"], "the research question");
  EXPECT_EQ(filled.data["statistics"]["high_confidence"], 0);      // the four findings stay below 0.5
  EXPECT_EQ(filled.data["statistics"]["verified_hypotheses"], 1);  // confidence 0.8 counts, score 0.7 does not
}

// Research that cannot be read is no report of nothing: every report fails, prints no success
// line and writes no file.
TEST_F(Reports, UnreadableResearchFailsTheReport) {
  // Stopped before any writer runs. Each lambda opens the workspace itself, so that step takes
  // place without a database too.
  server_->stop();
  using Writer = std::function<void(const std::string&)>;
  // The lambdas bring different signatures to one form. The basic writer takes no console, so the
  // check on printed lines has substance for the other two.
  const std::pair<const char*, Writer> writers[] = {
      {"basic", [this](const std::string& p) { pdf_writer::generate_research_pdf(workspace(), p); }},
      {"refined", [this](const std::string& p) { refined_pdf::generate_refined_pdf(workspace(), p, console_); }},
      {"styled", [this](const std::string& p) { styled_pdf::generate_styled_pdf(workspace(), p, console_); }},
  };
  for (const auto& [name, write] : writers) {
    const std::string path = out(std::string(name) + "-down.pdf").string();
    // All passes share one console; without this, a line from one writer would be blamed on the
    // next.
    printed_.out.clear();
    EXPECT_THROW(write(path), core::finding_queries::ResearchUnreadable) << name;
    const std::string printed = printed_.out;
    // "Error in styled PDF" and "Database" mark the styled report's fallback to the guided one. An
    // unreadable graph must pass straight through that fallback as an exception.
    for (const char* line : {"generated", "Error in styled PDF", "Database"})
      EXPECT_FALSE(has(printed, line)) << name << ": " << printed;
    EXPECT_FALSE(std::filesystem::exists(path)) << name;
  }
}

TEST_F(Reports, StyledReportOfAResearchRun) {
  load_run_graph(12);
  // There is no MainQuestion node in this graph, so the main question expected below can only come
  // from this sub-question's parent.
  run("CREATE (:SubQuestion {text: 'Where does silt go?', parent: 'How do tides shape estuaries?'})");
  const std::string path = out("styled.pdf").string();
  EXPECT_EQ(styled_pdf::generate_styled_pdf(workspace(), path, console_), path);
  const std::string text = flat(test::pdf_text(path));
  for (const char* piece :
       {"Tide Study 2024", "EXECUTIVE SUMMARY", "How do tides shape estuaries?", "yielded 12 significant findings",
        "1. INTRODUCTION", "2. RESEARCH DIMENSIONS", "• Where does silt go?", "3. RESEARCH FINDINGS",
        "Primary Discoveries", "Finding number 11 about Tidal Range & <silt>", "Verified Hypotheses", "4. CONCLUSIONS",
        "tide_study-2024", "Page 2"})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
  check_pdf(path, out("png-styled"));
}

TEST_F(Reports, StyledReportFallsBackToTheGuidedReport) {
  // A finding whose text is a number stops the styled report's gathering half way.
  run("CREATE (:Finding {description: 12, confidence: 0.9})");
  // The fallback writes to the path that was asked for, so the caller gets the same result as from
  // a styled report.
  const std::string result = styled_pdf::generate_styled_pdf(workspace(), out("fallback.pdf").string(), console_);
  const std::string printed = printed_.out;
  EXPECT_EQ(result, out("fallback.pdf").string());
  // The two messages show the chain: gathering stops at the numeric description with a warning,
  // the statistics then lack total_findings, and that missing key is what makes the styled report
  // give way.
  EXPECT_TRUE(has(printed, "Database warning: a finding's description is number, not text")) << printed;
  EXPECT_TRUE(has(printed, "Error in styled PDF: 'total_findings'")) << printed;
  EXPECT_TRUE(has(printed, "✓ PDF generated successfully: " + result)) << printed;
  const std::string text = flat(test::pdf_text(result));
  // The title shows which writer ran: the guided report keeps the hyphen in "Study-2024", while
  // the styled one prints "Tide Study 2024".
  for (const char* piece : {"Tide Study-2024 Research Report", "ABSTRACT", "1. INTRODUCTION", "2. FINDINGS",
                            "3. CONCLUSIONS", "the research question"})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
}

TEST(StyledText, CleanText) {
  // An evidence remark after " - " is cut together with everything from the first " - " on, so "A
  // - B - C - Abundant evidence" leaves "A"; a dash without such a remark stays. With three
  // sentences the second gains "Furthermore," and a small first letter, unless its first word is a
  // name like HbA1c; two sentences gain nothing. "2.5" must not count as a sentence end, or the
  // last case would have three pieces.
  const std::pair<Json, const char*> cases[] = {
      {nullptr, ""},
      {"", ""},
      {"Tides rise - Extensive evidence from gauges", "Tides rise"},
      {"A - B - C - Abundant evidence", "A"},
      {"Tides - rise", "Tides - rise"},
      {"The research shows. The study agrees", "This investigation shows. Our analysis agrees"},
      {"One. Two Words. Three", "One. Furthermore, two Words. Three"},
      {"One. HbA1c fell. Three", "One. Furthermore, HbA1c fell. Three"},
      {"One. . Three", "One. Furthermore, . Three"},
      {"Rose 2.5 m. Fell", "Rose 2.5 m. Fell"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(styled_pdf::StyledPDFWriter::_clean_text(in), out) << in;
}

TEST(StyledText, SummaryRates) {
  // All findings get 0.9 whatever "high" says, so the expected rates prove that the summary uses
  // the statistics and does not count the findings again.
  auto summary = [](int total, int high) {
    Json findings = Json::array();
    for (int i = 0; i < total; ++i)
      findings.push_back({{"description", "D"}, {"confidence", 0.9}, {"source", nullptr}});
    Json data = {{"main_question", "Q?"},
                 {"findings", findings},
                 {"hypotheses", Json::array()},
                 {"subquestions", Json::array()},
                 {"statistics", {{"total_findings", total}, {"high_confidence", high}}}};
    return styled_pdf::StyledPDFWriter("w", data).generate_executive_summary();
  };
  EXPECT_TRUE(has(summary(10, 4), "achieved a 40% "));
  // 1 / 8 is 12.5% and prints 12, while 2 / 3 is 66.7% and prints 67 in the next check: the rate
  // is rounded, not cut, and this tie goes down.
  EXPECT_TRUE(has(summary(8, 1), "achieved a 12% "));
  EXPECT_TRUE(has(summary(3, 2), "achieved a 67% "));
  // With no high-confidence finding the whole sentence is left out; the report does not boast of
  // 0%.
  EXPECT_FALSE(has(summary(5, 0), "achieved"));
  EXPECT_TRUE(has(summary(5, 0), "The primary discovery indicates that D."));
  // A total of zero must neither divide nor reach for a first finding. The trailing blank is part
  // of the text, as each sentence brings its own separator.
  EXPECT_EQ(summary(0, 0),
            "This comprehensive investigation into Q? yielded 0 significant findings through "
            "systematic analysis. ");
}

TEST(RefinedSections, NarrativeAndAnalysis) {
  Json discoveries = Json::array();
  // Three values reach 0.8, matching the high_confidence of 3 in the statistics below; the others
  // spread the discoveries over the lower sections.
  const double confidences[] = {0.95, 0.8, 0.85, 0.6, 0.5, 0.2, 0.1, 0.3};
  // The elements of a braced list are evaluated left to right, so "id" reads i before i++ in the
  // statement raises it: the third pass gives id 2 and "case 2".
  int i = 0;
  for (double c : confidences)
    discoveries.push_back({{"id", i}, {"statement", "Tidal Mixing case " + std::to_string(i++)}, {"confidence", c}});
  Json data = {{"main_question", "Q"},
               {"discoveries", discoveries},
               {"statistics", {{"total_discoveries", 8}, {"high_confidence", 3}, {"total_hypotheses", 2}}},
               {"branches", {{"b1", {{"question", "TIDAL MIXING"}, {"discovery_count", 2}, {"status", "complete"}}}}},
               {"context", nullptr}};
  // Built from ready data, so no workspace or database is needed and a plain TEST will do.
  refined_pdf::RefinedPDFWriter w("w", refined_pdf::QualityChecker::without_model(), data);
  // 3 / 8 is 37.5%, printed as 38%.
  EXPECT_EQ(
      w.generate_executive_summary(),
      "This investigation explores: Q. Key finding: Tidal Mixing case 0. Success rate: 38% across 8 discoveries.");
  auto sections = w.generate_findings_narrative();
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].first, "Primary Discoveries");
  // Case 1 (0.8) comes second although case 2 has 0.85: input order is kept, not sorted by
  // confidence. After the connecting phrase only the first letter is lowered, so "Mixing" keeps
  // its capital.
  EXPECT_TRUE(has(sections[0].second, "Equally significant, tidal Mixing case 1. The evidence provides"));
  EXPECT_EQ(sections[2].first, "Emerging Patterns");
  // The branch question is used as it stands, capitals included.
  EXPECT_EQ(sections[3].first, "Insights: TIDAL MIXING");
  // "case" occurs in all eight statements too, yet is no theme, as it has no capital. The themes
  // come in order of appearance, not of the alphabet.
  EXPECT_EQ(w._find_common_themes(discoveries), (std::vector<std::string>{"Tidal", "Mixing"}));
  EXPECT_EQ(w._describe_confidence_pattern(discoveries), "an exploratory phase with emerging patterns");
  const std::string analysis = w._generate_analysis();
  // One branch takes the singular "dimension".
  EXPECT_TRUE(has(analysis, "This work successfully explored 1 research dimension, achieving comprehensive"))
      << analysis;
  EXPECT_TRUE(has(w._generate_implications(), "The discovery that tidal Mixing case 0 suggests"));
  // The statistics have no verified_hypotheses entry; its absence must not fail, and both
  // hypotheses count as waiting.
  EXPECT_TRUE(has(w._generate_implications(), "With 2 hypotheses awaiting verification"));
  // Scientific names keep their capitals after the first statement.
  const Json names = Json::array({{{"statement", "Fasting lowers insulin"}, {"confidence", 0.9}},
                                  {{"statement", "HbA1c fell"}, {"confidence", 0.9}},
                                  {{"statement", "HOMA-IR rose"}, {"confidence", 0.9}},
                                  {{"statement", "AAV9 spread"}, {"confidence", 0.9}}});
  // The counterpart of "tidal Mixing" above: a first word with a capital inside or a digit, such
  // as HbA1c or AAV9, is a name and must not be lowered even in mid-sentence.
  const std::string named = w._synthesize_findings(names, "primary");
  for (const char* piece : {"Equally significant, HbA1c fell.", "reveals that HOMA-IR rose.", "that AAV9 spread."})
    EXPECT_TRUE(has(named, piece)) << piece << "\n" << named;
  auto intro = w.generate_introduction();
  ASSERT_EQ(intro.size(), 3u);
  EXPECT_EQ(intro[0], "This document chronicles a systematic exploration into Q.");
  // Two areas take "and" without a comma.
  Json two = data;
  // These branches carry neither status nor discovery_count, so the introduction has to manage
  // with the question alone.
  two["branches"] = {{"b1", {{"question", "HbA1c"}}}, {"b2", {{"question", "Vectors"}}}};
  // Plain auto copies the paragraph. A reference would dangle, because the writer and its result
  // are temporaries that end with this statement.
  const auto method =
      refined_pdf::RefinedPDFWriter("w", refined_pdf::QualityChecker::without_model(), two).generate_introduction()[1];
  EXPECT_TRUE(has(method, "Key areas of focus included: HbA1c and Vectors.")) << method;
}

// A long workspace name ends, shortened with "…", before the page label of the footer.
TEST(ReportFooters, LongWorkspaceNamesEndBeforeThePageLabel) {
  // The piece has 17 characters, so eight rounds give 136 and the resize below cuts the name to
  // exactly 128.
  std::string name;
  while (name.size() < 128) name += "estuary_sediment_";
  name.resize(128);
  const Json styled = {
      {"main_question", "Q?"},
      {"findings", Json::array({{{"description", "Tides sort grains"}, {"confidence", 0.9}, {"source", nullptr}}})},
      {"hypotheses", Json::array()},
      {"subquestions", Json::array()},
      {"statistics", {{"total_findings", 1}, {"high_confidence", 1}}}};
  const Json refined = {{"main_question", "Q"},
                        {"discoveries", Json::array({{{"statement", "Tides sort grains"}, {"confidence", 0.9}}})},
                        {"statistics", Json::object()},
                        {"branches", Json::object()},
                        {"context", nullptr}};
  platform::fs::TempDir dir;
  styled_pdf::StyledPDFWriter(name, styled).generate_pdf((dir.get() / "styled.pdf").string());
  // Positions are measured below, and a font found on the machine would change the widths.
  refined_pdf::SophisticatedCanvas::set_font_table_for_testing(std::vector<refined_pdf::FontChoice>{});
  refined_pdf::RefinedPDFWriter(name, refined_pdf::QualityChecker::without_model(), refined)
      .generate_pdf((dir.get() / "refined.pdf").string());
  // Put back before the ASSERT checks, which leave the test on failure and would otherwise hand
  // the empty table to later tests.
  refined_pdf::SophisticatedCanvas::set_font_table_for_testing(std::nullopt);

  struct Footer {
    const char* file;
    std::size_t label_words;  // "Page 2", or the bare number
    const char* name_start;
  };
  for (const Footer& f :
       {Footer{"styled.pdf", 2, "estuary_sediment_"}, Footer{"refined.pdf", 1, "ESTUARY_SEDIMENT_"}}) {
    const auto pages = test::pdf_words(dir.get() / f.file);
    ASSERT_GE(pages.size(), 2u) << f.file;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      std::vector<test::PdfWord> footer;  // below the text area, left to right
      // Positions are in points from the top, and a Letter page is 792 high, so this keeps the
      // words in the lowest 67 points.
      for (const auto& w : pages[p])
        if (w.y_min > 725) footer.push_back(w);
      // Extraction order need not run left to right, and the indexing below relies on the label
      // being last.
      std::sort(footer.begin(), footer.end(), [](const auto& a, const auto& b) { return a.x_min < b.x_min; });
      // Guarantees at least one word before the label. Without it the unsigned index for
      // last_of_name could wrap below zero.
      ASSERT_GT(footer.size(), f.label_words) << f.file << " page " << p + 1;
      // The label's first word: "Page" in the styled report, the number itself in the refined one.
      const test::PdfWord& label = footer[footer.size() - f.label_words];
      const test::PdfWord& last_of_name = footer[footer.size() - f.label_words - 1];
      EXPECT_EQ(footer.back().text, std::to_string(p + 1)) << f.file;
      EXPECT_TRUE(footer.front().text.starts_with(f.name_start)) << f.file << ": " << footer.front().text;
      EXPECT_TRUE(last_of_name.text.ends_with("…")) << f.file << ": " << last_of_name.text;
      // More than 6 points must stay free between the shortened name and the label, so merely not
      // overlapping is not enough.
      EXPECT_LT(last_of_name.x_max + 6, label.x_min) << f.file << " page " << p + 1;
      // 612 is the width of a Letter page and 54 the right margin, so the label must end by 558,
      // with half a point allowed for rounding.
      EXPECT_LE(footer.back().x_max, 612 - 54 + 0.5) << f.file;
    }
  }
}

TEST(StyledText, EmptyFindingsSectionSaysSo) {
  const Json data = {{"main_question", "Q?"},
                     {"findings", Json::array()},
                     {"hypotheses", Json::array()},
                     {"subquestions", Json::array()},
                     {"statistics", {{"total_findings", 0}, {"high_confidence", 0}}}};
  platform::fs::TempDir dir;
  styled_pdf::StyledPDFWriter("w", data).generate_pdf((dir.get() / "empty.pdf").string());
  const std::string text = flat(test::pdf_text(dir.get() / "empty.pdf"));
  // The piece runs from one heading to the next, which proves that nothing else stands in the
  // section.
  EXPECT_TRUE(
      has(text, "3. RESEARCH FINDINGS No significant findings were identified in this research. 4. CONCLUSIONS"))
      << text;
  EXPECT_FALSE(has(text, "advance our understanding")) << text;
}

// A workspace without findings: the refined report says so, and claims neither patterns nor an
// assessment of findings.
TEST_F(Reports, RefinedReportOfAnEmptyWorkspace) {
  refined_pdf::SophisticatedCanvas::set_font_table_for_testing(std::vector<refined_pdf::FontChoice>{});
  const std::string path = out("refined-empty.pdf").string();
  refined_pdf::generate_refined_pdf(workspace(), path, console_);
  refined_pdf::SophisticatedCanvas::set_font_table_for_testing(std::nullopt);
  const std::string text = flat(test::pdf_text(path));
  EXPECT_TRUE(has(text, "DISCOVERIES & INSIGHTS Findings No significant findings were identified in this research."))
      << text;
  // These phrases describe findings, so they would be untrue in a report that has none.
  for (const char* claim : {"patterns", "underwent quality assessment", "pattern recognition underway"})
    EXPECT_FALSE(has(text, claim)) << claim << "\n" << text;
}

TEST(RefinedCanvas, FontChoice) {
  using refined_pdf::FontChoice;
  using refined_pdf::SophisticatedCanvas;
  platform::fs::TempDir dir;
  // The canvas chooses its font on construction, so the table has to be set before it and can be
  // reset before modern_font is read.
  auto font_of = [&](std::vector<FontChoice> table) {
    SophisticatedCanvas::set_font_table_for_testing(std::move(table));
    SophisticatedCanvas canvas({dir.get() / "c.pdf", platform::pdf::LETTER, ""});
    SophisticatedCanvas::set_font_table_for_testing(std::nullopt);
    return canvas.modern_font;
  };
  const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  EXPECT_EQ(font_of({{"Inter", "/no/such.ttf"}}), "Helvetica");
  // An entry whose file is missing is passed over and the next is tried. The result is the entry's
  // own label, here "Roboto" for a DejaVu file.
  EXPECT_EQ(font_of({{"Helvetica Neue", "/no/such.ttc"}, {"Roboto", dejavu}}), "Roboto");
  // A file that exists but is no font ends the search: the result is Helvetica, although a usable
  // entry follows.
  EXPECT_EQ(font_of({{"Broken", "/etc/hostname"}, {"Roboto", dejavu}}), "Helvetica");
  SophisticatedCanvas plain({dir.get() / "d.pdf", platform::pdf::LETTER, ""});
  EXPECT_EQ(plain.workspace_name, "Research");
}

}  // namespace
}  // namespace velmora::export_
