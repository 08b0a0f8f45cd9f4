// The clinical merger: applies a whole-database Cypher dump (gzip) to a database of medical
// research data, adapting it to what the database already holds. When papers exist, a statement
// that creates a paper bound to `p` is turned into a merge, so that a paper already there is
// matched instead of created a second time. It asks the database through its merger
// context; the dump runs as dump_script.h runs every dump.
#pragma once

#include <string>
#include <utility>

#include "velmora/mergers/base.h"

namespace velmora::mergers {

// The script with every `CREATE (p:Paper` of its Cypher turned into `MERGE (p:Paper`; string
// values, quoted names, comments and shell commands come through unchanged, and so does a
// CREATE that is only the end of a longer word.
std::string merge_paper_creates(const std::string& script);

// Merger optimized for medical research data.
class MedicalResearchMerger final : public Merger {
 public:
  MedicalResearchMerger();

  // Empty, clinical or free of another domain's labels: compatible.
  std::pair<bool, std::string> check_compatibility(const MergerContext& context) override;
  // The database answers.
  bool prepare(const MergerContext& context) override;
  // The first 1000 characters of the decompressed file name a clinical label.
  ValidationResult validate_input(const std::filesystem::path& input) override;
  ApplyResult apply(const std::filesystem::path& input, const MergerContext& context) override;
  // Papers can still be read.
  VerificationResult verify(const MergerContext& context) override;

 private:
  // Where authors that already exist would be matched; dumps need no change for them yet.
  std::string add_author_merge_logic(std::string cypher) const { return cypher; }
};

}  // namespace velmora::mergers
