// The names the investigation graph is written with: the labels of its nodes, the relationship
// types that link an investigation to its records and the records to each other, the properties of
// an investigation node, and those properties of its records (findings, hypotheses, challenges and
// research nodes) that the statements of more than one module name. Every statement about an
// investigation, from the storage layer's writes to core's reads and the export's, takes these
// names from here, through the builders at the end (a node pattern, a property, an index, returned
// columns, SET items, a property map, the first of two properties that is set, the question with
// its older form); code outside them names a member by its kind, never by its text. A name the
// kinds share is one constant (a record's `status` and `created_at` are the investigation's kStatus
// and kCreatedAt). A property that only one module's statements name stays spelled there: of an
// investigation, what only the lifecycle writes (previous_status, status_changed_at, quality_score,
// completed_at) and a status transition's own properties; of a record, a challenge's sub-challenges
// and its synthesis and resolution history (the storage's), the inquiry graph's own shape (a node's
// and a challenge's `type`, a challenge's `description` and `resolution_notes`, a finding's
// `method`) and the older names the finding queries fall back on (a finding's `description` and
// `created`, a hypothesis's `score` and `question`). The `id` in a record's match pattern
// ("{id: $id}") is spelled where it stands.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::types::graph_vocabulary {

// Labels.
inline constexpr const char* kInvestigation = "Investigation";
inline constexpr const char* kFinding = "Finding";
inline constexpr const char* kHypothesis = "Hypothesis";
inline constexpr const char* kChallenge = "Challenge";
// The inquiry graph's research nodes, which an investigation holds by kHasNode.
inline constexpr const char* kResearchNode = "ResearchNode";
// The record of one status change of an investigation, which holds it by kHadTransition.
inline constexpr const char* kStatusTransition = "StatusTransition";

// The relationship types from an investigation to its members.
inline constexpr const char* kHasFinding = "HAS_FINDING";
inline constexpr const char* kHasHypothesis = "HAS_HYPOTHESIS";
inline constexpr const char* kHasChallenge = "HAS_CHALLENGE";
// The three as a Cypher alternation. A snapshot's edges are the relationships between two members,
// of any type, these included (a challenge's own HAS_FINDING is part of the investigation's shape),
// so that every writer can give them back.
inline constexpr const char* kMemberLinks = "HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE";
inline constexpr const char* kHasNode = "HAS_NODE";

// Relationships between the records: a finding that inspired a hypothesis, a record's child.
inline constexpr const char* kInspired = "INSPIRED";
inline constexpr const char* kHasChild = "HAS_CHILD";

// The inquiry graph's own relationships: an investigation's branches and what it generated, faces
// and discovered, a research node's extensions and what identified or resolves a record.
inline constexpr const char* kSpawnedFrom = "SPAWNED_FROM";
inline constexpr const char* kHasSubbranch = "HAS_SUBBRANCH";
inline constexpr const char* kGenerated = "GENERATED";
inline constexpr const char* kFaces = "FACES";
inline constexpr const char* kDiscovered = "DISCOVERED";
inline constexpr const char* kIdentified = "IDENTIFIED";
inline constexpr const char* kResolves = "RESOLVES";
inline constexpr const char* kValidates = "VALIDATES";
inline constexpr const char* kExtends = "EXTENDS";
inline constexpr const char* kHadTransition = "HAD_TRANSITION";

// The properties of an investigation node; id, status, created_at and updated_at are its records' too.
inline constexpr const char* kId = "id";
inline constexpr const char* kResearchQuestion = "research_question";
inline constexpr const char* kName = "name";
inline constexpr const char* kWorkspace = "workspace";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kCurrentPhase = "current_phase";
inline constexpr const char* kCurrentIteration = "current_iteration";
inline constexpr const char* kCreatedAt = "created_at";
inline constexpr const char* kLastActive = "last_active";
inline constexpr const char* kUpdatedAt = "updated_at";
inline constexpr const char* kStandardVersion = "standard_version";
// Where a node of the older form holds its research question.
inline constexpr const char* kLegacyQuestion = "question";

// The id of the investigation a record was written for, which the record carries beside its link
// (findings, challenges, hypotheses, research nodes and status transitions).
inline constexpr const char* kInvestigationId = "investigation_id";

// The properties of the records that several modules name. What a record states and how sure it is
// (findings, hypotheses, challenges; a research node's confidence too).
inline constexpr const char* kStatement = "statement";
inline constexpr const char* kConfidence = "confidence";
// The record it was made under and that record's kind ("finding", "challenge"); a research node has
// only the id.
inline constexpr const char* kParentId = "parent_id";
inline constexpr const char* kParentType = "parent_type";
// The mapping of further fields, kept as JSON text.
inline constexpr const char* kMetadata = "metadata";
// When a challenge or research node was resolved.
inline constexpr const char* kResolvedAt = "resolved_at";
// How deep in the tree a challenge or research node stands; how urgent it is.
inline constexpr const char* kDepth = "depth";
inline constexpr const char* kPriority = "priority";

