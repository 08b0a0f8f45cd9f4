// Fixed places and addresses of the product. Paths derive from HOME when asked (never at load
// time), so a process that changes HOME, as the tests do, sees the new home. The hosted services'
// addresses are settings (config.h gives them); their built-in defaults are here.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::constants {

std::filesystem::path VELMORA_HOME();    // ~/.velmora
std::filesystem::path CONFIG_FILE();     // ~/.velmora/config.yaml
std::filesystem::path WORKSPACES_DIR();  // ~/.velmora/workspaces
std::filesystem::path CLUSTERS_DIR();    // ~/.velmora/clusters
std::filesystem::path AGENTS_DIR();      // ~/.velmora/agents
std::filesystem::path CACHE_DIR();       // ~/.velmora/cache

// The names of a workspace directory's files that layers below the workspace handle must know;
// from the workspace handle up, core/workspace.h gives every path of a workspace.
inline constexpr const char* WORKSPACE_COMPOSE_FILE = "docker-compose.yml";  // its database's services
inline constexpr const char* AGENT_ENTRY_SCRIPT = "Agent.py";                // what its agent runs

// The hosted services' built-in addresses.
inline constexpr const char* DEFAULT_REGISTRY_URL = "https://registry.velmora.dev";
inline constexpr const char* DEFAULT_API_URL = "https://api.velmora.dev";
inline constexpr const char* DEFAULT_SCHEMA_URL = "https://schemas.velmora.dev";
inline constexpr const char* DEFAULT_WEB_URL = "https://velmora.dev";
// Where the shared Redis is when the global configuration names no other (redis.host, redis.port).
inline constexpr const char* DEFAULT_REDIS_HOST = "localhost";
inline constexpr int DEFAULT_REDIS_PORT = 6379;

}  // namespace velmora::constants
