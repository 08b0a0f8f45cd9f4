#include "velmora/types/agent_kinds.h"

#include <array>
#include <map>

namespace velmora::types {

namespace {

struct KindRow {
  AgentType type;
  std::string_view value;
};

constexpr std::array<KindRow, 6> KINDS = {{
    {AgentType::KNOWLEDGE_BASE, "knowledge_base"},
    {AgentType::RESEARCHER, "researcher"},
    {AgentType::ANALYZER, "analyzer"},
    {AgentType::ORCHESTRATOR, "orchestrator"},
    {AgentType::TRANSFORMER, "transformer"},
    {AgentType::CUSTOM, "custom"},
}};

const std::map<AgentType, std::vector<InterfaceType>>& AGENT_TYPE_INTERFACES() {
  static const std::map<AgentType, std::vector<InterfaceType>> table = {
      {AgentType::KNOWLEDGE_BASE, {IQueryable}},
      {AgentType::RESEARCHER, {IQueryable, IResearchable, IMergeable}},
      {AgentType::ANALYZER, {IQueryable, IResearchable}},
      {AgentType::ORCHESTRATOR, {IQueryable}},
      {AgentType::TRANSFORMER, {}},
      {AgentType::CUSTOM, {}},
  };
  return table;
}

}  // namespace

AgentType agent_type_from_value(std::string_view text) {
  for (const auto& k : KINDS)
    if (k.value == text) return k.type;
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid AgentType");
}

std::string_view agent_type_value(AgentType type) {
  for (const auto& k : KINDS)
    if (k.type == type) return k.value;
  return "custom";
}

const std::vector<InterfaceType>& get_required_interfaces(AgentType type) { return AGENT_TYPE_INTERFACES().at(type); }

std::vector<InterfaceType> get_required_interfaces(std::string_view) { return {}; }

}  // namespace velmora::types
