// `velmora-graphd serve`: one process serving one database directory over Bolt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "graphd/server/graph_server.h"

namespace velmora::graphd::server {

struct ServeOptions {
  std::filesystem::path data_dir;
  std::uint16_t port = 7687;
  std::string listen = "127.0.0.1";
  std::optional<std::filesystem::path> auth_file;
  // Both set: Bolt is served over TLS only, with this certificate (PEM, chain allowed) and key.
  std::optional<std::filesystem::path> tls_certificate, tls_key;
  ServerLimits limits;
};

// Runs the server until SIGTERM or SIGINT; the exit status of the program. Problems before
// serving (no password, port taken, data directory in use) are written to standard error.
int serve(const ServeOptions& options);

}  // namespace velmora::graphd::server
