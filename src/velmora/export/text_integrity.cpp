#include "velmora/export/text_integrity.h"

#include <algorithm>
#include <iterator>

#include "platform/text.h"
#include "velmora/export/unicode_regex.h"

namespace velmora::export_::text_integrity {

namespace text = platform::text;

namespace {

// Compiled once; matching is const and keeps its state per call.
struct Expressions {
  // A number not inside a name (no word character or point before it, no "letter-" either),
  // with a sign, decimals and thousands, and the unit that follows it: a sign, letters written
  // on, or a unit word after one blank.
  UnicodeRegex numbers{
      R"((?<![\w.])(?<!\p{L}-)[-−]?\d+(?:[.,]\d+)*)"
      R"((?:\s?(?:%|‰|percent\b|per cent\b)|\s?°[CF]?|[\p{L}µ]+\b|)"
      R"(\s(?:mg|µg|μg|ng|kg|g|ml|mL|µl|μl|L|nm|µm|μm|mm|cm|km|m|ms|s|min|h|Hz|kHz|MHz|GHz|kDa|bp|kb|mol|mM|µM|μM|nM|K)\b)?)"};
  UnicodeRegex capitalised{R"(\b[A-Z][a-z]+(?:[A-Z][a-z]+)*\b)"};
  // The capitalised word that opens a sentence (after an opening quote or bracket).
  UnicodeRegex opening{R"((?:^\s*|[.!?:;]\s+|\n\s*)["'(\[“‘]?\K[A-Z][a-z]+\b)"};
  UnicodeRegex small_words{R"(\b\p{Ll}+\b)"};
  UnicodeRegex greek{R"([α-ωΑ-Ω][-\w]*)"};
  // Hyphenated parts and decimals stay one word: "CRISPR-Cas9", "3.5x".
  UnicodeRegex words{R"(\b\w+(?:[-.]\w+)*\b)"};
  // A capital after a word character, or a digit beside a letter.
  UnicodeRegex marked{R"(\w\p{Lu}|\p{L}\p{N}|\p{N}\p{L})"};
  UnicodeRegex leading_digit{R"(^[-−]?\d)"};
};

const Expressions& expressions() {
  static const Expressions e;
  return e;
}

// Words that open sentences and state nothing: articles, pronouns, prepositions, conjunctions and
// the connectives a rewrite adds or drops.
const std::set<std::string>& ordinary_words() {
  static const std::set<std::string> words = {
      "a",       "additionally", "after",        "all",          "also",        "although",    "an",
      "and",     "another",      "as",           "at",           "because",     "before",      "both",
      "but",     "by",           "consequently", "during",       "each",        "equally",     "every",
      "finally", "first",        "for",          "from",         "further",     "furthermore", "hence",
      "here",    "how",          "however",      "if",           "importantly", "in",          "indeed",
      "instead", "it",           "its",          "likewise",     "many",        "moreover",    "most",
      "next",    "no",           "not",          "notably",      "of",          "on",          "one",
      "or",      "other",        "our",          "overall",      "second",      "several",     "similarly",
      "since",   "so",           "some",         "specifically", "such",        "that",        "the",
      "their",   "then",         "there",        "therefore",    "these",       "they",        "third",
      "this",    "those",        "though",       "thus",         "to",          "together",    "we",
      "what",    "when",         "where",        "which",        "while",       "who",         "whose",
      "why",     "with",         "within",       "without",      "yet"};
  return words;
}

std::string normalised_number(std::string token) {
  token = text::replace_all(std::move(token), "−", "-");
  for (const char* word : {" percent", "percent", " per cent", "per cent", " %"})
    if (text::ends_with(token, word)) return token.substr(0, token.size() - std::string(word).size()) + "%";
  if (text::ends_with(token, " ‰")) return token.substr(0, token.size() - std::string(" ‰").size()) + "‰";
  return token;
}

struct Elements {
  std::set<std::string> capitalised;  // without the ordinary words that open its sentences
  std::set<std::string> marked;       // Greek-letter terms and words with a capital inside or digits
};

Elements elements_of(const std::string& t) {
  const Expressions& e = expressions();
  Elements out;
  for (auto& m : e.capitalised.find_all(t)) out.capitalised.insert(std::move(m));
  const auto small = e.small_words.find_all(t);
  const std::set<std::string> small_set(small.begin(), small.end());
  for (const auto& word : e.opening.find_all(t)) {
    const std::string lowered = text::lower(word);
    if (ordinary_words().count(lowered) || small_set.count(lowered)) out.capitalised.erase(word);
  }
  for (auto& m : e.greek.find_all(t)) out.marked.insert(std::move(m));
  // A capital inside a word or a digit among letters marks a name that no ordinary word is; a
  // word that starts with a digit is a number with its unit, counted with the numbers.
  for (auto& word : e.words.find_all(t))
    if (e.marked.search(word) && !e.leading_digit.search(word)) out.marked.insert(std::move(word));
  return out;
}

// What `from` holds that `in` does not, as a multiset, in the order of `from`.
std::vector<std::string> missing(const std::vector<std::string>& from, const std::vector<std::string>& in) {
  std::vector<std::string> rest = in, out;
  for (const auto& x : from) {
    auto it = std::find(rest.begin(), rest.end(), x);
    if (it == rest.end())
      out.push_back(x);
    else
      rest.erase(it);
  }
  return out;
}

}  // namespace

std::vector<std::string> numbers(const std::string& t) {
  std::vector<std::string> out;
  for (auto& m : expressions().numbers.find_all(t)) out.push_back(normalised_number(std::move(m)));
  return out;
}

std::vector<std::string> capitalised_terms(const std::string& t) { return expressions().capitalised.find_all(t); }

std::set<std::string> scientific_elements(const std::string& t) {
  Elements e = elements_of(t);
  e.capitalised.insert(e.marked.begin(), e.marked.end());
  return e.capitalised;
}

std::optional<std::string> rewrite_fault(const std::string& original, const std::string& answer) {
  const auto before = numbers(original), after = numbers(answer);
  std::vector<std::string> lost = missing(before, after), added = missing(after, before);
  const std::set<std::string> kept = scientific_elements(original);
  // Whatever the answer writes with a capital keeps a term, an opening word included.
  const Elements given = elements_of(answer);
  const auto capitalised = capitalised_terms(answer);
  std::set<std::string> said(capitalised.begin(), capitalised.end());
  said.insert(given.marked.begin(), given.marked.end());
  for (const auto& term : kept)
    if (!said.count(term)) lost.push_back(term);
  for (const auto& term : given.marked)
    if (!kept.count(term) && std::find(added.begin(), added.end(), term) == added.end()) added.push_back(term);
  std::vector<std::string> parts;
  if (!lost.empty()) parts.push_back("lost " + text::join(lost, ", "));
  if (!added.empty()) parts.push_back("added " + text::join(added, ", "));
  if (parts.empty() && before != after)
    parts.push_back("put the numbers in another order (" + text::join(before, ", ") + " became " +
                    text::join(after, ", ") + ")");
  if (parts.empty()) return std::nullopt;
  return "its answer " + text::join(parts, "; ");
}

bool keeps_facts(const std::string& original, const std::string& answer) { return !rewrite_fault(original, answer); }

std::string refusal_line(const std::string& model, const std::string& fault) {
  return "Model answer refused (" + model + ": " + fault + "); using template text";
}

}  // namespace velmora::export_::text_integrity
