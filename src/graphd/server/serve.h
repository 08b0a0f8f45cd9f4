// `velmora-graphd serve`: one process serving one database directory over Bolt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "graphd/database.h"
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
  // What one transaction's statements may hold at once, in bytes (0: no limit).
  std::size_t transaction_memory_max = DatabaseOptions{}.transaction_memory_max;
  // What the whole process may allocate (0: no limit; unset: memory_max_for() of the above).
  std::optional<std::size_t> memory_max;
};

// The process's memory limit when none is given: room for two transactions at their limit
// beside the graph, the connections' threads and their buffers; none without a transaction limit.
std::size_t memory_max_for(std::size_t transaction_memory_max);

// A size as Neo4j's settings write one: bytes, or a number with k, m, g or t (also kB, KiB, ...),
// each 1024 times the one before: "2g", "512m", "0". nullopt when the text is not one.
std::optional<std::size_t> parse_byte_size(std::string_view text);

// Runs the server until SIGTERM or SIGINT; the exit status of the program. Problems before
// serving (no password, port taken, data directory in use) are written to standard error.
int serve(const ServeOptions& options);

}  // namespace velmora::graphd::server