// Of a finding and a hypothesis: the reasons, the grouping and the sources behind them (tags and
// sources as JSON lists).
inline constexpr const char* kExplanation = "explanation";
inline constexpr const char* kReasoning = "reasoning";
inline constexpr const char* kCategory = "category";
inline constexpr const char* kTags = "tags";
inline constexpr const char* kSources = "sources";
inline constexpr const char* kSourceContext = "source_context";
// A finding's evidence and its one source; a hypothesis of an older form keeps its evidence here.
inline constexpr const char* kEvidence = "evidence";
inline constexpr const char* kSource = "source";

// Of a hypothesis: why it is held, how it would be tested, its evidence as text, and the evidence
// for and against it (JSON lists).
inline constexpr const char* kRationale = "rationale";
inline constexpr const char* kTest = "test";
inline constexpr const char* kEvidenceText = "evidence_text";
inline constexpr const char* kSupportingEvidence = "supporting_evidence";
inline constexpr const char* kContradictingEvidence = "contradicting_evidence";

// Of a challenge: its kind and what it was raised about.
inline constexpr const char* kChallengeType = "challenge_type";
inline constexpr const char* kParentContext = "parent_context";

// Of a research node as the storage writes it: its text and its kind.
inline constexpr const char* kContent = "content";
inline constexpr const char* kNodeType = "node_type";

// An investigation node bound to `variable` in a pattern: "(i:Investigation)".
inline std::string investigation_node(std::string_view variable = "i") {
  return "(" + std::string(variable) + ":" + kInvestigation + ")";
}

// The investigation whose id the statement's `parameter` holds, bound to `variable` in a pattern:
// "(i:Investigation {id: $inv_id})".
inline std::string investigation_with_id(std::string_view parameter = "inv_id", std::string_view variable = "i") {
  return "(" + std::string(variable) + ":" + kInvestigation + " {" + kId + ": $" + std::string(parameter) + "})";
}

// The start of a statement about the investigation whose id its `parameter` holds, bound to `i`:
// "MATCH (i:Investigation {id: $inv_id})".
inline std::string match_investigation(std::string_view parameter = "inv_id") {
  return "MATCH " + investigation_with_id(parameter);
}

// A property of the node bound to `variable`: property("i", kStatus) is "i.status".
inline std::string property(std::string_view variable, std::string_view name) {
  return std::string(variable) + "." + std::string(name);
}

// The statement that makes the index `name` on a property of the investigation nodes, when the
// graph has none of that name.
inline std::string investigation_index(std::string_view name, std::string_view property_name) {
  return "CREATE INDEX " + std::string(name) + " IF NOT EXISTS\nFOR " + investigation_node() + " ON (" +
         property("i", property_name) + ")";
}

// Between two returned columns, one a line and aligned under the first.
inline constexpr const char* kReturnBreak = ",\n       ";

// Properties returned each under its own name, joined by `separator`:
// returned("i", {kId, kStatus}) is "i.id as id, i.status as status".
inline std::string returned(std::string_view variable, std::initializer_list<std::string_view> names,
                            std::string_view separator = ", ") {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += separator;
    out += property(variable, name) + " as " + std::string(name);
  }
  return out;
}

// Between two items of a SET, one a line and aligned under the first.
inline constexpr const char* kSetBreak = ",\n    ";

// A property and the expression a statement gives it ("$status", "datetime()").
struct Setting {
  std::string_view name;
  std::string_view value;
};

// The items of a SET, joined by `separator`:
// assigned("i", {{kStatus, "$status"}}) is "i.status = $status".
inline std::string assigned(std::string_view variable, std::initializer_list<Setting> settings,
                            std::string_view separator = kSetBreak) {
  std::string out;
  for (const Setting& setting : settings) {
    if (!out.empty()) out += separator;
    out += property(variable, setting.name) + " = " + std::string(setting.value);
  }
  return out;
}

// A node's property map, one entry a line: property_map({{kId, "$id"}}) is "{\n  id: $id\n}".
inline std::string property_map(std::initializer_list<Setting> settings) {
  std::string out = "{\n";
  for (const Setting& setting : settings) {
    if (out.size() > 2) out += ",\n";
    out += "  " + std::string(setting.name) + ": " + std::string(setting.value);
  }
  return out + "\n}";
}

// The first of two properties of the node bound to `variable` that is set:
// first_set("h", "score", kConfidence) is "coalesce(h.score, h.confidence)".
inline std::string first_set(std::string_view variable, std::string_view first, std::string_view second) {
  return "coalesce(" + property(variable, first) + ", " + property(variable, second) + ")";
}

// The research question of the investigation bound to `variable`, so that a node of the older form
// counts: "coalesce(i.research_question, i.question)".
inline std::string investigation_question(std::string_view variable = "i") {
  return first_set(variable, kResearchQuestion, kLegacyQuestion);
}

// The records an investigation holds, each under its label and linked by its own type.
enum class Member { finding, hypothesis, challenge };

struct MemberKind {
  Member member;
  const char* label;
  const char* link;
};

inline constexpr std::array<MemberKind, 3> kMembers{{{Member::finding, kFinding, kHasFinding},
                                                     {Member::hypothesis, kHypothesis, kHasHypothesis},
                                                     {Member::challenge, kChallenge, kHasChallenge}}};

constexpr const MemberKind& member_kind(Member member) { return kMembers[static_cast<std::size_t>(member)]; }

}  // namespace velmora::types::graph_vocabulary
