// Checks that an agent package offers the interfaces its kind requires. It reads the package's
// files and never runs its code.
#pragma once

#include <string>
#include <vector>

#include "velmora/types/agent_kinds.h"

namespace velmora::types {

class InterfaceVerifier {
 public:
  InterfaceVerifier() = default;

  // True when the package directory holds agent.yaml and an entry script (Agent.py or agent.py)
  // that defines every operation of every interface the kind requires.
  bool verify_at_install(const std::string& package_dir, AgentType type) const;

  // The operations of the interfaces that the package lacks, as "IQueryable.schema"; empty when
  // it offers them all.
  std::vector<std::string> missing_operations(const std::string& package_dir, AgentType type) const;
};

}  // namespace velmora::types
