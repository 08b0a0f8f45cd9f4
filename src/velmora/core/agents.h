// Base agent classes that combine interfaces with common functionality.
//
// An agent package's agent derives from VelmoraAgent, directly or through the typed base of its
// kind. The base reads the run context from the agent environment once, at construction; emits
// run events through the event system; reports its runtime information; and can listen for
// control commands on the Redis channel control:<workspace>.
//
// Every operation is virtual and the API holds no templates, so a binding can subclass the class
// from another language and override any of it (class_name() lets such a subclass report its own
// class name in events).
#pragma once

#include <atomic>
#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/json.h"
#include "velmora/constants.h"
#include "velmora/core/events.h"
#include "velmora/core/interfaces.h"
#include "velmora/errors.h"

namespace velmora::core {

// The event system cannot be loaded (or a part it needs). VelmoraAgent::emit falls back to a
// line on the agent program's terminal under VELMORA_DEBUG when its publisher throws this; any
// other failure of the publisher reaches emit's caller.
class EventSystemMissing : public VelmoraError {
 public:
  explicit EventSystemMissing(const std::string& message) : VelmoraError(message, platform::ErrorKind::unavailable) {}
};

// A base operation that the concrete agent must provide was called as it stands.
class NotImplementedError : public VelmoraError {
 public:
  explicit NotImplementedError(const std::string& message)
      : VelmoraError(message, platform::ErrorKind::not_implemented) {}
};

// Where agents' events go. The default hands them to the process's event system; tests and
// bindings may put another in place.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  // `fields` is an object: agent, workspace, investigation_id, then the caller's own fields.
  virtual void publish(const std::string& message, const Json& fields) = 0;
};

// Replaces the publisher of every agent in the process; nullptr brings back the event system.
void set_event_publisher(std::shared_ptr<EventPublisher> publisher);
std::shared_ptr<EventPublisher> event_publisher();

class VelmoraAgent {
 public:
  // Reads VELMORA_WORKSPACE, VELMORA_INVESTIGATION_ID, VELMORA_RESEARCH_QUESTION,
  // VELMORA_NEO4J_URI (or VELMORA_NEO4J_URL when that is unset or empty), VELMORA_NEO4J_USER,
  // VELMORA_NEO4J_PASS, REDIS_HOST and REDIS_PORT. A variable set to empty text gives empty text;
  // the defaults serve only unset ones. What the environment leaves out of the graph password and
  // the Redis address comes from `global`, the agent host's one read of the global configuration
  // (events::program_configuration() in the agent process), which the control listener keeps for the Redis password and
  // the check of who holds its port; without it the built-in defaults hold. Throws
  // std::invalid_argument when REDIS_PORT is not a decimal integer. Opens no connection and
  // starts no listener.
  explicit VelmoraAgent(events::Configuration global);
  // Stops the control listener and waits for it. A subclass whose switch_investigation may still
  // be called while it is destroyed should call stop() in its own destructor.
  virtual ~VelmoraAgent();
  VelmoraAgent(const VelmoraAgent&) = delete;
  VelmoraAgent& operator=(const VelmoraAgent&) = delete;

  // The run context. Each field is read and written under the agent's own lock, so the listener
  // thread may rewrite investigation_id and research_question while the main thread emits.
  std::string workspace() const;
  std::optional<std::string> investigation_id() const;
  std::string research_question() const;
  std::optional<std::string> neo4j_url() const;
  std::string neo4j_user() const;
  std::string neo4j_pass() const;
  std::string redis_host() const;
  int redis_port() const;
  bool has_neo4j() const;

  void set_workspace(std::string value);
  void set_investigation_id(std::optional<std::string> value);
  void set_research_question(std::string value);
  void set_neo4j_url(std::optional<std::string> value);
  void set_neo4j_user(std::string value);
  void set_neo4j_pass(std::string value);
  void set_redis_host(std::string value);
  void set_redis_port(int value);
  void set_has_neo4j(bool value);

  // The agent program's terminal, where emit writes its line when the event system is missing
  // (under VELMORA_DEBUG): the program that runs the agent hands its own. None writes none.
  void set_terminal(std::ostream* terminal) { terminal_.store(terminal); }

  // The name of the concrete agent class, without namespaces.
  virtual std::string class_name() const;

  // Publishes one event with the fields agent, workspace and investigation_id, then `fields` (an
  // object) in their own order. Throws std::invalid_argument, publishing nothing, when `fields`
  // is not an object or names one of the three fields emit supplies itself.
  virtual void emit(const std::string& message, const Json& fields = Json::object());

  // class, workspace, investigation_id, research_question, has_neo4j, and neo4j_url (null unless
  // has_neo4j). Never a user name, password or Redis setting.
  virtual Json info() const;

  // Saves the current work, takes on the new investigation id and question, resets the agent's
  // state and emits a "system" event confirming the switch. Called on the listener thread when an
  // investigation_change command arrives. The base body only throws NotImplementedError.
  virtual void switch_investigation(const std::string& investigation_id, const std::string& research_question) = 0;

  // Starts the control listener unless one is running, and returns at once.
  virtual void start_control_listener();
  // Sets the stop flag and waits at most five seconds for the listener to end. Called on the
  // listener thread itself it only sets the flag.
  virtual void stop();

  // The stop flag: set by stop() and by a "stop" command, never cleared.
  bool should_stop() const { return should_stop_.load(); }
  // Sets the stop flag alone, for an agent that ends its own work (the listener goes on).
  void set_stop_flag() { should_stop_.store(true); }
  // Whether the listener started last is still running.
  bool control_listener_alive() const;
  // Whether a listener has ever been started (its thread is kept after it ends).
  bool has_control_listener_thread() const;

 private:
  void listen();
  void handle_control_message(const std::string& data);

  mutable std::mutex fields_mu_;
  std::string workspace_;
  std::optional<std::string> investigation_id_;
  std::string research_question_;
  std::optional<std::string> neo4j_url_;
  std::string neo4j_user_;
  std::string neo4j_pass_;
  std::string redis_host_;
  int redis_port_ = constants::DEFAULT_REDIS_PORT;
  bool has_neo4j_ = false;
  std::atomic<std::ostream*> terminal_{nullptr};
  const events::Configuration global_;

  // Listener state: the thread started last and whether it has ended.
  mutable std::mutex listener_mu_;
  std::condition_variable listener_cv_;
  std::thread control_listener_thread_;
  bool listener_running_ = false;
  bool listener_started_ = false;
  std::atomic<bool> should_stop_{false};
};

// The typed bases: each joins the interfaces of one kind of agent with VelmoraAgent and adds
// nothing else. A concrete agent implements every interface operation and switch_investigation.

// Base for knowledge/database agents.
class KnowledgeAgent : public IQueryable, public VelmoraAgent {
 public:
  using VelmoraAgent::VelmoraAgent;
};

// Base for research agents.
class ResearchAgent : public IResearchable, public IQueryable, public VelmoraAgent {
 public:
  using VelmoraAgent::VelmoraAgent;
};

// Base for analyzer agents.
class AnalyzerAgent : public IAnalyzable, public IQueryable, public VelmoraAgent {
 public:
  using VelmoraAgent::VelmoraAgent;
};

// Base for merger agents.
class MergerAgent : public IMergeable, public IQueryable, public VelmoraAgent {
 public:
  using VelmoraAgent::VelmoraAgent;
};

// Base for orchestrator agents that coordinate multiple capabilities.
class OrchestratorAgent : public IResearchable, public IAnalyzable, public IQueryable, public VelmoraAgent {
 public:
  using VelmoraAgent::VelmoraAgent;
};

}  // namespace velmora::core
