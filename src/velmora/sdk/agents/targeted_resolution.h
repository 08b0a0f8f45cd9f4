// The targeted resolution agent works on one challenge intensively, attempt after attempt, each
// under a time limit: it asks for short literature queries, searches the configured sources one
// at a time (each search in a one-worker pool under its own limit), screens and analyses the
// documents into source-backed findings, reasons over everything gathered so far, proposes
// hypotheses and has the model judge whether the evidence resolves the challenge. A resolution
// counts only when the model marks it resolved and its confidence reaches min_confidence.
//
// Time limits are deadlines, not signals: an attempt's deadline is handed down to every step and
// checked between steps, in the pauses, around each model request (whose own request time-out
// bounds it) and in the wait for each source search. When it has passed, the step raises
// TimeoutException, which ends the attempt where it stands; the next attempt starts afresh with
// everything gathered so far.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/sdk/agents/base.h"
#include "velmora/sdk/sources/base.h"
#include "velmora/errors.h"

namespace velmora::sdk::agents {

// ---------------------------------------------------------------------------------------------
// Time

// The attempt's time limit has passed: the attempt ends wherever it stands. Not a source time-out.
class TimeoutException : public VelmoraError {
 public:
  explicit TimeoutException(const std::string& message = "Operation timed out")
      : VelmoraError(message, platform::ErrorKind::timeout) {}
};

// The wait for one source's search ran out; the search goes on with the next source.
class SourceTimeoutError : public VelmoraError {
 public:
  explicit SourceTimeoutError(const std::string& message) : VelmoraError(message, platform::ErrorKind::timeout) {}
};

// The agent's view of time, replaceable in tests.
class AgentClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Seconds = std::chrono::duration<double>;

  virtual ~AgentClock() = default;
  virtual TimePoint now() const { return std::chrono::steady_clock::now(); }
  virtual void sleep_for(Seconds duration);
};

// The point in time by which an attempt must be done; a default Deadline sets no limit.
class Deadline {
 public:
  Deadline() = default;
  // `seconds` from the clock's now; the clock must outlive the deadline.
  Deadline(const AgentClock& clock, double seconds);

  bool is_limited() const { return clock_ != nullptr; }
  bool expired() const;
  // Throws TimeoutException when the limit has passed.
  void check() const;
  // The time left (never negative), or nullopt without a limit.
  std::optional<AgentClock::Seconds> remaining() const;
  // A pause of `seconds` cut short by the limit, which then throws TimeoutException.
  void sleep(AgentClock& clock, double seconds) const;

 private:
  const AgentClock* clock_ = nullptr;
  AgentClock::TimePoint at_{};
};

// The scope of one attempt: its body runs under a deadline of `seconds` (none when 0 or less).
// A TimeoutException that ends the body is reported to on_timeout with its text and stops here;
// any other error passes through.
class AttemptTimeout {
 public:
  using OnTimeout = std::function<void(const std::string& message)>;

  explicit AttemptTimeout(int seconds, OnTimeout on_timeout = nullptr, std::shared_ptr<AgentClock> clock = nullptr);

  // True when the body was ended by the time limit.
  bool run(const std::function<void(const Deadline&)>& body);

  int seconds;
  OnTimeout on_timeout;

 private:
  std::shared_ptr<AgentClock> clock_;
};

// ---------------------------------------------------------------------------------------------
// Sources

using SourcePtr = std::shared_ptr<sources::DataSource>;

// How the agent gets its source objects; tests hand in fakes.
struct SourceFactory {
  // The source stored under `key` ("pubmed", ..., "web"), given the key text where the source
  // takes one. Throws std::invalid_argument for a key that names no source.
  std::function<SourcePtr(const std::string& key, const std::optional<std::string>& api_key)> make;
};

// The factory of the real sources.
SourceFactory default_source_factory();

// The keys of the source set, in the order in which sources are added and searched.
const std::vector<std::string>& source_keys();

// ---------------------------------------------------------------------------------------------
// The agent

// The constructor's settings, in the order callers know them.
struct TargetedResolutionSettings {
  int max_attempts = 10;
  double min_confidence = 0.7;
  bool use_pubmed = true;
  bool use_semantic_scholar = false;
  bool use_openalex = true;
  bool use_biorxiv = false;
  bool use_medrxiv = false;
  bool use_arxiv = true;
  bool use_web = false;
  bool use_perplexity = true;
  std::optional<std::string> pubmed_api_key{};
  std::optional<std::string> semantic_scholar_api_key{};
  // Nothing or empty: the environment variable PERPLEXITY_API_KEY.
  std::optional<std::string> perplexity_api_key{};
  int attempt_timeout = 180;  // seconds per attempt; 0 sets no limit
  int max_results_per_source = 5;
  // The agent program's terminal, where a source's time-out line goes: the program that runs the
  // agent hands its own. None writes none.
  std::ostream* terminal = nullptr;
};

class TargetedResolutionAgent : public BaseSwarmAgent {
 public:
  using Challenge = structures::Challenge;

