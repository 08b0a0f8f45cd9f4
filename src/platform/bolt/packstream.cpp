#include "platform/bolt/packstream.h"

#include <cstring>
#include <limits>
#include <unordered_map>

#include "platform/zoneinfo.h"

namespace velmora::platform::bolt {

namespace {

namespace marker {
constexpr std::uint8_t kNull = 0xC0;
constexpr std::uint8_t kFloat = 0xC1;
constexpr std::uint8_t kFalse = 0xC2;
constexpr std::uint8_t kTrue = 0xC3;
constexpr std::uint8_t kInt8 = 0xC8;
constexpr std::uint8_t kInt16 = 0xC9;
constexpr std::uint8_t kInt32 = 0xCA;
constexpr std::uint8_t kInt64 = 0xCB;
constexpr std::uint8_t kBytes8 = 0xCC;
constexpr std::uint8_t kBytes16 = 0xCD;
constexpr std::uint8_t kBytes32 = 0xCE;
constexpr std::uint8_t kString8 = 0xD0;
constexpr std::uint8_t kString16 = 0xD1;
constexpr std::uint8_t kString32 = 0xD2;
constexpr std::uint8_t kList8 = 0xD4;
constexpr std::uint8_t kList16 = 0xD5;
constexpr std::uint8_t kList32 = 0xD6;
constexpr std::uint8_t kMap8 = 0xD8;
constexpr std::uint8_t kMap16 = 0xD9;
constexpr std::uint8_t kMap32 = 0xDA;
}  // namespace marker

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A sized header: tiny form (marker | size) when it fits in four bits, else 8/16/32-bit sizes.
void put_sized(std::string& out, std::size_t size, std::uint8_t tiny, std::uint8_t m8, std::uint8_t m16,
               std::uint8_t m32, const char* what) {
  if (size < 16 && tiny != 0) {
    out.push_back(static_cast<char>(tiny | size));
  } else if (size <= 0xFF) {
    out.push_back(static_cast<char>(m8));
    put_be(out, size, 1);
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(m16));
    put_be(out, size, 2);
  } else if (size <= 0xFFFFFFFFull) {
    out.push_back(static_cast<char>(m32));
    put_be(out, size, 4);
  } else {
    throw ProtocolError(std::string(what) + " too large for PackStream");
  }
}

std::string id_text(std::int64_t id) { return std::to_string(id); }

void pack_properties(std::string& out, const Map& m, const PackOptions& o) {
  pack_map_header(out, m.size());
  for (const auto& [k, v] : m) {
    pack_string(out, k);
    pack(out, v, o);
  }
}

void pack_node(std::string& out, const Node& n, const PackOptions& o) {
  pack_struct_header(out, o.element_ids ? 4 : 3, tag::kNode);
  pack_int(out, n.id);
  pack_list_header(out, n.labels.size());
  for (const auto& l : n.labels) pack_string(out, l);
  pack_properties(out, n.properties, o);
  if (o.element_ids) pack_string(out, n.element_id.empty() ? id_text(n.id) : n.element_id);
}

void pack_relationship(std::string& out, const Relationship& r, const PackOptions& o) {
  pack_struct_header(out, o.element_ids ? 8 : 5, tag::kRelationship);
  pack_int(out, r.id);
  pack_int(out, r.start_id);
  pack_int(out, r.end_id);
  pack_string(out, r.type);
  pack_properties(out, r.properties, o);
  if (o.element_ids) {
    pack_string(out, r.element_id.empty() ? id_text(r.id) : r.element_id);
    pack_string(out, r.start_element_id.empty() ? id_text(r.start_id) : r.start_element_id);
    pack_string(out, r.end_element_id.empty() ? id_text(r.end_id) : r.end_element_id);
  }
}

void pack_unbound(std::string& out, std::int64_t id, const std::string& type, const Map& props,
                  const std::string& element_id, const PackOptions& o) {
  pack_struct_header(out, o.element_ids ? 4 : 3, tag::kUnboundRelationship);
  pack_int(out, id);
  pack_string(out, type);
  pack_properties(out, props, o);
  if (o.element_ids) pack_string(out, element_id.empty() ? id_text(id) : element_id);
}

bool same_node(const Node& a, const Node& b) {
  if (!a.element_id.empty() && !b.element_id.empty()) return a.element_id == b.element_id;
  return a.id == b.id;
}

bool starts_at(const Relationship& r, const Node& n) {
  if (!r.start_element_id.empty() && !n.element_id.empty()) return r.start_element_id == n.element_id;
  return r.start_id == n.id;
}

// A path goes over the wire as its distinct nodes, its distinct relationships without end
// points, and a walk of (signed relationship index, node index) pairs through them.
void pack_path(std::string& out, const Path& p, const PackOptions& o) {
  if (p.nodes.size() != p.relationships.size() + 1)
    throw ProtocolError("a path needs one node more than it has relationships");
  std::vector<const Node*> nodes;
  std::vector<const Relationship*> rels;
  std::vector<std::int64_t> walk;
  auto node_index = [&](const Node& n) {
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (same_node(*nodes[i], n)) return static_cast<std::int64_t>(i);
    nodes.push_back(&n);
    return static_cast<std::int64_t>(nodes.size() - 1);
  };
  auto rel_index = [&](const Relationship& r) {
    for (std::size_t i = 0; i < rels.size(); ++i)
      if (rels[i]->id == r.id && rels[i]->element_id == r.element_id) return static_cast<std::int64_t>(i + 1);
    rels.push_back(&r);
    return static_cast<std::int64_t>(rels.size());
  };
  node_index(p.nodes[0]);
  for (std::size_t i = 0; i < p.relationships.size(); ++i) {
    const Relationship& r = p.relationships[i];
    const std::int64_t ri = rel_index(r);
    walk.push_back(starts_at(r, p.nodes[i]) ? ri : -ri);
    walk.push_back(node_index(p.nodes[i + 1]));
  }
  pack_struct_header(out, 3, tag::kPath);
  pack_list_header(out, nodes.size());
  for (const Node* n : nodes) pack_node(out, *n, o);
  pack_list_header(out, rels.size());
  for (const Relationship* r : rels) pack_unbound(out, r->id, r->type, r->properties, r->element_id, o);
  pack_list_header(out, walk.size());
  for (std::int64_t w : walk) pack_int(out, w);
}

void pack_float(std::string& out, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  out.push_back(static_cast<char>(marker::kFloat));
  put_be(out, bits, 8);
}

// Values of a structure's fields, checked for type as they are taken.
class Fields {
 public:
  Fields(std::vector<Value>& f, const char* what) : f_(f), what_(what) {}
  std::int64_t integer(std::size_t i) { return get<std::int64_t>(i, "an integer"); }
  double number(std::size_t i) { return get<double>(i, "a float"); }
  std::string text(std::size_t i) { return std::move(get<std::string>(i, "a string")); }
  Map map(std::size_t i) { return std::move(get<Map>(i, "a map")); }
  List list(std::size_t i) { return std::move(get<List>(i, "a list")); }

