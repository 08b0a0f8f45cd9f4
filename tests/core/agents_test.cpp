// The agent base class: its run context from the agent environment, the events it emits (and its
// console fallback), its runtime information, the typed bases, and the control listener against
// a real redis-server.
#include "velmora/core/agents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/redis.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/redis_server.h"
#include "support/temp_home.h"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;
using velmora::test::EnvGuard;
using velmora::test::TempHome;

// SetUp clears these names before a test builds an agent, so a value exported in the shell that
// runs the suite cannot change a result. A variable that a new test relies on being absent has to
// be added here.
const char* const kAgentEnv[] = {"VELMORA_WORKSPACE",
                                 "VELMORA_INVESTIGATION_ID",
                                 "VELMORA_RESEARCH_QUESTION",
                                 "VELMORA_NEO4J_URI",
                                 "VELMORA_NEO4J_URL",
                                 "VELMORA_NEO4J_USER",
                                 "VELMORA_NEO4J_PASS",
                                 "REDIS_HOST",
                                 "REDIS_PORT",
                                 "VELMORA_DEBUG"};

// Holds copies of the message and the fields, so a recorded event stays as it was published even
// when the agent later changes its investigation.
struct Event {
  std::string message;
  Json fields;
};

// Keeps what agents publish, and lets a test wait for a number of events.
class RecordingPublisher : public EventPublisher {
 public:
  // The control listener publishes from its own thread while the test thread reads, so the list is
  // only touched under mu_. The notification wakes wait_for_count, which checks the size again.
  void publish(const std::string& message, const Json& fields) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({message, fields});
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so a test can walk through it while the listener thread is
  // still adding events.
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Takes its data through events() and does not lock mu_ itself: std::mutex is not recursive, and
  // locking it here around that call would lock it twice on one thread.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message);
    return out;
  }
  // Here n is the total since the publisher was made, not the number of new events: a test that
  // has already seen one event waits for 2 to get the next. The predicate is checked before
  // blocking, so events that came earlier count, and false means the time ran out.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Throws the one exception type that emit takes to mean there is no event system. emit then falls
// back to the console, while another exception from a publisher passes through to the caller.
class MissingEventSystem : public EventPublisher {
 public:
  void publish(const std::string&, const Json&) override { throw EventSystemMissing("no core/events"); }
};

// The smallest concrete agent: overriding switch_investigation is enough to make it constructible.
// It records each switch it is asked for, under a lock because the listener thread makes the calls
// and the test thread reads them.
class ProbeAgent : public VelmoraAgent {
 public:
  // Handed no configuration, as a host that could not read one hands it.
  explicit ProbeAgent(events::Configuration global = std::nullopt) : VelmoraAgent(std::move(global)) {}
  // Ends the listener while this class is still whole. The listener thread calls the override
  // below, which uses mu_ and switches_, and those members are destroyed before the base
  // destructor runs.
  ~ProbeAgent() override { stop(); }

  // Records the request first, then may fail, and only then changes the agent. A refused switch
  // therefore shows up in switches() but leaves the id and the question as they were.
  void switch_investigation(const std::string& id, const std::string& question) override {
    {
      // The inner block releases mu_ before the throw and the emit below, so the lock covers the
      // list alone and is not held while a publisher runs.
      std::lock_guard<std::mutex> lock(mu_);
      switches_.emplace_back(id, question);
    }
    if (id == "inv_broken") throw std::runtime_error("cannot save the current state");
    // Set before the emit, because emit adds the agent's current investigation id itself: the
    // announcement of a switch already carries the new id.
    set_investigation_id(id);
    set_research_question(question);
    emit("Switched to investigation " + id, Json{{"type", "system"}});
  }

  std::vector<std::pair<std::string, std::string>> switches() const {
    std::lock_guard<std::mutex> lock(mu_);
    return switches_;
  }

  // The qualified call skips the override and runs the base version. VelmoraAgent is abstract, yet
  // its switch_investigation has a body, and this is the way to reach it.
  void call_base_switch() { VelmoraAgent::switch_investigation("x", "y"); }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> switches_;
};

