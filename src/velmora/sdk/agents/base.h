// The base of every research agent: one LLM backend, one run-event callback, and the shared
// steps of an agent's road (fill the prompt template, ask the backend, pull JSON out of the
// reply, report events). Beside the class sit the reply-reading helpers that every agent uses
// to read model replies leniently, so that a reply of an unexpected shape never ends a run.
//
// Every operation is synchronous: an orchestrator calls its agents one after another and each
// call blocks until the backend has answered.
#pragma once

#include <cstddef>
#include <memory>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "velmora/sdk/agents/run_event.h"
#include "velmora/sdk/llm/backend.h"
#include "velmora/sdk/structures/context.h"
#include "velmora/sdk/structures/nodes.h"
#include "velmora/errors.h"

namespace velmora::sdk::agents {

using structures::ResearchContext;

enum class SwarmRole {
  HYPOTHESIS,
  EXTRACTOR,
  CHALLENGER,
  EVALUATOR,
  CHALLENGE_EXTRACTOR,
  CHALLENGE_SPECIFIER,
  RESOLUTION_AGENT,
  SYNTHESIS_AGENT,
  ANALYZER,
};

// "hypothesis", "extractor", ..., "resolution_agent", "synthesis_agent", "analyzer".
std::string_view value(SwarmRole role);

// ---------------------------------------------------------------------------------------------
// Prompt templates

// A template field `{name}` is replaced by the text form of the value given for `name`; `{{` and
// `}}` stand for single literal braces. Values are texts or numbers; fields not named by the
// template are ignored.
using PromptFields = std::vector<std::pair<std::string, Json>>;

// A template that names a field no value was given for, or holds a stray brace.
class TemplateError : public VelmoraError {
 public:
  explicit TemplateError(const std::string& message) : VelmoraError(message, platform::ErrorKind::invalid_input) {}
};

// One pass over the template; substituted values are never scanned again.
std::string fill_template(std::string_view tmpl, const PromptFields& fields);

// The text form of a value in prompts and records: a text as it is, an integer in decimal, a
// float as Python writes it ("0.85", "1.0"), true/false/null as "True"/"False"/"None", a list or
// mapping as compact JSON text.
std::string value_text(const Json& value);

// ---------------------------------------------------------------------------------------------
// Reading model replies
//
// A reply may hold its JSON bare, inside a code fence, amid prose, several times, with trailing
// commas or raw line breaks inside strings, or cut off by the token limit. Fenced blocks are
// tried first; otherwise the largest JSON value found in the text wins. A cut-off array or
// object keeps the elements or members it completed and drops the one cut off.

// The elements of the JSON array found in the reply; an empty array when none. A reply holding
// an object instead gives that object's one list when the object has a single member and it is
// a list, else a list holding the object.
Json extract_list(std::string_view reply);

// The JSON object found in the reply; an empty object when none. A reply holding an array
// instead gives the array's element when it holds exactly one object, else an empty object.
Json extract_dict(std::string_view reply);

// As extract_dict, but null when no object with at least one member is found.
Json extract_json(std::string_view reply);

// Empty in the agents' sense: null, false, zero, or an empty text, list or mapping.
bool is_empty_value(const Json& value);

// The member `key` of a JSON object, or nullptr when `item` is no object or lacks it.
const Json* member(const Json& item, std::string_view key);

// The member `key` of `item`, or `when_missing` when there is none (a null member stays null).
Json member_or(const Json& item, std::string_view key, const Json& when_missing = Json(nullptr));

// True when `item` holds `key` with a value that is not empty.
bool is_given(const Json& item, std::string_view key);

// A reply value read as a number: a number as it is, true/false as 1.0/0.0, a text holding a
// decimal number (surrounding white space allowed). Anything else, and NaN, gives nullopt.
std::optional<double> to_number(const Json& value);

// The confidence of a reply item: `fallback` when the key is missing, the converted value when
// it converts, and `fallback` (with a warning in the agent's log) when it does not: one bad value
// in a model reply must not end a research run.
double confidence_of(const Json& item, std::string_view key, double fallback, std::string_view module_path);

// A reply value as optional text: missing or null gives nullopt, a text itself, other values
// their value_text.
std::optional<std::string> optional_text(const Json& item, std::string_view key);

// The tag rule of the agents: a text is split at commas, pieces trimmed and empty ones dropped; a
// list gives the text forms of its non-null elements; missing or null gives no tags; any other
// value gives its text form as the one tag.
std::vector<std::string> tags_of(const Json& item, std::string_view key);

// What a field of a model's reply is read as.
enum class ReplyKind { flag, number, text, list };
struct ReplyField {
  const char* key;
  ReplyKind kind;
  Json fallback;  // for a missing field and for a value that is not of the kind (null among them)
};

// Makes each named field of the reply a value of its kind, so that whoever reads it further can
// trust its type: a flag stays a flag (a number counts by being non-zero, "true"/"false" by their
// word); a number is what to_number reads; a text stays text (a number or flag takes its
// value_text); a list stays a list (one text becomes a one-item list). Anything else takes the
// fallback. Other members stay as they are; a reply that is no mapping becomes an empty one first.
void settle_reply(Json& reply, std::initializer_list<ReplyField> fields);

// The first n code points of text (the whole text when shorter), never marked.
std::string first_chars(std::string_view text, std::size_t n);

// A fraction as a whole percentage: 0.85 -> "85%", 0.125 -> "12%" (half to even).
std::string whole_percent(double fraction);

// ---------------------------------------------------------------------------------------------
// The agent base

// What an agent's generic entry returns: a text, a mapping, a list of records or texts, or one
// record. The pipeline orchestrator turns it into the next step's text.
using AgentOutput = std::variant<std::string, Json, std::vector<FindingPtr>, std::vector<HypothesisPtr>,
                                 std::vector<ChallengePtr>, std::vector<std::string>, ChallengeSynthesisPtr>;

using LLMBackendPtr = std::shared_ptr<llm::LLMBackend>;

class BaseSwarmAgent {
 public:
  // `llm` is shared by all agents of one orchestrator; `on_event` may be empty.
  explicit BaseSwarmAgent(LLMBackendPtr llm, OnEvent on_event = nullptr);
  virtual ~BaseSwarmAgent();
  BaseSwarmAgent(const BaseSwarmAgent&) = delete;
  BaseSwarmAgent& operator=(const BaseSwarmAgent&) = delete;

