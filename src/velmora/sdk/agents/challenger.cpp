/*
 * Turns findings, or plain text when the context holds none, into one model call and filters the
 * reply down to usable question strings. process() picks the road: findings in the context's
 * buffer lead to challenge(), anything else to challenge_text(). Both fill the same template and
 * read the reply through extract_list, but challenge() filters more strictly and announces its
 * result.
 */
#include "velmora/sdk/agents/challenger.h"

#include "platform/text.h"

namespace velmora::sdk::agents {

namespace ptext = velmora::platform::text;

namespace {

constexpr std::size_t MAX_FINDINGS = 5;
constexpr std::size_t MAX_QUESTIONS = 5;
// Counted in code points on the unstripped text, and inclusive: "Why is it?" has 10 and is
// dropped, "Why is that?" has 12 and stays.
constexpr std::size_t MIN_QUESTION_CHARS = 11;
constexpr std::size_t FOCUS_CHARS = 200;
constexpr std::size_t TEXT_LIMIT = 1500;

// The names in single braces must match the keys that both callers pass to format_prompt.
constexpr std::string_view PROMPT = R"TEMPLATE(
Generate critical questions to challenge these research findings:

FINDINGS:
{findings_text}

RESEARCH CONTEXT:
{context_info}

Generate 5 challenging questions that:
1. Test the VALIDITY of the claims
2. Identify potential EDGE CASES
3. Expose hidden ASSUMPTIONS
4. Suggest ALTERNATIVE explanations
5. Point to needed EVIDENCE

Each question should be:
- Specific and actionable
- Intellectually rigorous
- Constructive (aimed at improving research)

Output as JSON array of question strings:
["Question 1?", "Question 2?", ...]
)TEMPLATE";

constexpr const char* SYSTEM_PROMPT =
    "You are a critical research reviewer. Your role is to generate\n"
    "insightful questions that challenge findings, expose weaknesses, and push\n"
    "research toward greater rigor. Be constructively critical.";

}  // namespace

std::string_view ChallengerAgent::default_prompt_template() const { return PROMPT; }

std::string ChallengerAgent::_get_default_system_prompt() const { return SYSTEM_PROMPT; }

std::vector<std::string> ChallengerAgent::challenge(const std::vector<FindingPtr>& findings,
                                                    const ResearchContext* context) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < findings.size() && i < MAX_FINDINGS; ++i) {
    lines.push_back("- [" + whole_percent(findings[i]->confidence) + "] " + findings[i]->statement);
  }
  // Stays empty without a context; the prompt then keeps its heading with nothing under it.
  std::string context_info;
  if (context) {
    context_info = "Goal: " + context->global_goal;
    if (context->current_node) {
      context_info += "\nCurrent focus: " + first_chars(context->current_node->content, FOCUS_CHARS);
    }
  }
  Json items = extract_list(
      llm_generate(format_prompt({{"findings_text", ptext::join(lines, "\n")}, {"context_info", context_info}})));

  std::vector<std::string> questions;
  for (const Json& item : items) {
    // The limit counts accepted questions, not items looked at: if a number comes first and six
    // good questions follow, the first five of those six are returned.
    if (questions.size() == MAX_QUESTIONS) break;
    if (!item.is_string()) continue;
    const std::string& q = item.get_ref<const std::string&>();
    if (ptext::strip(q).empty() || ptext::code_points(q) < MIN_QUESTION_CHARS || q.find('?') == std::string::npos) {
      continue;
    }
    questions.push_back(q);
  }
  // Announced even when nothing passed the filter, with a count of 0.
  const int count = static_cast<int>(questions.size());
  emit("Generated " + std::to_string(count) + " challenging questions", std::nullopt, {{"questions_count", count}});
  return questions;
}

std::vector<std::string> ChallengerAgent::challenge_text(const std::string& text, const ResearchContext* context) {
  std::string context_info = context ? "Goal: " + context->global_goal : std::string();
  Json items = extract_list(llm_generate(
      format_prompt({{"findings_text", truncate_text(text, TEXT_LIMIT)}, {"context_info", context_info}})));
  std::vector<std::string> questions;
  // A question mark is the only test on a string here, so a short "Why?" that challenge() would
  // drop is kept.
  for (const Json& item : items) {
    if (questions.size() == MAX_QUESTIONS) break;
    if (item.is_string() && item.get_ref<const std::string&>().find('?') != std::string::npos) {
      questions.push_back(item.get<std::string>());
    }
  }
  return questions;
}

AgentOutput ChallengerAgent::process(const std::string& text, ResearchContext* context) {
  // The text is ignored on this path.
  if (context && !context->findings_buffer.empty()) {
    return challenge(context->findings_buffer, context);
  }
  return challenge_text(text, context);
}

}  // namespace velmora::sdk::agents
