// Where the server's one user and password come from: the environment
// (VELMORA_GRAPHD_USER, default "neo4j"; VELMORA_GRAPHD_PASSWORD) or a file readable by its
// owner only. Never the command line, where every user of the machine could read it.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "graphd/server/graph_server.h"
#include "platform/error.h"

namespace velmora::graphd::server {

class CredentialsError : public platform::Error {
 public:
  explicit CredentialsError(const std::string& message)
      : platform::Error(platform::ErrorKind::configuration, message) {}
};

// The auth file holds the password (a final line break is dropped). Throws CredentialsError
// when there is no password, or the file is missing or open to group or others.
Credentials load_credentials(const std::optional<std::filesystem::path>& auth_file);

}  // namespace velmora::graphd::server