  virtual SwarmRole role() const = 0;
  // The agent's prompt template; agents that fill only templates of their own leave it empty.
  virtual std::string_view default_prompt_template() const { return {}; }
  // The system prompt that accompanies every request of this agent.
  virtual std::string _get_default_system_prompt() const = 0;

  // The generic entry. `context` is the run's context or nullptr. Synchronous.
  virtual AgentOutput process(const std::string& text, ResearchContext* context = nullptr) = 0;

  // The agent's default_prompt_template filled with the named fields.
  std::string format_prompt(const PromptFields& fields) const;

  // One request to the backend with the agent's system prompt and the backend's own generation
  // settings; the reply text. Errors of the backend reach the caller.
  std::string llm_generate(const std::string& prompt);

  static Json extract_list(std::string_view text) { return agents::extract_list(text); }
  static Json extract_dict(std::string_view text) { return agents::extract_dict(text); }
  static Json extract_json(std::string_view text) { return agents::extract_json(text); }

  // The text itself when it has at most max_chars code points, else its first max_chars.
  static std::string truncate_text(std::string_view text, std::size_t max_chars);

  // One call of on_event with the message and a metadata mapping holding "type" (left out when
  // `type` is not given, which handlers read as "info") and then every field under its own name.
  // Without a callback nothing happens.
  void emit(const std::string& message, std::optional<std::string> type = std::nullopt, EventFields fields = {}) const;

  LLMBackendPtr llm;
  OnEvent on_event;
};

}  // namespace velmora::sdk::agents
