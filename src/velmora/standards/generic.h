// The generic standard "generic/v1": the base that every workspace is to meet and from which
// the other standards descend. Its check of a live database looks for reserved labels and for
// nodes without an `id`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/standards/base.h"

namespace velmora::standards {

// The most basic Velmora standard - minimal requirements.
// All Velmora workspaces MUST at least conform to this.
class GenericStandardV1 : public WorkspaceStandard {
 public:
  // The labels that the system keeps for itself, compared exactly.
  static const std::vector<std::string>& reserved_labels();

  std::string standard_id() const override { return "generic/v1"; }
  std::string version() const override { return "1.0.0"; }
  std::string description() const override { return "Basic Velmora standard with minimal requirements"; }

  // Reports through its result, never by throwing: an unreachable database is invalid with
  // "Cannot connect to database"; reserved labels are an error; nodes without `id` a warning.
  ValidationResult validate_database(const utils::DatabaseTarget& db) const override;
  // Generic/v1 is the base - no migration needed.
  std::optional<std::string> get_migration_guide(const std::string& from_standard) const override;

  // Parse label output from Cypher: the quoted names between the first "[" and the first "]".
  static std::vector<std::string> _parse_labels(const std::string& output);
};

}  // namespace velmora::standards