// Gives each test a temporary home, a cleared agent environment and a fresh recorder. Tests set
// variables first and construct the agent afterwards, because the agent takes its run context from
// the environment.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kAgentEnv) env_.unset(name);
    publisher_ = std::make_shared<RecordingPublisher>();
    set_event_publisher(publisher_);
  }
  // The publisher is set through a free function and so outlives the fixture object. This takes
  // out the recorder, or whatever publisher a test put in its place, before the next test starts.
  void TearDown() override { set_event_publisher(nullptr); }

  // An empty string sets the variable to empty text, which is not the same as leaving it unset:
  // several tests depend on the agent telling the two apart.
  void set_env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) env_.set(name, value);
  }

  TempHome home_;
  EnvGuard env_;
  std::shared_ptr<RecordingPublisher> publisher_;
};

// ---- run context ----------------------------------------------------------------------------

TEST_F(AgentTest, WithoutAnAgentEnvironmentTheDefaultsApply) {
  ProbeAgent agent;
  EXPECT_EQ(agent.workspace(), "default");
  // Absence has two forms here: an investigation id that was not given is nullopt, while a
  // research question that was not given is empty text.
  EXPECT_EQ(agent.investigation_id(), std::nullopt);
  EXPECT_EQ(agent.research_question(), "");
  EXPECT_EQ(agent.neo4j_url(), std::nullopt);
  EXPECT_FALSE(agent.has_neo4j());
  EXPECT_EQ(agent.neo4j_user(), "neo4j");
  EXPECT_EQ(agent.neo4j_pass(), "gorvelin");
  EXPECT_EQ(agent.redis_host(), "localhost");
  EXPECT_EQ(agent.redis_port(), 6379);
  EXPECT_TRUE(agent.info()["neo4j_url"].is_null());
}

// The graph password and the Redis address the environment leaves out come from the configuration
// the agent's host read and handed down; an agent handed none reads no file of its own.
TEST_F(AgentTest, TheDefaultsComeFromTheConfigurationTheHostHandsDown) {
  platform::fs::ensure_dir(home_ / ".velmora");
  platform::fs::write_file_atomic(home_ / ".velmora" / "config.yaml",
                                  "neo4j:\n  password: s3cret-from-config\nredis:\n  port: 16390\n");
  const events::Configuration global = events::readable_configuration(home_ / ".velmora" / "config.yaml");
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(ProbeAgent(global).neo4j_pass(), "s3cret-from-config");
  EXPECT_EQ(ProbeAgent(global).redis_port(), 16390);
  // The configuration file still lies in the temporary home at this point, so getting the built-in
  // default shows that the agent did not go and look for it.
  EXPECT_EQ(ProbeAgent().neo4j_pass(), "gorvelin");
  EXPECT_EQ(ProbeAgent().redis_port(), 6379);
  // A variable that is set but empty still counts as given: it wins over the configured password
  // and yields an empty one.
  env_.set("VELMORA_NEO4J_PASS", "");
  EXPECT_EQ(ProbeAgent(global).neo4j_pass(), "");
}

// For the graph address an empty VELMORA_NEO4J_URI counts as missing and VELMORA_NEO4J_URL is used
// instead. The workspace and the user keep their empty values and do not return to their defaults.
TEST_F(AgentTest, EmptyVariablesGiveEmptyTextExceptTheNeo4jUriWhichFallsBack) {
  set_env({{"VELMORA_WORKSPACE", ""},
           {"VELMORA_RESEARCH_QUESTION", ""},
           {"VELMORA_NEO4J_USER", ""},
           {"VELMORA_NEO4J_URI", ""},
           {"VELMORA_NEO4J_URL", "bolt://127.0.0.1:7999"},
           {"REDIS_PORT", "6380"}});
  ProbeAgent agent;
  EXPECT_EQ(agent.workspace(), "");
  EXPECT_EQ(agent.neo4j_user(), "");
  EXPECT_EQ(agent.neo4j_url(), "bolt://127.0.0.1:7999");
  EXPECT_TRUE(agent.has_neo4j());
  EXPECT_EQ(agent.redis_port(), 6380);

  // Both address variables are filled now, and VELMORA_NEO4J_URI takes precedence.
  env_.set("VELMORA_NEO4J_URI", "bolt://127.0.0.1:7687");
  EXPECT_EQ(ProbeAgent().neo4j_url(), "bolt://127.0.0.1:7687");
}

