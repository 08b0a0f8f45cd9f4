#include "graphd/common/value_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "graphd/common/temporal.h"

namespace velmora::graphd {

namespace {

// Exact comparison of an integer with a double (no rounding of large integers).
int compare_int_double(int64_t i, double d) {
  if (std::isnan(d)) return -2;
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  double fl = std::floor(d);
  int64_t di = static_cast<int64_t>(fl);
  if (i < di) return -1;
  if (i > di) return 1;
  return fl < d ? -1 : 0;
}

// -2 means unordered (NaN).
int compare_numbers(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  if (a.is_int()) return compare_int_double(a.as_int(), b.as_float());
  if (b.is_int()) {
    int c = compare_int_double(b.as_int(), a.as_float());
    return c == -2 ? -2 : -c;
  }
  double x = a.as_float(), y = b.as_float();
  if (std::isnan(x) || std::isnan(y)) return -2;
  return x < y ? -1 : x > y ? 1 : 0;
}

int sign(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int compare_temporal(const Value& a, const Value& b) {
  switch (a.type()) {
    case ValueType::Date: return sign(a.as_date().days, b.as_date().days);
    case ValueType::LocalDateTime: {
      int c = sign(a.as_local_datetime().seconds, b.as_local_datetime().seconds);
      return c ? c : sign(a.as_local_datetime().nanos, b.as_local_datetime().nanos);
    }
    default: {
      int c = sign(a.as_datetime().seconds, b.as_datetime().seconds);
      return c ? c : sign(a.as_datetime().nanos, b.as_datetime().nanos);
    }
  }
}

// Rank of a type in ORDER BY's global order.
int type_rank(const Value& v) {
  switch (v.type()) {
    case ValueType::Map: return 0;
    case ValueType::Node: return 1;
    case ValueType::Relationship: return 2;
    case ValueType::List: return 3;
    case ValueType::Path: return 4;
    case ValueType::DateTime: return 5;
    case ValueType::LocalDateTime: return 6;
    case ValueType::Date: return 7;
    case ValueType::String: return 9;
    case ValueType::Boolean: return 10;
    case ValueType::Integer:
    case ValueType::Float: return 11;
    case ValueType::Null: return 12;
  }
  return 12;
}

size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

thread_local WalkBound* t_bound = nullptr;

}  // namespace

WalkScope::WalkScope(WalkBound& bound) : outer_(t_bound) { t_bound = &bound; }
WalkScope::~WalkScope() { t_bound = outer_; }

void visit_elements(size_t elements) {
  if (WalkBound* bound = t_bound) bound->visit(elements);
}

std::optional<bool> cypher_equals(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ValueType::Boolean: return a.as_bool() == b.as_bool();
    case ValueType::String: return a.as_string() == b.as_string();
    case ValueType::List: {
      const List &x = a.as_list(), &y = b.as_list();
      if (x.size() != y.size()) return false;
      visit_elements(x.size());
      bool unknown = false;
      for (size_t i = 0; i < x.size(); ++i) {
        auto e = cypher_equals(x[i], y[i]);
        if (!e)
          unknown = true;
        else if (!*e)
          return false;
      }
      if (unknown) return std::nullopt;
      return true;
    }
    case ValueType::Map: {
      const Map &x = a.as_map(), &y = b.as_map();
      if (x.size() != y.size()) return false;
      visit_elements(x.size());
      bool unknown = false;
      for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
        if (ix->first != iy->first) return false;
        auto e = cypher_equals(ix->second, iy->second);
        if (!e)
          unknown = true;
        else if (!*e)
          return false;
      }
      if (unknown) return std::nullopt;
      return true;
    }
    case ValueType::Node: return a.as_node().id == b.as_node().id;
    case ValueType::Relationship: return a.as_relationship().id == b.as_relationship().id;
    case ValueType::Path: {
      const Path &x = a.as_path(), &y = b.as_path();
      if (x.nodes.size() != y.nodes.size()) return false;
      for (size_t i = 0; i < x.nodes.size(); ++i)
        if (x.nodes[i].id != y.nodes[i].id) return false;
      for (size_t i = 0; i < x.relationships.size(); ++i)
        if (x.relationships[i].id != y.relationships[i].id) return false;
      return true;
    }
    case ValueType::Date:
    case ValueType::LocalDateTime:
    case ValueType::DateTime: return compare_temporal(a, b) == 0;
    default: return false;
  }
}

std::optional<int> cypher_compare(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  if (a.is_number() && b.is_number()) {
    int c = compare_numbers(a, b);
    if (c == -2) return std::nullopt;
    return c;
  }
  if (a.type() != b.type()) return std::nullopt;
  switch (a.type()) {
    case ValueType::Boolean: return sign(a.as_bool(), b.as_bool());
    case ValueType::String: {
      int c = a.as_string().compare(b.as_string());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case ValueType::List: {
      const List &x = a.as_list(), &y = b.as_list();
      visit_elements(std::min(x.size(), y.size()));
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        auto c = cypher_compare(x[i], y[i]);
        if (!c) return std::nullopt;
        if (*c != 0) return c;
      }
      return sign(static_cast<int64_t>(x.size()), static_cast<int64_t>(y.size()));
    }
    case ValueType::Date:
    case ValueType::LocalDateTime:
    case ValueType::DateTime: return compare_temporal(a, b);
    default: return std::nullopt;
  }
}

