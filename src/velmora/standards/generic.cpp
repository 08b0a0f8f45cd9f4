#include "velmora/standards/generic.h"

#include <algorithm>

#include "platform/text.h"
#include "velmora/utils/export.h"

namespace velmora::standards {

namespace text = platform::text;

namespace {

constexpr const char* kCountQuery = "MATCH (n) RETURN count(n) as count LIMIT 1";
constexpr const char* kNodesWithoutIdQuery = "MATCH (n) WHERE n.id IS NULL RETURN count(n) as count LIMIT 1";
constexpr const char* kLabelsQuery = "CALL db.labels() YIELD label RETURN collect(label) as labels";

// ['a', 'b']: the list form the error message shows the reserved labels in.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

std::optional<std::vector<std::string>> none_if_empty(std::vector<std::string> items) {
  if (items.empty()) return std::nullopt;
  return items;
}

}  // namespace

const std::vector<std::string>& GenericStandardV1::reserved_labels() {
  static const std::vector<std::string> labels{"_VelmoraSystem", "_VelmoraMeta", "_VelmoraInternal"};
  return labels;
}

ValidationResult GenericStandardV1::validate_database(const utils::DatabaseTarget& db) const {
  std::vector<std::string> errors, warnings, suggestions;
  if (!execute_cypher(db, kCountQuery).first) {
    return ValidationResult{.is_valid = false, .errors = std::vector<std::string>{"Cannot connect to database"}};
  }
  auto [labels_ok, labels_output] = execute_cypher(db, kLabelsQuery);
  if (labels_ok && !labels_output.empty()) {
    std::vector<std::string> reserved;
    for (const auto& label : _parse_labels(labels_output)) {
      const auto& r = reserved_labels();
      if (std::find(r.begin(), r.end(), label) != r.end()) reserved.push_back(label);
    }
    if (!reserved.empty()) errors.push_back("Reserved labels in use: " + quoted_list(reserved));

    auto [id_ok, id_output] = execute_cypher(db, kNodesWithoutIdQuery);
    if (auto n = utils::plain_count(id_output); id_ok && n && *n > 0) {
      warnings.push_back("Some nodes lack 'id' property - recommended for all nodes");
      suggestions.push_back("Consider adding unique 'id' properties to all nodes");
    }
  }
  const bool valid = errors.empty();
  return ValidationResult{.is_valid = valid,
                          .errors = none_if_empty(std::move(errors)),
                          .warnings = none_if_empty(std::move(warnings)),
                          .suggestions = none_if_empty(std::move(suggestions))};
}

std::optional<std::string> GenericStandardV1::get_migration_guide(const std::string&) const { return std::nullopt; }

std::vector<std::string> GenericStandardV1::_parse_labels(const std::string& output) {
  auto open = output.find('[');
  auto close = output.find(']');
  if (open == std::string::npos || close == std::string::npos) return {};
  std::string inner = close > open ? output.substr(open + 1, close - open - 1) : "";
  std::vector<std::string> labels;
  for (const auto& piece : text::split(inner, ',')) {
    std::string label = text::strip(piece);
    if (label.empty()) continue;
    auto b = label.find_first_not_of('"');
    label = b == std::string::npos ? "" : label.substr(b, label.find_last_not_of('"') - b + 1);
    labels.push_back(label);
  }
  return labels;
}

}  // namespace velmora::standards
