/*
 * Turns one database value into readable text. plain_text starts an empty string and hands it to
 * append, which picks a form by the type the value holds. Lists, maps, nodes, relationships and
 * paths call back into append or its helpers for what they contain, so nesting is followed to any
 * depth by recursion. Each helper adds to the end of the same string, so the text is built
 * strictly left to right.
 */
#include "graphd/tools/plain_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora::graphd::tools {

namespace neo = platform::neo4j;

namespace {

// Declared ahead because append_map needs it for its values, while append itself needs append_map.
void append(std::string& out, const neo::Value& v);

// Floats as Java writes them: "1.0", "0.25", "1.0E10", "1.5E-5".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Zero is below the fixed range and would otherwise come out as "0.0E0"; signbit is needed
  // because -0.0 compares equal to 0.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  const double a = std::fabs(d);
  if (a >= 1e-3 && a < 1e7) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // The shortest fixed form of 3.0 is "3"; the added ".0" keeps it apart from the integer 3.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);  // "1.5e-05"
  const std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  // stoi drops the plus sign and leading zeros: 1e7 arrives as "1e+07", giving mantissa "1.0" and
  // exponent 7, so "1.0E7".
  const int exponent = std::stoi(s.substr(e + 1));
  return mantissa + "E" + std::to_string(exponent);
}

// Quotes and newlines are escaped, so a line break inside a string does not split the output line.
void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  out += '"';
}

void append_map(std::string& out, const neo::Map& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += ": ";
    append(out, v);
  }
  out += '}';
}

void append_node(std::string& out, const neo::Node& n) {
  out += '(';
  for (const auto& l : n.labels) out += ":" + l;
  if (!n.properties.empty()) {
    // The space only separates labels from properties: (:A {x: 1}), but ({x: 1}) without labels
    // and () with neither.
    if (!n.labels.empty()) out += ' ';
    append_map(out, n.properties);
  }
  out += ')';
}

void append_relationship(std::string& out, const neo::Relationship& r) {
  out += "[:" + r.type;
  if (!r.properties.empty()) {
    out += ' ';
    append_map(out, r.properties);
  }
  out += ']';
}

void append(std::string& out, const neo::Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          out += "NULL";
        else if constexpr (std::is_same_v<T, bool>)
          out += v ? "TRUE" : "FALSE";
        else if constexpr (std::is_same_v<T, std::int64_t>)
          out += std::to_string(v);
        else if constexpr (std::is_same_v<T, double>)
          out += float_text(v);
        else if constexpr (std::is_same_v<T, std::string>)
          append_string(out, v);
        else if constexpr (std::is_same_v<T, neo::Bytes>) {
          char buf[4];
          out += '[';
          for (std::size_t i = 0; i < v.data.size(); ++i) {
            // Without the cast, a byte 0xff held in a signed char would widen to ffffffff and be
            // cut to "fff" by the buffer.
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(v.data[i]));
            out += (i ? ", " : "") + std::string(buf);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, neo::List>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            append(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, neo::Map>)
          append_map(out, v);
        else if constexpr (std::is_same_v<T, neo::Node>)
          append_node(out, v);
        else if constexpr (std::is_same_v<T, neo::Relationship>)
          append_relationship(out, v);
        else if constexpr (std::is_same_v<T, platform::bolt::UnboundRelationship>)
          append_relationship(out, neo::Relationship{v.id, 0, 0, v.type, v.properties, "", "", ""});
        else if constexpr (std::is_same_v<T, neo::Path>) {
          // A path needs at least one node, and one more node than it has relationships, since
          // step i reads nodes i and i + 1.
          append_node(out, v.nodes.front());
          for (std::size_t i = 0; i < v.relationships.size(); ++i) {
            const neo::Relationship& r = v.relationships[i];
            // The arrow shows the stored direction, not the walking order: going from a to b over
            // a relationship that starts at b gives (a)<-[:T]-(b).
            const bool forward = r.start_element_id == v.nodes[i].element_id;
            out += forward ? "-" : "<-";
            append_relationship(out, r);
            out += forward ? "->" : "-";
            append_node(out, v.nodes[i + 1]);
          }
        } else if constexpr (std::is_same_v<T, neo::Date> || std::is_same_v<T, neo::Time> ||
                             std::is_same_v<T, neo::LocalTime> || std::is_same_v<T, neo::LocalDateTime> ||
                             std::is_same_v<T, neo::DateTime> || std::is_same_v<T, neo::Duration>) {
          out += v.to_string();
        } else if constexpr (std::is_same_v<T, neo::Point>) {
          out += "point({srid:" + std::to_string(v.srid) + ", x:" + float_text(v.x) + ", y:" + float_text(v.y) +
                 (v.three_d ? ", z:" + float_text(v.z) : "") + "})";
        } else {
          out += "<structure>";
        }
      },
      value.storage());
}

}  // namespace

std::string plain_text(const neo::Value& v) {
  std::string out;
  append(out, v);
  return out;
}

}  // namespace velmora::graphd::tools
