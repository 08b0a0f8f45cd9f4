// One Cypher statement against a workspace's database, however the database is reached: Bolt for
// local and external databases, the hosted managed-database API for managed ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "velmora/core/workspace.h"

namespace velmora::core {

// Abstract database client
class DatabaseClient {
 public:
  virtual ~DatabaseClient() = default;
  virtual std::vector<Json> query(const std::string& cypher) = 0;
  virtual bool is_connected() = 0;
  // After is_connected() failed: the server's own words when it held the login back after
  // repeated wrong passwords; empty for any other failure.
  virtual std::string login_throttled() const { return ""; }
};

// A Bolt connection, for local and external databases: the workspace's own driver.
class LocalDatabaseClient : public DatabaseClient {
 public:
  explicit LocalDatabaseClient(std::unique_ptr<platform::neo4j::Driver> driver) : driver_(std::move(driver)) {}
  std::vector<Json> query(const std::string& cypher) override;
  bool is_connected() override;
  std::string login_throttled() const override { return throttled_; }

 private:
  std::unique_ptr<platform::neo4j::Driver> driver_;
  std::string throttled_;
};

// API proxy for Velmora-managed databases
class ManagedDatabaseClient : public DatabaseClient {
 public:
  // Throws std::invalid_argument "VELMORA_API_TOKEN not set in environment" without a token.
  ManagedDatabaseClient(std::string workspace_id, std::string api_endpoint);
  std::vector<Json> query(const std::string& cypher) override;
  bool is_connected() override;

 private:
  std::string workspace_id_, api_endpoint_, token_;
};

// The client of the workspace's database: its driver (Workspace::connect, with its check of who
// listens on a local port) for a local or external database, the API for a managed one. The
// settings must name what a connection needs: std::out_of_range "'key'" for a missing key and
// std::invalid_argument "Unknown database type: <type>".
std::unique_ptr<DatabaseClient> get_database_client(const Workspace& workspace);

// A Bolt value as a row value: a node becomes its properties, a relationship the triple
// (start properties, type, end properties), a path the alternating list.
Json row_value(const platform::neo4j::Value& value);

}  // namespace velmora::core
