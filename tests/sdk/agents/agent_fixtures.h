// Fakes shared by the agent tests: a backend that plays scripted replies and records every
// request, a recorder of run events, and a fixture holding an agent over both.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/sdk/agents/base.h"
#include "velmora/sdk/llm/backend.h"

namespace velmora::sdk::agents::testing {

class ScriptedBackend : public llm::LLMBackend {
 public:
  ScriptedBackend() : llm::LLMBackend(config_for_tests()) { _initialized = true; }

  static llm::LLMConfig config_for_tests() {
    llm::LLMConfig config;
    config.provider = "scripted";
    return config;
  }

  struct Request {
    std::string prompt;
    std::optional<std::string> system;
  };

  // Replies are played in order; when they run out, `fallback` answers.
  void reply(std::string text) { replies_.push_back(std::move(text)); }
  void fail_with(std::string what) { failure_ = std::move(what); }
  std::string fallback = "no JSON here";

  llm::LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system, std::optional<int>,
                            std::optional<double>, const llm::Options&) override {
    requests.push_back({prompt, system});
    if (failure_) throw std::runtime_error(*failure_);
    std::string text = fallback;
    if (!replies_.empty()) {
      text = replies_.front();
      replies_.pop_front();
    }
    return llm::LLMResponse{text, "scripted-model", "scripted"};
  }
  std::string class_name() const override { return "ScriptedBackend"; }

  const std::string& last_prompt() const { return requests.back().prompt; }

  std::vector<Request> requests;

 private:
  std::deque<std::string> replies_;
  std::optional<std::string> failure_;
};

struct RecordedEvent {
  std::string message;
  EventMetadata metadata;
  std::string type() const { return metadata.type(); }
};

class EventRecorder {
 public:
  OnEvent callback() {
    return [this](const std::string& message, const EventMetadata& metadata) { events.push_back({message, metadata}); };
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type());
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.message);
    return out;
  }
  // The first event of the type; throws when there is none, so a test fails clearly.
  const RecordedEvent& first(const std::string& type) const {
    for (const auto& e : events) {
      if (e.type() == type) return e;
    }
    throw std::out_of_range("no event of type " + type);
  }
  std::vector<RecordedEvent> events;
};

// A scripted backend, a recorder of events, and the agent under test over both.
template <class Agent>
struct AgentFixture : ::testing::Test {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  EventRecorder recorder;
  Agent agent{backend, recorder.callback()};
};

}  // namespace velmora::sdk::agents::testing
