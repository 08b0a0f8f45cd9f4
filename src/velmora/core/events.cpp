#include "velmora/core/events.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/log.h"
#include "platform/time.h"
#include "velmora/config.h"

namespace velmora::core::events {

namespace {

namespace redis = platform::redis;
using namespace std::chrono_literals;

constexpr std::size_t QUEUE_LIMIT = 10000;
constexpr std::size_t BATCH_LIMIT = 256;
constexpr auto RECONNECT_PAUSE = 5s;
constexpr auto COMMAND_TIMEOUT = 1s;

// One script call stores a whole batch, so a batch costs one round trip however many events it
// holds. KEYS come in threes per workspace of the batch (channel, recent list, stats hash). ARGV:
// the last index kept in the list, the list's lifetime, the number of events; then per event its
// workspace's group number and its record; then per workspace the number of counters, the time of
// its last event and the counters as (field, increment) pairs. Records are published one by one
// in emit order; the list and the counters take one command per workspace. pcall keeps one bad
// key (a workspace whose key holds another type) from losing the rest of the batch.
constexpr std::string_view STORE_SCRIPT = R"lua(
local failed = 0
local function call(...)
  local r = redis.pcall(...)
  if type(r) == 'table' and r.err then failed = failed + 1 end
end
local n = tonumber(ARGV[3])
local pos = 4
local records = {}
for i = 1, n do
  local g = tonumber(ARGV[pos])
  local record = ARGV[pos + 1]
  pos = pos + 2
  call('PUBLISH', KEYS[g * 3 - 2], record)
  local list = records[g]
  if not list then
    list = {}
    records[g] = list
  end
  list[#list + 1] = record
end
for g = 1, #KEYS / 3 do
  local recent, stats = KEYS[g * 3 - 1], KEYS[g * 3]
  call('LPUSH', recent, unpack(records[g]))
  call('LTRIM', recent, 0, ARGV[1])
  call('EXPIRE', recent, ARGV[2])
  local counters = tonumber(ARGV[pos])
  local last = ARGV[pos + 1]
  pos = pos + 2
  for j = 1, counters do
    call('HINCRBY', stats, ARGV[pos], ARGV[pos + 1])
    pos = pos + 2
  end
  call('HSET', stats, 'last_activity', last)
end
return failed
)lua";

std::shared_ptr<spdlog::logger> log() { return platform::log::logger("velmora.core.events"); }

// The counter besides total_events and type_<type> that an event type feeds, if any.
std::string_view category_of(std::string_view type) {
  if (type == "discovery" || type == "finding_created") return "discoveries";
  if (type == "challenge_created") return "challenges";
  if (type == "challenge_resolved") return "resolutions";
  if (type == "error" || type == "source_error") return "errors";
  return "";
}

// The text a field names a key or type with: a text as it is, anything else as its JSON text.
std::string field_text(const Json& fields, const char* key, const char* fallback) {
  auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return platform::json::dumps(*it);
}

std::optional<int> port_number(const Json& value) {
  long long n = 0;
  if (value.is_number_integer()) {
    n = value.get<long long>();
  } else if (value.is_string()) {
    const std::string s = value.get<std::string>();
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    n = std::stoll(s);
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<int>(n);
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

}  // namespace

RedisAddress redis_address() {
  RedisAddress address;
  const char* host = std::getenv("REDIS_HOST");
  address.host = host && *host ? host : "localhost";
  if (const char* port = std::getenv("REDIS_PORT"); port && *port) {
    if (auto n = port_number(Json(port))) {
      address.port = *n;
      return address;
    }
    log()->warn("REDIS_PORT is not a port number: {}", port);
  }
  try {
    if (auto n = port_number(config::Config().get("redis.port", 6379))) address.port = *n;
  } catch (const std::exception& e) {
    log()->debug("global configuration not readable, Redis port stays {}: {}", address.port, e.what());
  }
  return address;
}

std::string redis_password() {
  if (const char* pw = std::getenv("REDIS_PASSWORD"); pw && *pw) return pw;
  try {
    Json pw = config::Config().get("redis.password", "");
    if (pw.is_string()) return pw.get<std::string>();
  } catch (const std::exception& e) {
    log()->debug("global configuration not readable, no Redis password: {}", e.what());
  }
  return "";
}

EventSystem::EventSystem(std::string host, int port, std::chrono::milliseconds connect_timeout)
    : host_(std::move(host)), port_(port), connect_timeout_(connect_timeout) {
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
  try {
    auto conn = std::make_unique<redis::Connection>(host_, port_, connect_timeout_, password_);
    conn->set_timeout(COMMAND_TIMEOUT);
    redis::Reply sha = conn->command({"SCRIPT", "LOAD", std::string(STORE_SCRIPT)});
    if (sha.type != redis::Reply::Type::string) {
      log()->warn("Redis at {}:{} refused the event script: {}", host_, port_, sha.str);
      return false;
    }
    script_sha_ = sha.str;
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
    Pending p;
    p.type = fields.is_object() ? field_text(fields, "type", "info") : "info";
    p.workspace = fields.is_object() ? field_text(fields, "workspace", "default") : "default";
    p.timestamp = platform::time::isoformat(platform::time::now());

    Json record = Json::object();
    record["message"] = message;
    record["type"] = p.type;
    record["timestamp"] = p.timestamp;
    record["workspace"] = p.workspace;
    if (fields.is_object()) {
      for (const auto& [key, value] : fields.items()) {
        if (key != "type" && key != "workspace") record[key] = value;
      }
    }
    p.record = platform::json::dumps(record);

    {
      std::lock_guard lock(queue_mu_);
      if (stopping_ || queue_.size() >= QUEUE_LIMIT) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(p));
      ++queued_total_;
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
    return drained_cv_.wait_for(lock, timeout, [&] { return done_total_ >= target; });
  } catch (...) {
    return false;
  }
}

void EventSystem::run_writer() {
  std::vector<Pending> batch;
  for (;;) {
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        // Whatever the destructor's flush could not send in time is given up.
        dropped_ += queue_.size();
        done_total_ += queue_.size();
        queue_.clear();
        drained_cv_.notify_all();
        return;
      }
      const std::size_t n = std::min(queue_.size(), BATCH_LIMIT);
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
      queue_.erase(queue_.begin(), queue_.begin() + n);
    }
    const bool sent = send_batch(batch);
    {
      std::lock_guard lock(queue_mu_);
      if (!sent) dropped_ += batch.size();
      done_total_ += batch.size();
    }
    drained_cv_.notify_all();
    batch.clear();
  }
}

redis::Reply EventSystem::eval_batch_locked(const std::vector<std::string>& argv) {
  redis::Reply reply = conn_->command(argv);
  if (reply.is_error() && reply.str.rfind("NOSCRIPT", 0) == 0) {
    // The server lost its scripts (restart, SCRIPT FLUSH): load it again and retry once.
    redis::Reply sha = conn_->command({"SCRIPT", "LOAD", std::string(STORE_SCRIPT)});
    if (sha.type != redis::Reply::Type::string) return sha;
    script_sha_ = sha.str;
    std::vector<std::string> again = argv;
    again[1] = script_sha_;
    reply = conn_->command(again);
  }
  return reply;
}

bool EventSystem::send_batch(const std::vector<Pending>& batch) {
  std::lock_guard lock(conn_mu_);
  if (!conn_) {
    if (std::chrono::steady_clock::now() - last_failure_ < RECONNECT_PAUSE || !connect_locked()) return false;
    log()->info("Redis at {}:{} is reachable again; publishing events", host_, port_);
  }
  // Group the batch by workspace, in order of first appearance, and sum its counters there.
  struct Group {
    std::string workspace;
    std::vector<std::pair<std::string, long long>> counters;
    std::string last_activity;
    void count(const std::string& field) {
      for (auto& [name, n] : counters) {
        if (name == field) {
          ++n;
          return;
        }
      }
      counters.emplace_back(field, 1);
    }
  };
  std::vector<Group> groups;
  std::vector<std::size_t> group_of(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Pending& p = batch[i];
    std::size_t g = 0;
    while (g < groups.size() && groups[g].workspace != p.workspace) ++g;
    if (g == groups.size()) groups.push_back(Group{p.workspace, {}, {}});
    group_of[i] = g;
    Group& group = groups[g];
    group.count("total_events");
    group.count("type_" + p.type);
    if (std::string_view category = category_of(p.type); !category.empty()) group.count(std::string(category));
    group.last_activity = p.timestamp;
  }

  std::vector<std::string> argv;
  argv.reserve(6 + groups.size() * 12 + batch.size() * 2);
  argv.push_back("EVALSHA");
  argv.push_back(script_sha_);
  argv.push_back(std::to_string(groups.size() * 3));
  for (const Group& g : groups) {
    argv.push_back("events:" + g.workspace);
    argv.push_back("recent:" + g.workspace);
    argv.push_back("stats:" + g.workspace);
  }
  argv.push_back(std::to_string(RECENT_LIMIT - 1));
  argv.push_back(std::to_string(RECENT_TTL_SECONDS));
  argv.push_back(std::to_string(batch.size()));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    argv.push_back(std::to_string(group_of[i] + 1));
    argv.push_back(batch[i].record);
  }
  for (const Group& g : groups) {
    argv.push_back(std::to_string(g.counters.size()));
    argv.push_back(g.last_activity);
    for (const auto& [field, n] : g.counters) {
      argv.push_back(field);
      argv.push_back(std::to_string(n));
    }
  }
  try {
    redis::Reply reply = eval_batch_locked(argv);
    if (reply.is_error()) {
      log()->warn("Redis refused {} events: {}", batch.size(), reply.str);
      return false;
    }
    if (reply.type == redis::Reply::Type::integer && reply.integer > 0)
      log()->warn("{} Redis commands for a batch of {} events failed", reply.integer, batch.size());
    return true;
  } catch (const redis::RedisError& e) {
    conn_.reset();
    available_ = false;
    last_failure_ = std::chrono::steady_clock::now();
    if (!warned_broken_) {
      log()->warn("Lost the Redis connection, events are dropped until it is back: {}", e.what());
      warned_broken_ = true;
    }
    return false;
  }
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
  if (!conn_) throw redis::RedisError("Redis is not available at " + host_ + ":" + std::to_string(port_));
  try {
    return conn_->command(argv);
  } catch (const redis::RedisError&) {
    conn_.reset();
    available_ = false;
    last_failure_ = std::chrono::steady_clock::now();
    throw;
  }
}

std::unique_ptr<redis::Subscriber> EventSystem::subscribe(const std::vector<std::string>& channels) {
  auto subscriber = std::make_unique<redis::Subscriber>(host_, port_, connect_timeout_, password_);
  subscriber->subscribe(channels);
  return subscriber;
}

EventSystem* _get_event_system() {
  static EventSystem system = [] {
    RedisAddress address = redis_address();
    return EventSystem(address.host, address.port);
  }();
  return &system;
}

void emit(const std::string& message, const Json& fields) noexcept {
  try {
    _get_event_system()->emit(message, fields);
  } catch (...) {
  }
}

}  // namespace velmora::core::events
