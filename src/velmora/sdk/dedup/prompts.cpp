#include "velmora/sdk/dedup/prompts.h"

#include <cmath>
#include <stdexcept>

#include "platform/text.h"

namespace velmora::sdk::dedup {

namespace text = platform::text;

const std::string DUPLICATE_CHECK_PROMPT =
    "You are a research deduplication expert. Your task is to determine if a NEW research item is a "
    "duplicate of any EXISTING items.\n"
    "\n"
    "## Definition of DUPLICATE\n"
    "\n"
    "A research item is a DUPLICATE if and only if:\n"
    "- The core research content is exactly the same\n"
    "- It conveys the same scientific/factual information\n"
    "- No meaningful nuance, additional detail, or different perspective is present\n"
    "- The confidence level and evidence basis are essentially the same\n"
    "\n"
    "## Definition of NOT_DUPLICATE (Unique)\n"
    "\n"
    "A research item is NOT a duplicate if ANY of these apply:\n"
    "- It contains additional details, context, or nuance not in the existing item\n"
    "- It covers a different aspect or angle of the same topic\n"
    "- It has different confidence levels based on different evidence\n"
    "- It references different sources or methodologies\n"
    "- The wording is similar but the meaning differs in any research-relevant way\n"
    "- It provides quantitative data that differs (even slightly)\n"
    "- It applies to a different context, population, or condition\n"
    "\n"
    "## CRITICAL INSTRUCTION\n"
    "When in doubt, mark as NOT_DUPLICATE. It is far better to keep potentially useful research findings "
    "than to accidentally discard nuanced or valuable information. Research quality depends on preserving "
    "subtle distinctions.\n"
    "\n"
    "---\n"
    "\n"
    "## NEW {node_type_upper} TO CHECK:\n"
    "Statement: \"{new_statement}\"\n"
    "{extra_info}\n"
    "\n"
    "## EXISTING {node_type_upper}S TO COMPARE:\n"
    "{candidates_formatted}\n"
    "\n"
    "---\n"
    "\n"
    "## Your Task\n"
    "For each candidate, determine if the NEW item is a duplicate of it.\n"
    "Respond with EXACTLY one line per candidate in this format:\n"
    "\n"
    "CANDIDATE_1: DUPLICATE or NOT_DUPLICATE - [brief reason]\n"
    "CANDIDATE_2: DUPLICATE or NOT_DUPLICATE - [brief reason]\n"
    "... and so on for each candidate\n"
    "\n"
    "## Your Analysis:\n";

namespace {

// Text of the JSON value: a string as it is, anything else in its JSON form.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

std::string format_candidates(const std::vector<Json>& candidates, std::string_view /*node_type*/) {
  std::string out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Json& c = candidates[i];
    if (!c.is_object()) throw std::invalid_argument("A duplicate candidate must be a mapping");
    const double similarity = c.contains("similarity") ? c.at("similarity").get<double>() : 0.0;
    const std::string statement = c.contains("statement") ? text_of(c.at("statement")) : std::string();
    const std::string id = c.contains("id") ? text_of(c.at("id")) : std::string("unknown");
    const auto percent = static_cast<long long>(std::trunc(similarity * 100.0));
    if (i > 0) out += "\n\n";
    out += "CANDIDATE_" + std::to_string(i + 1) + " (ID: " + id + ", Similarity: " + std::to_string(percent) +
           "%):\n  Statement: \"" + statement + "\"";
  }
  return out;
}

std::string build_duplicate_check_prompt(std::string_view node_type, const std::string& new_statement,
                                         const std::vector<Json>& candidates, std::optional<double> confidence,
                                         const std::optional<std::string>& extra_context) {
  std::vector<std::string> extra;
  if (confidence) extra.push_back("Confidence: " + text::fixed(*confidence, 2));
  if (extra_context && !extra_context->empty()) extra.push_back("Context: " + *extra_context);
  const std::string extra_info = text::join(extra, "\n");
  const std::string upper = text::upper(node_type);
  const std::string formatted = format_candidates(candidates, node_type);

  // One pass over the template: inserted values are never scanned again.
  const std::string& t = DUPLICATE_CHECK_PROMPT;
  std::string out;
  out.reserve(t.size() + new_statement.size() + formatted.size());
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t open = t.find('{', pos);
    if (open == std::string::npos) {
      out.append(t, pos, std::string::npos);
      break;
    }
    out.append(t, pos, open - pos);
    const std::size_t close = t.find('}', open);
    const std::string name = t.substr(open + 1, close - open - 1);
    if (name == "node_type_upper")
      out += upper;
    else if (name == "new_statement")
      out += new_statement;
    else if (name == "extra_info")
      out += extra_info;
    else if (name == "candidates_formatted")
      out += formatted;
    else
      out.append(t, open, close - open + 1);
    pos = close + 1;
  }
  return out;
}

std::vector<bool> parse_duplicate_response(const std::string& response, int num_candidates) {
  std::vector<bool> verdicts(num_candidates > 0 ? static_cast<std::size_t>(num_candidates) : 0, false);
  for (const std::string& raw : text::split(text::strip(response), '\n')) {
    const std::string line = text::upper(text::strip(raw));
    for (int n = 1; n <= num_candidates; ++n) {
      const std::string prefix = "CANDIDATE_" + std::to_string(n) + ":";
      if (!text::starts_with(line, prefix)) continue;
      if (text::starts_with(text::strip(std::string_view(line).substr(prefix.size())), "DUPLICATE"))
        verdicts[static_cast<std::size_t>(n - 1)] = true;
      break;
    }
  }
  return verdicts;
}

}  // namespace velmora::sdk::dedup