 private:
  template <typename T>
  T& get(std::size_t i, const char* kind) {
    if (T* p = f_[i].get_if<T>()) return *p;
    throw ProtocolError(std::string(what_) + " field " + std::to_string(i) + " must be " + kind);
  }
  std::vector<Value>& f_;
  const char* what_;
};

Node node_from(std::vector<Value>& f) {
  Fields x(f, "Node");
  Node n;
  n.id = x.integer(0);
  for (Value& l : x.list(1)) {
    auto* s = l.get_if<std::string>();
    if (!s) throw ProtocolError("Node labels must be strings");
    n.labels.push_back(std::move(*s));
  }
  n.properties = x.map(2);
  n.element_id = f.size() > 3 ? x.text(3) : id_text(n.id);
  return n;
}

UnboundRelationship unbound_from(std::vector<Value>& f) {
  Fields x(f, "UnboundRelationship");
  UnboundRelationship r;
  r.id = x.integer(0);
  r.type = x.text(1);
  r.properties = x.map(2);
  r.element_id = f.size() > 3 ? x.text(3) : id_text(r.id);
  return r;
}

Relationship relationship_from(std::vector<Value>& f) {
  Fields x(f, "Relationship");
  Relationship r;
  r.id = x.integer(0);
  r.start_id = x.integer(1);
  r.end_id = x.integer(2);
  r.type = x.text(3);
  r.properties = x.map(4);
  if (f.size() > 5) {
    r.element_id = x.text(5);
    r.start_element_id = x.text(6);
    r.end_element_id = x.text(7);
  } else {
    r.element_id = id_text(r.id);
    r.start_element_id = id_text(r.start_id);
    r.end_element_id = id_text(r.end_id);
  }
  return r;
}

Path path_from(std::vector<Value>& f) {
  Fields x(f, "Path");
  List node_values = x.list(0);
  List rel_values = x.list(1);
  List walk = x.list(2);
  std::vector<Node> nodes;
  std::vector<UnboundRelationship> rels;
  for (Value& v : node_values) {
    Node* n = v.get_if<Node>();
    if (!n) throw ProtocolError("Path nodes must be nodes");
    nodes.push_back(std::move(*n));
  }
  for (Value& v : rel_values) {
    auto* r = v.get_if<UnboundRelationship>();
    if (!r) throw ProtocolError("Path relationships must be unbound relationships");
    rels.push_back(std::move(*r));
  }
  if (nodes.empty()) throw ProtocolError("Path without nodes");
  if (walk.size() % 2 != 0) throw ProtocolError("Path walk of odd length");
  Path p;
  p.nodes.push_back(nodes[0]);
  for (std::size_t i = 0; i < walk.size(); i += 2) {
    const auto* ri = walk[i].get_if<std::int64_t>();
    const auto* ni = walk[i + 1].get_if<std::int64_t>();
    if (!ri || !ni) throw ProtocolError("Path walk must hold integers");
    const std::int64_t rabs = *ri < 0 ? -*ri : *ri;
    if (*ri == 0 || rabs > static_cast<std::int64_t>(rels.size()) || *ni < 0 ||
        *ni >= static_cast<std::int64_t>(nodes.size()))
      throw ProtocolError("Path walk index out of range");
    const Node& from = p.nodes.back();
    const Node& to = nodes[static_cast<std::size_t>(*ni)];
    const UnboundRelationship& u = rels[static_cast<std::size_t>(rabs - 1)];
    const Node& start = *ri > 0 ? from : to;
    const Node& end = *ri > 0 ? to : from;
    p.relationships.push_back(
        Relationship{u.id, start.id, end.id, u.type, u.properties, u.element_id, start.element_id, end.element_id});
    p.nodes.push_back(to);
  }
  return p;
}

std::int32_t to_i32(std::int64_t v, const char* what) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw ProtocolError(std::string(what) + " out of range");
  return static_cast<std::int32_t>(v);
}

