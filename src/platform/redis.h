// A Redis client on hiredis. Commands are argument vectors only, so keys and channels that carry
// raw workspace names can never change what a command does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct redisContext;

namespace velmora::platform::redis {

// The connection failed or broke (refused, timed out, closed by the server).
class RedisError : public platform::Error {
 public:
  explicit RedisError(const std::string& message) : platform::Error(platform::ErrorKind::connection, message) {}
};

struct Reply {
  enum class Type { nil, integer, string, status, array, error };
  Type type = Type::nil;
  std::int64_t integer = 0;
  std::string str;  // string, status and error replies
  std::vector<Reply> elements;

  bool is_error() const { return type == Type::error; }
};

// Commands encoded one after the other, to be sent in one write and answered in order. clear()
// keeps the buffer, so a pipeline reused batch after batch stops allocating.
class Pipeline {
 public:
  // Starts a command of `args` arguments (the command's name included); arg() gives each.
  Pipeline& command(std::size_t args);
  Pipeline& arg(std::string_view text);
  Pipeline& arg(long long number);
  // A whole command of text arguments.
  Pipeline& add(std::initializer_list<std::string_view> argv);

  std::size_t size() const { return commands_; }
  std::string_view text() const { return text_; }
  void clear() {
    text_.clear();
    commands_ = 0;
  }

 private:
  std::string text_;
  std::size_t commands_ = 0;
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

  // Writes every command of the pipeline without waiting for a reply; receive() reads the
  // replies, in order. Throws RedisError when the connection fails.
  void send(const Pipeline& pipeline);
  // Reads the next `count` replies into `replies` (replacing what it held, reusing its storage).
  // With `awake`, it looks for them without sleeping for up to that long before it sleeps: a
  // thread put to sleep is often woken on the processor of the server that woke it and waits
  // there behind it, which for a caller expecting its replies within a millisecond costs more
  // than the looking.
  void receive(std::size_t count, std::vector<Reply>& replies, std::chrono::microseconds awake = {});

  // Whether a reply, or the start of one, has come in (or the connection was closed), without
  // waiting: a caller with replies due can do other work until then.
  bool reply_waiting();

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
