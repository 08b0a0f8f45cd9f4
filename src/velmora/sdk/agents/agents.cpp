#include "velmora/sdk/agents/agents.h"

namespace velmora::sdk::agents {

namespace {

constexpr std::size_t DATA_LIMIT = 2000;

// The wording stays clear of the words the canned mock backend routes elsewhere, so that a mock
// run receives its canned analysis.
constexpr std::string_view PROMPT = R"TEMPLATE(
Analyze the following research input before any facts are drawn from it.

INPUT:
{data}

RESEARCH GOAL: {goal}

Identify:
1. ASSERTIONS: the concrete claims the input makes
2. ASSUMPTIONS: what the input takes for granted
3. CONNECTIONS: relationships between its ideas
4. CONTRADICTIONS: claims that conflict with each other
5. CLARIFICATIONS: points that are unclear or need more detail
6. QUALITY: how informative the input is (0.0-1.0)

Output as JSON:
{{
    "assertions": ["Claim 1", "Claim 2"],
    "assumptions": ["Assumption 1"],
    "connections": ["Connection 1"],
    "contradictions": ["Contradiction 1"],
    "clarifications": ["Open point 1"],
    "quality": 0.0-1.0
}}
)TEMPLATE";

constexpr const char* SYSTEM_PROMPT =
    "You are a research analyst. Your role is to read research input closely,\n"
    "separate its claims from its assumptions, and point out what remains unclear.\n"
    "Be precise and stay with what the input says.";

}  // namespace

std::string_view AnalyzerAgent::default_prompt_template() const { return PROMPT; }

std::string AnalyzerAgent::_get_default_system_prompt() const { return SYSTEM_PROMPT; }

Json AnalyzerAgent::analyze(const std::string& data, const ResearchContext* context) {
  std::string goal = context && !context->global_goal.empty() ? context->global_goal : "Not specified";
  std::string prompt = format_prompt({{"data", truncate_text(data, DATA_LIMIT)}, {"goal", goal}});
  return extract_dict(llm_generate(prompt));
}

AgentOutput AnalyzerAgent::process(const std::string& text, ResearchContext* context) { return analyze(text, context); }

}  // namespace velmora::sdk::agents
