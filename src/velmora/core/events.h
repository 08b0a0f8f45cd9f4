// The event system: publishes run events to Redis so that the event viewer can follow a run, and
// keeps per workspace the recent events and counters of what happened.
//
// Redis layout, each name a prefix followed directly by the raw workspace name:
//   events:<workspace>   channel; every event record is published on it as JSON text
//   recent:<workspace>   list of recent records, newest first, bounded, expiring 24 hours after
//                        the last event
//   stats:<workspace>    hash of whole-number counters (total_events, discoveries, challenges,
//                        resolutions, errors, type_<type>) and last_activity
//
// Emitting never blocks on Redis and never throws: the caller's thread only queues the record,
// and one background writer sends queued records in batches. With no Redis at hand the system
// still exists, reports redis_available false and drops what it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/redis.h"
#include "velmora/config.h"
#include "velmora/constants.h"

namespace velmora::core::events {

using Json = velmora::Json;

// The global configuration as the event system and the agents take it from the program that
// hosts them: nullopt when it could not be read, and the defaults hold.
using Configuration = std::optional<config::Config>;
// A program's one read of the global configuration `file` (constants::CONFIG_FILE()), made at
// its start and handed down: nullopt, logged, when it cannot be read.
Configuration readable_configuration(const std::filesystem::path& file);
// The one read of a program that is not a command (the agent process, which hosts the agents, the
// reporters and the process's shared event system): readable_configuration() of
// constants::CONFIG_FILE(), made at the first ask and kept for the program's life. A command takes
// its invocation's configuration instead.
const Configuration& program_configuration();

// Where the event system finds Redis: REDIS_HOST and REDIS_PORT; each one unset (or not a port)
// is taken from core::configured_redis of `global`, and from its defaults without one.
struct RedisAddress {
  std::string host;
  int port = constants::DEFAULT_REDIS_PORT;
};
RedisAddress redis_address(const Configuration& global);

// Why the password must not go to host:port: the global Redis that the local runtime runs from the
// product home serves the global configuration's port, and that port on the loopback address is
// held by another process than its redis-server (the one its pid file names). nullopt when the
// address is not that Redis's, or when its own server, or nothing, listens there.
std::optional<std::string> stranger_on_redis_port(const std::string& host, int port, const Configuration& global);

// The password the local Redis asks for: REDIS_PASSWORD, else redis.password of `global`; empty
// (no AUTH) when neither is set.
std::string redis_password(const Configuration& global);

// How many records recent:<workspace> keeps, and for how long after the last event.
inline constexpr std::size_t RECENT_LIMIT = 1000;
inline constexpr int RECENT_TTL_SECONDS = 24 * 60 * 60;

class EventSystem {
 public:
  // Connects to Redis within connect_timeout. A server that cannot be reached is no error: the
  // system is made all the same, with redis_available() false.
  // `global` gives the password and tells its Redis from a stranger on the port.
  EventSystem(std::string host, int port, std::chrono::milliseconds connect_timeout, Configuration global);
  // Sends what is still queued (for at most two seconds), then ends the writer.
  ~EventSystem();
  EventSystem(const EventSystem&) = delete;
  EventSystem& operator=(const EventSystem&) = delete;

