// Knowledge combiners: the strategies that decide what a merge of a foreign investigation
// snapshot brings into an existing investigation. A combiner only decides; the merge command has
// its decision applied by a separate step, and nothing in a decision can name the target
// investigation's own properties (its research question above all).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

#pragma GCC visibility push(default)

namespace velmora::mergers {

// One finding, hypothesis or challenge to be added or skipped. `data` is the source record's
// property map with its `id` entry set to `id`; `action` repeats the list the item sits in.
struct MergeItem {
  MergeItem(std::string id_, std::string type_, Json data_, std::string action_ = "add", std::string reason_ = "")
      : id(std::move(id_)),
        type(std::move(type_)),
        data(std::move(data_)),
        action(std::move(action_)),
        reason(std::move(reason_)) {}

  std::string id;
  std::string type;  // "finding", "hypothesis" or "challenge"
  Json data;
  std::string action = "add";
  std::string reason;

  bool operator==(const MergeItem&) const = default;
};

// What a combiner decided for one source snapshot and one target investigation. Edges are the
// source's edge mappings ({source, type, target, ...}), unchanged.
struct MergeDecision {
  std::vector<MergeItem> findings_to_add;
  std::vector<MergeItem> findings_to_skip;
  std::vector<MergeItem> hypotheses_to_add;
  std::vector<MergeItem> hypotheses_to_skip;
  std::vector<MergeItem> challenges_to_add;
  std::vector<MergeItem> challenges_to_skip;
  std::vector<Json> edges_to_add;
  std::vector<Json> edges_to_skip;
  std::vector<std::string> warnings;

  // Items of the three record kinds; edges are not counted.
  std::int64_t total_to_add() const;
  std::int64_t total_to_skip() const;
  // Something to write: an item or an edge to add. Skips and warnings do not count.
  bool has_content() const;

  bool operator==(const MergeDecision&) const = default;
};

struct MergeResult {
  explicit MergeResult(bool success_, std::int64_t findings = 0, std::int64_t hypotheses = 0,
                       std::int64_t challenges = 0, std::int64_t edges = 0, std::int64_t skipped = 0,
                       std::vector<std::string> errors_ = {})
      : success(success_),
        findings_added(findings),
        hypotheses_added(hypotheses),
        challenges_added(challenges),
        edges_added(edges),
        items_skipped(skipped),
        errors(std::move(errors_)) {}

  bool success;
  std::int64_t findings_added = 0;
  std::int64_t hypotheses_added = 0;
  std::int64_t challenges_added = 0;
  std::int64_t edges_added = 0;
  std::int64_t items_skipped = 0;
  std::vector<std::string> errors;

  bool operator==(const MergeResult&) const = default;
};

// The base of every combiner. `analyze` reads its two inputs (a snapshot of format version 3 and
// the target's {findings, hypotheses, challenges, edges}), changes neither, and touches no
// database, file or network. A missing list counts as empty; a list that is not a list, an entry
// that is not a mapping, or an identifier that is a list or a mapping throws std::invalid_argument.
class KnowledgeCombiner {
 public:
  explicit KnowledgeCombiner(std::string name = "base", std::string version = "1.0.0");
  virtual ~KnowledgeCombiner() = default;

  virtual MergeDecision analyze(const Json& source_data, const Json& target_data,
                                const std::string& target_inv_id) const = 0;
  // {"name", "version", "description"}, in this order.
  virtual Json get_info() const;

  std::string name;
  std::string version;
  std::string description;
};

// Adds what the target does not hold yet: a finding is present when its id or its exact
// statement is, a hypothesis or challenge when its id is. An edge is added only when both ends
// will exist once the merge is applied.
class BasicKnowledgeCombiner : public KnowledgeCombiner {
 public:
  BasicKnowledgeCombiner();
  MergeDecision analyze(const Json& source_data, const Json& target_data,
                        const std::string& target_inv_id) const override;
};

// Adds everything but records whose id the target already holds, and every edge. Records without
// an id get one that includes the current time, so each analysis generates new ones.
class AdditiveKnowledgeCombiner : public KnowledgeCombiner {
 public:
  AdditiveKnowledgeCombiner();
  MergeDecision analyze(const Json& source_data, const Json& target_data,
                        const std::string& target_inv_id) const override;
};

// Adds findings whose confidence reaches the threshold, hypotheses that are validated or reach
// it, and challenges still open; edges only between the target's records and the findings and
// hypotheses this merge adds.
class StrictKnowledgeCombiner : public KnowledgeCombiner {
 public:
  explicit StrictKnowledgeCombiner(double confidence_threshold = 0.7);
  MergeDecision analyze(const Json& source_data, const Json& target_data,
                        const std::string& target_inv_id) const override;

  double confidence_threshold;
};

// The record's text form ({'statement': 'x', 'confidence': 0.8}), the ground of generated ids.
std::string record_text_form(const Json& record);
// prefix + "_" + the first 8 hex digits of MD5(text form): equal records, equal ids.
std::string generate_record_id(const Json& record, const std::string& prefix);

inline constexpr const char* DEFAULT_MERGER = "basic";

// Refused names throw std::invalid_argument:
// "Unknown merger '<name>'. Available: basic, additive, strict".
std::unique_ptr<KnowledgeCombiner> get_knowledge_combiner(const std::optional<std::string>& name = std::nullopt);
// [{name, version, description, default}] for basic, additive and strict, in this order.
Json list_available_mergers();

}  // namespace velmora::mergers

#pragma GCC visibility pop
