// The engine behind the Bolt sessions: one database per server, one backend per connection
// with that connection's explicit transaction.
#pragma once

#include <filesystem>
#include <memory>

#include <spdlog/logger.h>

#include "graphd/database.h"
#include "graphd/server/graph_server.h"
#include "platform/bolt/server_session.h"

namespace velmora::graphd::server {

struct Engine;

// Opens (creating) the database of a data directory with the given limits (the import
// directory is the data directory's own). Throws on failure.
std::shared_ptr<Engine> open_engine(const std::filesystem::path& data_dir, DatabaseOptions options);
// Running statements stop and later ones fail; for a shutdown.
void shut_down(Engine& engine);
// Refused logins are logged with the user name they gave (never the password). The statements
// of the connection stop once `client_gone` is raised.
std::unique_ptr<platform::bolt::QueryBackend> make_backend(std::shared_ptr<Engine> engine,
                                                           const Credentials& credentials,
                                                           std::shared_ptr<spdlog::logger> log,
                                                           const GraphServer::ClientGone& client_gone);

}  // namespace velmora::graphd::server
