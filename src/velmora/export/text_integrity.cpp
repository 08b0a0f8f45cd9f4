#include "velmora/export/text_integrity.h"

#include <algorithm>

#include "velmora/export/unicode_regex.h"

namespace velmora::export_::text_integrity {

namespace {

// Compiled once; matching is const and keeps its state per call.
struct Expressions {
  UnicodeRegex numbers{R"(\b\d+(?:\.\d+)?%?\b)"};
  UnicodeRegex capitalised{R"(\b[A-Z][a-z]+(?:[A-Z][a-z]+)*\b)"};
  UnicodeRegex greek{R"([α-ωΑ-Ω][-\w]*)"};
  // Hyphenated parts and decimals stay one word: "CRISPR-Cas9", "3.5x".
  UnicodeRegex words{R"(\b\w+(?:[-.]\w+)*\b)"};
  // A capital after a word character, or a digit beside a letter.
  UnicodeRegex marked{R"(\w\p{Lu}|\p{L}\p{N}|\p{N}\p{L})"};
};

const Expressions& expressions() {
  static const Expressions e;
  return e;
}

}  // namespace

std::vector<std::string> capitalised_terms(const std::string& text) { return expressions().capitalised.find_all(text); }

std::set<std::string> scientific_elements(const std::string& text) {
  const Expressions& e = expressions();
  std::set<std::string> out;
  for (const UnicodeRegex* kind : {&e.numbers, &e.capitalised, &e.greek})
    for (auto& m : kind->find_all(text)) out.insert(std::move(m));
  // A capital inside a word or a digit among letters marks a name that no ordinary word is.
  for (auto& word : e.words.find_all(text))
    if (e.marked.search(word)) out.insert(std::move(word));
  return out;
}

bool keeps_facts(const std::string& original, const std::string& answer) {
  const auto before = scientific_elements(original);
  const auto after = scientific_elements(answer);
  return std::includes(after.begin(), after.end(), before.begin(), before.end());
}

}  // namespace velmora::export_::text_integrity
