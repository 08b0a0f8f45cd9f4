// The values that travel over Bolt: PackStream's core types plus the graph and temporal
// structures both ends agree on. Driver and server share these types so a value is decoded
// once, straight into what callers use.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/calendar.h"
#include "platform/error.h"

namespace velmora::platform::bolt {

class Value;

using List = std::vector<Value>;

// An insertion-ordered map with string keys. Bolt maps are small (properties, metadata), so a
// vector with linear lookup beats a hash map and keeps the order the peer sent.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  // Replaces the value of an existing key, so a key occurs once.
  void set(std::string key, Value value);
  // Appends without looking for the key: for builders that know their keys are distinct.
  void append(std::string key, Value value);
  bool erase(std::string_view key);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Throws std::out_of_range naming the key when it is missing.
  const Value& at(std::string_view key) const;

  // Defined below Value: the vector's members need its element type complete.
  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<Entry>& entries() const { return entries_; }

  // Equal when the same keys map to equal values, whatever their order.
  friend bool operator==(const Map& a, const Map& b);

 private:
  std::vector<Entry> entries_;
};

struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Graph values. The numeric id is what Bolt 4.4 knows; element ids arrive from 5.0 on and are
// filled from the numeric id when a 4.4 peer sends none.
struct Node {
  std::int64_t id = 0;
  std::vector<std::string> labels;
  Map properties;
  std::string element_id;

  bool has_label(std::string_view label) const;
  friend bool operator==(const Node&, const Node&);
};

struct Relationship {
  std::int64_t id = 0;
  std::int64_t start_id = 0;
  std::int64_t end_id = 0;
  std::string type;
  Map properties;
  std::string element_id;
  std::string start_element_id;
  std::string end_element_id;

  friend bool operator==(const Relationship&, const Relationship&);
};

// A relationship inside a path, without its end points (the path supplies them).
struct UnboundRelationship {
  std::int64_t id = 0;
  std::string type;
  Map properties;
  std::string element_id;

  friend bool operator==(const UnboundRelationship&, const UnboundRelationship&);
};

// A walk through the graph: nodes[i] -relationships[i]- nodes[i+1]; nodes may repeat.
struct Path {
  std::vector<Node> nodes;
  std::vector<Relationship> relationships;

  const Node& start() const { return nodes.front(); }
  const Node& end() const { return nodes.back(); }
  std::size_t length() const { return relationships.size(); }
  friend bool operator==(const Path&, const Path&);
};

// Temporal values, kept in the units Bolt sends so round trips are exact.
struct Date {
  std::int64_t days = 0;  // since 1970-01-01

  static Date from_civil(std::int64_t year, unsigned month, unsigned day);
  std::int64_t year() const;
  unsigned month() const;
  unsigned day() const;
  std::string to_string() const;  // "2024-03-09"
  friend auto operator<=>(const Date&, const Date&) = default;
};

struct Time {
  std::int64_t nanoseconds = 0;  // since midnight
  std::int32_t offset_seconds = 0;
  std::string to_string() const;  // "10:20:30.500+01:00", "10:20Z"
  friend bool operator==(const Time&, const Time&) = default;
};

struct LocalTime {
  std::int64_t nanoseconds = 0;  // since midnight
  std::string to_string() const;
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

struct LocalDateTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00 on the wall clock
  std::int32_t nanoseconds = 0;

  static LocalDateTime from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                  unsigned second, std::int32_t nanos = 0);
  Date date() const;
  std::string to_string() const;  // "2024-03-09T10:20:30.500"
  friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

// An instant with the offset (and possibly the zone name) it was written in.
struct DateTime {
  std::int64_t epoch_seconds = 0;  // UTC
  std::int32_t nanoseconds = 0;
  std::int32_t offset_seconds = 0;
  std::string zone_id;  // empty when only the offset is known

  // The wall-clock reading at the value's offset.
  LocalDateTime local() const;
  // ISO-8601 with the offset, "Z" for UTC: "2024-03-09T10:20:30.500+01:00".
  std::string to_string() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Duration {
  std::int64_t months = 0;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  std::string to_string() const;  // "P1Y2M3DT4H5M6.5S", "PT0S"
  friend bool operator==(const Duration&, const Duration&) = default;
};

struct Point {
  std::int64_t srid = 0;
  double x = 0, y = 0, z = 0;
  bool three_d = false;
  friend bool operator==(const Point&, const Point&) = default;
};

// A structure whose tag this side does not know; kept whole so it can be passed on.
struct Structure {
  std::uint8_t tag = 0;
  std::vector<Value> fields;
  friend bool operator==(const Structure&, const Structure&);
};

class TypeError : public platform::Error {
 public:
  explicit TypeError(const std::string& message) : platform::Error(platform::ErrorKind::type, message) {}
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Map, Node,
                               Relationship, UnboundRelationship, Path, Date, Time, LocalTime, LocalDateTime, DateTime,
                               Duration, Point, Structure>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  template <
      typename T,
      std::enable_if_t<std::is_constructible_v<Storage, T&&> && !std::is_integral_v<std::decay_t<T>> &&
                           !std::is_convertible_v<T&&, std::string_view> && !std::is_same_v<std::decay_t<T>, Value>,
                       int> = 0>
  Value(T&& t) : v_(std::forward<T>(t)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  // Throws TypeError naming both types when the value holds another type.
  template <typename T>
  const T& as() const {
    if (const T* p = std::get_if<T>(&v_)) return *p;
    throw_type_error(type_name_of(index_of<T>()));
  }

  bool as_bool() const { return as<bool>(); }
  std::int64_t as_int() const { return as<std::int64_t>(); }
  // Integers widen to double, as a caller reading a number expects.
  double as_double() const;
  const std::string& as_string() const { return as<std::string>(); }
  const List& as_list() const { return as<List>(); }
  const Map& as_map() const { return as<Map>(); }

  // Neo4j's name of the type held: "NULL", "BOOLEAN", "INTEGER", "STRING", "NODE", ...
  std::string_view type_name() const { return type_name_of(v_.index()); }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  template <typename T, std::size_t I = 0>
  static constexpr std::size_t index_of() {
    if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Storage>>)
      return I;
    else
      return index_of<T, I + 1>();
  }
  static std::string_view type_name_of(std::size_t index);
  [[noreturn]] void throw_type_error(std::string_view wanted) const;
  Storage v_;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
using calendar::civil_from_days;
using calendar::days_from_civil;

inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::reserve(std::size_t n) { entries_.reserve(n); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }

}  // namespace velmora::platform::bolt
