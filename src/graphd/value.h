// Values of the graph engine: the types a Cypher expression can produce, as Neo4j 5 knows them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velmora::graphd {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

// Days since 1970-01-01.
struct Date {
  int64_t days = 0;
};

// Wall-clock time without a zone: seconds since 1970-01-01T00:00 read as if it were UTC.
struct LocalDateTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// An instant (seconds since the epoch, UTC) shown at a fixed offset, optionally named by a zone id.
struct DateTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;
  std::shared_ptr<const std::string> zone_id;  // null when only the offset is known
};

struct Node {
  int64_t id = -1;
  std::string element_id;
  std::vector<std::string> labels;
  Map properties;
};

struct Relationship {
  int64_t id = -1;
  std::string element_id;
  std::string type;
  int64_t start_id = -1;
  int64_t end_id = -1;
  std::string start_element_id;
  std::string end_element_id;
  Map properties;
};

// nodes.size() == relationships.size() + 1; relationships[i] joins nodes[i] and nodes[i + 1]
// in either direction (its start_id/end_id tell which).
struct Path {
  std::vector<Node> nodes;
  std::vector<Relationship> relationships;
};

enum class ValueType {
  Null,
  Boolean,
  Integer,
  Float,
  String,
  List,
  Map,
  Node,
  Relationship,
  Path,
  Date,
  LocalDateTime,
  DateTime
};

const char* type_name(ValueType type);

class Value {
 public:
  // Lists and maps nest at most this deep (a flat list is 1 deep). Values are built, compared,
  // encoded and freed recursively, so a statement that builds a deeper one at run time (a
  // reduce() wrapping its accumulator, say) fails instead of exhausting the stack. It stays
  // below what a Bolt peer unpacks, so every value can also be sent.
  static constexpr int kMaxNesting = 500;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : data_(int64_t{v}) {}
  Value(int64_t v) : data_(v) {}
  Value(double v) : data_(v) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  // Throws CypherError when the new list or map would nest more than kMaxNesting levels deep.
  Value(List l);
  Value(Map m);
  Value(Node n) : data_(std::make_shared<const Node>(std::move(n))) {}
  // A node already shared (never null), so that a caller may hand out one it keeps.
  explicit Value(std::shared_ptr<const Node> n) : data_(std::move(n)) {}
  Value(Relationship r) : data_(std::make_shared<const Relationship>(std::move(r))) {}
  Value(Path p) : data_(std::make_shared<const Path>(std::move(p))) {}
  Value(Date d) : data_(d) {}
  Value(LocalDateTime d) : data_(d) {}
  Value(DateTime d) : data_(std::move(d)) {}

  ValueType type() const { return static_cast<ValueType>(data_.index()); }
  bool is_null() const { return data_.index() == 0; }
  bool is_bool() const { return type() == ValueType::Boolean; }
  bool is_int() const { return type() == ValueType::Integer; }
  bool is_float() const { return type() == ValueType::Float; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return type() == ValueType::String; }
  bool is_list() const { return type() == ValueType::List; }
  bool is_map() const { return type() == ValueType::Map; }
  bool is_node() const { return type() == ValueType::Node; }
  bool is_relationship() const { return type() == ValueType::Relationship; }
  bool is_path() const { return type() == ValueType::Path; }

  // Accessors throw std::bad_variant_access on a type mismatch.
  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_int() const { return std::get<int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  double as_number() const { return is_int() ? static_cast<double>(as_int()) : as_float(); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const List& as_list() const { return std::get<std::shared_ptr<const Nested<List>>>(data_)->items; }
  const Map& as_map() const { return std::get<std::shared_ptr<const Nested<Map>>>(data_)->items; }
  // How many lists and maps deep this value nests: 0 for anything else.
  int nesting() const;
  const Node& as_node() const { return *std::get<std::shared_ptr<const Node>>(data_); }
  const Relationship& as_relationship() const { return *std::get<std::shared_ptr<const Relationship>>(data_); }
  const Path& as_path() const { return *std::get<std::shared_ptr<const Path>>(data_); }
  const Date& as_date() const { return std::get<Date>(data_); }
  const LocalDateTime& as_local_datetime() const { return std::get<LocalDateTime>(data_); }
  const DateTime& as_datetime() const { return std::get<DateTime>(data_); }

  // Cypher-literal-like text for logs, messages and tests: 'text', [1, 2], {a: 1}, (:Label {..}).
  std::string debug_string() const;

 private:
  // A list or map with its nesting depth, known when it is built so that checking a new
  // container costs one look at each item.
  template <typename T>
  struct Nested {
    T items;
    int depth = 1;
  };
  template <typename T>
  static std::shared_ptr<const Nested<T>> nest(T items);

  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const Nested<List>>,
               std::shared_ptr<const Nested<Map>>, std::shared_ptr<const Node>, std::shared_ptr<const Relationship>,
               std::shared_ptr<const Path>, Date, LocalDateTime, DateTime>
      data_;
};

// Structural identity (same type, same contents; 1 and 1.0 differ). Cypher's own `=` is
// elsewhere; this one is for tests and containers.
bool operator==(const Value& a, const Value& b);

}  // namespace velmora::graphd
