/*
 * Judges whether a passage of report text reads well and rewrites it if not. check_quality applies
 * three tests, for stock phrases, readability and coherence, and a single failure sends the text
 * to _improve_text. There a refiner, if one could be made, proposes a new wording that is accepted
 * only if the facts survive; otherwise a fixed table of replacements is applied to the original.
 */
#include <algorithm>
#include <set>

#include "platform/module_loader.h"
#include "platform/text.h"
#include "velmora/export/refined_pdf.h"
#include "velmora/export/text_integrity.h"
#include "velmora/export/unicode_regex.h"

namespace velmora::export_::refined_pdf {

namespace text = platform::text;

namespace {

// The first three patterns need the same opener twice, while the last three fire on a single use.
const std::vector<std::string>& default_patterns() {
  static const std::vector<std::string> p = {
      R"(\bThe research\b.*\bThe research\b)",
      R"(\bAdditionally\b.*\bAdditionally\b)",
      R"(\bFurthermore\b.*\bFurthermore\b)",
      R"(yielded \d+ discoveries)",
      R"(systematic analysis)",
      R"(The investigation)",
  };
  return p;
}

// No replacement contains a phrase from the left column, so one entry never undoes or repeats the
// work of another. None of them touches a number.
const std::pair<const char*, const char*> kReplacements[] = {
    {"yielded discoveries", "uncovered insights"},
    {"systematic analysis", "comprehensive investigation"},
    {"The investigation", "This work"},
    {"evidence demonstrates", "evidence shows"},
    {"achieving high confidence", "with strong support"},
};

// Python's text.split(". ").
std::vector<std::string> sentences(const std::string& t) {
  // There is at least one piece, even for an empty text. "A. B." gives "A" and "B.", and a text
  // ending in ". " gives an empty last piece.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = t.find(". ", start);
    if (at == std::string::npos) {
      out.push_back(t.substr(start));
      return out;
    }
    out.push_back(t.substr(start, at - start));
    start = at + 2;
  }
}

// Sets len to the number of bytes the caller must step over: that of the whole space character on
// a match, 1 otherwise. Other multi-byte characters are thus copied byte by byte. i must lie
// inside s.
bool unicode_space_at(const std::string& s, std::size_t i, std::size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  auto at = [&](const char* seq) { return s.compare(i, std::char_traits<char>::length(seq), seq) == 0; };
  for (const char* seq : {"\u00a0", "\u0085", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"})
    if (at(seq)) {
      len = std::char_traits<char>::length(seq);
      return true;
    }
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
    len = 3;  // U+2000 to U+200A
    return true;
  }
  return false;
}

// Python's text.split(): runs of non-white-space.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (unicode_space_at(s, i, len)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // The string was moved from, so it has to be cleared before it is used again.
      cur.clear();
    } else {
      cur.append(s, i, len);
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

QualityChecker::QualityChecker(platform::cli::Console& console)
    : llm(_get_default_llm(console)), robotic_patterns(default_patterns()) {}

QualityChecker::QualityChecker(std::shared_ptr<TextRefiner> model)
    : llm(std::move(model)), robotic_patterns(default_patterns()) {}

// llm stays null, which _improve_text takes as the sign to go straight to the replacements.
QualityChecker::QualityChecker(NoModel) : robotic_patterns(default_patterns()) {}

QualityChecker QualityChecker::without_model() { return QualityChecker(NoModel{}); }

std::shared_ptr<TextRefiner> QualityChecker::_get_default_llm(platform::cli::Console& console) {
  try {
    auto* create = platform::module_loader::module_symbol<CreateTextRefiner>(
        "export/guided_pdf", "velmora_export_guided_pdf_create_smart_llm");
    // The factory returns a bare pointer; the shared_ptr takes ownership of it here.
    return std::shared_ptr<TextRefiner>(create(console));
  } catch (...) {
    // No local refiner (module missing, runtimes absent, any error making it): the rules serve.
    return nullptr;
  }
}

// true returns the text as it came; false returns a rewritten one, which is not tested again and
// may still fail the same tests.
std::pair<bool, std::string> QualityChecker::check_quality(const std::string& t, const std::string& context) const {
  const bool robotic = _is_robotic(t);
  const double readability = _calculate_readability(t);
  const bool coherent = _check_coherence(t);
  if (!robotic && readability > 0.6 && coherent) return {true, t};
  return {false, _improve_text(t, context)};
}

bool QualityChecker::_is_robotic(const std::string& t) const {
  for (const auto& p : robotic_patterns)
    if (UnicodeRegex(p, true).search(t)) return true;
  const auto pieces = sentences(t);
  if (pieces.size() > 3) {
    std::set<std::string> starts;
    for (const auto& piece : pieces) {
      auto w = words(piece);
      starts.insert(w.empty() ? std::string() : w.front());
    }
    // Robotic if fewer than half of the pieces start with a different word. Five pieces with two
    // distinct openers give 4 < 5 and are flagged; four with two give 4 < 4 and pass.
    if (starts.size() * 2 < pieces.size()) return true;
  }
  return false;
}

double QualityChecker::_calculate_readability(const std::string& t) const {
  std::vector<double> lengths;
  for (const auto& piece : sentences(t))
    if (!piece.empty()) lengths.push_back(static_cast<double>(words(piece).size()));
  // A text without words to measure scores below the 0.6 that check_quality asks for.
  if (lengths.empty()) return 0.5;
  double sum = 0;
  for (double l : lengths) sum += l;
  const double avg = sum / static_cast<double>(lengths.size());
  double var = 0;
  for (double l : lengths) var += (l - avg) * (l - avg);
  var /= static_cast<double>(lengths.size());
  // Sentences of 15 and 20 words average 17.5 with variance 6.25, so the score is (1.0 + 0.25) / 2
  // = 0.625 and passes. Outside the 15 to 20 range the variance must exceed 12.5 to pass; inside
  // it, 5 is the bound.
  const double length_score = (avg >= 15 && avg <= 20) ? 1.0 : 0.7;
  const double variety_score = std::min(1.0, var / 25);
  return (length_score + variety_score) / 2;
}

bool QualityChecker::_check_coherence(const std::string& t) const {
  const std::string opening = text::lower(text::slice(t, 0, 100));
  bool has_intro = false;
  for (const char* w : {"this", "the", "our", "we"})
    if (opening.find(w) != std::string::npos) has_intro = true;
  // A passage of 200 code points or fewer fails, however well it reads, and so goes on to
  // _improve_text.
  const bool has_content = text::code_points(t) > 200;
  return has_intro && has_content;
}

std::string QualityChecker::_improve_text(const std::string& t, const std::string& context) const {
  if (llm) {
    std::string improved = llm->refine_text(t, context);
    if (_verify_scientific_integrity(t, improved)) return improved;
  }
  // The rules rewrite the text itself, never a rejected model answer. Sentence openers are not
  // swapped: replacing "The study" by a starter such as "Our analysis demonstrates" would keep
  // the subject's noun and leave a broken sentence ("Our analysis demonstrates study found X").
  std::string out = t;
  for (const auto& [from, to] : kReplacements) out = text::replace_all(std::move(out), from, to);
  return out;
}

bool QualityChecker::_verify_scientific_integrity(const std::string& original, const std::string& improved) const {
  // The order of the arguments matters: the first text sets the facts that the second must keep.
  return text_integrity::keeps_facts(original, improved);
}

}  // namespace velmora::export_::refined_pdf
