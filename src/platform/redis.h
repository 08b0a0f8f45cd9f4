// A Redis client on hiredis. Commands are argument vectors only, so keys and channels that carry
// raw workspace names can never change what a command does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct redisContext;

namespace velmora::platform::redis {

// The connection failed or broke (refused, timed out, closed by the server).
class RedisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Reply {
  enum class Type { nil, integer, string, status, array, error };
  Type type = Type::nil;
  std::int64_t integer = 0;
  std::string str;  // string, status and error replies
  std::vector<Reply> elements;

  bool is_error() const { return type == Type::error; }
};

class Connection {
 public:
  // Connects to host:port within timeout and, with a password, authenticates (AUTH); throws
  // RedisError when it cannot or the server refuses the password.
  Connection(const std::string& host, int port, std::chrono::milliseconds timeout = std::chrono::seconds(2),
             const std::string& password = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command; throws RedisError when the connection fails. A Redis error reply is
  // returned as a Reply of type error, not thrown.
  Reply command(const std::vector<std::string>& argv);

  bool ping();

  // For subscribers: waits up to timeout for the next pushed message; nullopt on time-out.
  std::optional<Reply> read_push(std::chrono::milliseconds timeout);

  // Sets the read/write time-out of later commands.
  void set_timeout(std::chrono::milliseconds timeout);

 private:
  redisContext* ctx_ = nullptr;
  std::chrono::milliseconds timeout_;
};

// A message received on a subscribed channel.
struct Message {
  std::string channel;
  std::string data;
};

// A connection of its own in subscribe mode.
class Subscriber {
 public:
  Subscriber(const std::string& host, int port, std::chrono::milliseconds timeout = std::chrono::seconds(2),
             const std::string& password = "");
  void subscribe(const std::vector<std::string>& channels);
  // The next message, or nullopt when none came within timeout. Throws RedisError when the
  // connection breaks.
  std::optional<Message> next(std::chrono::milliseconds timeout);

 private:
  Connection conn_;
};

}  // namespace velmora::platform::redis
