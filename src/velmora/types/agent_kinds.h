// The kinds of agent package and the interfaces each kind must offer.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/types/interfaces.h"

namespace velmora::types {

enum class AgentType { KNOWLEDGE_BASE, RESEARCHER, ANALYZER, ORCHESTRATOR, TRANSFORMER, CUSTOM };

// The kind whose text value is exactly `text`; std::invalid_argument for anything else.
AgentType agent_type_from_value(std::string_view text);
std::string_view agent_type_value(AgentType type);

// The interfaces a kind requires, in the table's order (empty for transformer and custom).
const std::vector<InterfaceType>& get_required_interfaces(AgentType type);
// For a value that is not a kind (its text, its member name): always empty.
std::vector<InterfaceType> get_required_interfaces(std::string_view not_a_kind);

}  // namespace velmora::types