// The whole text must be decimal digits. "6379x" would pass a parser that stops at the first odd
// character, and "" is refused although an unset variable gives 6379. The agent is stricter than
// events::redis_address, which passes over a bad port and takes the configured one.
TEST_F(AgentTest, ARedisPortThatIsNoDecimalIntegerStopsConstruction) {
  for (const char* bad : {"abc", "", "63 79", "6379x", "0x10"}) {
    env_.set("REDIS_PORT", bad);
    EXPECT_THROW(ProbeAgent(), std::invalid_argument) << "REDIS_PORT=" << bad;
  }
}

// ---- events ---------------------------------------------------------------------------------

TEST_F(AgentTest, EmitNamesTheConcreteClassAndKeepsTheCallersFieldsInOrder) {
  env_.set("VELMORA_WORKSPACE", "oncology");
  env_.set("VELMORA_INVESTIGATION_ID", "a1b2c3d4");
  ProbeAgent agent;
  // Built key by key because the order matters: the comparison below is made on the dumped text,
  // so it covers the order as well as the values. emit's own three fields come first, then the
  // caller's in the order they were added.
  Json extra = Json::object();
  extra["type"] = "discovery";
  extra["priority"] = "high";
  extra["confidence"] = 0.8;
  agent.emit("Found a link", extra);

  auto events = publisher_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Found a link");
  EXPECT_EQ(events[0].fields.dump(), R"({"agent":"ProbeAgent","workspace":"oncology","investigation_id":"a1b2c3d4",)"
                                     R"("type":"discovery","priority":"high","confidence":0.8})");

  env_.unset("VELMORA_INVESTIGATION_ID");
  ProbeAgent without_investigation;
  without_investigation.emit("hello");
  EXPECT_TRUE(publisher_->events().back().fields["investigation_id"].is_null());
}

// A caller may not replace the fields that say who is speaking and for which investigation. The
// error has to name the offending key, which is why the exception is caught and its text searched.
TEST_F(AgentTest, AFieldThatEmitSuppliesItselfIsRefusedAndNothingIsPublished) {
  ProbeAgent agent;
  for (const char* own : {"agent", "workspace", "investigation_id"}) {
    try {
      agent.emit("x", Json{{own, "mine"}});
      // ADD_FAILURE records the failure and lets the loop go on, so the remaining names are still
      // tried.
      ADD_FAILURE() << own << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(own), std::string::npos) << e.what();
    }
  }
  // Fields that are not an object are refused here, whereas EventSystem::emit accepts an array and
  // publishes the event without extra fields.
  EXPECT_THROW(agent.emit("x", Json::array({1})), std::invalid_argument);
  // Checked after all four refused calls, so a partly built event from one of them would show up
  // here.
  EXPECT_TRUE(publisher_->events().empty());
}

