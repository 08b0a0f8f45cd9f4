/*
 * Small text and JSON helpers for report writers: title casing, width fitting, sentence ends,
 * counts, and reads of record values that fall back to a default. Title casing, fitting and the
 * upper-case test share one splitter that cuts text into UTF-8 pieces, so they never cut inside a
 * well-formed character. The functions keep no state between calls and can be used in any order.
 */
#include "velmora/export/report_text.h"

#include <ctime>

#include "platform/text.h"

namespace velmora::export_ {

namespace {

// The code points of text as UTF-8 pieces (a stray byte is a piece of its own).
std::vector<std::string> code_points(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 is 110 in its top three bits, so c >> 5
    // is 6 and n is 2. A stray continuation byte matches no pattern and counts as 1.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) n = 1;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

bool is_cased(const std::string& cp) { return platform::text::lower(cp) != cp || platform::text::upper(cp) != cp; }

}  // namespace

std::string title_case(std::string_view text) {
  std::string out;
  bool previous_cased = false;
  for (const std::string& cp : code_points(text)) {
    const bool cased = is_cased(cp);
    if (cased)
      out += previous_cased ? platform::text::lower(cp) : platform::text::upper(cp);
    else
      out += cp;
    previous_cased = cased;
  }
  return out;
}

std::string report_title(std::string_view workspace_name) {
  std::string s(workspace_name);
  for (char& c : s)
    if (c == '_' || c == '-') c = ' ';
  return title_case(s);
}

std::string month_year() {
  static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::string(months[local.tm_mon]) + " " + std::to_string(local.tm_year + 1900);
}

std::string fitted(std::string_view text, double max_width, const std::function<double(std::string_view)>& width) {
  if (width(text) <= max_width) return std::string(text);
  static constexpr std::string_view kEllipsis = "…";
  const std::vector<std::string> cps = code_points(text);
  std::string kept(text);
  // Each turn drops one code point from the end of kept. Blanks are stripped only from the shown
  // copy, so the byte lengths in cps stay in step with kept.
  for (std::size_t n = cps.size(); n > 0; --n) {
    kept.resize(kept.size() - cps[n - 1].size());
    std::string shown = platform::text::rstrip(kept) + std::string(kEllipsis);
    if (width(shown) <= max_width) return shown;
  }
  return width(kEllipsis) <= max_width ? std::string(kEllipsis) : std::string();
}

bool starts_upper(std::string_view text) {
  // Four bytes hold the longest UTF-8 sequence, so the first piece is whole and the rest of a long
  // text is not split.
  auto cps = code_points(text.substr(0, std::min<std::size_t>(text.size(), 4)));
  if (cps.empty()) return false;
  const std::string& first = cps.front();
  // Both tests are needed: a digit equals its own upper-case form, but also its lower-case form,
  // and must not pass.
  return platform::text::lower(first) != first && platform::text::upper(first) == first;
}

double number_or(const Json& value, double fallback) { return value.is_number() ? value.get<double>() : fallback; }

Json get_or(const Json& object, const char* key, const Json& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

namespace {

std::string_view trimmed_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string end_sentence(std::string_view text) {
  const std::string_view t = trimmed_end(text);
  if (t.empty()) return std::string();
  const char last = t.back();
  return last == '.' || last == '?' || last == '!' ? std::string(t) : std::string(t) + ".";
}

std::string without_full_stop(std::string_view text) {
  std::string_view t = trimmed_end(text);
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return std::string(t);
}

std::string counted(long long n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace velmora::export_
