// The environment an agent process is started with: the names the launcher writes and the agent
// host (core/agents, core/events) reads, so that neither side spells one of its own.
#pragma once

namespace velmora::core::agent_environment {

inline constexpr const char* kWorkspace = "VELMORA_WORKSPACE";
inline constexpr const char* kNoInteractive = "VELMORA_NO_INTERACTIVE";
inline constexpr const char* kInvestigationId = "VELMORA_INVESTIGATION_ID";
inline constexpr const char* kResearchQuestion = "VELMORA_RESEARCH_QUESTION";
// The graph database: its address (the older name is still read where the newer is not set), login
// and password.
inline constexpr const char* kNeo4jUri = "VELMORA_NEO4J_URI";
inline constexpr const char* kNeo4jUrl = "VELMORA_NEO4J_URL";
inline constexpr const char* kNeo4jUser = "VELMORA_NEO4J_USER";
inline constexpr const char* kNeo4jPass = "VELMORA_NEO4J_PASS";
// The shared Redis, at the address core::configured_redis gives, and its password when it has one.
inline constexpr const char* kRedisHost = "REDIS_HOST";
inline constexpr const char* kRedisPort = "REDIS_PORT";
inline constexpr const char* kRedisPassword = "REDIS_PASSWORD";

}  // namespace velmora::core::agent_environment