TEST_F(AgentTest, WithoutTheEventSystemOnlyVelmoraDebugBringsAConsoleLine) {
  set_event_publisher(std::make_shared<MissingEventSystem>());
  ProbeAgent agent;
  agent.set_terminal(&std::cout);
  struct Case {
    std::optional<std::string> debug;
    std::string expected;
  };
  // Unset and empty both keep the console quiet. The text "0" switches it on, because the value is
  // not read as a number or a boolean.
  for (const Case& c : {Case{std::nullopt, ""}, Case{"", ""}, Case{"0", "[ProbeAgent] Working\n"}}) {
    if (c.debug)
      env_.set("VELMORA_DEBUG", *c.debug);
    else
      env_.unset("VELMORA_DEBUG");
    // Each capture has to be closed by GetCapturedStdout before the next one begins, so every case
    // opens and closes its own.
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(agent.emit("Working", Json{{"type", "progress"}}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << "VELMORA_DEBUG=" << c.debug.value_or("<unset>");
  }
  // The line goes only to the terminal the program handed in.
  std::ostringstream handed;
  // VELMORA_DEBUG still holds "0" from the last case, and the steps from here on depend on that:
  // only the terminal changes now.
  agent.set_terminal(&handed);
  agent.emit("Handed", Json{{"type", "progress"}});
  EXPECT_EQ(handed.str(), "[ProbeAgent] Handed\n");
  // With no terminal the line is dropped and does not turn to std::cout. It also makes the agent
  // let go of handed, which is declared later and so destroyed before the agent.
  agent.set_terminal(nullptr);
  testing::internal::CaptureStdout();
  agent.emit("Unseen", Json{{"type", "progress"}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The counterpart of the missing event system: a publisher that exists but breaks is an error the
// caller has to see, with no fall-back to the console.
TEST_F(AgentTest, OtherPublisherFailuresReachTheCaller) {
  struct Failing : EventPublisher {
    void publish(const std::string&, const Json&) override { throw std::runtime_error("publisher broke"); }
  };
  set_event_publisher(std::make_shared<Failing>());
  ProbeAgent agent;
  EXPECT_THROW(agent.emit("x"), std::runtime_error);
}

TEST_F(AgentTest, InfoHoldsTheRunContextAndNoSecrets) {
  set_env({{"VELMORA_WORKSPACE", "w1"},
           {"VELMORA_INVESTIGATION_ID", "inv1"},
           {"VELMORA_RESEARCH_QUESTION", "Why?"},
           {"VELMORA_NEO4J_URI", "bolt://127.0.0.1:7687"},
           {"VELMORA_NEO4J_USER", "neo4j"},
           {"VELMORA_NEO4J_PASS", "hunter2"},
           {"REDIS_HOST", "127.0.0.1"},
           {"REDIS_PORT", "6390"}});
  ProbeAgent agent;
  // Compares the complete text, so a key added to info() fails this test until someone decides it
  // may be shown. The graph user, the password and the Redis address are left out although all of
  // them are set above.
  EXPECT_EQ(agent.info().dump(),
            R"({"class":"ProbeAgent","workspace":"w1","investigation_id":"inv1","research_question":"Why?",)"
            R"("has_neo4j":true,"neo4j_url":"bolt://127.0.0.1:7687"})");
  // The address is still known to the agent, but info() shows it only while the graph counts as
  // available.
  agent.set_has_neo4j(false);
  EXPECT_TRUE(agent.info()["neo4j_url"].is_null());
  EXPECT_EQ(agent.info().dump().find("hunter2"), std::string::npos);
}

TEST_F(AgentTest, TheBaseSwitchOnlySaysWhichClassMustImplementIt) {
  ProbeAgent agent;
  // Caught by hand to compare the full text. The message comes from base class code yet names
  // ProbeAgent, so the name is taken from the object's actual type.
  try {
    agent.call_base_switch();
    FAIL() << "no error";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "ProbeAgent must implement switch_investigation() method");
  }
}

// ---- typed bases ----------------------------------------------------------------------------

struct ResearchWithoutSwitch : ResearchAgent {
  // These four overrides leave switch_investigation open, so the struct stays abstract and cannot
  // be constructed. The static_assert in the test below depends on that gap, so it must not be
  // filled.
  Json research(const std::string&) override { return Json{{"findings", Json::array()}}; }
  double validate(const Json&) override { return 0.5; }
  std::vector<Json> query(const std::string&) override { return {}; }
  Json schema() override { return Json{{"nodes", Json::array()}, {"relationships", Json::array()}}; }
};

// One operation short on purpose: it even overrides switch_investigation, so what keeps it
// abstract is an operation of the orchestrator kind itself.
struct OrchestratorWithoutSummarize : OrchestratorAgent {
  Json research(const std::string&) override { return Json::object(); }
  double validate(const Json&) override { return 1.0; }
  Json analyze(const Json&) override { return Json::object(); }
  std::vector<Json> query(const std::string&) override { return {}; }
  Json schema() override { return Json::object(); }
  void switch_investigation(const std::string&, const std::string&) override {}
};

// Overrides everything its base asks for and can therefore be constructed. It has no destructor of
// its own, which the listener test further down uses to check that the base classes end the
// thread.
struct CompleteMerger : MergerAgent {
  CompleteMerger() : MergerAgent(std::nullopt) {}
  Json merge(const std::vector<Json>&) override { return Json{{"merged", Json::object()}}; }
  Json resolve_conflicts(const std::vector<Json>&) override { return Json{{"resolved", Json::array()}}; }
  std::vector<Json> query(const std::string&) override { return {}; }
  Json schema() override { return Json::object(); }
  void switch_investigation(const std::string& id, const std::string&) override { set_investigation_id(id); }
};

TEST_F(AgentTest, TypedBasesHoldAgentsToTheOperationsOfTheirKind) {
  // These checks run at compile time: loosening a pure virtual function in a base breaks the build
  // of this test and not merely its run.
  static_assert(std::is_abstract_v<VelmoraAgent>);
  static_assert(std::is_abstract_v<KnowledgeAgent> && std::is_abstract_v<ResearchAgent> &&
                std::is_abstract_v<AnalyzerAgent> && std::is_abstract_v<MergerAgent> &&
                std::is_abstract_v<OrchestratorAgent>);
  static_assert(std::is_abstract_v<ResearchWithoutSwitch>);
  static_assert(std::is_abstract_v<OrchestratorWithoutSummarize>);
  static_assert(!std::is_abstract_v<CompleteMerger>);
  static_assert(std::is_base_of_v<IMergeable, CompleteMerger> && std::is_base_of_v<IQueryable, CompleteMerger> &&
                std::is_base_of_v<VelmoraAgent, CompleteMerger> && !std::is_base_of_v<IResearchable, CompleteMerger>);

  env_.set("VELMORA_WORKSPACE", "merge-ws");
  CompleteMerger merger;
  // is_base_of is also true for a private or ambiguous base. Binding this reference compiles only
  // if IMergeable is an accessible, single base of the merger.
  IMergeable& as_mergeable = merger;
  EXPECT_TRUE(as_mergeable.merge({}).contains("merged"));
  merger.emit("merged two sources", Json{{"type", "progress"}});
  EXPECT_EQ(publisher_->events().at(0).fields["agent"], "CompleteMerger");
  EXPECT_EQ(publisher_->events().at(0).fields["workspace"], "merge-ws");
  EXPECT_EQ(merger.info()["class"], "CompleteMerger");
}

// ---- control listener -----------------------------------------------------------------------

class ControlListenerTest : public AgentTest {
 protected:
  void SetUp() override {
    // Has to come first: the base SetUp unsets the workspace and the Redis variables, and would
    // wipe the values set further down if it ran after them.
    AgentTest::SetUp();
    if (auto shared = velmora::test::test_redis_port()) {
      port_ = *shared;
    } else {
      if (!velmora::test::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
      server_ = std::make_unique<velmora::test::RedisServer>();
      port_ = server_->port();
    }
    // The server may be shared with other test processes. The process id and the test name give
    // each test its own control channel, so publish() can insist on exactly one subscriber.
    workspace_ = "agents-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    env_.set("VELMORA_WORKSPACE", workspace_);
    env_.set("REDIS_HOST", "127.0.0.1");
    env_.set("REDIS_PORT", std::to_string(port_));
  }

  // Redis answers PUBLISH with the number of subscribers that received the message. Zero means the
  // listener is not there yet or has ended, and two would mean that a second one was started. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void publish(const std::string& data) {
    platform::redis::Connection conn("127.0.0.1", port_);
    auto reply = conn.command({"PUBLISH", "control:" + workspace_, data});
    ASSERT_EQ(reply.type, platform::redis::Reply::Type::integer);
    ASSERT_EQ(reply.integer, 1) << "the listener is not subscribed";
  }

  static bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep is
    // not reported as a time-out.
    return condition();
  }

  // Stays null when a shared server is used; otherwise it keeps this test's own server running
  // until the fixture is destroyed.
  std::unique_ptr<velmora::test::RedisServer> server_;
  int port_ = 0;
  std::string workspace_;
};

TEST_F(ControlListenerTest, CommandsAreFollowedAndBadMessagesOnlyCostAnErrorEvent) {
  ProbeAgent agent;
  agent.start_control_listener();
  agent.start_control_listener();  // already running: no second listener
  // Redis does not keep messages for later subscribers, so nothing may be published before the
  // listener has announced itself.
  ASSERT_TRUE(publisher_->wait_for_count(1));

  // Text that does not parse is passed over without an event. The array after it does parse and
  // costs an error event, because it is not an object.
  publish("not json at all");
  publish("[1, 2, 3]");
  publish(R"({"type": "investigation_change"})");
  publish(R"({"type": "investigation_change", "investigation_id": 42})");
  publish(R"({"type": "investigation_change", "investigation_id": "inv_broken"})");
  publish(R"({"type": "investigation_change", "investigation_id": "inv_two"})");
  publish(R"({"type": "investigation_change", "investigation_id": "inv_three", "research_question": "How?"})");
  // The id in a pause command is not used. The next two messages, "Stop" with a capital and
  // "resume", are unknown types and leave no event: types are compared exactly.
  publish(R"({"type": "pause", "investigation_id": "ignored"})");
  publish(R"({"type": "Stop"})");
  publish(R"({"type": "resume"})");
  publish(R"({"kind": "stop"})");
  // Has to be the last message, since the listener ends on it and a later publish would find no
  // subscriber.
  publish(R"({"type": "stop"})");
  // Once the listener has ended no more events can come, so the whole list can be compared without
  // waiting for a count.
  ASSERT_TRUE(wait_until([&] { return !agent.control_listener_alive(); }));

  const std::vector<std::string> expected = {
      "Control channel listener started",
      "Error handling control message: control message is not a JSON object",
      "Error handling control message: investigation_change command has no 'investigation_id'",
      "Error handling control message: 'investigation_id' of the control message is not text",
      "Received investigation change command: inv_broken",
      "Error handling control message: cannot save the current state",
      "Received investigation change command: inv_two",
      "Switched to investigation inv_two",
      "Received investigation change command: inv_three",
      "Switched to investigation inv_three",
      "Received pause command",
      "Error handling control message: control message has no 'type'",
      "Received stop command",
  };
  // Twelve messages give twelve events after the start line: three messages are silent, while the
  // failed switch and the two good ones give two each and stop gives one. Full equality also
  // catches an unwanted event or a second start line.
  EXPECT_EQ(publisher_->messages(), expected);

  auto events = publisher_->events();
  for (const auto& e : events) {
    bool is_error = e.message.rfind("Error handling", 0) == 0;
    EXPECT_EQ(e.fields["type"], is_error ? "error" : "system") << e.message;
    EXPECT_EQ(e.fields["agent"], "ProbeAgent");
    EXPECT_EQ(e.fields["workspace"], workspace_);
  }
  // The switch ran on the listener thread; its events carry the new id from then on.
  EXPECT_EQ(events.back().fields["investigation_id"], "inv_three");
  using Switch = std::pair<std::string, std::string>;
  // The broken switch is listed because ProbeAgent records before it throws. The messages with a
  // missing or numeric id never got as far as a switch, and a missing question arrives as empty
  // text.
  EXPECT_EQ(agent.switches(), (std::vector<Switch>{{"inv_broken", ""}, {"inv_two", ""}, {"inv_three", "How?"}}));
  EXPECT_EQ(agent.research_question(), "How?");

  // The stop command sets the same flag as stop(). The agent keeps its thread object after the
  // listener has ended, so "has a thread" and "is alive" are separate questions.
  EXPECT_TRUE(agent.should_stop());
  EXPECT_TRUE(agent.has_control_listener_thread());
  auto before = std::chrono::steady_clock::now();
  agent.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(agent.has_control_listener_thread());
}

TEST_F(ControlListenerTest, StopEndsAQuietListenerAndALaterListenerEndsAtOnce) {
  ProbeAgent agent;
  agent.start_control_listener();
  ASSERT_TRUE(publisher_->wait_for_count(1));
  auto before = std::chrono::steady_clock::now();
  agent.stop();
  // No message arrives to wake the listener, so it must notice the flag by itself within this
  // bound and may not block on the channel for good.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(agent.control_listener_alive());

  // The flag is never cleared: a new listener announces itself and ends.
  agent.start_control_listener();
  ASSERT_TRUE(publisher_->wait_for_count(2));
  EXPECT_TRUE(wait_until([&] { return !agent.control_listener_alive(); }));
  EXPECT_EQ(publisher_->messages(),
            (std::vector<std::string>{"Control channel listener started", "Control channel listener started"}));
}

TEST_F(ControlListenerTest, DestroyingAnAgentEndsAndJoinsItsListener) {
  {
    // ProbeAgent calls stop() in its own destructor and would hide a base class that does not.
    // CompleteMerger leaves that work to its bases.
    CompleteMerger agent;
    agent.start_control_listener();
    ASSERT_TRUE(publisher_->wait_for_count(1));
    ASSERT_TRUE(agent.control_listener_alive());
  }
  // Nobody listens on the channel any more.
  platform::redis::Connection conn("127.0.0.1", port_);
  // Polled, because the server may notice the closed connection slightly after the agent is gone.
  EXPECT_TRUE(wait_until([&] { return conn.command({"PUBLISH", "control:" + workspace_, "{}"}).integer == 0; }));
}

TEST_F(ControlListenerTest, StopBeforeAnyStartOnlySetsTheFlag) {
  ProbeAgent agent;
  agent.stop();
  EXPECT_TRUE(agent.should_stop());
  EXPECT_FALSE(agent.has_control_listener_thread());
}

TEST_F(ControlListenerTest, AnUnreachableRedisGivesOneErrorEventAndALaterStartTriesAgain) {
  // Replaces the port from SetUp with one where nothing listens. Constructing the agent still
  // succeeds; the connection is first tried by the listener.
  env_.set("REDIS_PORT", std::to_string(velmora::test::free_port()));
  ProbeAgent agent;
  agent.start_control_listener();
  ASSERT_TRUE(publisher_->wait_for_count(1));
  ASSERT_TRUE(wait_until([&] { return !agent.control_listener_alive(); }));
  EXPECT_TRUE(agent.has_control_listener_thread());
  auto events = publisher_->events();
  // Exactly one event: the listener does not announce a start it never reached, and it does not
  // keep retrying on its own.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message.rfind("Control listener error: ", 0), 0u) << events[0].message;
  EXPECT_EQ(events[0].fields["type"], "error");

  // A start is ignored only while a listener is alive. The earlier one has ended, so this call
  // makes a new attempt and reports a new error.
  agent.start_control_listener();
  ASSERT_TRUE(publisher_->wait_for_count(2));
  EXPECT_EQ(publisher_->events()[1].message.rfind("Control listener error: ", 0), 0u);
}

// Here the event that should report the listener's error fails too, so the log is the last place
// left for it. The exception must not leave the thread function, because that would end the whole
// process through std::terminate.
TEST_F(ControlListenerTest, AFailingErrorEventEndsTheListenerWithALoggedError) {
  struct AlwaysFailing : EventPublisher {
    void publish(const std::string&, const Json&) override { throw std::runtime_error("events are down"); }
  };
  set_event_publisher(std::make_shared<AlwaysFailing>());
  ProbeAgent agent;
  // Set up before the listener starts, so the line it logs from its own thread cannot be missed.
  const velmora::test::LogCapture log("velmora.core.agents");
  agent.start_control_listener();
  ASSERT_TRUE(wait_until([&] { return !agent.control_listener_alive(); }));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error Control listener error: events are down"});
}

}  // namespace
}  // namespace velmora::core
