// The one test a local model's rewrite of a report text passes before a writer takes it (the
// guided report's refiner, the model ensemble of the intelligent report, the refined report's
// quality checker): every element of the original that carries a fact is still in the answer.
// A rejected answer is never used; the writer falls back to its template text.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace velmora::export_::text_integrity {

// The elements of text that a rewrite must keep, each taken whole:
// - numbers: "45" and "2020" in "rose by 45% in 2020", "3" in "3.5x", "0.97";
// - capitalised terms: "Parkinson", "CamelCase" (a capital, small letters, and so on);
// - Greek-letter terms: "α-helix", "β2";
// - words with a capital after their first character or a digit beside a letter, hyphenated parts
//   and decimals included: "HbA1c", "AAV9", "mRNA", "IgG", "CRISPR-Cas9", "COVID-19", "p53",
//   "3.5x".
std::set<std::string> scientific_elements(const std::string& text);

// The capitalised terms of text, left to right: \b[A-Z][a-z]+(?:[A-Z][a-z]+)*\b with Unicode
// word boundaries.
std::vector<std::string> capitalised_terms(const std::string& text);

// True when every element of original is an element of answer; how often each occurs, and what
// the answer adds, do not matter. An original without elements accepts any answer.
bool keeps_facts(const std::string& original, const std::string& answer);

}  // namespace velmora::export_::text_integrity