  // True while the system holds a working Redis connection.
  bool redis_available() const;
  // Why the last connection was not made, when a stranger held the port (see
  // stranger_on_redis_port); empty otherwise.
  std::string refusal() const;
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Publishes one event. `fields` is an object of named fields: "type" names the event ("info"
  // when absent), "workspace" the workspace ("default" when absent); every entry, those two
  // included, goes into the record after message, type and timestamp. Safe from any thread; never
  // throws and never waits for Redis.
  void emit(const std::string& message, const Json& fields = Json::object()) noexcept;

  // Waits until every event emitted before the call has been sent (or dropped because Redis is
  // unusable), for at most `timeout`; answers whether the queue was emptied in time.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5)) noexcept;

  // The workspace's most recent records, at most `limit`, oldest first; empty when there are none
  // or Redis is unusable. Records that are not JSON objects are left out.
  std::vector<Json> get_recent(const std::string& workspace, int limit = 100);
  // The statistics record: counters as integers, last_activity as text; empty when there is none
  // or Redis is unusable.
  Json get_stats(const std::string& workspace);

  // The Redis client of the events commands. command() sends one command on the system's
  // connection (serialised with the writer) and throws platform::redis::RedisError when there is
  // no connection; subscribe() opens a listener of its own on the same server.
  platform::redis::Reply command(const std::vector<std::string>& argv);
  std::unique_ptr<platform::redis::Subscriber> subscribe(const std::vector<std::string>& channels);

  // Events dropped because the queue was full or Redis failed (for tests and diagnostics).
  std::uint64_t dropped() const;

 private:
  // A queued event. Slots are reused from batch to batch, so their texts keep their buffers and
  // a steady stream of events allocates nothing.
  struct Pending {
    std::string workspace;
    std::string type;
    std::string record;  // the JSON text
    std::string timestamp;
  };
  // What became of the events of a batch: delivered, or lost to Redis.
  struct Outcome {
    std::size_t delivered = 0;
    std::size_t lost = 0;
  };
  // A batch sent whose replies are not read yet.
  struct InFlight {
    std::size_t events = 0;  // its first `events` replies answer the PUBLISH of each event
    std::size_t replies = 0;
  };

  void run_writer();
  bool connect_locked();
  // Sends events [0, n) as one pipeline, which joins the batches in flight; when that makes too
  // many, the oldest one's replies are read. The outcome is of the batches settled (and of this
  // one when it could not be sent).
  Outcome send_batch_locked(const Pending* events, std::size_t n);
  // Reads the replies to the oldest batch in flight, if any, looking for them awake for `awake`
  // before it sleeps.
  Outcome await_oldest_locked(std::chrono::microseconds awake);
  // Reads the replies to every batch in flight.
  Outcome await_replies_locked();
  // The events of the batches in flight.
  std::size_t unanswered_locked() const;
  void forget_connection_locked();
  // forget_connection_locked(), with a warning the first time.
  void connection_lost_locked(const platform::redis::RedisError& e);
  void settle(Outcome outcome);

  const std::string host_;
  const int port_;
  const std::chrono::milliseconds connect_timeout_;
  const Configuration global_;
  const std::string password_;

  // Connection state, guarded by conn_mu_.
  mutable std::mutex conn_mu_;
  std::unique_ptr<platform::redis::Connection> conn_;
  platform::redis::Pipeline pipeline_;
  std::vector<platform::redis::Reply> replies_;
  std::deque<InFlight> in_flight_;  // oldest first
  std::chrono::steady_clock::time_point last_failure_{};
  bool warned_broken_ = false;
  std::string refusal_;

  // The queue, guarded by queue_mu_: slots [0, queued_) of queue_ hold events in emit order, the
  // rest are free slots.
  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable drained_cv_;
  std::vector<Pending> queue_;
  std::size_t queued_ = 0;
  std::uint64_t queued_total_ = 0;
  std::uint64_t done_total_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  // queued_total_ and done_total_ as last stored, for waiting without the lock; each on a cache
  // line of its own, so that a thread waiting on one does not slow down the threads that write
  // the queue.
  alignas(64) std::atomic<std::uint64_t> queued_seen_{0};
  alignas(64) std::atomic<std::uint64_t> done_seen_{0};
  alignas(64) std::atomic<bool> available_{false};

  std::thread writer_;
};

// An event system at redis_address(global), which it keeps, connecting within a second: what a
// command that reads the events makes from its invocation's configuration.
EventSystem configured_event_system(Configuration global);

// The process's shared event system, made on first use as configured_event_system() of
// program_configuration(). Never null, also when Redis cannot be reached.
EventSystem* _get_event_system();

// emit() on the shared event system.
void emit(const std::string& message, const Json& fields = Json::object()) noexcept;

}  // namespace velmora::core::events
