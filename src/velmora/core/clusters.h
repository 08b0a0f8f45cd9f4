// The cluster files (CLUSTERS_DIR/<name>.yaml) in one place: their one reader and writer. A
// cluster file is a mapping; its `members` a list of member mappings (name, port, ...).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

#pragma GCC visibility push(default)

namespace velmora::core {

struct ClusterFile {
  std::filesystem::path path;
  Json doc;
};

// The file of a cluster of that name; nullopt for a name that fails the workspace name check
// (it becomes a file name).
std::optional<std::filesystem::path> cluster_file(const std::string& name);

// The cluster file read whole. Throws when it cannot be read, is not YAML or not a mapping.
Json read_cluster_file(const std::filesystem::path& file);

// Every cluster file of CLUSTERS_DIR in the directory's own order; none when the directory is
// missing. A file that cannot be read goes to `unreadable` and is passed over; without one, its
// error is thrown.
using UnreadableCluster = std::function<void(const std::filesystem::path& file, const std::exception& error)>;
std::vector<ClusterFile> cluster_files(const UnreadableCluster& unreadable = {});

// Writes the cluster file whole (a temporary file, then rename); sorted_keys writes the keys in
// sorted order, as the workspace settings commands write every file they edit.
void write_cluster_file(const std::filesystem::path& file, const Json& doc, bool sorted_keys = false);

// The member records (mappings) of a cluster; absent or malformed `members` is none.
std::vector<Json> cluster_members(const Json& doc);

}  // namespace velmora::core

#pragma GCC visibility pop