int order_compare(const Value& a, const Value& b) {
  int ra = type_rank(a), rb = type_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.type()) {
    case ValueType::Null: return 0;
    case ValueType::Integer:
    case ValueType::Float: {
      int c = compare_numbers(a, b);
      if (c != -2) return c;
      bool na = a.is_float() && std::isnan(a.as_float()), nb = b.is_float() && std::isnan(b.as_float());
      return na == nb ? 0 : na ? 1 : -1;  // NaN after every number
    }
    case ValueType::Boolean: return sign(a.as_bool(), b.as_bool());
    case ValueType::String: {
      int c = a.as_string().compare(b.as_string());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case ValueType::List: {
      const List &x = a.as_list(), &y = b.as_list();
      visit_elements(std::min(x.size(), y.size()));
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        int c = order_compare(x[i], y[i]);
        if (c) return c;
      }
      return sign(static_cast<int64_t>(x.size()), static_cast<int64_t>(y.size()));
    }
    case ValueType::Map: {
      const Map &x = a.as_map(), &y = b.as_map();
      visit_elements(std::min(x.size(), y.size()));
      auto ix = x.begin();
      auto iy = y.begin();
      for (; ix != x.end() && iy != y.end(); ++ix, ++iy) {
        int c = ix->first.compare(iy->first);
        if (c) return c < 0 ? -1 : 1;
        c = order_compare(ix->second, iy->second);
        if (c) return c;
      }
      return sign(static_cast<int64_t>(x.size()), static_cast<int64_t>(y.size()));
    }
    case ValueType::Node: return sign(a.as_node().id, b.as_node().id);
    case ValueType::Relationship: return sign(a.as_relationship().id, b.as_relationship().id);
    case ValueType::Path: {
      const Path &x = a.as_path(), &y = b.as_path();
      for (size_t i = 0; i < x.nodes.size() && i < y.nodes.size(); ++i) {
        int c = sign(x.nodes[i].id, y.nodes[i].id);
        if (c) return c;
      }
      return sign(static_cast<int64_t>(x.nodes.size()), static_cast<int64_t>(y.nodes.size()));
    }
    case ValueType::DateTime: {
      int c = compare_temporal(a, b);
      return c ? c : sign(a.as_datetime().offset_seconds, b.as_datetime().offset_seconds);
    }
    default: return compare_temporal(a, b);
  }
}

bool equivalent(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_number() && b.is_number()) {
    int c = compare_numbers(a, b);
    if (c == -2) return a.is_float() && b.is_float() && std::isnan(a.as_float()) && std::isnan(b.as_float());
    return c == 0;
  }
  if (a.type() != b.type()) return false;
  if (a.is_list()) {
    const List &x = a.as_list(), &y = b.as_list();
    if (x.size() != y.size()) return false;
    visit_elements(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      if (!equivalent(x[i], y[i])) return false;
    return true;
  }
  if (a.is_map()) {
    const Map &x = a.as_map(), &y = b.as_map();
    if (x.size() != y.size()) return false;
    visit_elements(x.size());
    for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy)
      if (ix->first != iy->first || !equivalent(ix->second, iy->second)) return false;
    return true;
  }
  if (a.type() == ValueType::DateTime) {
    return a.as_datetime().seconds == b.as_datetime().seconds && a.as_datetime().nanos == b.as_datetime().nanos;
  }
  auto e = cypher_equals(a, b);
  return e && *e;
}

