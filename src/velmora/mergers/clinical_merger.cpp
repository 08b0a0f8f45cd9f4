#include "velmora/mergers/clinical_merger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/gzip.h"
#include "velmora/config.h"
#include "velmora/mergers/dump_script.h"

namespace velmora::mergers {

namespace fs = std::filesystem;

namespace {

// Labels that show the database already holds clinical data, and labels of another domain.
constexpr std::array<std::string_view, 4> kClinicalLabels = {"Paper", "Author", "Disease", "Treatment"};
constexpr std::array<std::string_view, 3> kForeignLabels = {"Product", "Customer", "Transaction"};
// Terms of which the head of a clinical dump names at least one.
constexpr std::array<std::string_view, 5> kInputTerms = {"Paper", "Author", "Disease", "Treatment", "Finding"};
constexpr std::size_t kHeadCharacters = 1000;

constexpr std::string_view kPaperCreate = "CREATE (p:Paper";
constexpr std::string_view kPaperMerge = "MERGE (p:Paper";

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence at `at`: 0 when it is not one, -1 when it is cut off by the
// end of `s`.
int sequence_length(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  int n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
  else
    return 0;
  for (int k = 1; k < n; ++k) {
    if (at + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[at + k]);
    if (k == 1 ? (b < low || b > high) : !continuation(b)) return 0;
  }
  return n;
}

// The first `limit` characters of UTF-8 bytes (all of them when limit is 0). `cut` says the bytes
// may end inside a character, which then does not count. Throws when they are not UTF-8.
std::string characters(const std::string& bytes, std::size_t limit, bool cut) {
  std::size_t at = 0, count = 0;
  while (at < bytes.size() && (limit == 0 || count < limit)) {
    const int n = sequence_length(bytes, at);
    if (n == -1 && cut) break;
    if (n <= 0) throw std::runtime_error("the input is not UTF-8 text (byte " + std::to_string(at) + ")");
    at += static_cast<std::size_t>(n);
    ++count;
  }
  return bytes.substr(0, at);
}

// The decompressed text of a gzip dump, whatever its name says; the first `limit` characters
// only when a limit is given. An empty file is an empty text.
std::string read_dump(const fs::path& input, std::size_t limit = 0) {
  std::error_code ec;
  if (!fs::exists(input, ec)) throw std::runtime_error("File not found: " + input.string());
  if (fs::is_regular_file(input, ec) && fs::file_size(input, ec) == 0 && !ec) return "";
  // A character takes at most four bytes.
  const std::size_t byte_limit = limit * 4;
  const std::string bytes = limit == 0
                                ? platform::gzip::read_file(input, config::limit(config::limits::dump_expanded_bytes))
                                : platform::gzip::read_prefix(input, byte_limit);
  return characters(bytes, limit, limit != 0 && bytes.size() == byte_limit);
}

bool in(std::string_view name, const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); }

bool word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

ApplyResult failed(std::string error) { return {false, 0, 0, {std::move(error)}}; }

}  // namespace

std::string merge_paper_creates(const std::string& script) {
  std::string out;
  out.reserve(script.size());
  for (const auto& piece : scan_script(script)) {
    const std::string_view text(script.data() + piece.begin, piece.end - piece.begin);
    if (piece.part != ScriptPart::Code) {
      out += text;
      continue;
    }
    std::size_t copied = 0;
    for (auto at = text.find(kPaperCreate); at != std::string_view::npos; at = text.find(kPaperCreate, at + 1)) {
      const std::size_t offset = piece.begin + at;
      if (offset > 0 && word_character(script[offset - 1])) continue;
      out += text.substr(copied, at - copied);
      out += kPaperMerge;
      copied = at + kPaperCreate.size();
    }
    out += text.substr(copied);
  }
  return out;
}

MedicalResearchMerger::MedicalResearchMerger() : Merger("medical-research-merger", "1.0.0") {
  compatible_standards = {"generic/v1", "medical-research/v1"};
  optimal_standards = {"medical-research/v1"};
}

std::pair<bool, std::string> MedicalResearchMerger::check_compatibility(const base::MergerContext& context) {
  auto labels = context.labels();
  if (!labels.value) return {false, "Cannot read the database's labels: " + labels.error};
  if (labels.value->empty()) return {true, "Empty database - will create structure"};
  const auto& names = *labels.value;
  if (std::any_of(names.begin(), names.end(), [](const std::string& l) { return in(l, kClinicalLabels); }))
    return {true, "Found medical research structure"};
  if (std::none_of(names.begin(), names.end(), [](const std::string& l) { return in(l, kForeignLabels); }))
    return {true, "No conflicting structure found"};
  return {false, "Database contains incompatible domain data"};
}

bool MedicalResearchMerger::prepare(const base::MergerContext& context) { return context.query("RETURN 1").success; }

ValidationResult MedicalResearchMerger::validate_input(const fs::path& input) {
  try {
    const std::string head = read_dump(input, kHeadCharacters);
    for (auto term : kInputTerms)
      if (head.find(term) != std::string::npos) return {true, {}};
    return {false, {"Input doesn't appear to contain medical research data"}};
  } catch (const std::exception& e) {
    return {false, {e.what()}};
  }
}

ApplyResult MedicalResearchMerger::apply(const fs::path& input, const base::MergerContext& context) {
  // Both questions come first: the dump is adapted to what the database holds before it runs.
  const auto papers = context.label_present("Paper");
  if (!papers.value) return failed("Cannot tell whether the database holds papers: " + papers.error);
  const auto authors = context.label_present("Author");
  if (!authors.value) return failed("Cannot tell whether the database holds authors: " + authors.error);
  try {
    std::string script = read_dump(input);
    if (*papers.value) script = merge_paper_creates(script);
    if (*authors.value) script = add_author_merge_logic(std::move(script));
    return run_dump(context.dump_target(), script);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

VerificationResult MedicalResearchMerger::verify(const base::MergerContext& context) {
  if (context.query("MATCH (p:Paper) RETURN count(p) as count LIMIT 1").success) return {true, "Papers accessible"};
  return {false, "Cannot query papers"};
}

}  // namespace velmora::mergers
