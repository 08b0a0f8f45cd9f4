#define PCRE2_CODE_UNIT_WIDTH 8
#include "velmora/export/unicode_regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace velmora::export_ {

UnicodeRegex::UnicodeRegex(const std::string& pattern, bool caseless) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  const uint32_t options = PCRE2_UTF | PCRE2_UCP | (caseless ? PCRE2_CASELESS : 0u);
  code_ =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("Bad expression '" + pattern + "': " + reinterpret_cast<const char*>(message));
  }
}

UnicodeRegex::~UnicodeRegex() { pcre2_code_free(code_); }

std::vector<std::string> UnicodeRegex::find_all(const std::string& subject, std::size_t limit) const {
  std::vector<std::string> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
  PCRE2_SIZE start = 0;
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  while (start <= subject.size() && out.size() < limit) {
    const int rc = pcre2_match(code_, s, subject.size(), start, 0, md, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.emplace_back(subject.substr(ov[0], ov[1] - ov[0]));
    if (ov[1] == ov[0]) {
      if (ov[1] >= subject.size()) break;
      start = ov[1] + 1;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    } else {
      start = ov[1];
    }
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace velmora::export_
