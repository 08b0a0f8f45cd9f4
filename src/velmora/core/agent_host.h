// The host's view of an agent package installed in the agents directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "velmora/types/agent_kinds.h"
#include "velmora/types/verifier.h"

namespace velmora::core {

class Agent {
 public:
  // Reads <AGENTS_DIR>/<name with "/" as "_">/agent.yaml (or path/agent.yaml). Throws
  // AgentNotFoundError "Agent {name} not found" without a manifest, the YAML reader's error for a
  // broken one, and std::invalid_argument for a `type` that names no kind.
  explicit Agent(std::string name, std::optional<std::filesystem::path> path = std::nullopt);

  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  const Json& manifest() const { return manifest_; }
  types::AgentType type() const { return type_; }

  // Decided by the kind alone, exact and case-sensitive; the manifest's `interfaces` play no part.
  bool supports_interface(const std::string& interface_name) const;
  // Refuses (InvalidAgentError) a kind without IQueryable; otherwise runs nothing and gives nothing.
  std::optional<std::vector<Json>> query(const std::string& cypher) const;
  bool verify() const;
  Json info() const;

 private:
  Json _load_manifest() const;

  std::string name_;
  std::filesystem::path path_;
  Json manifest_;
  types::AgentType type_ = types::AgentType::CUSTOM;
  types::InterfaceVerifier _verifier;
};

}  // namespace velmora::core
