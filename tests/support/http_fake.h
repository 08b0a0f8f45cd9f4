// A loopback HTTP server standing in for a remote service: records every request and answers
// from scripted replies, per method and path, in order; unscripted requests get the default reply.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace velmora::test {

struct FakeReply {
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};  // Content-Type defaults to application/json
  std::chrono::milliseconds delay{0};                             // wait before answering (time-out tests)
  std::optional<std::size_t> cut_after = std::nullopt;            // promise the whole body, send this much, hang up
  // With cut_after and a Content-Length: after the cut, hold the connection silent this long (or
  // until the fake stops) before hanging up: a server that stalls mid-answer.
  std::chrono::milliseconds stall{0};
  // Without cut_after: the body sent this many bytes at a time, each piece after this wait (0
  // bytes: at once), as a server does that sends just enough never to stall.
  std::pair<std::size_t, std::chrono::milliseconds> trickle{0, std::chrono::milliseconds(0)};
  // How the end of the body is told: its Content-Length, the last of its chunks, or the connection
  // closing (no length, no chunks). With cut_after a chunked body lacks its last chunk, and one
  // ended by the close stops early with nothing to show it.
  enum class Framing { length, chunked, close };
  Framing framing = Framing::length;
};

struct RecordedRequest {
  std::string method;
  std::string path;                                // without the query
  std::string query;                               // raw query string, without '?'
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  std::optional<std::string> param(const std::string& name) const;
};

class HttpFake {
 public:
  // Listens on a free port of `host`, a loopback address (127.0.0.2 stands in for another host).
  explicit HttpFake(std::string host = "127.0.0.1");
  ~HttpFake();  // stops the server and joins its thread
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  // "http://<host>:<port>"
  std::string base_url() const;
  int port() const { return port_; }

  // Queues a reply for method + path (path without query); replies are used once each, in order.
  void reply(const std::string& method, const std::string& path, FakeReply r);
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {});
  // Answer for method + path whenever its queue is empty (instead of the default reply).
  void always(const std::string& method, const std::string& path, FakeReply r);
  // Answer for anything not scripted; 404 with an empty JSON object unless changed.
  void set_default(FakeReply r);
  // Answers requests of this method that no queued reply or `always` covers, whatever their path;
  // nullopt passes the request on to the default reply. Runs on the server's thread.
  using Handler = std::function<std::optional<FakeReply>(const RecordedRequest&)>;
  void handle(const std::string& method, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  std::size_t count() const;
  void clear_requests();

 private:
  FakeReply next_reply(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};  // ends a stalled answer's wait
  std::string host_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<FakeReply>> queued_;
  std::map<std::string, FakeReply> always_;
  std::map<std::string, Handler> handlers_;
  FakeReply default_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace velmora::test
