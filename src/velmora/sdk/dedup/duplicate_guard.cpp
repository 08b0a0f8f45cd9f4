#include "velmora/sdk/dedup/duplicate_guard.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <typeinfo>

#include "platform/log.h"
#include "velmora/sdk/dedup/prompts.h"
#include "velmora/sdk/llm/backend.h"

namespace velmora::sdk::dedup {

namespace {

auto logger() { return platform::log::logger("velmora.sdk.dedup.duplicate_guard"); }

Json fresh_stats() {
  Json s = Json::object();
  s["checked"] = 0;
  s["duplicates_found"] = 0;
  s["unique"] = 0;
  s["llm_calls"] = 0;
  return s;
}

void bump(Json& stats, const char* key) { stats[key] = stats[key].get<long long>() + 1; }

// The stable name of an error's type.
std::string kind_of(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

DuplicateGuard::DuplicateGuard(std::filesystem::path workspace_path_, LLMFunc llm_func_, double similarity_threshold_,
                               int batch_size_, bool enabled_)
    : workspace_path(std::move(workspace_path_)),
      llm_func(std::move(llm_func_)),
      similarity_threshold(similarity_threshold_),
      batch_size(batch_size_),
      enabled(enabled_),
      stats(fresh_stats()) {}

EmbeddingGenerator& DuplicateGuard::embedding_generator() {
  if (!_embedding_generator) {
    _embedding_generator = &get_embedding_generator();
    if (notices != nullptr) EmbeddingGenerator::set_notices(notices, notices_terminal);
    if (hub_limits) EmbeddingGenerator::set_hub_limits(hub_limits);
  }
  return *_embedding_generator;
}

VectorIndex& DuplicateGuard::vector_index() {
  if (!_vector_index) _vector_index = std::make_unique<VectorIndex>(workspace_path);
  return *_vector_index;
}

void DuplicateGuard::report_error(const std::exception& e) {
  if (!_logged_errors) _logged_errors.emplace();
  if (_logged_errors->insert(kind_of(e)).second && notices != nullptr) {
    *notices << "Error checking duplicate: " << e.what()
             << "\n";  // error-text: the guard's own report; the check goes on
    notices->flush();
  }
  logger()->debug("Error checking duplicate: {}", e.what());
}

DuplicateCheckResult DuplicateGuard::check_duplicate(const std::string& node_type, const std::string& statement,
                                                     const std::optional<std::string>& investigation_id,
                                                     std::optional<double> confidence, bool skip_llm,
                                                     const std::optional<std::string>& exclude_id) {
  if (!enabled) return {};
  bump(stats, "checked");
  try {
    const std::vector<float> embedding = embedding_generator().generate(statement);
    // One more than the batch, so that dropping the record's own entry still leaves a full batch.
    const bool excluding = exclude_id.has_value();
    std::vector<Json> candidates = vector_index().query_similar(
        node_type, embedding, similarity_threshold, excluding ? batch_size + 1 : batch_size, investigation_id);
    if (excluding) {
      std::erase_if(candidates, [&](const Json& c) { return c.value("id", std::string()) == *exclude_id; });
      if (batch_size >= 0 && candidates.size() > static_cast<std::size_t>(batch_size))
        candidates.resize(static_cast<std::size_t>(batch_size));
    }

    if (candidates.empty()) {
      bump(stats, "unique");
      logger()->debug("No similar {}s found (unique)", node_type);
      return {};
    }
    logger()->debug("Found {} similar {}s, verifying with LLM", candidates.size(), node_type);

    if (llm_func && !skip_llm) {
      DuplicateCheckResult verdict = _verify_with_llm(node_type, statement, candidates, confidence);
      if (verdict.is_duplicate) {
        bump(stats, "duplicates_found");
        logger()->info("Duplicate {} detected (matches {})", node_type, verdict.existing_node_id.value_or(""));
        return verdict;
      }
      bump(stats, "unique");
      logger()->debug("LLM verified as unique despite similarity");
      return {};
    }

    const Json& best = candidates.front();
    if (best.at("similarity").get<double>() > 0.95) {
      bump(stats, "duplicates_found");
      std::string id = best.at("id").get<std::string>();
      logger()->info("High-similarity duplicate {} detected (matches {})", node_type, id);
      return {true, id};
    }
    bump(stats, "unique");
    return {};
  } catch (const std::exception& e) {
    ++failed_checks;
    if (!failure)
      failure = dynamic_cast<const EmbeddingRuntimeMissingError*>(&e) ? std::string("no embedding model") : e.what();
    report_error(e);
    return {};
  }
}

DuplicateCheckResult DuplicateGuard::_verify_with_llm(const std::string& node_type, const std::string& statement,
                                                      const std::vector<Json>& candidates,
                                                      std::optional<double> confidence) {
  bump(stats, "llm_calls");
  const std::string prompt = build_duplicate_check_prompt(node_type, statement, candidates, confidence);
  try {
    const std::string reply = llm_func(prompt);
    const std::vector<bool> verdicts = parse_duplicate_response(reply, static_cast<int>(candidates.size()));
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
      if (verdicts[i]) return {true, candidates.at(i).at("id").get<std::string>()};
    }
    return {};
  } catch (const std::exception& e) {
    logger()->error("LLM verification failed: {}", e.what());
    return {};
  }
}

bool DuplicateGuard::add_to_store(const std::string& node_type, const std::string& node_id,
                                  const std::string& statement, const std::optional<std::string>& investigation_id,
                                  const std::optional<Json>& metadata) {
  if (!enabled) return true;
  try {
    const std::vector<float> embedding = embedding_generator().generate(statement);
    return vector_index().add(node_type, node_id, statement, embedding, investigation_id, metadata);
  } catch (const EmbeddingRuntimeMissingError& e) {
    // Every record stored would say the same, install hint and all: once per process, as the
    // warning it is (the run goes on without duplicate detection).
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      logger()->warn("Duplicate detection is off: {}", e.what());
    else
      logger()->debug("Failed to add to vector index: {}", e.what());
    return false;
  } catch (const std::exception& e) {
    logger()->error("Failed to add to vector index: {}", e.what());
    return false;
  }
}

bool DuplicateGuard::remove_from_store(const std::string& node_type, const std::string& node_id) {
  if (!enabled) return true;
  return vector_index().delete_(node_type, node_id);
}

Json DuplicateGuard::get_stats() {
  Json out = stats;
  VectorIndex& index = vector_index();
  out["findings_count"] = index.count("finding");
  out["hypotheses_count"] = index.count("hypothesis");
  out["challenges_count"] = index.count("challenge");
  return out;
}

void DuplicateGuard::reset_stats() {
  stats = fresh_stats();
  failed_checks = 0;
  failure.reset();
}

std::unique_ptr<DuplicateGuard> create_duplicate_guard(std::filesystem::path workspace_path,
                                                       std::shared_ptr<llm::LLMBackend> llm_backend,
                                                       const std::optional<Json>& config) {
  const Json settings = config && config->is_object() && !config->empty() ? *config : Json::object();
  LLMFunc func;
  if (llm_backend) {
    func = [backend = std::move(llm_backend)](const std::string& prompt) { return backend->generate(prompt).content; };
  }
  const double threshold = settings.contains("similarity_threshold") ? settings["similarity_threshold"].get<double>()
                                                                     : DEFAULT_SIMILARITY_THRESHOLD;
  const int batch = settings.contains("batch_size") ? settings["batch_size"].get<int>() : DEFAULT_BATCH_SIZE;
  const bool enabled = settings.contains("enabled") ? settings["enabled"].get<bool>() : true;
  return std::make_unique<DuplicateGuard>(std::move(workspace_path), std::move(func), threshold, batch, enabled);
}

}  // namespace velmora::sdk::dedup
