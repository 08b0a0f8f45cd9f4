// An HTTP server that holds every connection to limits, for servers that face whatever process
// can reach their port: a request must arrive whole within a time-out, its request line, headers
// and body are bounded in bytes (counted before anything is parsed), a reply must be taken within
// a time-out, and each connection has a thread of its own up to a cap. Connections that wait on
// their peer (idle, or with a request only partly sent) hold at most half of the cap: past it,
// or at the cap, the one that has waited longest is closed for a newcomer, so a crowd of silent
// or trickling sockets cannot turn real requests away. A body's framing is checked from the
// parsed headers before any of it is read (a Content-Length that is no length is 400, a declared
// body past the limit 413, a request that declares none has none). A request past a limit is
// answered with its status (400, 408, 413, 414, 431; 503 when every connection is being served)
// and a JSON {"detail": ...} naming the limit and its setting, and its connection is closed.
#pragma once

#include <httplib.h>

#include <memory>

#include "platform/bound.h"

namespace velmora::config {
class Config;
}

namespace velmora::api {

class PeerWaits;

struct ConnectionLimits {
  platform::Bound request_line_bytes;
  platform::Bound header_bytes;  // request line and headers together
  platform::Bound header_lines;
  platform::Bound body_bytes;
  platform::Bound read_seconds;   // for one whole request, from its first byte
  platform::Bound write_seconds;  // for one whole reply
  platform::Bound idle_seconds;   // waiting for a request's first byte
  platform::Bound connections;    // open at once
};

// The limits as `global` sets them. Throws std::runtime_error for one that is not a positive
// whole number.
ConnectionLimits connection_limits(const config::Config& global);

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);
  ~GuardedServer() override;

  // As httplib's; the handler runs after the server's own check of the body's framing. (Set
  // through a plain httplib::Server, it would replace that check.)
  Server& set_pre_routing_handler(HandlerWithResponse handler);

  // As httplib's, with a listen queue long enough that a burst of connections is not refused
  // before the accepting thread gets to them (the library's own queue holds five).
  int bind_to_any_port(const std::string& host, int socket_flags = 0);

 private:
  // Serves one accepted connection: its requests one after another, each read through the limits.
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  std::unique_ptr<PeerWaits> waits_;
  HandlerWithResponse pre_routing_;
};

}  // namespace velmora::api
