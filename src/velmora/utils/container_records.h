// The local runtime's record of each container it runs: one JSON file per container under
// local_runtime_dir(), enough to find, stop and restart its process. Secrets are not kept here; a
// restart reads them from the compose file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::utils {

struct LocalContainer {
  std::string name, image, program, service;
  std::filesystem::path compose_file, project_dir, pid_file, log_file, data_dir;
  int port = 0;
};

// True for a name that can be one file of the record store (and a container name).
bool container_name_is_safe(const std::string& name);

// The record of that container; nullopt when there is none, the name is not safe, or the record
// cannot be read.
std::optional<LocalContainer> container_record(const std::string& name);
// Every readable record, in directory order.
std::vector<LocalContainer> container_records();
// Writes the record whole (a temporary file, then rename).
void save_container_record(const LocalContainer& container);
void remove_container_record(const std::string& name);

}  // namespace velmora::utils
