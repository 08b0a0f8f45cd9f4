#include "platform/bolt/value.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace velmora::platform::bolt {

Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) set(e.first, e.second);
}

void Map::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

void Map::append(std::string key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }

bool Map::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

const Value* Map::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Map::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const Value& Map::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw std::out_of_range("no key '" + std::string(key) + "' in map");
}

bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  // Maps that went through a round trip keep their order: compare in step while keys agree.
  for (; i < a.size() && a.entries_[i].first == b.entries_[i].first; ++i)
    if (!(a.entries_[i].second == b.entries_[i].second)) return false;
  if (i == a.size()) return true;
  std::unordered_map<std::string_view, const Value*> rest;
  for (std::size_t j = i; j < b.size(); ++j) rest.emplace(b.entries_[j].first, &b.entries_[j].second);
  for (std::size_t j = i; j < a.size(); ++j) {
    auto it = rest.find(a.entries_[j].first);
    if (it == rest.end() || !(*it->second == a.entries_[j].second)) return false;
  }
  return true;
}

bool Node::has_label(std::string_view label) const {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool operator==(const Node& a, const Node& b) {
  return a.id == b.id && a.labels == b.labels && a.properties == b.properties && a.element_id == b.element_id;
}

bool operator==(const Relationship& a, const Relationship& b) {
  return a.id == b.id && a.start_id == b.start_id && a.end_id == b.end_id && a.type == b.type &&
         a.properties == b.properties && a.element_id == b.element_id && a.start_element_id == b.start_element_id &&
         a.end_element_id == b.end_element_id;
}

bool operator==(const UnboundRelationship& a, const UnboundRelationship& b) {
  return a.id == b.id && a.type == b.type && a.properties == b.properties && a.element_id == b.element_id;
}

bool operator==(const Path& a, const Path& b) { return a.nodes == b.nodes && a.relationships == b.relationships; }

bool operator==(const Structure& a, const Structure& b) { return a.tag == b.tag && a.fields == b.fields; }

namespace {

using calendar::floor_div;
using calendar::format_date;
using calendar::format_offset;

// The calendar's time of day, from the nanoseconds since midnight Bolt sends.
std::string format_time_of_day(std::int64_t nanos_of_day) {
  return calendar::format_time_of_day(nanos_of_day / 1'000'000'000,
                                      static_cast<std::int32_t>(nanos_of_day % 1'000'000'000));
}

}  // namespace

Date Date::from_civil(std::int64_t year, unsigned month, unsigned day) {
  return Date{days_from_civil(year, month, day)};
}

std::int64_t Date::year() const {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return y;
}

unsigned Date::month() const {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return m;
}

unsigned Date::day() const {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return d;
}

std::string Date::to_string() const { return format_date(days); }

std::string Time::to_string() const { return format_time_of_day(nanoseconds) + format_offset(offset_seconds); }

std::string LocalTime::to_string() const { return format_time_of_day(nanoseconds); }

LocalDateTime LocalDateTime::from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                        unsigned second, std::int32_t nanos) {
  return LocalDateTime{days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second, nanos};
}

Date LocalDateTime::date() const { return Date{floor_div(seconds, 86400)}; }

std::string LocalDateTime::to_string() const { return calendar::format_local_seconds(seconds, nanoseconds); }

LocalDateTime DateTime::local() const { return LocalDateTime{epoch_seconds + offset_seconds, nanoseconds}; }

std::string DateTime::to_string() const {
  std::string out = local().to_string() + format_offset(offset_seconds);
  if (!zone_id.empty()) out += "[" + zone_id + "]";
  return out;
}

std::string Duration::to_string() const { return calendar::format_duration(months, days, seconds, nanoseconds); }

double Value::as_double() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return as<double>();
}

std::string_view Value::type_name_of(std::size_t index) {
  static constexpr std::string_view names[] = {"NULL",           "BOOLEAN",  "INTEGER",  "FLOAT", "STRING",
                                               "BYTES",          "LIST",     "MAP",      "NODE",  "RELATIONSHIP",
                                               "RELATIONSHIP",   "PATH",     "DATE",     "TIME",  "LOCAL TIME",
                                               "LOCAL DATETIME", "DATETIME", "DURATION", "POINT", "STRUCTURE"};
  static_assert(std::size(names) == std::variant_size_v<Storage>);
  return index < std::size(names) ? names[index] : "UNKNOWN";
}

void Value::throw_type_error(std::string_view wanted) const {
  throw TypeError("expected a value of type " + std::string(wanted) + ", got " + std::string(type_name()));
}

}  // namespace velmora::platform::bolt
