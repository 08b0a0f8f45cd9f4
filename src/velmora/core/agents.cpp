#include "velmora/core/agents.h"

#include <cxxabi.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <typeinfo>
#include <utility>

#include "platform/log.h"
#include "platform/redis.h"
#include "platform/text.h"
#include "velmora/config.h"
#include "velmora/core/agent_environment.h"
#include "velmora/core/events.h"

namespace velmora::core {

namespace agent_env = agent_environment;

namespace {

constexpr const char* kModule = "velmora.core.agents";
// How long the listener waits for a message before it looks at the stop flag again. Short
// enough that stop() ends a quiet listener at once, long enough to cost nothing while idle.
constexpr std::chrono::milliseconds kListenSlice{200};
constexpr std::chrono::seconds kStopWait{5};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

int parse_port(const std::string& text) {
  std::string s = platform::text::strip(text);
  if (!s.empty() && s.front() == '+') s.erase(0, 1);
  int value = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (s.empty() || ec != std::errc() || ptr != end)
    throw std::invalid_argument("REDIS_PORT is not a decimal integer: '" + text + "'");
  return value;
}

// The graph password when the environment names none: the global configuration's
// neo4j.password, with the built-in default when the host could not read the configuration.
std::string default_graph_password(const events::Configuration& global) {
  if (!global) return config::kDefaultGraphPassword;
  const Json pw = global->get("neo4j.password", config::kDefaultGraphPassword);
  return pw.is_string() ? pw.get<std::string>() : config::kDefaultGraphPassword;
}

std::string demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && out != nullptr) ? std::string(out) : std::string(mangled);
  std::free(out);
  return name;
}

// "a::b::Agent<c::d>" -> "Agent<c::d>"
std::string without_namespaces(const std::string& name) {
  std::size_t limit = name.find('<');
  std::size_t cut = name.rfind("::", limit == std::string::npos ? std::string::npos : limit);
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

class EventSystemPublisher : public EventPublisher {
 public:
  void publish(const std::string& message, const Json& fields) override { events::emit(message, fields); }
};

std::mutex& publisher_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<EventPublisher>& publisher_slot() {
  static std::shared_ptr<EventPublisher> slot;
  return slot;
}

Json system_event() { return Json{{"type", "system"}}; }
Json error_event() { return Json{{"type", "error"}}; }

}  // namespace

void set_event_publisher(std::shared_ptr<EventPublisher> publisher) {
  std::lock_guard<std::mutex> lock(publisher_mu());
  publisher_slot() = std::move(publisher);
}

std::shared_ptr<EventPublisher> event_publisher() {
  std::lock_guard<std::mutex> lock(publisher_mu());
  if (!publisher_slot()) publisher_slot() = std::make_shared<EventSystemPublisher>();
  return publisher_slot();
}

// ---- run context ----------------------------------------------------------------------------

VelmoraAgent::VelmoraAgent(events::Configuration global) : global_(std::move(global)) {
  workspace_ = env(agent_env::kWorkspace).value_or("default");
  investigation_id_ = env(agent_env::kInvestigationId);
  research_question_ = env(agent_env::kResearchQuestion).value_or("");
  auto uri = env(agent_env::kNeo4jUri);
  neo4j_url_ = (uri && !uri->empty()) ? uri : env(agent_env::kNeo4jUrl);
  neo4j_user_ = env(agent_env::kNeo4jUser).value_or("neo4j");
  auto pass = env(agent_env::kNeo4jPass);
  neo4j_pass_ = pass ? *pass : default_graph_password(global_);
  // What the launcher hands over is the address; without it, the one the event system takes
  // (core::configured_redis). A port that is given must be a port.
  const events::RedisAddress fallback = events::redis_address(global_);
  redis_host_ = env(agent_env::kRedisHost).value_or(fallback.host);
  auto port = env(agent_env::kRedisPort);
  redis_port_ = port ? parse_port(*port) : fallback.port;
  has_neo4j_ = neo4j_url_ && !neo4j_url_->empty();
}

VelmoraAgent::~VelmoraAgent() {
  should_stop_ = true;
  std::unique_lock<std::mutex> lock(listener_mu_);
  if (!control_listener_thread_.joinable()) return;
  if (control_listener_thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own listener (inside switch_investigation): a thread cannot wait for
    // itself, and joining would end the process.
    control_listener_thread_.detach();
    return;
  }
  listener_cv_.wait(lock, [this] { return !listener_running_; });
  control_listener_thread_.join();
}

#define VELMORA_AGENT_FIELD(type, name)           \
  type VelmoraAgent::name() const {               \
    std::lock_guard<std::mutex> lock(fields_mu_); \
    return name##_;                               \
  }                                               \
  void VelmoraAgent::set_##name(type value) {     \
    std::lock_guard<std::mutex> lock(fields_mu_); \
    name##_ = std::move(value);                   \
  }

VELMORA_AGENT_FIELD(std::string, workspace)
VELMORA_AGENT_FIELD(std::optional<std::string>, investigation_id)
VELMORA_AGENT_FIELD(std::string, research_question)
VELMORA_AGENT_FIELD(std::optional<std::string>, neo4j_url)
VELMORA_AGENT_FIELD(std::string, neo4j_user)
VELMORA_AGENT_FIELD(std::string, neo4j_pass)
VELMORA_AGENT_FIELD(std::string, redis_host)
VELMORA_AGENT_FIELD(int, redis_port)
VELMORA_AGENT_FIELD(bool, has_neo4j)

#undef VELMORA_AGENT_FIELD

std::string VelmoraAgent::class_name() const { return without_namespaces(demangle(typeid(*this).name())); }

// ---- events and runtime information ---------------------------------------------------------

