#include "velmora/constants.h"

#include "platform/fs.h"

namespace velmora::constants {

std::filesystem::path VELMORA_HOME() { return platform::fs::home_dir() / ".velmora"; }
std::filesystem::path CONFIG_FILE() { return VELMORA_HOME() / "config.yaml"; }
std::filesystem::path WORKSPACES_DIR() { return VELMORA_HOME() / "workspaces"; }
std::filesystem::path CLUSTERS_DIR() { return VELMORA_HOME() / "clusters"; }
std::filesystem::path AGENTS_DIR() { return VELMORA_HOME() / "agents"; }
std::filesystem::path CACHE_DIR() { return VELMORA_HOME() / "cache"; }

}  // namespace velmora::constants
