// One Bolt connection from the driver to a server: handshake, authentication, and the
// request/response exchange. Used by sessions through the pool; not part of the driver's API.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bolt/byte_stream.h"
#include "platform/bolt/chunking.h"
#include "platform/bolt/handshake.h"
#include "platform/bolt/message.h"
#include "platform/bolt/tls_stream.h"

namespace velmora::platform::neo4j {

struct Address {
  std::string host;
  std::uint16_t port = 7687;
  std::string text() const { return host + ":" + std::to_string(port); }
  // "host", "host:port" or "[v6 address]:port"; throws std::invalid_argument naming the fault.
  static Address parse(std::string_view text);
};

// What a session means to do: a routing driver sends writes to a writer, reads to a reader.
enum class AccessMode { kWrite, kRead };

struct AuthToken {
  std::string scheme = "basic";
  std::string principal;
  std::string credentials;
};

struct ConnectionSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30000};
  std::shared_ptr<bolt::TlsContext> tls;  // null: plain text
  // How long one read or write may wait for the server; zero waits as long as it takes. A server
  // that froze (stopped, hung) is then reported instead of waited on forever.
  std::chrono::milliseconds io_timeout{0};
};

// The TLS client, loaded with the first encrypted connection (see bolt::TlsClient). Throws
// bolt::TlsError when its library cannot be loaded.
const bolt::TlsClient& tls_client();

class Connection {
 public:
  // Connects, agrees a version and logs in. Throws ServiceUnavailable when the server cannot be
  // reached or speaks no common version, AuthError when it refuses the credentials.
  static std::unique_ptr<Connection> open(const Address& address, const AuthToken& auth,
                                          const ConnectionSettings& settings);
  ~Connection();

  // Queues a request; flush() writes everything queued in one go.
  void send(const bolt::Message& m);
  void flush();
  // The next response. Failures of the pipe mark the connection broken and throw
  // ServiceUnavailable.
  bolt::Message receive();
  // Requests sent whose summary (SUCCESS, FAILURE, IGNORED) has not been read yet.
  std::size_t pending() const { return pending_; }

  // After a FAILURE: answers of queued requests are read (IGNORED), then RESET clears the
  // server's failed state. Leaves the connection ready or broken.
  void recover();
  // Says GOODBYE when the connection is still sound.
  void close();

  bool broken() const { return broken_; }
  // True when the server has closed this idle connection.
  bool stale() const;
  bolt::Version version() const { return version_; }
  // The routing table (the "rt" map) of a database, empty for the default one; throws the
  // server's error, or ServiceUnavailable.
  bolt::Map route(const bolt::Map& routing_context, const std::string& database);
  const Address& address() const { return address_; }

 private:
  Connection(Address address, int fd);
  [[noreturn]] void fail(const std::string& what);

  Address address_;
  bolt::SocketStream socket_;
  std::unique_ptr<bolt::ByteStream> tls_;
  bolt::ByteStream* stream_ = &socket_;  // the TLS session when there is one
  std::unique_ptr<bolt::MessageReader> reader_;
  bolt::Version version_;
  bolt::PackOptions options_;
  std::string out_;
  std::string in_;
  std::size_t pending_ = 0;
  bool broken_ = false;
};

}  // namespace velmora::platform::neo4j
