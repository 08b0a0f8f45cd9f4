// What the two second-phase agents (finding elaborator, hypothesis expander) share: the
// research question they write for, the text fallbacks of their prompts, how a reply becomes the
// record's explanation and review notes, and the batch road that selects records, elaborates them
// one after another and reports each step.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "velmora/sdk/agents/base.h"

namespace velmora::sdk::agents::elaboration {

inline bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

inline std::string text_or(const std::optional<std::string>& text, std::string_view fallback) {
  return present(text) ? *text : std::string(fallback);
}

// The given question, else the context's goal, else a general one.
inline std::string research_question(const std::optional<std::string>& given, const ResearchContext* context) {
  if (present(given)) return *given;
  if (context && !context->global_goal.empty()) return context->global_goal;
  return "General scientific research";
}

// One headed section of an explanation.
inline std::string section(std::string_view heading, std::string_view text) {
  return "\n\n**" + std::string(heading) + ":**\n" + std::string(text);
}

// Adds the reply's `key` as a section under `heading` when the reply gives it.
inline void add_section(std::vector<std::string>& parts, const Json& reply, std::string_view key,
                        std::string_view heading) {
  if (is_given(reply, key)) parts.push_back(section(heading, value_text(*member(reply, key))));
}

// The parts as one explanation; none when there are no parts.
inline std::optional<std::string> joined_explanation(const std::vector<std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  return velmora::platform::text::join(parts, "\n");
}

// A review note kept from the reply, and what stands in its place when the reply lacks it.
struct ReviewNote {
  const char* key;
  Json when_missing;
};

// Marks the record's metadata elaborated and keeps the reply's confidence rationale and notes.
inline void keep_review_notes(Json& metadata, const Json& reply, std::initializer_list<ReviewNote> notes) {
  if (is_empty_value(metadata)) metadata = Json::object();
  metadata["elaboration_complete"] = true;
  metadata["confidence_rationale"] = member_or(reply, "confidence_rationale", Json(nullptr));
  for (const ReviewNote& note : notes) metadata[note.key] = member_or(reply, note.key, note.when_missing);
  metadata["needs_elaboration"] = false;
}

// The event that closes one record's elaboration.
template <class Record>
void emit_elaborated(const BaseSwarmAgent& agent, const std::string& message, std::string type, std::string id_key,
                     const Record& record) {
  agent.emit(message, std::move(type),
             {{std::move(id_key), record.id},
              {"explanation_length",
               static_cast<int>(record.explanation ? velmora::platform::text::code_points(*record.explanation) : 0)},
              {"has_reasoning", present(record.reasoning)}});
}

// The wording of one batch's events.
struct BatchWords {
  std::string_view plural;           // "findings"
  std::string_view singular;         // "finding"
  std::string_view started_type;     // "elaboration_batch_started"
  std::string_view updated_prefix;   // "Finding elaborated: "
  std::string_view updated_type;     // "finding_updated"
  std::string_view record_key;       // "finding"
  std::string_view complete_prefix;  // "Elaboration complete: "
  std::string_view complete_type;    // "elaboration_batch_complete"
};

// Selects the records of at least min_confidence, keeps the first `cap` (absent or 0: all),
// elaborates each with `elaborate` and reports the batch; returns the selected records.
template <class Record, class Elaborate>
std::vector<std::shared_ptr<Record>> elaborate_batch(const BaseSwarmAgent& agent,
                                                     const std::vector<std::shared_ptr<Record>>& records,
                                                     double min_confidence, std::optional<int> cap,
                                                     const BatchWords& words, Elaborate elaborate) {
  std::vector<std::shared_ptr<Record>> selected;
  for (const auto& r : records) {
    if (r->confidence >= min_confidence) selected.push_back(r);
  }
  if (cap && *cap > 0 && selected.size() > static_cast<std::size_t>(*cap)) {
    selected.resize(static_cast<std::size_t>(*cap));
  }
  const int total = static_cast<int>(selected.size());
  agent.emit("Elaborating " + std::to_string(total) + " " + std::string(words.plural) + "...",
             std::string(words.started_type),
             {{"total", total}, {"skipped", static_cast<int>(records.size()) - total}});

  std::vector<std::shared_ptr<Record>> result;
  for (int i = 0; i < total; ++i) {
    agent.emit("Elaborating " + std::string(words.singular) + " " + std::to_string(i + 1) + "/" + std::to_string(total),
               "progress", {{"current", i + 1}, {"total", total}});
    std::shared_ptr<Record> done = elaborate(selected[static_cast<std::size_t>(i)]);
    result.push_back(done);
    agent.emit(std::string(words.updated_prefix) + first_chars(done->statement, 80), std::string(words.updated_type),
               {{std::string(words.record_key), done}, {"has_explanation", present(done->explanation)}});
  }
  agent.emit(std::string(words.complete_prefix) + std::to_string(result.size()) + " " + std::string(words.plural),
             std::string(words.complete_type), {{"elaborated_count", static_cast<int>(result.size())}});
  return result;
}

}  // namespace velmora::sdk::agents::elaboration
