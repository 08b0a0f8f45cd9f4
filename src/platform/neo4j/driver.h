// The driver for a graph server or cluster, with basic authentication. The address's scheme says
// how it is reached, as in Neo4j's own drivers:
//   bolt://host:port        one server, plain text
//   neo4j://host:port       a cluster (or a single server) through its routing tables
//   ...+s://                TLS, the certificate trusted by the system and issued for host
//   ...+ssc://              TLS, any certificate (a self-signed one) accepted
// A neo4j:// address may carry a routing context as its query ("?region=eu"). Creating the driver
// only reads the address; the first session that runs a query connects. Safe to share between
// threads; each thread opens its own sessions.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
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
  std::int64_t fetch_size = 1000;           // records per PULL; -1 for all at once
  std::string database;                     // empty: the server's default database
  std::chrono::milliseconds io_timeout{0};  // per read or write; zero: no limit
};

// What one session works on; a routing driver sends a read session's queries to readers.
struct SessionConfig {
  std::optional<std::string> database;  // unset: the driver's
  AccessMode access_mode = AccessMode::kWrite;
};

AuthToken basic_auth(std::string user, std::string password);

class ConnectionSource;

class Driver {
 public:
  // Throws std::invalid_argument for an address it cannot read or a scheme it does not know,
  // SecurityError when the system's trusted certificates cannot be loaded.
  Driver(std::string_view uri, AuthToken auth, DriverConfig config = {});
  ~Driver();
  Driver(Driver&&) noexcept;
  Driver& operator=(Driver&&) noexcept;

  Session session(SessionConfig config = {});
  // Connects (or reuses a connection) and logs in; throws what that throws.
  void verify_connectivity();
  // Closes idle connections; connections in use close when their session gives them back.
  void close();
  const Address& address() const;
  bool routing() const { return routing_; }
  bool encrypted() const { return encrypted_; }

 private:
  std::shared_ptr<ConnectionSource> pool_;
  bool routing_ = false, encrypted_ = false;
  DriverConfig config_;
};

}  // namespace velmora::platform::neo4j
