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

bool starts_upper(std::string_view text) {
  auto cps = code_points(text.substr(0, std::min<std::size_t>(text.size(), 4)));
  if (cps.empty()) return false;
  const std::string& first = cps.front();
  return platform::text::lower(first) != first && platform::text::upper(first) == first;
}

double number_or(const Json& value, double fallback) { return value.is_number() ? value.get<double>() : fallback; }

Json get_or(const Json& object, const char* key, const Json& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

const char* const kMainQuestionQuery =
    "OPTIONAL MATCH (m:MainQuestion)\n"
    "WITH m.text as main_text\n"
    "OPTIONAL MATCH (q:SubQuestion)\n"
    "RETURN COALESCE(main_text, q.parent) as question\n"
    "LIMIT 1";
const char* const kFindingsQuery =
    "MATCH (f:Finding)\n"
    "RETURN coalesce(f.description, f.statement) as description,\n"
    "f.confidence as confidence,\n"
    "f.source as source\n"
    "ORDER BY f.confidence DESC";
const char* const kHypothesesQuery =
    "MATCH (h:Hypothesis)\n"
    "RETURN h.statement as statement,\n"
    "coalesce(h.score, h.confidence) as score,\n"
    "coalesce(h.evidence, h.evidence_text) as evidence\n"
    "ORDER BY score DESC";

}  // namespace velmora::export_
