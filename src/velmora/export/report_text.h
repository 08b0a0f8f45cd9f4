// Text helpers the report writers share: the title made from a workspace name, the month line,
// and the text form and emptiness of record values.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace velmora::export_ {

// What a report says where a workspace's research holds no findings to tell.
inline constexpr const char* kNoFindings = "No significant findings were identified in this research.";

// Python's str.title(): a letter is upper-cased at the start and after a character without
// case (digit, blank, punctuation), lower-cased after a cased letter. "gene2b" -> "Gene2B".
std::string title_case(std::string_view text);

// The workspace name as a report title: "_" and "-" become blanks, then title case.
std::string report_title(std::string_view workspace_name);

// The current local month, "%B %Y" with English month names ("March 2026").
std::string month_year();

// The text as it fits in max_width: whole when width(text) fits, else cut after a code point with
// "…" appended, as long as fits; empty when not even "…" fits. `width` measures a text as drawn.
std::string fitted(std::string_view text, double max_width, const std::function<double(std::string_view)>& width);

// True when the first code point of text is an upper-case letter.
bool starts_upper(std::string_view text);

// A record's number, or fallback when the value is not a number.
double number_or(const Json& value, double fallback);

// The value at key of an object, or fallback when the key is missing (Python's dict.get).
Json get_or(const Json& object, const char* key, const Json& fallback = nullptr);

// A value that ends a sentence, with its full stop: none is added after a text that already ends
// in ".", "?" or "!" (so a question is never followed by "?."); trailing blanks go. Empty stays
// empty.
std::string end_sentence(std::string_view text);

// The text without its final full stop (and trailing blanks), for a sentence that goes on.
std::string without_full_stop(std::string_view text);

// "1 hypothesis", "2 hypotheses": the count with the noun in the number it takes.
std::string counted(long long n, std::string_view one, std::string_view many);

// The counts those two reports print about the findings and hypotheses they read: how many of
// each, the findings of confidence 0.8 or more and the hypotheses of score 0.7 or more. Each
// report judges a value against a threshold its own way (at_least(value, threshold)), a missing
// value standing as null.
template <class AtLeast>
Json research_statistics(const Json& findings, const Json& hypotheses, AtLeast at_least) {
  long long high = 0, verified = 0;
  for (const auto& f : findings)
    if (at_least(get_or(f, "confidence"), 0.8)) ++high;
  for (const auto& h : hypotheses)
    if (at_least(get_or(h, "score"), 0.7)) ++verified;
  return Json{{"total_findings", findings.size()},
              {"high_confidence", high},
              {"total_hypotheses", hypotheses.size()},
              {"verified_hypotheses", verified}};
}

}  // namespace velmora::export_
