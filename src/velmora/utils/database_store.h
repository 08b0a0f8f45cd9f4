// The whole store of a workspace database, moved as one file with Neo4j 5's neo4j-admin: dumped
// and loaded with the database offline, the container started again afterwards whatever
// happened. A dump stands complete under its name or not at all; a failed load keeps the old
// store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "velmora/utils/container_runtime.h"

namespace velmora::utils {

struct StoreTarget {
  std::string workspace;  // for messages
  std::string container;  // velmora-<workspace>-neo4j
  ContainerRuntime* rt = nullptr;
};

// Docker's name filter matches substrings: only the exact name in the listing counts.
bool container_running(const StoreTarget& db);

// Each answers with the error of the first step that failed, or nullopt.
std::optional<std::string> dump_store(const StoreTarget& db, const std::filesystem::path& target);
std::optional<std::string> load_store(const StoreTarget& db, const std::filesystem::path& source);

}  // namespace velmora::utils
