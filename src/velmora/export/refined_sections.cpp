// The refined report's prose: fixed sentence pieces filled from the research-data record, each
// generated paragraph passed through the quality checker.
#include <algorithm>
#include <map>

#include "platform/text.h"
#include "velmora/core/finding_queries.h"
#include "velmora/export/refined_pdf.h"
#include "velmora/export/report_text.h"
#include "velmora/export/template_text.h"
#include "velmora/export/text_integrity.h"

namespace velmora::export_::refined_pdf {

namespace text = platform::text;
using core::finding_queries::is_empty;
using core::finding_queries::text_form;

namespace {

// These live as long as the program, so list_of and object_of can return references to them
// without leaving a caller with a dangling one.
const Json kEmptyList = Json::array();
const Json kEmptyObject = Json::object();

// A value of another type is treated like a missing key, so callers can iterate the result without
// testing its type first. The reference points into data when the key is found.
const Json& list_of(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_array() ? *it : kEmptyList;
}

const Json& object_of(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_object() ? *it : kEmptyObject;
}

// A count of the statistics mapping; absent (or not a number) counts as 0.
double stat(const Json& stats, const char* key) { return number_or(get_or(stats, key), 0); }

// The statistics are read as doubles; the cast drops any fraction before the number is put into
// words.
std::string discoveries_text(double v) { return counted(static_cast<long long>(v), "discovery", "discoveries"); }

// A missing confidence counts as 0 and so is not high. The limit has to agree with the one in
// _gather_research_data and in generate_findings_narrative, or the counts and the prose would
// disagree.
bool high_confidence(const Json& d) { return number_or(get_or(d, "confidence", 0), 0) >= 0.8; }

}  // namespace

// ---- narrative sections ------------------------------------------------------------------------

std::string RefinedPDFWriter::generate_executive_summary() const {
  // Builds up to three sentences: the question, the strongest finding and the success rate.
  // Without a non-empty array of discoveries it returns the fixed progress sentence, even when a
  // question is known.
  if (data.is_null()) return "Research investigation in progress.";
  const Json discoveries = get_or(data, "discoveries");
  if (!discoveries.is_array() || discoveries.empty()) return "Research investigation in progress.";

  // Points into the local copy of discoveries, which is not changed afterwards. Entries lacking
  // either key are passed over, and the strict comparison lets the earliest of equals win:
  // confidences 0.6, 0.9, 0.9 select the second entry.
  const Json* top = nullptr;
  for (const auto& d : discoveries) {
    if (!d.is_object() || !d.contains("confidence") || !d.contains("statement")) continue;
    if (top == nullptr || number_or(d["confidence"], 0) > number_or((*top)["confidence"], 0)) top = &d;
  }
  std::vector<std::string> parts;
  const Json question = get_or(data, "main_question");
  if (!question.is_null()) parts.push_back("This investigation explores: " + end_sentence(text_form(question)));
  // A null statement on the strongest finding drops this sentence; the next strongest does not
  // take its place.
  if (top != nullptr && !(*top)["statement"].is_null())
    parts.push_back("Key finding: " + end_sentence(text_form((*top)["statement"])));
  const Json stats = get_or(data, "statistics");
  if (!stats.is_null()) {
    const double total = stat(stats, "total_discoveries");
    const double high = stat(stats, "high_confidence");
    // Guards the division below. With 3 high-confidence findings out of 4 the rate is 3 / 4 * 100
    // = 75, printed without decimals.
    if (total > 0) {
      const double rate = high / total * 100;
      parts.push_back("Success rate: " + text::fixed(rate, 0) + "% across " + discoveries_text(total) + ".");
    }
  }
  if (parts.empty()) return "Research in progress.";
  return text::join(parts, " ");
}

// Returns three paragraphs, in this order: opening, method and scope. Each has a fallback wording
// for missing data, and the second half of check_quality's answer is used whether or not the text
// passed.
std::vector<std::string> RefinedPDFWriter::generate_introduction() const {
  std::vector<std::string> paragraphs;
  const Json question = data.at("main_question");
  const Json context = data.at("context");
  std::string opening;
  if (!is_empty(context)) {
    opening = "In the landscape of modern research, " + text_form(question) + " represents a critical frontier. " +
              text_form(context);
  } else {
    opening = "This document chronicles a systematic exploration into " +
              end_sentence(is_empty(question) ? std::string("emerging patterns in the research domain")
                                              : text_form(question));
  }
  paragraphs.push_back(quality_checker.check_quality(opening, "introduction opening").second);

  const Json& branches = data.at("branches");
  std::string method;
  if (!is_empty(branches)) {
    // The count covers all the branches, although just the first two are looked at for their
    // questions below.
    method = "The investigation pursued " +
             counted(static_cast<long long>(branches.size()), "distinct research trajectory",
                     "distinct research trajectories") +
             ", each illuminating different facets of the central question. ";
    std::vector<std::string> questions;
    std::size_t seen = 0;
    for (const auto& [key, branch] : branches.items()) {
      // Counts branches looked at, not questions found: if the first two have no question, a
      // question on the third is not used and the focus sentence is left out.
      if (seen++ == 2) break;
      const Json q = get_or(branch, "question");
      if (!is_empty(q)) questions.push_back(text_form(q));
    }
    if (questions.size() == 1) method += "Key areas of focus included: " + end_sentence(questions[0]);
    if (questions.size() == 2)
      method += "Key areas of focus included: " + questions[0] + " and " + end_sentence(questions[1]);
  } else {
    method =
        "The research employed iterative discovery techniques, building understanding through systematic "
        "analysis and validation.";
  }
  paragraphs.push_back(quality_checker.check_quality(method, "methodology description").second);

  const Json& stats = data.at("statistics");
  std::string scope;
  if (stat(stats, "total_evidence") > 0) {
    // The default is a word, not a number, so a record without a source count reads "multiple
    // sources"; a numeric count goes through counted to get the right singular or plural.
    const Json sources = get_or(stats, "total_sources", "multiple");
    scope = "Drawing from " +
            counted(static_cast<long long>(stat(stats, "total_evidence")), "piece of evidence", "pieces of evidence") +
            " across " +
            (sources.is_number() ? counted(sources.get<long long>(), "source", "sources")
                                 : text_form(sources) + " sources") +
            ", this investigation represents a comprehensive examination of the research domain.";
  } else {
    scope =
        "This investigation represents an initial exploration into the research domain, establishing "
        "foundational understanding for future work.";
  }
  paragraphs.push_back(quality_checker.check_quality(scope, "scope description").second);
  return paragraphs;
}

std::vector<std::pair<std::string, std::string>> RefinedPDFWriter::generate_findings_narrative() const {
  const Json& discoveries = data.at("discoveries");
  // Research without findings shows no patterns: the section says there are none.
  if (discoveries.empty()) return {{"Findings", kNoFindings}};
  // Splits the discoveries into three bands: 0.8 goes to high, 0.79 and 0.5 to moderate, 0.49 to
  // emerging. A discovery without a confidence counts as 0 and lands in emerging.
  Json high = Json::array(), moderate = Json::array(), emerging = Json::array();
  for (const auto& d : discoveries) {
    const double c = number_or(get_or(d, "confidence", 0), 0);
    (c >= 0.8 ? high : c >= 0.5 ? moderate : emerging).push_back(d);
  }
  // Takes up to n entries from the front in their existing order; nothing is sorted by confidence,
  // so a section of five shows the first five of its band, not the strongest five.
  auto first = [](const Json& list, std::size_t n) {
    Json out = Json::array();
    for (std::size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
    return out;
  };
  std::vector<std::pair<std::string, std::string>> sections;
  if (!high.empty()) sections.emplace_back("Primary Discoveries", _synthesize_findings(first(high, 5), "primary"));
  if (!moderate.empty())
    sections.emplace_back("Supporting Evidence", _synthesize_findings(first(moderate, 5), "supporting"));
  // Emerging patterns need at least three discoveries to get a section, and the section uses no
  // more than three. One or two weak findings are not presented as a pattern.
  if (emerging.size() > 2)
    sections.emplace_back("Emerging Patterns", _synthesize_findings(first(emerging, 3), "emerging"));

  // The first two branches can add a section of their own. One that reports no discoveries or has
  // no question still uses up its turn, because seen is raised before those tests.
  std::size_t seen = 0;
  for (const auto& [key, branch] : data.at("branches").items()) {
    if (seen++ == 2) break;
    const Json question = get_or(branch, "question");
    if (!(number_or(get_or(branch, "discovery_count", 0), 0) > 0) || is_empty(question)) continue;
    // A discovery belongs to the branch when its statement contains the whole question, ignoring
    // case: "soil acidity" matches "Low Soil Acidity helps roots", but not "acidity of the soil".
    // The search runs over all discoveries, so one already used in a band above can appear again
    // here.
    const std::string q = text::lower(text_form(question));
    Json matches = Json::array();
    for (const auto& d : discoveries) {
      if (!d.is_object()) continue;
      const Json s = get_or(d, "statement");
      if (!is_empty(s) && text::lower(text_form(s)).find(q) != std::string::npos) matches.push_back(d);
    }
    if (!matches.empty())
      sections.emplace_back("Insights: " + text::slice(text_form(question), 0, 60),
                            _synthesize_findings(first(matches, 3), "branch-specific"));
  }
  return sections;
}

// Joins the findings into one paragraph behind an opening chosen by finding_type, then has it
// checked. A type other than the three named ones, such as "branch-specific", gets the general
// opening. The type also becomes the checker's context, for example "primary findings".
std::string RefinedPDFWriter::_synthesize_findings(const Json& findings, const std::string& finding_type) const {
  if (findings.empty()) return "";
  std::string opening;
  if (finding_type == "primary")
    opening = "The investigation's primary discoveries reveal critical insights. ";
  else if (finding_type == "supporting")
    opening = "Supporting evidence reinforces the primary findings through complementary observations. ";
  else if (finding_type == "emerging")
    opening = "Several patterns are beginning to emerge from the data. ";
  else
    opening = "Analysis of this research dimension yields specific insights. ";

  std::vector<std::string> sentences;
  std::size_t i = 0;
  for (const auto& f : findings) {
    // Raised before the skips below, so the connecting phrase follows the place in the list: when
    // the first finding has no statement, the second still starts with "Equally significant, ".
    const std::size_t position = i++;
    if (is_empty(f) || !f.is_object()) continue;
    const Json statement = get_or(f, "statement");
    const Json confidence = get_or(f, "confidence");
    if (is_empty(statement)) continue;
    const std::string s = end_sentence(text_form(statement));
    // Used where the statement follows a connecting phrase and no longer starts the sentence.
    const std::string lowered = template_text::lower_initial(s);
    std::string sentence = position == 0   ? s
                           : position == 1 ? "Equally significant, " + lowered
                                           : "Further analysis reveals that " + lowered;
    // These limits are separate from the 0.8 used for the bands: a supporting finding at 0.75 and
    // a primary one at 0.85 both get the "substantial support" sentence. Below 0.7, or with a null
    // confidence, nothing is added.
    if (!confidence.is_null()) {
      const double c = number_or(confidence, 0);
      if (c >= 0.9)
        sentence += " This finding is strongly supported by the evidence.";
      else if (c >= 0.7)
        sentence += " The evidence provides substantial support for this observation.";
    }
    sentences.push_back(std::move(sentence));
  }
  // When every finding was skipped, the opening is dropped too, since it would announce insights
  // that do not follow.
  if (sentences.empty()) return "Analysis in progress.";
  return quality_checker.check_quality(opening + text::join(sentences, " "), finding_type + " findings").second;
}

// ---- analysis sections ------------------------------------------------------------------------

std::string RefinedPDFWriter::_generate_analysis() const {
  // Combines up to three parts: the high-confidence patterns with their themes, the spread of
  // confidence, and the coverage of the branches. A part without data is left out. Unlike the
  // introduction, it reads the record through list_of and object_of, so a missing key counts as
  // empty and does not throw.
  const Json& discoveries = list_of(data, "discoveries");
  const Json& stats = object_of(data, "statistics");
  if (discoveries.empty()) return "With no findings, there is nothing to analyse yet.";
  std::vector<std::string> parts;
  Json high = Json::array();
  for (const auto& d : discoveries)
    if (high_confidence(d)) high.push_back(d);
  if (!high.empty()) {
    std::string patterns = "Analysis reveals " +
                           counted(static_cast<long long>(high.size()), "high-confidence pattern that forms",
                                   "high-confidence patterns that form") +
                           " the foundation of our understanding. ";
    // Themes come from the high-confidence discoveries alone, so a term repeated just in weaker
    // ones is not named as central.
    auto words = _find_common_themes(high);
    if (!words.empty()) {
      // The min matters: resizing a shorter list to 3 would add empty strings, which the join
      // would turn into stray commas.
      words.resize(std::min<std::size_t>(words.size(), 3));
      patterns += "Central themes emerging from these discoveries include " + text::join(words, ", ") + ". ";
    }
    parts.push_back(patterns);
  }
  if (stat(stats, "total_discoveries") > 0)
    parts.push_back("The confidence distribution across " + discoveries_text(stat(stats, "total_discoveries")) +
                    " demonstrates " + _describe_confidence_pattern(discoveries) + ". ");
  const Json& branches = object_of(data, "branches");
  if (!branches.empty()) {
    std::string coverage =
        "The investigation successfully explored " +
        counted(static_cast<long long>(branches.size()), "research dimension", "research dimensions") + ", ";
    // Any status other than "complete" counts as active, a missing one included, so the
    // comprehensive-coverage wording needs every branch to be marked complete.
    std::size_t active = 0;
    for (const auto& [key, b] : branches.items())
      if (get_or(b, "status") != Json("complete")) ++active;
    if (active > 0)
      coverage += "with " + counted(static_cast<long long>(active), "area", "areas") +
                  " showing potential for continued exploration.";
    else
      coverage += "achieving comprehensive coverage of the identified research space.";
    parts.push_back(coverage);
  }
  return quality_checker.check_quality(text::join(parts, " "), "analysis").second;
}

// Finds the capitalised terms that occur more than once across the statements, most frequent
// first, and returns at most five. An empty result means no theme stands out, and
// _generate_analysis then leaves out the themes sentence.
std::vector<std::string> RefinedPDFWriter::_find_common_themes(const Json& discoveries) const {
  if (discoveries.empty()) return {};
  std::vector<std::string> statements;
  for (const auto& d : discoveries) {
    if (!d.is_object() || !d.contains("statement")) continue;
    if (!is_empty(d["statement"])) statements.push_back(text_form(d["statement"]));
  }
  if (statements.empty()) return {};
  const std::vector<std::string> words = text_integrity::capitalised_terms(text::join(statements, " "));
  if (words.empty()) return {};
  // The vector keeps the order of first occurrence and index maps a term to its slot in it. For
  // Nile, Delta, Nile, Delta, Silt it holds Nile 2, Delta 2, Silt 1, and the themes are Nile and
  // Delta.
  std::vector<std::pair<std::string, int>> counts;  // in order of first occurrence
  std::map<std::string, std::size_t> index;
  for (const auto& w : words) {
    // emplace leaves an existing entry alone, so it->second is the term's slot whether the term is
    // new or repeated.
    auto [it, added] = index.emplace(w, counts.size());
    if (added) counts.emplace_back(w, 0);
    ++counts[it->second].second;
  }
  // The sort has to be stable so that terms with equal counts stay in order of first occurrence
  // and the same input gives the same prose.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The cut comes before the stop words are removed, so they use up places: with "The" and "This"
  // among the ten, at most eight themes can remain.
  if (counts.size() > 10) counts.resize(10);
  static const char* const stop[] = {"The", "This", "That", "These", "Those", "Research", "Study", "Investigation"};
  std::vector<std::string> themes;
  for (const auto& [w, n] : counts) {
    // w is a std::string, so the comparison with the stop list is by text and respects case.
    if (n <= 1 || std::find(std::begin(stop), std::end(stop), w) != std::end(stop)) continue;
    themes.push_back(w);
  }
  if (themes.size() > 5) themes.resize(5);
  return themes;
}

std::string RefinedPDFWriter::_describe_confidence_pattern(const Json& discoveries) const {
  if (discoveries.empty()) return "initial exploration";
  std::size_t high = 0;
  for (const auto& d : discoveries)
    if (high_confidence(d)) ++high;
  // Converted to double first, as whole-number division would give 0 for any share below one. Of
  // four discoveries, 3 high ones give 75 and strong support, 2 give 50 and a balanced mix, 1
  // gives 25 and an exploratory phase.
  const double pct = static_cast<double>(high) / static_cast<double>(discoveries.size()) * 100;
  if (pct >= 70) return "strong empirical support across findings";
  if (pct >= 40) return "a balanced mix of well-supported and emerging insights";
  return "an exploratory phase with emerging patterns";
}

std::string RefinedPDFWriter::_generate_implications() const {
  std::vector<std::string> parts;
  const Json& discoveries = list_of(data, "discoveries");
  if (!discoveries.empty()) {
    // Starts at the first discovery and moves on a strictly higher confidence, so the earliest of
    // equals wins. Unlike the executive summary, it does not pass over discoveries that lack a
    // statement.
    const Json* top = &discoveries[0];
    for (const auto& d : discoveries)
      if (number_or(get_or(d, "confidence", 0), 0) > number_or(get_or(*top, "confidence", 0), 0)) top = &d;
    // A top discovery without a statement has nothing to say here; its sentence is left out.
    const Json statement = get_or(*top, "statement");
    // The statement is placed in the middle of a sentence, so its full stop comes off and its
    // opening goes through lower_initial.
    if (!statement.is_null())
      parts.push_back(
          "These findings carry significant implications for understanding the research domain. "
          "The discovery that " +
          template_text::lower_initial(without_full_stop(text_form(statement))) +
          " suggests new perspectives on fundamental assumptions in this field.");
  }
  const Json& stats = object_of(data, "statistics");
  const double total = stat(stats, "total_hypotheses"), verified = stat(stats, "verified_hypotheses");
  // The strict test keeps the difference positive and also covers a record without hypotheses,
  // where 0 < 0 is false. With 5 hypotheses and 2 verified, the sentence speaks of 3.
  if (verified < total)
    parts.push_back("With " + counted(static_cast<long long>(total - verified), "hypothesis", "hypotheses") +
                    " awaiting verification, significant opportunities exist for expanding our understanding "
                    "through targeted investigation.");
  // Uses the count stored in the statistics, not a fresh count over the discoveries list.
  if (stat(stats, "high_confidence") >= 3)
    parts.push_back(
        "The high-confidence findings provide a foundation for practical applications and informed "
        "decision-making in related domains.");
  std::string implications = text::join(parts, " ");
  // Reached when none of the conditions above added a sentence, for example with no discoveries
  // and no hypotheses, so the section is not left blank.
  if (implications.empty())
    implications =
        "This research establishes a foundation for continued investigation and opens several promising "
        "avenues for future exploration.";
  return quality_checker.check_quality(implications, "implications").second;
}

}  // namespace velmora::export_::refined_pdf