std::int32_t nanos_field(std::int64_t v) {
  if (v < 0 || v > 999'999'999) throw ProtocolError("nanoseconds out of range");
  return static_cast<std::int32_t>(v);
}

}  // namespace

void pack_null(std::string& out) { out.push_back(static_cast<char>(marker::kNull)); }

void pack_int(std::string& out, std::int64_t i) {
  if (i >= -16 && i <= 127) {
    out.push_back(static_cast<char>(static_cast<std::int8_t>(i)));
  } else if (i >= -128 && i <= 127) {
    out.push_back(static_cast<char>(marker::kInt8));
    put_be(out, static_cast<std::uint64_t>(i), 1);
  } else if (i >= -32768 && i <= 32767) {
    out.push_back(static_cast<char>(marker::kInt16));
    put_be(out, static_cast<std::uint64_t>(i), 2);
  } else if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()) {
    out.push_back(static_cast<char>(marker::kInt32));
    put_be(out, static_cast<std::uint64_t>(i), 4);
  } else {
    out.push_back(static_cast<char>(marker::kInt64));
    put_be(out, static_cast<std::uint64_t>(i), 8);
  }
}

void pack_string(std::string& out, std::string_view s) {
  put_sized(out, s.size(), 0x80, marker::kString8, marker::kString16, marker::kString32, "string");
  out.append(s);
}

void pack_list_header(std::string& out, std::size_t size) {
  put_sized(out, size, 0x90, marker::kList8, marker::kList16, marker::kList32, "list");
}

void pack_map_header(std::string& out, std::size_t size) {
  put_sized(out, size, 0xA0, marker::kMap8, marker::kMap16, marker::kMap32, "map");
}

void pack_struct_header(std::string& out, std::size_t fields, std::uint8_t t) {
  if (fields > 15) throw ProtocolError("structure with more than 15 fields");
  out.push_back(static_cast<char>(0xB0 | fields));
  out.push_back(static_cast<char>(t));
}

