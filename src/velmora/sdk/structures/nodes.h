// The records of a research run: findings, challenges, hypotheses, resolutions, challenge
// syntheses and research nodes, with the kinds and statuses they carry and the rule that gives
// each its identifier.
//
// Every record is a plain struct of public fields (the `...Fields` aggregate, so records can be
// built by name with designated initializers) and a thin record type on top that finishes every
// construction the same way: identifier, status and confidence bounds. Records that several
// holders share (a node's lists, the tree, the context buffers) travel as std::shared_ptr.
#pragma once

#include "platform/json.h"
#include "platform/time.h"
#include "velmora/errors.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::sdk::structures {

using Json = velmora::Json;
using Timestamp = velmora::platform::time::TimePoint;

// A text that names no member of an enumeration, and similar bad values.
class ValueError : public VelmoraError {
 public:
  explicit ValueError(const std::string& message) : VelmoraError(message, platform::ErrorKind::invalid_input) {}
};

// A value of the wrong kind, such as a confidence that is no number.
class TypeError : public VelmoraError {
 public:
  explicit TypeError(const std::string& message) : VelmoraError(message, platform::ErrorKind::type) {}
};

// ---------------------------------------------------------------------------------------------
// Kinds and statuses

enum class NodeType {
  ROOT_QUESTION,
  CHALLENGE,
  SUB_CHALLENGE,
  HYPOTHESIS,
  FINDING,
  DISCOVERY,
  SOLUTION,
  DEAD_END,
  EVIDENCE,
  QUESTION,
};

enum class NodeStatus {
  OPEN,
  IN_PROGRESS,
  RESOLVED,
  PARTIALLY_RESOLVED,
  PAUSED,
  NEEDS_DECOMPOSITION,
  BLOCKED,
  ABANDONED,
  VALIDATED,
  INVALIDATED,
};

inline constexpr std::array<NodeType, 10> ALL_NODE_TYPES = {
    NodeType::ROOT_QUESTION, NodeType::CHALLENGE, NodeType::SUB_CHALLENGE, NodeType::HYPOTHESIS, NodeType::FINDING,
    NodeType::DISCOVERY,     NodeType::SOLUTION,  NodeType::DEAD_END,      NodeType::EVIDENCE,   NodeType::QUESTION,
};

inline constexpr std::array<NodeStatus, 10> ALL_NODE_STATUSES = {
    NodeStatus::OPEN,      NodeStatus::IN_PROGRESS,         NodeStatus::RESOLVED, NodeStatus::PARTIALLY_RESOLVED,
    NodeStatus::PAUSED,    NodeStatus::NEEDS_DECOMPOSITION, NodeStatus::BLOCKED,  NodeStatus::ABANDONED,
    NodeStatus::VALIDATED, NodeStatus::INVALIDATED,
};

// The stored text of a member ("root_question", "partially_resolved").
std::string_view value(NodeType type);
std::string_view value(NodeStatus status);

