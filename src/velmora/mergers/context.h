// What a whole-database merger needs of the workspace it merges into.
#pragma once

#include <filesystem>
#include <string>

#include "velmora/utils/container_runtime.h"
#include "velmora/utils/export.h"

namespace velmora::mergers {

struct MergerContext {
  std::filesystem::path workspace_path;
  std::string container_name;
  std::string standard = "generic/v1";
  // How the database is reached: the workspace's runtime and its login (never in an argument).
  utils::ContainerRuntime* runtime = nullptr;
  utils::DatabaseLogin login;
};

}  // namespace velmora::mergers
