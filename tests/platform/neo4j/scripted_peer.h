// A Bolt server on a loopback port whose answers a test scripts: the driver's real peer for
// protocol behaviour, without a database behind it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bolt/byte_stream.h"
#include "platform/bolt/server_session.h"
#include "platform/bolt/tcp_listener.h"

namespace velmora::platform::neo4j::test {

using bolt::List;
using bolt::Map;
using bolt::Value;

// What a scripted statement gives: columns and rows, or a failure.
struct Reply {
  std::vector<std::string> keys;
  std::vector<List> rows;
  std::string failure_code;  // set: the statement fails with this code
  std::string failure_message;
  Map summary;
};

class ScriptedPeer {
 public:
  using Script = std::function<Reply(const std::string& query, const Map& params)>;

  ScriptedPeer(Script script, std::vector<bolt::VersionRange> versions = {}, std::string password = "secret");
  ~ScriptedPeer();

  std::uint16_t port() const { return listener_.port(); }
  std::string uri() const { return "bolt://127.0.0.1:" + std::to_string(port()); }
  // Events in order: "AUTH neo4j", "RUN <query>", "BEGIN", "COMMIT", "ROLLBACK", "RESET"...
  std::vector<std::string> events() const;
  int connections() const;
  // Every auth token the peer was shown, for checks of what the driver sends.
  std::vector<Map> auth_tokens() const;
  // Answers ROUTE with the "rt" map route gives for a database (empty: the default), logging
  // "ROUTE <database>" and keeping the routing context; call before the first connection.
  using RouteScript = std::function<Map(const std::string& database)>;
  void route_with(RouteScript route);
  std::vector<Map> routing_contexts() const;
  // Cuts every open connection, as a server that stops would.
  void drop_connections();
  void stop();

 private:
  friend class ScriptedBackend;
  void log(std::string event);

  Script script_;
  bolt::ServerSettings settings_;
  std::string password_;
  bolt::TcpListener listener_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<Map> tokens_;
  std::vector<Map> routing_contexts_;
  std::vector<std::shared_ptr<bolt::SocketStream>> streams_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace velmora::platform::neo4j::test
