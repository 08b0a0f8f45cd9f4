// The connections of a neo4j:// driver: for each database a routing table (which members route,
// read and write, and for how long that holds), asked of a router with ROUTE, and a pool per
// member. A member that cannot be reached is dropped from every table; a table that has run out
// of time or of members for what a session wants is asked for anew.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/neo4j/session_state.h"

namespace velmora::platform::neo4j {

struct RoutingTable {
  std::vector<Address> routers, readers, writers;
  std::string database;  // the name the cluster resolved (the default database's real name)
  std::chrono::steady_clock::time_point expires;

  // Reads the "rt" map of a ROUTE answer; throws ServiceUnavailable when it is malformed.
  static RoutingTable parse(const bolt::Map& rt, std::chrono::steady_clock::time_point now);
  const std::vector<Address>& members(AccessMode mode) const { return mode == AccessMode::kRead ? readers : writers; }
  // Fit for mode: not expired, with a router and a member for mode.
  bool fresh(AccessMode mode, std::chrono::steady_clock::time_point now) const;
  void forget(const Address& a);
};

class Router : public ConnectionSource {
 public:
  Router(Address initial, bolt::Map routing_context, AuthToken auth, ConnectionSettings settings, std::size_t max_idle);

  std::unique_ptr<Connection> acquire(const std::string& database, AccessMode mode) override;
  void release(std::unique_ptr<Connection> c) override;
  void forget(const Address& a) override;
  void forget_writer(const Address& a, const std::string& database) override;
  void close() override;
  const Address& address() const override { return initial_; }

  // The table now held for a database (refreshed first when it is not fit for mode).
  RoutingTable table(const std::string& database, AccessMode mode);

 private:
  std::shared_ptr<Pool> pool_for(const Address& a);
  // Asks the known routers, then the initial address, for the database's table.
  RoutingTable refresh(const std::string& database, std::vector<Address> routers);

  Address initial_;
  bolt::Map context_;
  AuthToken auth_;
  ConnectionSettings settings_;
  std::size_t max_idle_;
  std::mutex refresh_mu_;  // one ROUTE at a time; the others wait for its table
  std::mutex mu_;
  std::map<std::string, RoutingTable> tables_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;  // by "host:port"
  std::size_t next_ = 0;                                // round robin over a role's members
  bool closed_ = false;
};

}  // namespace velmora::platform::neo4j
