// The driver for one graph server, addressed as "bolt://host:port" with basic authentication.
// Creating it only reads the address; the first session that runs a query connects. Safe to
// share between threads; each thread opens its own sessions.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/neo4j/connection.h"
#include "platform/neo4j/errors.h"
#include "platform/neo4j/record.h"
#include "platform/neo4j/result.h"
#include "platform/neo4j/session.h"
#include "platform/neo4j/summary.h"
#include "platform/neo4j/transaction.h"
#include "platform/neo4j/types.h"

namespace velmora::platform::neo4j {

struct DriverConfig {
  std::string user_agent = "velmora-neo4j/0.1";
  std::chrono::milliseconds connect_timeout{30000};
  std::size_t max_idle_connections = 100;
  std::int64_t fetch_size = 1000;  // records per PULL; -1 for all at once
  std::string database;            // empty: the server's default database
};

AuthToken basic_auth(std::string user, std::string password);

class Pool;

class Driver {
 public:
  // Accepts bolt:// and neo4j:// (used as a direct connection); throws std::invalid_argument
  // for anything else.
  Driver(std::string_view uri, AuthToken auth, DriverConfig config = {});
  ~Driver();
  Driver(Driver&&) noexcept;
  Driver& operator=(Driver&&) noexcept;

  Session session();
  // Connects (or reuses a connection) and logs in; throws what that throws.
  void verify_connectivity();
  // Closes idle connections; connections in use close when their session gives them back.
  void close();
  const Address& address() const;

 private:
  std::shared_ptr<Pool> pool_;
  DriverConfig config_;
};

}  // namespace velmora::platform::neo4j
