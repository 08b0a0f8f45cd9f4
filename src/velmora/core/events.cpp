#include "velmora/core/events.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/log.h"
#include "platform/time.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/core/agent_environment.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/process_supervisor.h"

namespace velmora::core::events {

namespace {

namespace redis = platform::redis;
namespace fs = std::filesystem;
namespace agent_env = core::agent_environment;
using namespace std::chrono_literals;

constexpr std::size_t QUEUE_LIMIT = 10000;
constexpr std::size_t BATCH_LIMIT = 256;
constexpr auto RECONNECT_PAUSE = 5s;
constexpr auto COMMAND_TIMEOUT = 1s;
// How long the writer stays awake for the next event of a burst, and a flush for its events: a
// burst of a thousand events is stored within a few milliseconds, and a flushing thread put to
// sleep is often woken late, after the writer itself has gone to sleep.
constexpr auto SPIN = 100us;
constexpr auto FLUSH_SPIN = 5ms;
// How long the writer looks for a batch's replies before it sleeps: Redis answers a batch
// within a millisecond, and a writer woken from sleep often waits behind Redis for a processor.
constexpr auto REPLY_SPIN = 2ms;

// How many batches may wait for their replies at once. Redis then never runs out of work in a
// burst (an idle Redis is slow to wake), and replies never queue up for more than a thousand or
// so events.
constexpr std::size_t MAX_IN_FLIGHT = 4;

// Polls `done` for at most `limit`; answers whether it came true.
template <typename Done>
bool spin_until(std::chrono::microseconds limit, Done done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < end);
  return done();
}

std::shared_ptr<velmora::platform::log::Logger> log() { return platform::log::logger("velmora.core.events"); }

// The counter besides total_events and type_<type> that an event type feeds, if any.
std::string_view category_of(std::string_view type) {
  if (type == "discovery" || type == "finding_created") return "discoveries";
  if (type == "challenge_created") return "challenges";
  if (type == "challenge_resolved") return "resolutions";
  if (type == "error" || type == "source_error") return "errors";
  return "";
}

// The fields a record gives a place of their own, found in one pass.
struct StandardFields {
  const Json* type = nullptr;
  const Json* workspace = nullptr;
  const Json* message = nullptr;
  const Json* timestamp = nullptr;
  explicit StandardFields(const Json& fields) {
    if (!fields.is_object()) return;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      const std::string_view key = it.key();
      if (key == "type")
        type = &it.value();
      else if (key == "workspace")
        workspace = &it.value();
      else if (key == "message")
        message = &it.value();
      else if (key == "timestamp")
        timestamp = &it.value();
    }
  }
  static bool standard(std::string_view key) {
    return key == "type" || key == "workspace" || key == "message" || key == "timestamp";
  }
};

// The text a field names a key or type with, into out: a text as it is, anything else as its
// JSON text.
void field_text(std::string& out, const Json* field, std::string_view fallback) {
  out.clear();
  if (field == nullptr || field->is_null())
    out += fallback;
  else if (field->is_string())
    out += field->get_ref<const std::string&>();
  else
    platform::json::append_dumps(out, *field);
}

// The record's JSON text: message, type, timestamp and workspace first, then the other fields in
// their order. A field named message or timestamp takes the place of the standard one.
void write_record(std::string& out, const std::string& message, const std::string& type, const std::string& timestamp,
                  const std::string& workspace, const Json& fields, const StandardFields& standard) {
  namespace json = platform::json;
  out.clear();
  out += "{\"message\": ";
  if (standard.message)
    json::append_dumps(out, *standard.message);
  else
    json::append_string(out, message);
  out += ", \"type\": ";
  json::append_string(out, type);
  out += ", \"timestamp\": ";
  if (standard.timestamp)
    json::append_dumps(out, *standard.timestamp);
  else
    json::append_string(out, timestamp);
  out += ", \"workspace\": ";
  json::append_string(out, workspace);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (StandardFields::standard(it.key())) continue;
      out += ", ";
      json::append_string(out, it.key());
      out += ": ";
      json::append_dumps(out, it.value());
    }
  }
  out += '}';
}

