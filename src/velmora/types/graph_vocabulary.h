// The names the investigation graph is written with: the labels of its nodes, the relationship
// types that make a node a member of an investigation, and the properties every writer and reader
// of an investigation agrees on. Every statement about an investigation, from the storage layer's
// writes to core's reads, is built from these; code outside them names a member by its kind, never
// by its text.
#pragma once

#include <array>
#include <cstddef>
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

// The properties of an investigation node that the knowledge commands read and write.
inline constexpr const char* kId = "id";
inline constexpr const char* kResearchQuestion = "research_question";
inline constexpr const char* kName = "name";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kCurrentPhase = "current_phase";
inline constexpr const char* kCurrentIteration = "current_iteration";
inline constexpr const char* kCreatedAt = "created_at";

// The start of a statement about the investigation whose id its `parameter` holds, bound to `i`:
// "MATCH (i:Investigation {id: $inv_id})".
inline std::string match_investigation(std::string_view parameter = "inv_id") {
  return std::string("MATCH (i:") + kInvestigation + " {id: $" + std::string(parameter) + "})";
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
