// What a whole-database merger needs of the workspace it merges into.
#pragma once

#include <filesystem>
#include <string>

#include "velmora/utils/container_runtime.h"
#include "velmora/utils/export.h"

namespace velmora::mergers {

// Which workspace a merger works on, and the two working directories it may use there. A plain
// value: building one touches no file and checks nothing.
struct MergerContext {
  std::filesystem::path workspace_path;
  std::string container_name;
  std::string standard = "generic/v1";
  // How the database is reached: the workspace's runtime and its login (never in an argument).
  // Both follow from the workspace's configuration, so they take no part in equality.
  utils::ContainerRuntime* runtime = nullptr;
  utils::DatabaseLogin login{};

  // <workspace>/.velmora/temp and <workspace>/pulls, each created with its missing parents on
  // every call (never stored, never removed). Throw std::filesystem::filesystem_error when the
  // directory cannot be made, a file of that name in the way included.
  std::filesystem::path temp_dir() const { return made(workspace_path / ".velmora" / "temp"); }
  std::filesystem::path pulls_dir() const { return made(workspace_path / "pulls"); }

  bool operator==(const MergerContext& other) const {
    return workspace_path == other.workspace_path && container_name == other.container_name &&
           standard == other.standard;
  }

 private:
  static std::filesystem::path made(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }
};

}  // namespace velmora::mergers