size_t equivalence_hash(const Value& v) {
  switch (v.type()) {
    case ValueType::Null: return 0x51;
    case ValueType::Boolean: return v.as_bool() ? 0x71 : 0x70;
    case ValueType::Integer: return std::hash<int64_t>()(v.as_int());
    case ValueType::Float: {
      double d = v.as_float();
      if (std::isnan(d)) return 0x7ff8;
      if (d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18) return std::hash<int64_t>()(static_cast<int64_t>(d));
      return std::hash<double>()(d);
    }
    case ValueType::String: return std::hash<std::string>()(v.as_string());
    case ValueType::List: {
      size_t h = 0x1157;
      visit_elements(v.as_list().size());
      for (const auto& e : v.as_list()) h = mix(h, equivalence_hash(e));
      return h;
    }
    case ValueType::Map: {
      size_t h = 0x3a9;
      visit_elements(v.as_map().size());
      for (const auto& [k, e] : v.as_map()) h = mix(mix(h, std::hash<std::string>()(k)), equivalence_hash(e));
      return h;
    }
    case ValueType::Node: return mix(0x40de, static_cast<size_t>(v.as_node().id));
    case ValueType::Relationship: return mix(0x5e1, static_cast<size_t>(v.as_relationship().id));
    case ValueType::Path: {
      size_t h = 0x9a7;
      for (const auto& n : v.as_path().nodes) h = mix(h, static_cast<size_t>(n.id));
      return h;
    }
    case ValueType::Date: return mix(0xda7e, static_cast<size_t>(v.as_date().days));
    case ValueType::LocalDateTime:
      return mix(mix(0x1d7, static_cast<size_t>(v.as_local_datetime().seconds)), v.as_local_datetime().nanos);
    case ValueType::DateTime:
      return mix(mix(0xd7, static_cast<size_t>(v.as_datetime().seconds)), v.as_datetime().nanos);
  }
  return 0;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest digits that read back to the same double.
  char buf[40];
  int prec = 1;
  for (; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  // buf = [-]D.DDDDe[+-]XX
  std::string s(buf);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t epos = s.find('e');
  int exp = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (size_t i = 0; i < epos; ++i)
    if (s[i] != '.') digits += s[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (exp >= -3 && exp < 7) {
    if (exp >= 0) {
      std::string ip = digits.substr(0, std::min<size_t>(digits.size(), exp + 1));
      while (static_cast<int>(ip.size()) < exp + 1) ip += '0';
      std::string fp = static_cast<int>(digits.size()) > exp + 1 ? digits.substr(exp + 1) : "0";
      out = ip + "." + fp;
    } else {
      out = "0." + std::string(-exp - 1, '0') + digits;
    }
  } else {
    std::string fp = digits.size() > 1 ? digits.substr(1) : "0";
    out = digits.substr(0, 1) + "." + fp + "E" + std::to_string(exp);
  }
  return neg ? "-" + out : out;
}

std::optional<std::string> scalar_to_string(const Value& v) {
  switch (v.type()) {
    case ValueType::String: return v.as_string();
    case ValueType::Integer: return std::to_string(v.as_int());
    case ValueType::Float: return format_float(v.as_float());
    case ValueType::Boolean: return std::string(v.as_bool() ? "true" : "false");
    case ValueType::Date: return temporal::format_date(v.as_date());
    case ValueType::LocalDateTime: return temporal::format_local_datetime(v.as_local_datetime());
    case ValueType::DateTime: return temporal::format_datetime(v.as_datetime());
    default: return std::nullopt;
  }
}

std::string quote_string(const std::string& s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string always_quote_name(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`')
      out += "``";
    else
      out += c;
  }
  return out + "`";
}

std::string quote_name(const std::string& name) {
  bool plain = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) plain = false;
  return plain ? name : always_quote_name(name);
}

std::string cypher_literal(const Value& v) {
  switch (v.type()) {
    case ValueType::Null: return "null";
    case ValueType::Boolean: return v.as_bool() ? "true" : "false";
    case ValueType::Integer: return std::to_string(v.as_int());
    case ValueType::Float: {
      double d = v.as_float();
      if (std::isnan(d)) return "(0.0/0.0)";
      if (std::isinf(d)) return d > 0 ? "(1.0/0.0)" : "(-1.0/0.0)";
      return format_float(d);
    }
    case ValueType::String: return quote_string(v.as_string());
    case ValueType::List: {
      std::string out = "[";
      bool first = true;
      visit_elements(v.as_list().size());
      for (const auto& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        out += cypher_literal(e);
      }
      return out + "]";
    }
    case ValueType::Map: {
      std::string out = "{";
      bool first = true;
      visit_elements(v.as_map().size());
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += quote_name(k) + ": " + cypher_literal(e);
      }
      return out + "}";
    }
    case ValueType::Date: return "date('" + temporal::format_date(v.as_date()) + "')";
    case ValueType::LocalDateTime:
      return "localdatetime('" + temporal::format_local_datetime(v.as_local_datetime()) + "')";
    case ValueType::DateTime: return "datetime('" + temporal::format_datetime(v.as_datetime()) + "')";
    case ValueType::Node: {
      const Node& n = v.as_node();
      std::string out = "(";
      for (const auto& l : n.labels) out += ":" + quote_name(l);
      if (!n.properties.empty()) out += (n.labels.empty() ? "" : " ") + cypher_literal(Value(n.properties));
      return out + ")";
    }
    case ValueType::Relationship: {
      const Relationship& r = v.as_relationship();
      std::string out = "[:" + quote_name(r.type);
      if (!r.properties.empty()) out += " " + cypher_literal(Value(r.properties));
      return out + "]";
    }
    case ValueType::Path: {
      const Path& p = v.as_path();
      std::string out;
      for (size_t i = 0; i < p.nodes.size(); ++i) {
        out += cypher_literal(Value(p.nodes[i]));
        if (i < p.relationships.size()) {
          const auto& r = p.relationships[i];
          bool forward = r.start_id == p.nodes[i].id;
          out += (forward ? "-" : "<-") + cypher_literal(Value(r)) + (forward ? "->" : "-");
        }
      }
      return out;
    }
  }
  return "null";
}

}  // namespace velmora::graphd