void VelmoraAgent::emit(const std::string& message, const Json& fields) {
  if (!fields.is_object()) throw std::invalid_argument("emit() takes its extra fields as an object");
  for (const char* own : {"agent", "workspace", "investigation_id"}) {
    if (fields.contains(own))
      throw std::invalid_argument(std::string("emit() got multiple values for field '") + own + "'");
  }
  const std::string name = class_name();
  Json record = Json::object();
  record["agent"] = name;
  {
    std::lock_guard<std::mutex> lock(fields_mu_);
    record["workspace"] = workspace_;
    record["investigation_id"] = investigation_id_ ? Json(*investigation_id_) : Json(nullptr);
  }
  for (const auto& [key, value] : fields.items()) record[key] = value;

  try {
    event_publisher()->publish(message, record);
  } catch (const EventSystemMissing&) {
    auto debug = env("VELMORA_DEBUG");
    std::ostream* terminal = terminal_.load();
    if (debug && !debug->empty() && terminal) *terminal << "[" + name + "] " + message << std::endl;
  }
}

Json VelmoraAgent::info() const {
  Json out = Json::object();
  out["class"] = class_name();
  std::lock_guard<std::mutex> lock(fields_mu_);
  out["workspace"] = workspace_;
  out["investigation_id"] = investigation_id_ ? Json(*investigation_id_) : Json(nullptr);
  out["research_question"] = research_question_;
  out["has_neo4j"] = has_neo4j_;
  out["neo4j_url"] = (has_neo4j_ && neo4j_url_) ? Json(*neo4j_url_) : Json(nullptr);
  return out;
}

void VelmoraAgent::switch_investigation(const std::string&, const std::string&) {
  throw NotImplementedError(class_name() + " must implement switch_investigation() method");
}

// ---- control listener -----------------------------------------------------------------------

bool VelmoraAgent::control_listener_alive() const {
  std::lock_guard<std::mutex> lock(listener_mu_);
  return listener_running_;
}

bool VelmoraAgent::has_control_listener_thread() const {
  std::lock_guard<std::mutex> lock(listener_mu_);
  return listener_started_;
}

void VelmoraAgent::start_control_listener() {
  std::lock_guard<std::mutex> lock(listener_mu_);
  if (listener_running_) return;
  // The listener started before has ended (it clears listener_running_ as its last act), so
  // this join returns at once.
  if (control_listener_thread_.joinable()) control_listener_thread_.join();
  listener_running_ = true;
  listener_started_ = true;
  control_listener_thread_ = std::thread([this] {
    listen();
    {
      std::lock_guard<std::mutex> done(listener_mu_);
      listener_running_ = false;
    }
    listener_cv_.notify_all();
  });
}

void VelmoraAgent::stop() {
  should_stop_ = true;
  std::unique_lock<std::mutex> lock(listener_mu_);
  if (!control_listener_thread_.joinable()) return;
  if (control_listener_thread_.get_id() == std::this_thread::get_id()) return;
  listener_cv_.wait_for(lock, kStopWait, [this] { return !listener_running_; });
  if (!listener_running_ && control_listener_thread_.joinable()) control_listener_thread_.join();
}

void VelmoraAgent::listen() {
  try {
    if (auto stranger = events::stranger_on_redis_port(redis_host(), redis_port(), global_))
      throw platform::redis::RedisError(*stranger);
    platform::redis::Subscriber subscriber(redis_host(), redis_port(), std::chrono::seconds(2),
                                           events::redis_password(global_));
    subscriber.subscribe({"control:" + workspace()});
    emit("Control channel listener started", system_event());
    while (!should_stop_) {
      auto message = subscriber.next(kListenSlice);
      if (should_stop_) break;
      if (!message) continue;
      try {
        handle_control_message(message->data);
      } catch (const std::exception& e) {
        emit(std::string("Error handling control message: ") + e.what(), error_event());
      }
    }
  } catch (const std::exception& e) {
    try {
      emit(std::string("Control listener error: ") + e.what(), error_event());
    } catch (const std::exception& again) {
      platform::log::logger(kModule)->error("Control listener error: {}", again.what());
    } catch (...) {
      platform::log::logger(kModule)->error("Control listener error");
    }
  } catch (...) {
    platform::log::logger(kModule)->error("Control listener error");
  }
}

// Control messages come from whoever can publish on the channel: the data is parsed as JSON
// and every field is checked for its type before it is used.
void VelmoraAgent::handle_control_message(const std::string& data) {
  auto parsed = platform::json::try_parse(data);
  if (!parsed) return;
  const Json& command = *parsed;
  if (!command.is_object()) throw std::runtime_error("control message is not a JSON object");
  auto type_it = command.find("type");
  if (type_it == command.end()) throw std::runtime_error("control message has no 'type'");
  if (!type_it->is_string()) return;
  const std::string type = type_it->get<std::string>();

  if (type == "investigation_change") {
    auto id_it = command.find("investigation_id");
    if (id_it == command.end()) throw std::runtime_error("investigation_change command has no 'investigation_id'");
    if (!id_it->is_string()) throw std::runtime_error("'investigation_id' of the control message is not text");
    std::string question;
    auto q_it = command.find("research_question");
    if (q_it != command.end()) {
      if (!q_it->is_string()) throw std::runtime_error("'research_question' of the control message is not text");
      question = q_it->get<std::string>();
    }
    const std::string id = id_it->get<std::string>();
    emit("Received investigation change command: " + id, system_event());
    switch_investigation(id, question);
  } else if (type == "pause") {
    emit("Received pause command", system_event());
  } else if (type == "stop") {
    emit("Received stop command", system_event());
    should_stop_ = true;
  }
}

}  // namespace velmora::core