namespace {
// How deep the pack() calls of this thread are; a value is never sent deeper than a peer
// (Unpacker::kMaxDepth) would read it.
thread_local int pack_depth = 0;
struct PackDepth {
  PackDepth() {
    if (++pack_depth > Unpacker::kMaxDepth) {
      --pack_depth;
      throw ProtocolError("PackStream value nested too deeply to send");
    }
  }
  ~PackDepth() { --pack_depth; }
  PackDepth(const PackDepth&) = delete;
  PackDepth& operator=(const PackDepth&) = delete;
};
}  // namespace

void pack(std::string& out, const Value& value, const PackOptions& o) {
  const PackDepth depth;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          pack_null(out);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(static_cast<char>(v ? marker::kTrue : marker::kFalse));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          pack_int(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          pack_float(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          pack_string(out, v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          put_sized(out, v.data.size(), 0, marker::kBytes8, marker::kBytes16, marker::kBytes32, "byte array");
          out.append(v.data);
        } else if constexpr (std::is_same_v<T, List>) {
          pack_list_header(out, v.size());
          for (const Value& e : v) pack(out, e, o);
        } else if constexpr (std::is_same_v<T, Map>) {
          pack_properties(out, v, o);
        } else if constexpr (std::is_same_v<T, Node>) {
          pack_node(out, v, o);
        } else if constexpr (std::is_same_v<T, Relationship>) {
          pack_relationship(out, v, o);
        } else if constexpr (std::is_same_v<T, UnboundRelationship>) {
          pack_unbound(out, v.id, v.type, v.properties, v.element_id, o);
        } else if constexpr (std::is_same_v<T, Path>) {
          pack_path(out, v, o);
        } else if constexpr (std::is_same_v<T, Date>) {
          pack_struct_header(out, 1, tag::kDate);
          pack_int(out, v.days);
        } else if constexpr (std::is_same_v<T, Time>) {
          pack_struct_header(out, 2, tag::kTime);
          pack_int(out, v.nanoseconds);
          pack_int(out, v.offset_seconds);
        } else if constexpr (std::is_same_v<T, LocalTime>) {
          pack_struct_header(out, 1, tag::kLocalTime);
          pack_int(out, v.nanoseconds);
        } else if constexpr (std::is_same_v<T, LocalDateTime>) {
          pack_struct_header(out, 2, tag::kLocalDateTime);
          pack_int(out, v.seconds);
          pack_int(out, v.nanoseconds);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          const bool zoned = !v.zone_id.empty();
          const std::uint8_t t = o.utc_datetime ? (zoned ? tag::kDateTimeZoneId : tag::kDateTime)
                                                : (zoned ? tag::kLegacyDateTimeZoneId : tag::kLegacyDateTime);
          pack_struct_header(out, 3, t);
          pack_int(out, o.utc_datetime ? v.epoch_seconds : v.epoch_seconds + v.offset_seconds);
          pack_int(out, v.nanoseconds);
          if (zoned)
            pack_string(out, v.zone_id);
          else
            pack_int(out, v.offset_seconds);
        } else if constexpr (std::is_same_v<T, Duration>) {
          pack_struct_header(out, 4, tag::kDuration);
          pack_int(out, v.months);
          pack_int(out, v.days);
          pack_int(out, v.seconds);
          pack_int(out, v.nanoseconds);
        } else if constexpr (std::is_same_v<T, Point>) {
          pack_struct_header(out, v.three_d ? 4 : 3, v.three_d ? tag::kPoint3D : tag::kPoint2D);
          pack_int(out, v.srid);
          pack_float(out, v.x);
          pack_float(out, v.y);
          if (v.three_d) pack_float(out, v.z);
        } else if constexpr (std::is_same_v<T, Structure>) {
          pack_struct_header(out, v.fields.size(), v.tag);
          for (const Value& f : v.fields) pack(out, f, o);
        }
      },
      value.storage());
}

void Unpacker::need(std::size_t n) const {
  if (n > data_.size() - pos_) throw ProtocolError("PackStream data ends early");
}

void Unpacker::spend(std::size_t count, std::size_t each) {
  if (max_decoded_ == 0) return;
  // `count` is bounded by the bytes present (need() came first), so the product cannot wrap.
  decoded_ += count * each;
  if (decoded_ > max_decoded_) throw DecodedTooLarge(max_decoded_);
}

