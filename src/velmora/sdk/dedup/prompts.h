// The prompt with which a language model judges whether a new finding, hypothesis or challenge
// repeats one of the close stored items that the vector search found, and the reading of its
// one-line-per-candidate verdicts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace velmora::sdk::dedup {

using Json = velmora::Json;

// Placeholders, filled by name in one pass: {node_type_upper} (twice), {new_statement},
// {extra_info}, {candidates_formatted}.
extern const std::string DUPLICATE_CHECK_PROMPT;

// The numbered candidate blocks, one empty line between two. A candidate is a mapping as the
// vector index returns it; "similarity", "statement" and "id" are read (defaults 0, "" and
// "unknown"). Throws when a candidate is not a mapping or a value is of the wrong kind.
std::string format_candidates(const std::vector<Json>& candidates, std::string_view node_type);

std::string build_duplicate_check_prompt(std::string_view node_type, const std::string& new_statement,
                                         const std::vector<Json>& candidates,
                                         std::optional<double> confidence = std::nullopt,
                                         const std::optional<std::string>& extra_context = std::nullopt);

// One verdict per candidate, in candidate order: true where a line "CANDIDATE_<n>: DUPLICATE..."
// (any case) names it.
std::vector<bool> parse_duplicate_response(const std::string& response, int num_candidates);

}  // namespace velmora::sdk::dedup
