// The plain merger: runs a Cypher dump as the dump exporter writes it through the database shell,
// unaltered (see dump_script.h for what it refuses and how a failure part-way is undone).
#pragma once

#include "velmora/mergers/base.h"

namespace velmora::mergers {

class PlainMerger final : public Merger {
 public:
  PlainMerger() : Merger("basic", "1.0.0") {}

  bool prepare(const MergerContext& context) override;
  ValidationResult validate_input(const std::filesystem::path& input) override;
  // The dump needs no change of its own before it runs.
  std::filesystem::path transform(const std::filesystem::path& input, const MergerContext&) { return input; }
  ApplyResult apply(const std::filesystem::path& transformed, const MergerContext& context) override;
  VerificationResult verify(const MergerContext& context) override;
};

}  // namespace velmora::mergers
