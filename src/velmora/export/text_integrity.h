// The one test a local model's rewrite of a report text passes before a writer takes it (the
// guided report's refiner, the model ensemble of the intelligent report, the refined report's
// quality checker): the answer states the numbers of the original, no more, no fewer and in the
// same order, and keeps every term of it that carries a fact. A rejected answer is never used;
// the writer falls back to its template text and says why.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::export_::text_integrity {

// The numbers of text, left to right, each with its unit as one token: "0.5%" (also from
// "0.5 %" and "0.5 percent"), "3.5x", "10 mg", "1,000", "-4". Digits inside a name ("p53",
// "COVID-19", "AAV9") belong to the name, not to the numbers.
std::vector<std::string> numbers(const std::string& text);

// The elements of text that a rewrite must keep, each taken whole:
// - capitalised terms: "Parkinson", "CamelCase" (a capital, small letters, and so on), but not an
//   ordinary word that opens a sentence ("The", "This", "However", or a word the text also
//   writes in small letters);
// - Greek-letter terms: "α-helix", "β2";
// - words with a capital after their first character or a digit beside a letter, hyphenated parts
//   and decimals included: "HbA1c", "AAV9", "mRNA", "IgG", "CRISPR-Cas9", "COVID-19", "p53",
//   "3.5x".
std::set<std::string> scientific_elements(const std::string& text);

// The capitalised terms of text, left to right: \b[A-Z][a-z]+(?:[A-Z][a-z]+)*\b with Unicode
// word boundaries.
std::vector<std::string> capitalised_terms(const std::string& text);

// Why answer cannot stand for original, naming what it lost, what it added, or the numbers it
// put in another order ("its answer lost 45%, Parkinson; added 99%, 1000"); none when it can.
// Besides the numbers, an answer may not add a name of the marked kinds above (a capital inside,
// a digit among letters, a Greek letter); new ordinary capitalised words are allowed.
std::optional<std::string> rewrite_fault(const std::string& original, const std::string& answer);

// True when rewrite_fault finds nothing.
bool keeps_facts(const std::string& original, const std::string& answer);

// The line a writer prints when it refuses a model's answer.
std::string refusal_line(const std::string& model, const std::string& fault);

}  // namespace velmora::export_::text_integrity