// The time of an event as platform::time::isoformat writes it. The local date and time of the
// whole second are worked out once a second per thread (zones change at whole seconds); only the
// microseconds differ between the events of one second.
struct SecondText {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  std::string text;
};

void write_timestamp(std::string& out, platform::time::TimePoint tp, SecondText& cache) {
  using namespace std::chrono;
  const auto second = floor<seconds>(tp);
  const std::int64_t micros = (tp - second).count();
  if (second.time_since_epoch().count() != cache.second) {
    cache.text = platform::time::isoformat(platform::time::TimePoint(second));
    cache.second = second.time_since_epoch().count();
  }
  out.assign(cache.text);
  if (micros != 0) {
    char digits[8];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, 1000000 + micros);
    out += '.';
    out.append(digits + 1, end);  // the leading 1 keeps the zeros in front
  }
}

// Starts a thread with every signal blocked, so that signals meant for the research thread
// (alarms, termination) are never delivered to the writer.
std::thread start_quiet_thread(std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread t;
  try {
    t = std::thread(std::move(body));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

// The Redis the global configuration names, its defaults when the configuration cannot be read.
RedisAddress configured_address(const Configuration& global) {
  if (!global) return {constants::DEFAULT_REDIS_HOST, constants::DEFAULT_REDIS_PORT};
  const RedisEndpoint redis = configured_redis(*global);
  return {redis.host, redis.port};
}

// The names a client resolves to the loopback address.
bool is_loopback_name(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Under Docker the global Redis is a container whose published port no local process of ours
// holds, so only the local runtime's servers can be told from a stranger. A setting the runtime
// does not know counts as local: the check is then made, never skipped.
bool runs_under_docker(const Configuration& global) {
  try {
    return global && utils::configured_runtime(*global) == "docker";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Configuration readable_configuration(const std::filesystem::path& file) {
  try {
    return config::Config(file);
  } catch (const std::exception& e) {
    log()->debug("global configuration not readable, Redis stays at its defaults: {}", e.what());
  }
  return std::nullopt;
}

RedisAddress redis_address(const Configuration& global) {
  const char* host = std::getenv(agent_env::kRedisHost);
  const char* port = std::getenv(agent_env::kRedisPort);
  const int port_set = port && *port ? port_number(Json(port)).value_or(0) : 0;  // 0: none given
  if (port && *port && port_set == 0) log()->warn("REDIS_PORT is not a port number: {}", port);
  if (host && *host && port_set != 0) return {host, port_set};
  RedisAddress address = configured_address(global);
  if (host && *host) address.host = host;
  if (port_set != 0) address.port = port_set;
  return address;
}

std::optional<std::string> stranger_on_redis_port(const std::string& host, int port, const Configuration& global) {
  if (!is_loopback_name(host) || port != configured_address(global).port) return std::nullopt;
  const fs::path dir = constants::CONFIG_FILE().parent_path() / utils::kLocalRedisDir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || runs_under_docker(global)) return std::nullopt;
  const utils::PortListener listener =
      utils::port_listener(port, {utils::kLocalRedisProgram, dir, port}, dir / utils::kLocalRedisPidFile);
  if (listener.holder != utils::PortListener::Holder::stranger) return std::nullopt;
  const auto& pid = listener.stranger_pid;
  return "Port " + std::to_string(port) + " of Redis is held by a process that is not velmora's redis-server" +
         (pid ? " (pid " + std::to_string(*pid) + ")" : std::string()) +
         "; the password was not sent. Stop that process, then run: velmora services start";
}

std::string redis_password(const Configuration& global) {
  if (const char* pw = std::getenv(agent_env::kRedisPassword); pw && *pw) return pw;
  if (!global) return "";
  Json pw = global->get("redis.password", "");
  return pw.is_string() ? pw.get<std::string>() : "";
}

EventSystem::EventSystem(std::string host, int port, std::chrono::milliseconds connect_timeout, Configuration global)
    : host_(std::move(host)),
      port_(port),
      connect_timeout_(connect_timeout),
      global_(std::move(global)),
      password_(redis_password(global_)) {
  bool connected;
  {
    std::lock_guard lock(conn_mu_);
    connected = connect_locked();
  }
  if (!connected) {
    log()->debug("Redis not available at {}:{}; events are not published", host_, port_);
    return;
  }
  writer_ = start_quiet_thread([this] { run_writer(); });
}

EventSystem::~EventSystem() {
  if (writer_.joinable()) {
    flush(2s);
    {
      std::lock_guard lock(queue_mu_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    writer_.join();
  }
}

bool EventSystem::redis_available() const { return available_.load(); }

std::uint64_t EventSystem::dropped() const {
  std::lock_guard lock(queue_mu_);
  return dropped_;
}

bool EventSystem::connect_locked() {
  // The commands that need Redis say why it is refused (refusal()); events are dropped as with no
  // Redis at all.
  if (auto stranger = stranger_on_redis_port(host_, port_, global_)) {
    log()->debug("{}", *stranger);
    refusal_ = *stranger;
    last_failure_ = std::chrono::steady_clock::now();
    return false;
  }
  refusal_.clear();
  try {
    auto conn = std::make_unique<redis::Connection>(host_, port_, connect_timeout_, password_);
    conn->set_timeout(COMMAND_TIMEOUT);
    // A server that wants a password it was not given answers every command with an error.
    redis::Reply pong = conn->command({"PING"});
    if (pong.is_error()) {
      log()->warn("Redis at {}:{} refuses the event system: {}", host_, port_, pong.str);
      return false;
    }
    conn_ = std::move(conn);
    available_ = true;
    warned_broken_ = false;
    return true;
  } catch (const redis::RedisError& e) {
    log()->debug("{}", e.what());
    last_failure_ = std::chrono::steady_clock::now();
    return false;
  }
}

void EventSystem::emit(const std::string& message, const Json& fields) noexcept {
  try {
    if (!writer_.joinable()) {
      std::lock_guard lock(queue_mu_);
      ++dropped_;
      return;
    }
    // The record is put together outside the lock in this thread's own buffers, then copied into
    // a queue slot whose buffers are already big enough.
    struct Scratch {
      Pending pending;
      SecondText second;
    };
    thread_local Scratch scratch;
    Pending& p = scratch.pending;
    const StandardFields standard(fields);
    field_text(p.type, standard.type, "info");
    field_text(p.workspace, standard.workspace, "default");
    write_timestamp(p.timestamp, platform::time::now(), scratch.second);
    write_record(p.record, message, p.type, p.timestamp, p.workspace, fields, standard);

    {
      std::lock_guard lock(queue_mu_);
      if (stopping_ || queued_ >= QUEUE_LIMIT) {
        ++dropped_;
        return;
      }
      if (queued_ == queue_.size()) queue_.emplace_back();
      Pending& slot = queue_[queued_++];
      slot.workspace.assign(p.workspace);
      slot.type.assign(p.type);
      slot.record.assign(p.record);
      slot.timestamp.assign(p.timestamp);
      ++queued_total_;
      queued_seen_.store(queued_total_, std::memory_order_relaxed);
    }
    queue_cv_.notify_one();
  } catch (...) {
    // A record that cannot be built is dropped; emitting must never reach the caller.
  }
}

bool EventSystem::flush(std::chrono::milliseconds timeout) noexcept {
  try {
    std::unique_lock lock(queue_mu_);
    const std::uint64_t target = queued_total_;
    if (done_total_ >= target) return true;
    lock.unlock();
    // A burst's events are usually stored within a millisecond: waiting for them awake spares the
    // writer a wake-up of this thread for every batch it settles, and spares this thread the wait
    // for a processor after the last one (the woken thread is often queued on the writer's own
    // processor, behind the writer).
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (spin_until(std::min<std::chrono::microseconds>(FLUSH_SPIN, timeout),
                   [&] { return done_seen_.load(std::memory_order_acquire) >= target; }))
      return true;
    lock.lock();
    return drained_cv_.wait_until(lock, deadline, [&] { return done_total_ >= target; });
  } catch (...) {
    return false;
  }
}

void EventSystem::run_writer() {
  // The writer's slots: the queue's slots are swapped with these, so that emitting goes on into
  // the slots of the batch before while the writer sends.
  std::vector<Pending> taken;
  bool answers_due = false;  // a sent batch may still wait for its replies
  for (;;) {
    std::size_t n = 0;
    bool stopping = false;
    {
      std::unique_lock lock(queue_mu_);
      if (!answers_due && queued_ == 0 && !stopping_) {
        // Events come in bursts: the next one is often only microseconds away, and waking a
        // sleeping writer costs more than waiting for it awake.
        lock.unlock();
        const std::uint64_t seen = queued_seen_.load(std::memory_order_relaxed);
        spin_until(SPIN, [&] { return queued_seen_.load(std::memory_order_relaxed) != seen; });
        lock.lock();
        queue_cv_.wait(lock, [&] { return stopping_ || queued_ > 0; });
      }
      stopping = stopping_;
      if (!stopping) {
        std::swap(queue_, taken);
        n = std::exchange(queued_, 0);
      }
    }
    if (n == 0) {
      // Nothing new to send: the oldest batch on its way is answered first.
      Outcome outcome;
      {
        std::lock_guard lock(conn_mu_);
        // With room for another batch, events emitted before the oldest batch is answered go
        // out at once: Redis, still busy with the batches before, need not wait for them.
        bool send_more = false;
        auto awake = REPLY_SPIN;
        if (!stopping && !in_flight_.empty() && in_flight_.size() < MAX_IN_FLIGHT) {
          const std::uint64_t seen = queued_seen_.load(std::memory_order_relaxed);
          bool replied = false;
          const bool woke = spin_until(REPLY_SPIN, [&] {
            return (replied = conn_->reply_waiting()) || queued_seen_.load(std::memory_order_relaxed) != seen;
          });
          send_more = woke && !replied;
          if (!woke) awake = {};  // the replies are slow: wait for them asleep
        }
        if (!send_more) outcome = stopping ? await_replies_locked() : await_oldest_locked(awake);
        answers_due = !in_flight_.empty();
      }
      settle(outcome);
      if (!stopping) continue;
      std::lock_guard lock(queue_mu_);
      // Whatever the destructor's flush could not send in time is given up.
      dropped_ += queued_;
      done_total_ += queued_;
      done_seen_.store(done_total_, std::memory_order_release);
      queued_ = 0;
      drained_cv_.notify_all();
      return;
    }
    for (std::size_t first = 0; first < n; first += BATCH_LIMIT) {
      Outcome outcome;
      {
        std::lock_guard lock(conn_mu_);
        outcome = send_batch_locked(taken.data() + first, std::min(BATCH_LIMIT, n - first));
      }
      settle(outcome);
    }
    std::lock_guard lock(conn_mu_);
    answers_due = !in_flight_.empty();
  }
}

void EventSystem::settle(Outcome outcome) {
  if (outcome.delivered + outcome.lost == 0) return;
  {
    std::lock_guard lock(queue_mu_);
    dropped_ += outcome.lost;
    done_total_ += outcome.delivered + outcome.lost;
    done_seen_.store(done_total_, std::memory_order_release);
  }
  drained_cv_.notify_all();
}

void EventSystem::forget_connection_locked() {
  conn_.reset();
  available_ = false;
  last_failure_ = std::chrono::steady_clock::now();
  in_flight_.clear();
}

void EventSystem::connection_lost_locked(const redis::RedisError& e) {
  forget_connection_locked();
  if (!warned_broken_) {
    log()->warn("Lost the Redis connection, events are dropped until it is back: {}", e.what());
    warned_broken_ = true;
  }
}

EventSystem::Outcome EventSystem::await_oldest_locked(std::chrono::microseconds awake) {
  Outcome outcome;
  if (in_flight_.empty()) return outcome;
  const InFlight batch = in_flight_.front();
  in_flight_.pop_front();
  try {
    conn_->receive(batch.replies, replies_, awake);
  } catch (const redis::RedisError& e) {
    outcome.lost = batch.events + unanswered_locked();
    connection_lost_locked(e);
    return outcome;
  }
  // An event whose publishing was refused is lost; a refused store or count only costs a warning.
  std::size_t refused = 0, failed = 0;
  const std::string* first_error = nullptr;
  for (std::size_t r = 0; r < replies_.size(); ++r) {
    if (!replies_[r].is_error()) continue;
    if (r < batch.events)
      ++refused;
    else
      ++failed;
    if (!first_error) first_error = &replies_[r].str;
  }
  if (refused > 0) log()->warn("Redis refused {} of {} events: {}", refused, batch.events, *first_error);
  if (failed > 0)
    log()->warn("{} Redis commands for a batch of {} events failed: {}", failed, batch.events, *first_error);
  outcome.lost = refused;
  outcome.delivered = batch.events - refused;
  return outcome;
}

std::size_t EventSystem::unanswered_locked() const {
  std::size_t events = 0;
  for (const InFlight& batch : in_flight_) events += batch.events;
  return events;
}

EventSystem::Outcome EventSystem::await_replies_locked() {
  Outcome outcome;
  while (!in_flight_.empty()) {
    const Outcome one = await_oldest_locked(REPLY_SPIN);
    outcome.delivered += one.delivered;
    outcome.lost += one.lost;
  }
  return outcome;
}

// One pipeline stores a whole batch, so a batch costs one round trip however many events it
// holds: the records are published one by one in emit order, then per workspace of the batch
// its recent list takes them in one push and its counters one increment each. A command that
// fails (a workspace whose key holds another type) loses nothing else of the batch.
EventSystem::Outcome EventSystem::send_batch_locked(const Pending* events, std::size_t n) {
  if (!conn_) {
    if (std::chrono::steady_clock::now() - last_failure_ < RECONNECT_PAUSE || !connect_locked()) return Outcome{0, n};
    log()->info("Redis at {}:{} is reachable again; publishing events", host_, port_);
  }
  // Group the batch by workspace, in order of first appearance, and sum its counters there.
  struct Counter {
    std::string field;
    long long n;
  };
  struct Group {
    std::string_view workspace;
    std::string channel, recent, stats;
    std::vector<Counter> counters;
    std::size_t events = 0;
    std::string_view last_activity;
    void count(std::string_view prefix, std::string_view name) {
      for (Counter& c : counters) {
        const std::string_view f = c.field;
        if (f.size() == prefix.size() + name.size() && f.starts_with(prefix) && f.ends_with(name)) {
          ++c.n;
          return;
        }
      }
      counters.push_back(Counter{std::string(prefix).append(name), 1});
    }
  };
  std::vector<Group> groups;
  std::vector<std::size_t> group_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Pending& p = events[i];
    std::size_t g = 0;
    while (g < groups.size() && groups[g].workspace != p.workspace) ++g;
    if (g == groups.size()) {
      groups.push_back(
          Group{p.workspace, "events:" + p.workspace, "recent:" + p.workspace, "stats:" + p.workspace, {}, 0, {}});
    }
    group_of[i] = g;
    Group& group = groups[g];
    ++group.events;
    group.count("total_events", "");
    group.count("type_", p.type);
    if (std::string_view category = category_of(p.type); !category.empty()) group.count(category, "");
    group.last_activity = p.timestamp;
  }

  pipeline_.clear();
  for (std::size_t i = 0; i < n; ++i) pipeline_.add({"PUBLISH", groups[group_of[i]].channel, events[i].record});
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    pipeline_.command(2 + group.events).arg("LPUSH").arg(group.recent);
    for (std::size_t i = 0; i < n; ++i)
      if (group_of[i] == g) pipeline_.arg(events[i].record);
    pipeline_.command(4).arg("LTRIM").arg(group.recent).arg(0LL).arg(static_cast<long long>(RECENT_LIMIT - 1));
    pipeline_.command(3).arg("EXPIRE").arg(group.recent).arg(static_cast<long long>(RECENT_TTL_SECONDS));
    for (const Counter& c : group.counters) pipeline_.command(4).arg("HINCRBY").arg(group.stats).arg(c.field).arg(c.n);
    pipeline_.add({"HSET", group.stats, "last_activity", group.last_activity});
  }
  // The batch goes out before the replies to the ones before are read: Redis works on those
  // while the next is put together and sent.
  try {
    conn_->send(pipeline_);
  } catch (const redis::RedisError& e) {
    const std::size_t unanswered = unanswered_locked();
    connection_lost_locked(e);
    return Outcome{0, n + unanswered};
  }
  in_flight_.push_back(InFlight{n, pipeline_.size()});
  Outcome outcome;
  if (in_flight_.size() > MAX_IN_FLIGHT) outcome = await_oldest_locked(REPLY_SPIN);
  return outcome;
}

std::vector<Json> EventSystem::get_recent(const std::string& workspace, int limit) {
  std::vector<Json> out;
  if (limit <= 0) return out;
  flush(1s);
  redis::Reply reply;
  try {
    reply = command({"LRANGE", "recent:" + workspace, "0", std::to_string(limit - 1)});
  } catch (const redis::RedisError&) {
    return out;
  }
  if (reply.type != redis::Reply::Type::array) return out;
  for (auto it = reply.elements.rbegin(); it != reply.elements.rend(); ++it) {
    if (auto record = platform::json::try_parse(it->str); record && record->is_object())
      out.push_back(std::move(*record));
  }
  return out;
}

Json EventSystem::get_stats(const std::string& workspace) {
  Json out = Json::object();
  flush(1s);
  redis::Reply reply;
  try {
    reply = command({"HGETALL", "stats:" + workspace});
  } catch (const redis::RedisError&) {
    return out;
  }
  if (reply.type != redis::Reply::Type::array) return out;
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    const std::string& key = reply.elements[i].str;
    const std::string& value = reply.elements[i + 1].str;
    if (key != "last_activity") {
      try {
        std::size_t used = 0;
        long long n = std::stoll(value, &used);
        if (used == value.size()) {
          out[key] = n;
          continue;
        }
      } catch (const std::exception&) {
      }
    }
    out[key] = value;
  }
  return out;
}

redis::Reply EventSystem::command(const std::vector<std::string>& argv) {
  std::lock_guard lock(conn_mu_);
  // The replies of a batch still on its way come first on the connection.
  settle(await_replies_locked());
  if (!conn_) throw redis::RedisError("Redis is not available at " + host_ + ":" + std::to_string(port_));
  try {
    return conn_->command(argv);
  } catch (const redis::RedisError&) {
    forget_connection_locked();  // the caller reports it
    throw;
  }
}

std::string EventSystem::refusal() const {
  std::lock_guard lock(conn_mu_);
  return refusal_;
}

std::unique_ptr<redis::Subscriber> EventSystem::subscribe(const std::vector<std::string>& channels) {
  if (auto stranger = stranger_on_redis_port(host_, port_, global_)) throw redis::RedisError(*stranger);
  auto subscriber = std::make_unique<redis::Subscriber>(host_, port_, connect_timeout_, password_);
  subscriber->subscribe(channels);
  return subscriber;
}

const Configuration& program_configuration() {
  static const Configuration global = readable_configuration(constants::CONFIG_FILE());
  return global;
}

EventSystem configured_event_system(Configuration global) {
  const RedisAddress address = redis_address(global);
  return EventSystem(address.host, address.port, std::chrono::seconds(1), std::move(global));
}

EventSystem* _get_event_system() {
  static EventSystem system = configured_event_system(program_configuration());
  return &system;
}

void emit(const std::string& message, const Json& fields) noexcept {
  try {
    _get_event_system()->emit(message, fields);
  } catch (...) {
  }
}

}  // namespace velmora::core::events
