// The engine behind the Bolt sessions: one database per server, one backend per connection
// with that connection's explicit transaction.
#pragma once

#include <filesystem>
#include <memory>

#include <spdlog/logger.h>

#include "graphd/server/graph_server.h"
#include "platform/bolt/server_session.h"

namespace velmora::graphd::server {

struct Engine;

// Opens (creating) the database of a data directory. Throws on failure.
std::shared_ptr<Engine> open_engine(const std::filesystem::path& data_dir, std::size_t transaction_memory_max);
// Refused logins are logged with the user name they gave (never the password).
std::unique_ptr<platform::bolt::QueryBackend> make_backend(std::shared_ptr<Engine> engine,
                                                           const Credentials& credentials,
                                                           std::shared_ptr<spdlog::logger> log);

}  // namespace velmora::graphd::server
