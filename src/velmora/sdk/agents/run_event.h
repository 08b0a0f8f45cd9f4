// A run event as it travels from an emitter to the handlers: a message and a flat metadata
// mapping whose "type" entry names the event and whose other entries are its payload. Payload
// values are JSON values or research records passed by reference, so a handler that stores a
// finding stores the very object the agents keep working on.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "velmora/sdk/structures/nodes.h"

namespace velmora::sdk::agents {

using Json = velmora::Json;
using structures::ChallengePtr;
using structures::FindingPtr;
using structures::HypothesisPtr;
using ChallengeSynthesisPtr = std::shared_ptr<structures::ChallengeSynthesis>;

// One payload value: a JSON value (number, text, flag, mapping, list) or a shared record.
class EventValue {
 public:
  using Value = std::variant<Json, FindingPtr, HypothesisPtr, ChallengePtr, ChallengeSynthesisPtr>;

  EventValue() = default;
  EventValue(FindingPtr finding) : value_(std::move(finding)) {}
  EventValue(HypothesisPtr hypothesis) : value_(std::move(hypothesis)) {}
  EventValue(ChallengePtr challenge) : value_(std::move(challenge)) {}
  EventValue(ChallengeSynthesisPtr synthesis) : value_(std::move(synthesis)) {}
  template <class T>
  requires(std::constructible_from<Json, T> && !std::same_as<std::remove_cvref_t<T>, EventValue>) EventValue(T&& json)
      : value_(Json(std::forward<T>(json))) {}
  // An absent optional value is null.
  template <class T>
  requires std::constructible_from<Json, const T&> EventValue(const std::optional<T>& json)
      : value_(json ? Json(*json) : Json(nullptr)) {}

  const Value& value() const { return value_; }
  // The JSON value, or nullptr when the entry holds a record.
  const Json* json() const { return std::get_if<Json>(&value_); }
  FindingPtr finding() const { return get<FindingPtr>(); }
  HypothesisPtr hypothesis() const { return get<HypothesisPtr>(); }
  ChallengePtr challenge() const { return get<ChallengePtr>(); }
  ChallengeSynthesisPtr synthesis() const { return get<ChallengeSynthesisPtr>(); }

  // JSON form for logs and publishing: a record becomes its dictionary form.
  Json to_json() const {
    return std::visit(
        [](const auto& v) -> Json {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Json>) {
            return v;
          } else {
            return v ? v->to_dict() : Json(nullptr);
          }
        },
        value_);
  }

 private:
  template <class P>
  P get() const {
    const P* p = std::get_if<P>(&value_);
    return p ? *p : P();
  }
  Value value_ = Json(nullptr);
};

using EventField = std::pair<std::string, EventValue>;
using EventFields = std::vector<EventField>;

// The metadata of one event, entries in the order the emitter gave them.
class EventMetadata {
 public:
  EventMetadata() = default;
  explicit EventMetadata(EventFields entries) : entries_(std::move(entries)) {}

  // Replaces the value of an existing key where it stands, else appends.
  void set(std::string key, EventValue value) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }

  const EventValue* find(std::string_view key) const {
    for (const auto& entry : entries_) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The event type; an event without a text "type" entry is an "info" event.
  std::string type() const {
    const EventValue* v = find("type");
    const Json* j = v ? v->json() : nullptr;
    return j && j->is_string() ? j->get<std::string>() : std::string("info");
  }

  // The JSON value under key; null when missing or when the entry holds a record.
  Json json(std::string_view key) const {
    const EventValue* v = find(key);
    const Json* j = v ? v->json() : nullptr;
    return j ? *j : Json(nullptr);
  }
  FindingPtr finding(std::string_view key) const { return record(key, &EventValue::finding); }
  HypothesisPtr hypothesis(std::string_view key) const { return record(key, &EventValue::hypothesis); }
  ChallengePtr challenge(std::string_view key) const { return record(key, &EventValue::challenge); }
  ChallengeSynthesisPtr synthesis(std::string_view key) const { return record(key, &EventValue::synthesis); }

  const EventFields& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // JSON object of every entry, records in their dictionary form.
  Json to_json() const {
    Json out = Json::object();
    for (const auto& [key, value] : entries_) out[key] = value.to_json();
    return out;
  }

 private:
  template <class P>
  P record(std::string_view key, P (EventValue::*getter)() const) const {
    const EventValue* v = find(key);
    return v ? (v->*getter)() : P();
  }
  EventFields entries_;
};

// The run-event callback: called synchronously on the emitter's thread; handlers chain by doing
// their own work and passing the same message and metadata on.
using OnEvent = std::function<void(const std::string& message, const EventMetadata& metadata)>;

}  // namespace velmora::sdk::agents