std::uint8_t Unpacker::byte() {
  need(1);
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint64_t Unpacker::big_endian(std::size_t n) {
  need(n);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_ + i]);
  pos_ += n;
  return v;
}

std::string_view Unpacker::take(std::size_t n) {
  need(n);
  std::string_view s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

Value Unpacker::value() { return value_at_depth(0); }

void Unpacker::struct_header(std::size_t& fields, std::uint8_t& t) {
  const std::uint8_t m = byte();
  if ((m & 0xF0) != 0xB0) throw ProtocolError("expected a PackStream structure");
  fields = m & 0x0F;
  t = byte();
}

Value Unpacker::value_at_depth(int depth) {
  if (depth > kMaxDepth) throw ProtocolError("PackStream value nested too deeply");
  const std::uint8_t m = byte();
  if (m <= 0x7F) return static_cast<std::int64_t>(m);
  if (m >= 0xF0) return static_cast<std::int64_t>(static_cast<std::int8_t>(m));
  const std::uint8_t hi = m & 0xF0;
  std::size_t size = m & 0x0F;
  enum Kind { kString, kList, kMap, kStruct, kBytes, kScalar } kind = kScalar;
  if (hi == 0x80)
    kind = kString;
  else if (hi == 0x90)
    kind = kList;
  else if (hi == 0xA0)
    kind = kMap;
  else if (hi == 0xB0)
    kind = kStruct;
  else {
    switch (m) {
      case marker::kNull: return Value();
      case marker::kFalse: return false;
      case marker::kTrue: return true;
      case marker::kFloat: {
        const std::uint64_t bits = big_endian(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case marker::kInt8: return static_cast<std::int64_t>(static_cast<std::int8_t>(big_endian(1)));
      case marker::kInt16: return static_cast<std::int64_t>(static_cast<std::int16_t>(big_endian(2)));
      case marker::kInt32: return static_cast<std::int64_t>(static_cast<std::int32_t>(big_endian(4)));
      case marker::kInt64: return static_cast<std::int64_t>(big_endian(8));
      case marker::kBytes8:
        kind = kBytes;
        size = big_endian(1);
        break;
      case marker::kBytes16:
        kind = kBytes;
        size = big_endian(2);
        break;
      case marker::kBytes32:
        kind = kBytes;
        size = big_endian(4);
        break;
      case marker::kString8:
        kind = kString;
        size = big_endian(1);
        break;
      case marker::kString16:
        kind = kString;
        size = big_endian(2);
        break;
      case marker::kString32:
        kind = kString;
        size = big_endian(4);
        break;
      case marker::kList8:
        kind = kList;
        size = big_endian(1);
        break;
      case marker::kList16:
        kind = kList;
        size = big_endian(2);
        break;
      case marker::kList32:
        kind = kList;
        size = big_endian(4);
        break;
      case marker::kMap8:
        kind = kMap;
        size = big_endian(1);
        break;
      case marker::kMap16:
        kind = kMap;
        size = big_endian(2);
        break;
      case marker::kMap32:
        kind = kMap;
        size = big_endian(4);
        break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02X", m);
        throw ProtocolError(std::string("unknown PackStream marker 0x") + buf);
      }
    }
  }
  switch (kind) {
    case kBytes:
    case kString: {
      const std::string_view bytes = take(size);
      spend(bytes.size(), 1);
      if (kind == kBytes) return Bytes{std::string(bytes)};
      return std::string(bytes);
    }
    case kList: {
      need(size);  // every element takes at least one byte
      spend(size, sizeof(Value));
      List list;
      list.reserve(size);
      for (std::size_t i = 0; i < size; ++i) list.push_back(value_at_depth(depth + 1));
      return list;
    }
    case kMap: {
      need(size * 2);  // a key and a value, at least a byte each
      spend(size, sizeof(Map::Entry));
      Map map;
      map.reserve(size);
      // Later duplicates replace earlier ones; an index keeps that linear for large maps.
      std::unordered_map<std::string_view, std::size_t> seen;
      for (std::size_t i = 0; i < size; ++i) {
        Value key = value_at_depth(depth + 1);
        auto* k = key.get_if<std::string>();
        if (!k) throw ProtocolError("PackStream map key is not a string");
        Value v = value_at_depth(depth + 1);
        if (size > 8) {
          auto [it, fresh] = seen.try_emplace(*k, map.size());
          if (!fresh) {
            map.begin()[static_cast<std::ptrdiff_t>(it->second)].second = std::move(v);
            continue;
          }
          map.append(std::move(*k), std::move(v));
          // The key now lives in the map; point the index at that copy.
          seen.erase(it);
          seen.emplace(map.entries().back().first, map.size() - 1);
        } else {
          map.set(std::move(*k), std::move(v));
        }
      }
      return map;
    }
    case kStruct: return structure(size, byte(), depth);
    case kScalar: break;
  }
  throw ProtocolError("unreadable PackStream value");
}

Value Unpacker::structure(std::size_t count, std::uint8_t t, int depth) {
  need(count);
  spend(count + 1, sizeof(Value));
  std::vector<Value> f;
  f.reserve(count);
  for (std::size_t i = 0; i < count; ++i) f.push_back(value_at_depth(depth + 1));
  auto expect = [&](std::size_t a, std::size_t b, const char* what) {
    if (count != a && count != b)
      throw ProtocolError(std::string(what) + " structure with " + std::to_string(count) + " fields");
  };
  Fields x(f, "structure");
  switch (t) {
    case tag::kNode: expect(3, 4, "Node"); return node_from(f);
    case tag::kRelationship: expect(5, 8, "Relationship"); return relationship_from(f);
    case tag::kUnboundRelationship: expect(3, 4, "UnboundRelationship"); return unbound_from(f);
    case tag::kPath: expect(3, 3, "Path"); return path_from(f);
    case tag::kDate: expect(1, 1, "Date"); return Date{x.integer(0)};
    case tag::kTime: expect(2, 2, "Time"); return Time{x.integer(0), to_i32(x.integer(1), "Time offset")};
    case tag::kLocalTime: expect(1, 1, "LocalTime"); return LocalTime{x.integer(0)};
    case tag::kLocalDateTime:
      expect(2, 2, "LocalDateTime");
      return LocalDateTime{x.integer(0), nanos_field(x.integer(1))};
    case tag::kDateTime:
    case tag::kLegacyDateTime: {
      expect(3, 3, "DateTime");
      DateTime d;
      d.nanoseconds = nanos_field(x.integer(1));
      d.offset_seconds = to_i32(x.integer(2), "DateTime offset");
      d.epoch_seconds = x.integer(0);
      if (t == tag::kLegacyDateTime) d.epoch_seconds -= d.offset_seconds;
      return d;
    }
    case tag::kDateTimeZoneId:
    case tag::kLegacyDateTimeZoneId: {
      // The structure names the zone but not its offset, which the zone database gives for the
      // instant. A zone this machine does not know is kept by name at offset zero, so the
      // instant of the UTC form stays exact.
      expect(3, 3, "DateTimeZoneId");
      DateTime d;
      d.nanoseconds = nanos_field(x.integer(1));
      d.zone_id = x.text(2);
      if (t == tag::kDateTimeZoneId) {
        d.epoch_seconds = x.integer(0);
        d.offset_seconds = zoneinfo::offset_at(d.zone_id, d.epoch_seconds).value_or(0);
      } else {
        const std::int32_t offset = zoneinfo::offset_for_local(d.zone_id, x.integer(0)).value_or(0);
        if (__builtin_sub_overflow(x.integer(0), std::int64_t{offset}, &d.epoch_seconds))
          d.epoch_seconds = x.integer(0);
        d.offset_seconds = zoneinfo::offset_at(d.zone_id, d.epoch_seconds).value_or(0);
      }
      return d;
    }
    case tag::kDuration:
      expect(4, 4, "Duration");
      return Duration{x.integer(0), x.integer(1), x.integer(2), to_i32(x.integer(3), "Duration nanoseconds")};
    case tag::kPoint2D: expect(3, 3, "Point2D"); return Point{x.integer(0), x.number(1), x.number(2), 0, false};
    case tag::kPoint3D:
      expect(4, 4, "Point3D");
      return Point{x.integer(0), x.number(1), x.number(2), x.number(3), true};
    default: return Structure{t, std::move(f)};
  }
}

Value unpack(std::string_view data) {
  Unpacker u(data);
  Value v = u.value();
  if (!u.at_end()) throw ProtocolError("trailing bytes after PackStream value");
  return v;
}

}  // namespace velmora::platform::bolt