// The member whose text value is exactly `text`; anything else (a member's name, another case,
// the empty text) throws ValueError naming the text.
NodeType node_type_from_value(std::string_view text);
NodeStatus node_status_from_value(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Identifiers

// `prefix` followed by the first 12 hex digits of MD5(content + local ISO time). The time comes
// from the process-wide strictly increasing clock, so two calls never hash the same time text
// and identifiers made in one burst stay distinct.
std::string generate_id(std::string_view content, std::string_view prefix = "");

// Local ISO-8601 text of a record time ("2025-03-05T09:15:02.000417", no fraction at 0 µs).
std::string iso_text(const Timestamp& time);
// The reverse of iso_text; text that is no ISO-8601 date-time throws ValueError showing it.
Timestamp parse_iso_text(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Finding

struct FindingFields {
  std::string statement{};
  double confidence = 0.5;
  std::optional<std::string> explanation{};
  std::optional<std::string> reasoning{};
  std::vector<std::string> tags{};
  std::optional<std::string> evidence{};
  std::optional<std::string> source_context{};
  std::string category = "finding";
  std::optional<std::string> source{};
  std::vector<Json> sources{};
  std::optional<std::string> parent_id{};
  std::optional<std::string> parent_type{};
  std::string id = generate_id("finding");
  Timestamp created_at = velmora::platform::time::now();
  Json metadata = Json::object();

  bool operator==(const FindingFields&) const = default;
};

struct Finding : FindingFields {
  explicit Finding(FindingFields fields);
  // From the statement alone. A template, so that a braced list of designated fields always
  // picks the constructor above.
  template <class Text>
  requires std::convertible_to<Text, std::string>
  explicit Finding(Text&& statement)
      : Finding(FindingFields{.statement = std::string(std::forward<Text>(statement))}) {}

  Json to_dict() const;
  static Finding from_dict(const Json& data);
  std::string str() const;   // "[85%] statement"
  std::string repr() const;  // every field as name=value

  bool operator==(const Finding&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Challenge

struct ChallengeFields {
  std::string statement{};
  std::string challenge_type = "unknown";
  std::string priority = "medium";
  std::optional<std::string> parent_context{};
  std::optional<std::string> parent_id{};
  std::optional<std::string> parent_type{};
  int depth = 0;
  NodeStatus status = NodeStatus::OPEN;
  std::string id = generate_id("challenge");
  std::vector<std::string> sub_challenges{};
  std::vector<Json> resolution_attempts{};
  std::vector<Json> synthesis_history{};
  std::optional<Json> latest_synthesis{};
  Timestamp created_at = velmora::platform::time::now();
  std::optional<Timestamp> resolved_at{};
  Json metadata = Json::object();

  bool operator==(const ChallengeFields&) const = default;
};

struct Challenge : ChallengeFields {
  explicit Challenge(ChallengeFields fields);
  // From the statement alone (see Finding).
  template <class Text>
  requires std::convertible_to<Text, std::string>
  explicit Challenge(Text&& statement)
      : Challenge(ChallengeFields{.statement = std::string(std::forward<Text>(statement))}) {}

  // Stamps "timestamp" into the caller's map, keeps a copy and moves the status by the
  // attempt's confidence: >= 0.7 resolved (with a new resolved_at), >= 0.3 partially resolved.
  // A confidence that is no number throws TypeError after the attempt has been recorded.
  void add_resolution_attempt(Json& attempt);
  bool is_resolved() const;
  // Stamps "timestamp" into the caller's map and records it as the latest synthesis.
  void add_synthesis(Json& synthesis_dict);
  std::optional<std::string> get_synthesis_recommendation() const;

  Json to_dict() const;
  static Challenge from_dict(const Json& data);
  std::string str() const;  // "○ [medium] statement"
  std::string repr() const;

  bool operator==(const Challenge&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Hypothesis

struct HypothesisFields {
  std::string statement{};
  std::optional<std::string> rationale{};
  std::optional<std::string> test{};
  double confidence = 0.5;
  std::optional<std::string> parent_id{};
  std::optional<std::string> parent_type{};
  NodeStatus status = NodeStatus::OPEN;
  std::string id = generate_id("hypothesis");
  std::vector<std::string> supporting_evidence{};
  std::vector<std::string> contradicting_evidence{};
  Timestamp created_at = velmora::platform::time::now();
  std::optional<Timestamp> validated_at{};
  Json metadata = Json::object();
  std::optional<std::string> explanation{};
  std::optional<std::string> reasoning{};
  std::vector<std::string> tags{};
  std::vector<Json> sources{};
  std::optional<std::string> evidence_text{};
  std::optional<std::string> source_context{};
  std::optional<std::string> category{};

  bool operator==(const HypothesisFields&) const = default;
};

struct Hypothesis : HypothesisFields {
  explicit Hypothesis(HypothesisFields fields);
  // From the statement alone (see Finding).
  template <class Text>
  requires std::convertible_to<Text, std::string>
  explicit Hypothesis(Text&& statement)
      : Hypothesis(HypothesisFields{.statement = std::string(std::forward<Text>(statement))}) {}

  // Appends the evidence and moves the confidence by 0.1 towards 1.0 (supports) or 0.0.
  void add_evidence(const std::string& evidence, bool supports = true);
  void validate(bool validated = true);

  Json to_dict() const;
  static Hypothesis from_dict(const Json& data);
  std::string str() const;  // "💡 [50%] statement"
  std::string repr() const;

  bool operator==(const Hypothesis&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Resolution

struct ResolutionFields {
  std::string challenge_id{};
  std::string solution{};
  double confidence = 0.5;
  std::vector<std::string> evidence{};
  std::optional<std::string> method{};
  std::string id = generate_id("resolution");
  Timestamp created_at = velmora::platform::time::now();
  Json metadata = Json::object();

  bool operator==(const ResolutionFields&) const = default;
};

struct Resolution : ResolutionFields {
  explicit Resolution(ResolutionFields fields);
  Resolution(std::string challenge_id, std::string solution);

  Json to_dict() const;
  std::string repr() const;

  bool operator==(const Resolution&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Challenge synthesis

struct ChallengeSynthesisFields {
  std::string challenge_id{};
  std::vector<std::string> established_facts{};
  std::vector<std::string> knowledge_gaps{};
  std::vector<std::string> contradictions{};
  double overall_confidence = 0.0;
  std::string recommendation = "continue_research";
  std::string recommendation_rationale{};
  int findings_analyzed = 0;
  int hypotheses_analyzed = 0;
  int iteration_number = 0;
  std::string id = generate_id("synthesis");
  Timestamp created_at = velmora::platform::time::now();
  Json metadata = Json::object();

  bool operator==(const ChallengeSynthesisFields&) const = default;
};

struct ChallengeSynthesis : ChallengeSynthesisFields {
  explicit ChallengeSynthesis(ChallengeSynthesisFields fields);
  // From the challenge_id alone (see Finding).
  template <class Text>
  requires std::convertible_to<Text, std::string>
  explicit ChallengeSynthesis(Text&& challenge_id)
      : ChallengeSynthesis(ChallengeSynthesisFields{.challenge_id = std::string(std::forward<Text>(challenge_id))}) {}

  bool should_attempt_resolution() const;
  bool should_decompose() const;
  bool should_pause() const;
  bool has_critical_gaps() const;  // three or more knowledge gaps
  bool has_contradictions() const;

  Json to_dict() const;
  static ChallengeSynthesis from_dict(const Json& data);
  std::string str() const;  // "Synthesis[decompose] confidence=65%, facts=2, gaps=2"
  std::string repr() const;

  bool operator==(const ChallengeSynthesis&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Research node

using FindingPtr = std::shared_ptr<Finding>;
using ChallengePtr = std::shared_ptr<Challenge>;
using HypothesisPtr = std::shared_ptr<Hypothesis>;

struct ResearchNodeFields {
  std::string content{};
  NodeType node_type = NodeType::QUESTION;
  NodeStatus status = NodeStatus::OPEN;
  std::string id = generate_id("node");
  std::optional<std::string> parent_id{};
  int depth = 0;
  std::vector<std::string> children{};
  std::vector<FindingPtr> findings{};
  std::vector<ChallengePtr> challenges{};
  std::vector<HypothesisPtr> hypotheses{};
  double confidence = 0.0;
  double priority = 0.5;
  std::optional<Json> resolution_evidence{};
  std::vector<std::string> blockers{};
  // A slot for an embedding of the node; nothing in the node reads or writes it out.
  std::optional<std::vector<float>> embeddings{};
  Timestamp created_at = velmora::platform::time::now();
  std::optional<Timestamp> resolved_at{};
  Json metadata = Json::object();
};

struct ResearchNode : ResearchNodeFields {
  explicit ResearchNode(ResearchNodeFields fields);
  // From the content alone (see Finding).
  template <class Text>
  requires std::convertible_to<Text, std::string>
  explicit ResearchNode(Text&& content)
      : ResearchNode(ResearchNodeFields{.content = std::string(std::forward<Text>(content))}) {}

  void add_finding(FindingPtr finding);
  void add_finding(const Json& finding_map);  // rebuilt first; a bad map changes nothing
  void add_challenge(ChallengePtr challenge);
  void add_challenge(const Json& challenge_map);
  void add_hypothesis(HypothesisPtr hypothesis);
  void add_hypothesis(const Json& hypothesis_map);
  void add_child(const std::string& child_id);  // listed at most once
  // Non-empty evidence replaces the stored evidence; empty or absent evidence keeps it.
  void resolve(const std::optional<Json>& evidence = std::nullopt);
  void block(const std::string& reason);
  double get_resolution_rate() const;  // 1.0 without challenges
  bool is_resolved() const;
  std::vector<FindingPtr> get_top_findings(std::size_t n = 5) const;

  Json to_dict() const;
  static ResearchNode from_dict(const Json& data);
  std::string str() const;   // "○ [question] first 80 characters..."
  std::string repr() const;  // "ResearchNode(id=..., type=..., status=...)"

  // Deep: the findings, challenges and hypotheses are compared by value, not by pointer.
  bool operator==(const ResearchNode& other) const;
};

using ResearchNodePtr = std::shared_ptr<ResearchNode>;

}  // namespace velmora::sdk::structures
