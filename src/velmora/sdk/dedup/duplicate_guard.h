// The duplicate guard: before a finding, hypothesis or challenge is stored, embeds its statement,
// searches the workspace's vector index for close statements of the same kind and, when there
// are any, lets a language model judge them (without one, only a near-identical match counts).
// After the record is stored, its statement goes into the index.
//
// A check never fails towards its caller: anything that goes wrong counts as no duplicate, and
// the first error of each kind is printed once on standard error.
//
//   DuplicateGuard guard(workspace_dir, llm_func);
//   auto [dup, id] = guard.check_duplicate("finding", f.statement, investigation_id, f.confidence);
//   if (!dup && store(f)) guard.add_to_store("finding", f.id, f.statement, investigation_id);
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/json.h"
#include "velmora/sdk/dedup/embeddings.h"
#include "velmora/sdk/dedup/vector_index.h"

namespace velmora::sdk::llm {
class LLMBackend;
}

namespace velmora::sdk::dedup {

inline constexpr double DEFAULT_SIMILARITY_THRESHOLD = 0.85;
inline constexpr int DEFAULT_BATCH_SIZE = 10;

// Prompt text in, reply text out; may throw.
using LLMFunc = std::function<std::string(const std::string& prompt)>;

struct DuplicateCheckResult {
  bool is_duplicate = false;
  std::optional<std::string> existing_node_id{};
  bool operator==(const DuplicateCheckResult&) const = default;
};

class DuplicateGuard {
 public:
  DuplicateGuard(std::filesystem::path workspace_path, LLMFunc llm_func = {},
                 double similarity_threshold = DEFAULT_SIMILARITY_THRESHOLD, int batch_size = DEFAULT_BATCH_SIZE,
                 bool enabled = true);

  EmbeddingGenerator& embedding_generator();
  VectorIndex& vector_index();

  // `exclude_id` names the record being checked when it may already be in the index (a record
  // stored earlier and now saved again): its own entry is never a candidate.
  DuplicateCheckResult check_duplicate(const std::string& node_type, const std::string& statement,
                                       const std::optional<std::string>& investigation_id = std::nullopt,
                                       std::optional<double> confidence = std::nullopt, bool skip_llm = false,
                                       const std::optional<std::string>& exclude_id = std::nullopt);

  DuplicateCheckResult _verify_with_llm(const std::string& node_type, const std::string& statement,
                                        const std::vector<Json>& candidates,
                                        std::optional<double> confidence = std::nullopt);

  bool add_to_store(const std::string& node_type, const std::string& node_id, const std::string& statement,
                    const std::optional<std::string>& investigation_id = std::nullopt,
                    const std::optional<Json>& metadata = std::nullopt);
  // Errors of the index reach the caller.
  bool remove_from_store(const std::string& node_type, const std::string& node_id);

  // "checked", "duplicates_found", "unique", "llm_calls", then the index counts
  // "findings_count", "hypotheses_count", "challenges_count".
  Json get_stats();
  void reset_stats();

  const std::filesystem::path workspace_path;
  LLMFunc llm_func;
  double similarity_threshold;
  int batch_size;
  bool enabled;
  Json stats;
  // Checks that could not be made (counted in "checked" too), and why the first one failed ("no
  // embedding model" when the encoder cannot be had): a guard whose every check failed looked for
  // no duplicates at all.
  int failed_checks = 0;
  std::optional<std::string> failure;
  // Where the report of a failed check goes (once for each kind of failure), and the embedding
  // model's download banners and progress: the standard error of the program that runs the guard,
  // handed in by that program with whether it is a terminal; none: the log alone.
  std::ostream* notices = nullptr;
  bool notices_terminal = false;
  // The bounds on the embedding model's download, from that program's configuration; none: the
  // model is taken from the cache alone.
  std::optional<HubLimits> hub_limits;

 private:
  void report_error(const std::exception& e);

  EmbeddingGenerator* _embedding_generator = nullptr;
  std::unique_ptr<VectorIndex> _vector_index;
  std::optional<std::set<std::string>> _logged_errors;
};

// A guard over the backend's generate (prompt alone; the reply's content) and the settings
// "similarity_threshold", "batch_size" and "enabled". The guard keeps the backend alive.
std::unique_ptr<DuplicateGuard> create_duplicate_guard(std::filesystem::path workspace_path,
                                                       std::shared_ptr<llm::LLMBackend> llm_backend = nullptr,
                                                       const std::optional<Json>& config = std::nullopt);

}  // namespace velmora::sdk::dedup