  explicit TargetedResolutionAgent(LLMBackendPtr llm, TargetedResolutionSettings settings = {},
                                   OnEvent on_event = nullptr, SourceFactory factory = default_source_factory(),
                                   std::shared_ptr<AgentClock> clock = nullptr);

  SwarmRole role() const override { return SwarmRole::RESOLUTION_AGENT; }
  std::string _get_default_system_prompt() const override;

  // resolve_with_focus() of a new challenge whose statement is `text`, with a copy of the
  // context's findings taken before the resolution starts.
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;

  // Works on one challenge until an attempt resolves it or max_attempts have run. Returns the
  // resolved result (resolved, challenge_id, challenge, solution, confidence,
  // supporting_evidence, sources, attempts, remaining_gaps) or the max-attempts result
  // (resolved, challenge_id, challenge, partial_solution, confidence, accumulated_evidence,
  // sources, attempts, remaining_gaps). Findings and hypotheses it creates are added to the
  // context; on success the challenge is marked resolved and the resolution recorded. The first
  // five existing findings seed the evidence; the list is read again at every attempt, so it may
  // be the context's own buffer.
  Json resolve_with_focus(const ChallengePtr& challenge, ResearchContext* context = nullptr,
                          const std::vector<FindingPtr>& existing_findings = {});

  // The open challenges of the list, high priority first, at most max_challenges of them, each
  // resolved with the findings the context holds after the previous one.
  std::vector<Json> batch_resolve_focused(const std::vector<ChallengePtr>& challenges,
                                          ResearchContext* context = nullptr,
                                          const std::vector<FindingPtr>& existing_findings = {},
                                          int max_challenges = 5);

  // ---- the steps of an attempt, each bounded by the attempt's deadline ----------------------

  // Up to three short literature queries for the challenge.
  std::vector<std::string> _generate_search_queries(const Challenge& challenge, ResearchContext* context = nullptr,
                                                    const Deadline& deadline = {});

  // The documents that the queries find in the sources, at most max_total_results; each document
  // holds source (the source key), title, content (2500 characters), url, authors (5), metadata
  // and query. A failing or slow source is reported and skipped.
  std::vector<Json> _search_sources(const std::vector<std::string>& queries, int max_total_results = 15,
                                    double rate_limit_seconds = 0.5, double timeout_per_source = 60.0,
                                    const Deadline& deadline = {});

  // True when one of the first five key terms of the challenge occurs in the document's title or
  // in the first 500 characters of its content. No model call.
  bool _is_source_relevant(const Json& source, const Challenge& challenge) const;

  // The model's extraction of what the document states about the challenge, plus source_title
  // and source_url.
  Json _analyze_source(const Json& source, const Challenge& challenge, const Deadline& deadline = {});

  // The run's findings that directly address the challenge, as insight texts.
  std::vector<std::string> _extract_context_insights(const Challenge& challenge,
                                                     const std::vector<FindingPtr>& existing_findings,
                                                     const Deadline& deadline = {});

  // The model's cross-reference of the attempt's documents with the run's findings.
  Json _combined_reasoning(const Challenge& challenge, const std::vector<Json>& sources,
                           const std::vector<FindingPtr>& existing_findings, ResearchContext* context,
                           const Deadline& deadline = {});

  // Patterns, connections and hypotheses over the verified findings, with the model's verdict:
  // reasoned_insights, hypotheses, hypotheses_raw, gaps, suggested_queries, synthesis,
  // can_resolve, proposed_answer, confidence.
  Json _intelligent_reasoning(const Challenge& challenge, const std::vector<std::string>& verified_findings,
                              ResearchContext* context, const Deadline& deadline = {});

  // The model's judgement of the attempt, completed with defaults for resolved, solution,
  // confidence, supporting_evidence, sources_used, remaining_gaps and next_search_queries.
  Json _synthesize_resolution(const Challenge& challenge, const std::vector<std::string>& accumulated_evidence,
                              const std::vector<std::string>& key_findings, const std::vector<Json>& proposed_solutions,
                              ResearchContext* context, int attempt, const Deadline& deadline = {});

  // The prompt templates.
  static const std::string_view search_query_prompt;
  static const std::string_view source_analysis_prompt;
  static const std::string_view resolution_synthesis_prompt;

  int max_attempts;
  double min_confidence;
  int attempt_timeout;
  int max_results_per_source;
  bool use_pubmed;
  bool use_perplexity;
  bool use_semantic_scholar;
  bool use_openalex;
  bool use_biorxiv;
  bool use_medrxiv;
  bool use_arxiv;
  bool use_web;
  // Source key -> source, in the order of source_keys().
  std::vector<std::pair<std::string, SourcePtr>> sources;
  std::ostream* terminal;

 private:
  // One model request under the deadline.
  std::string ask(const std::string& prompt, const Deadline& deadline);
  std::vector<Json> _search_source_with_timeout(const std::string& source_name, sources::DataSource& source,
                                                const std::string& query, double timeout, const Deadline& deadline);

  std::shared_ptr<AgentClock> clock_;
};

}  // namespace velmora::sdk::agents
