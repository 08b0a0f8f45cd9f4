/*
 * Judges whether a database and a dump suit each other, then rewrites the dump in memory and runs
 * it. Applying asks the context which labels are present, reads the whole dump within the
 * configured limit, replaces paper creations only if papers exist, and hands the script to
 * run_dump. Exceptions from reading or running become failed results, so the caller sees one kind
 * of answer.
 */
#include "velmora/mergers/clinical_merger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "velmora/mergers/dump_script.h"
#include "velmora/mergers/text_head.h"

namespace velmora::mergers {

namespace fs = std::filesystem;

namespace {

// Labels that show the database already holds clinical data, and labels of another domain.
constexpr std::array<std::string_view, 4> kClinicalLabels = {"Paper", "Author", "Disease", "Treatment"};
// These count against a database only when it has no clinical label as well.
constexpr std::array<std::string_view, 3> kForeignLabels = {"Product", "Customer", "Transaction"};
// Terms of which the head of a clinical dump names at least one.
constexpr std::array<std::string_view, 5> kInputTerms = {"Paper", "Author", "Disease", "Treatment", "Finding"};
// Validation reads no further than this, so a term that first appears later in the dump is not
// found.
constexpr std::size_t kHeadCharacters = 1000;

// Both texts end right after the label, so whatever follows it, such as properties, is carried
// over as it stands.
constexpr std::string_view kPaperCreate = "CREATE (p:Paper";
constexpr std::string_view kPaperMerge = "MERGE (p:Paper";

void must_exist(const fs::path& input) {
  std::error_code ec;
  if (!fs::exists(input, ec)) throw std::runtime_error("File not found: " + input.string());
}

// The decompressed text of a gzip dump, whatever its name says: its head, or the whole text within
// the context's limits. An empty file is an empty text.
std::string dump_head(const fs::path& input) {
  must_exist(input);
  return text_head(input, kHeadCharacters, true);
}
std::string whole_dump(const fs::path& input, const MergerContext& context) {
  must_exist(input);
  return whole_text(input, true, context.limits.expanded());
}

bool in(std::string_view name, const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); }

// The cast is needed because isalnum is undefined for negative values, which a char of a non-ASCII
// byte can have.
bool word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

ApplyResult failed(std::string error) { return {false, 0, 0, {std::move(error)}}; }

}  // namespace

// Copies the script piece by piece, and only pieces that scan_script marks as Code are searched.
// `copied` marks how far the current piece has been written out. In "xCREATE (p:Paper) CREATE
// (p:Paper)" the match at 1 is skipped because of the x; the one at 18 writes the first 18
// characters and the merge text, and moves `copied` to 33, leaving the final ")".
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
      // The offset is into the whole script, so a match at the start of a piece is still checked
      // against the last character of the piece before.
      const std::size_t offset = piece.begin + at;
      if (offset > 0 && word_character(script[offset - 1])) continue;
      out += text.substr(copied, at - copied);
      out += kPaperMerge;
      copied = at + kPaperCreate.size();
    }
    // Also writes the matches that were skipped, since skipping leaves `copied` where it was.
    out += text.substr(copied);
  }
  return out;
}

MedicalResearchMerger::MedicalResearchMerger() : Merger("medical-research-merger", "1.0.0") {
  compatible_standards = {"generic/v1", "medical-research/v1"};
  optimal_standards = {"medical-research/v1"};
}

std::pair<bool, std::string> MedicalResearchMerger::check_compatibility(const MergerContext& context) {
  auto labels = context.labels();
  // A failed question is kept apart from an empty list, which would report the database as empty
  // and compatible.
  if (!labels.value) return {false, "Cannot read the database's labels: " + labels.error};
  if (labels.value->empty()) return {true, "Empty database - will create structure"};
  const auto& names = *labels.value;
  // Clinical labels are tested first and win: Paper with Customer is accepted, Customer alone is
  // refused, and an unknown label alone is accepted.
  if (std::any_of(names.begin(), names.end(), [](const std::string& l) { return in(l, kClinicalLabels); }))
    return {true, "Found medical research structure"};
  if (std::none_of(names.begin(), names.end(), [](const std::string& l) { return in(l, kForeignLabels); }))
    return {true, "No conflicting structure found"};
  return {false, "Database contains incompatible domain data"};
}

bool MedicalResearchMerger::prepare(const MergerContext& context) { return context.query("RETURN 1").success; }

ValidationResult MedicalResearchMerger::validate_input(const fs::path& input) {
  try {
    const std::string head = dump_head(input);
    // A plain, case-sensitive search: "Papers" counts as Paper, "paper" does not.
    for (auto term : kInputTerms)
      if (head.find(term) != std::string::npos) return {true};
    return ValidationResult::invalid("Input doesn't appear to contain medical research data");
  } catch (const std::exception& e) {
    return ValidationResult::invalid(e.what());
  }
}

ApplyResult MedicalResearchMerger::apply(const fs::path& input, const MergerContext& context) {
  // Both questions come first: the dump is adapted to what the database holds before it runs.
  const auto papers = context.label_present("Paper");
  // No answer must not be taken for "no": the dump would then run unchanged and could create
  // existing papers a second time.
  if (!papers.value) return failed("Cannot tell whether the database holds papers: " + papers.error);
  const auto authors = context.label_present("Author");
  if (!authors.value) return failed("Cannot tell whether the database holds authors: " + authors.error);
  try {
    std::string script = whole_dump(input, context);
    if (*papers.value) script = merge_paper_creates(script);
    if (*authors.value) script = add_author_merge_logic(std::move(script));
    return run_dump(context.dump_target(), script);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

VerificationResult MedicalResearchMerger::verify(const MergerContext& context) {
  // Only the success of the query counts, not the number, so a database with no papers passes too.
  if (context.query("MATCH (p:Paper) RETURN count(p) as count LIMIT 1").success) return {true, "Papers accessible"};
  return {false, "Cannot query papers"};
}

}  // namespace velmora::mergers
