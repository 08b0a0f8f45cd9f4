// A compiled PCRE2 expression with Unicode semantics, for the report writers' text tests: \b, \d
// and \w know every script's letters and digits, and ranges are code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// pcre2's own tag (8-bit code units), declared here so its header stays out of ours.
struct pcre2_real_code_8;

namespace velmora::export_ {

class UnicodeRegex {
 public:
  // Throws std::invalid_argument for an expression that does not compile.
  explicit UnicodeRegex(const std::string& pattern, bool caseless = false);
  ~UnicodeRegex();
  UnicodeRegex(const UnicodeRegex&) = delete;
  UnicodeRegex& operator=(const UnicodeRegex&) = delete;

  bool search(const std::string& subject) const { return !find_all(subject, 1).empty(); }

  // Non-overlapping matches, left to right (at most `limit`). Invalid UTF-8 is no error: it only
  // matches less.
  std::vector<std::string> find_all(const std::string& subject, std::size_t limit = SIZE_MAX) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace velmora::export_
