// The plain merger: runs a Cypher dump as the dump exporter writes it through the database
// shell. A dump is code run into the database, so only the exporter's statement shapes are run
// (schema statements, UNWIND/CREATE/MERGE/MATCH ... SET, :begin/:commit, the clean-up), and the
// store is kept aside while it runs: a failure part-way puts it back, so no half-merged graph
// and no temporary import label or constraint stays behind.
#pragma once

#include <string>
#include <vector>

#include "velmora/mergers/base.h"

namespace velmora::mergers {

// What in a dump script is not one of the exporter's statement shapes; empty when all are.
std::vector<std::string> refused_statements(const std::string& script);

class PlainMerger final : public Merger {
 public:
  PlainMerger() : Merger("basic", "1.0.0") {}

  bool prepare(const MergerContext& context) override;
  ValidationResult validate_input(const std::filesystem::path& input) override;
  std::filesystem::path transform(const std::filesystem::path& input, const MergerContext&) override { return input; }
  ApplyResult apply(const std::filesystem::path& transformed, const MergerContext& context) override;
  VerificationResult verify(const MergerContext& context) override;
};

}  // namespace velmora::mergers
