// Scalar functions.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <locale>
#include <random>

#include "graphd/common/temporal.h"
#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/evaluate.h"
#include "graphd/function/catalog.h"

namespace velmora::graphd::exec {

using catalog::Scalar;

namespace {

// range() builds at most this many elements, whatever the memory limit (which may be off).
constexpr uint64_t kMaxRangeElements = 10'000'000;

[[noreturn]] void bad_arg(const ast::Expr& call, const Value& v, const char* expected) {
  type_error("Type mismatch: function " + call.name + "() expected " + expected + " but was " + type_name(v.type()));
}

const std::string& need_string(const ast::Expr& call, const Value& v) {
  if (!v.is_string()) bad_arg(call, v, "a String");
  return v.as_string();
}

int64_t need_int(const ast::Expr& call, const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_float()) return static_cast<int64_t>(v.as_float());
  bad_arg(call, v, "an Integer");
}

// Code-point aware helpers: Cypher string functions count characters, not bytes. They walk
// the bytes where they are, so that a function over a long string makes no more than its answer.
bool char_start(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

size_t char_count(const std::string& s) { return static_cast<size_t>(std::count_if(s.begin(), s.end(), char_start)); }

// The byte where character `n` starts (s.size() past the last).
size_t char_offset(const std::string& s, uint64_t n, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i)
    if (char_start(s[i]) && n-- == 0) return i;
  return s.size();
}

std::string substr_chars(const std::string& s, int64_t start, int64_t len) {
  const size_t b = char_offset(s, static_cast<uint64_t>(start));
  const size_t e = len < 0 ? s.size() : char_offset(s, static_cast<uint64_t>(len), b);
  return s.substr(b, e - b);
}

std::string reverse_chars(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t end = s.size(); end > 0;) {
    size_t start = end - 1;
    while (start > 0 && !char_start(s[start])) --start;
    out.append(s, start, end - start);
    end = start;
  }
  return out;
}

// A string function's answer of up to `bytes`, put to the statement's limits first.
void admit_text(ExecContext& ctx, size_t bytes) {
  ctx.cancel.tick(bytes);
  ctx.memory.admit(bytes);
}

// Case mapping of every character, not only ASCII: decode UTF-8, map with the C.UTF-8
// locale's tables, encode again.
std::string change_case(const std::string& s, bool upper) {
  static const std::locale* loc = [] {
    try {
      return new std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return new std::locale(std::locale::classic());
    }
  }();
  const auto& ct = std::use_facet<std::ctype<wchar_t>>(*loc);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {  // not UTF-8: keep the byte
      out += s[i++];
      continue;
    }
    cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    wchar_t w = upper ? ct.toupper(static_cast<wchar_t>(cp)) : ct.tolower(static_cast<wchar_t>(cp));
    uint32_t m = static_cast<uint32_t>(w);  // NOLINT(bugprone-signed-char-misuse): w is a code point, not a byte
    if (m < 0x80) {
      out += static_cast<char>(m);
    } else if (m < 0x800) {
      out += static_cast<char>(0xC0 | (m >> 6));
      out += static_cast<char>(0x80 | (m & 0x3F));
    } else if (m < 0x10000) {
      out += static_cast<char>(0xE0 | (m >> 12));
      out += static_cast<char>(0x80 | ((m >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (m & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (m >> 18));
      out += static_cast<char>(0x80 | ((m >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((m >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (m & 0x3F));
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<int64_t> parse_integer(const std::string& s) {
  std::string t = s;
  while (!t.empty() && is_space(t.back())) t.pop_back();
  size_t b = 0;
  while (b < t.size() && is_space(t[b])) ++b;
  t = t.substr(b);
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (*end == '\0' && errno == 0) return v;
  double d = std::strtod(t.c_str(), &end);
  if (*end == '\0' && std::isfinite(d) && d > -9.3e18 && d < 9.3e18) return static_cast<int64_t>(d);
  return std::nullopt;
}

std::optional<double> parse_float(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  while (*end && is_space(*end)) ++end;
  if (*end != '\0') return std::nullopt;
  return d;
}

Value temporal_from(const ast::Expr& call, const Value& arg, Scalar which, ExecContext& ctx) {
  if (arg.is_null()) return Value();
  if (arg.is_map())
    throw CypherError(codes::kNotSupported, call.name + "() from a map is not supported by velmora-graphd");
  if (which == Scalar::DateTime) {
    if (arg.type() == ValueType::DateTime) return arg;
    if (arg.type() == ValueType::LocalDateTime) {
      // Without a zone of its own a wall-clock time is read in the default zone, UTC.
      DateTime d;
      d.seconds = arg.as_local_datetime().seconds;
      d.nanos = arg.as_local_datetime().nanos;
      return Value(std::move(d));
    }
    if (arg.type() == ValueType::Date) {
      DateTime d;
      d.seconds = arg.as_date().days * 86400;
      return Value(std::move(d));
    }
    auto d = temporal::parse_datetime(need_string(call, arg));
    if (!d)
      throw CypherError(codes::kArgumentError, "Text cannot be parsed to a DateTime\n\"" + arg.as_string() + "\"");
    return Value(*d);
  }
  if (which == Scalar::LocalDateTime) {
    if (arg.type() == ValueType::LocalDateTime) return arg;
    if (arg.type() == ValueType::DateTime) {
      const DateTime& d = arg.as_datetime();
      return Value(LocalDateTime{d.seconds + d.offset_seconds, d.nanos});
    }
    if (arg.type() == ValueType::Date) return Value(LocalDateTime{arg.as_date().days * 86400, 0});
    auto d = temporal::parse_local_datetime(need_string(call, arg));
    if (!d)
      throw CypherError(codes::kArgumentError, "Text cannot be parsed to a LocalDateTime\n\"" + arg.as_string() + "\"");
    return Value(*d);
  }
  if (arg.type() == ValueType::Date) return arg;
  if (arg.type() == ValueType::DateTime) {
    const DateTime& d = arg.as_datetime();
    int64_t local = d.seconds + d.offset_seconds;
    return Value(Date{local >= 0 ? local / 86400 : -((-local + 86399) / 86400)});
  }
  if (arg.type() == ValueType::LocalDateTime) {
    int64_t local = arg.as_local_datetime().seconds;
    return Value(Date{local >= 0 ? local / 86400 : -((-local + 86399) / 86400)});
  }
  auto d = temporal::parse_date(need_string(call, arg));
  if (!d) throw CypherError(codes::kArgumentError, "Text cannot be parsed to a Date\n\"" + arg.as_string() + "\"");
  (void)ctx;
  return Value(*d);
}

}  // namespace

Value call_scalar(int id, const ast::Expr& call, const Arguments& args, ExecContext& ctx) {
  Scalar f = static_cast<Scalar>(id);
  static const Value kNull;
  const Value& a = args.empty() ? kNull : args[0];
  switch (f) {
    case Scalar::Coalesce:
      for (auto& v : args)
        if (!v.is_null()) return v;
      return Value();
    case Scalar::DateTime:
      if (args.empty()) return Value(ctx.now());
      return temporal_from(call, a, f, ctx);
    case Scalar::LocalDateTime:
      if (args.empty()) return Value(LocalDateTime{ctx.now().seconds + ctx.now().offset_seconds, ctx.now().nanos});
      return temporal_from(call, a, f, ctx);
    case Scalar::Date:
      if (args.empty()) {
        int64_t local = ctx.now().seconds + ctx.now().offset_seconds;
        return Value(Date{local >= 0 ? local / 86400 : -((-local + 86399) / 86400)});
      }
      return temporal_from(call, a, f, ctx);
    case Scalar::Timestamp: return Value(ctx.now().seconds * 1000 + ctx.now().nanos / 1000000);
    case Scalar::Rand: {
      thread_local std::mt19937_64 gen{std::random_device{}()};
      return Value(std::uniform_real_distribution<double>(0.0, 1.0)(gen));
    }
    case Scalar::RandomUuid: {
      thread_local std::mt19937_64 gen{std::random_device{}()};
      uint64_t a = gen(), b = gen();
      char buf[40];
      std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                    static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                    static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                    static_cast<unsigned long long>(b & 0xffffffffffffULL));
      return Value(std::string(buf));
    }
    case Scalar::Exists:
      if (call.args[0]->kind == ast::ExprKind::PatternPredicate) return a;
      return Value(!a.is_null());
    default: break;
  }
  if (a.is_null() && f != Scalar::ToStringOrNull && f != Scalar::ToIntegerOrNull && f != Scalar::ToFloatOrNull)
    return Value();
  switch (f) {
    case Scalar::Size:
      if (a.is_list()) return Value(static_cast<int64_t>(a.as_list().size()));
      if (a.is_string()) return Value(static_cast<int64_t>(char_count(a.as_string())));
      bad_arg(call, a, "a String or List");
    case Scalar::Length:
      if (a.is_path()) return Value(static_cast<int64_t>(a.as_path().relationships.size()));
      if (a.is_string()) return Value(static_cast<int64_t>(char_count(a.as_string())));
      if (a.is_list()) return Value(static_cast<int64_t>(a.as_list().size()));
      bad_arg(call, a, "a Path");
    case Scalar::Nodes: {
      if (!a.is_path()) bad_arg(call, a, "a Path");
      List out;
      for (const auto& n : a.as_path().nodes) out.push_back(Value(n));
      return Value(std::move(out));
    }
    case Scalar::Relationships: {
      if (!a.is_path()) bad_arg(call, a, "a Path");
      List out;
      for (const auto& r : a.as_path().relationships) out.push_back(Value(r));
      return Value(std::move(out));
    }
    case Scalar::Type:
      if (!a.is_relationship()) bad_arg(call, a, "a Relationship");
      return Value(ctx.g.types.name(live_rel(ctx, a).type));
    case Scalar::Labels: {
      if (!a.is_node()) bad_arg(call, a, "a Node");
      List out;
      for (uint32_t l : live_node(ctx, a).labels) out.push_back(Value(ctx.g.labels.name(l)));
      return Value(std::move(out));
    }
    case Scalar::Keys: {
      List out;
      if (a.is_node()) {
        for (const auto& [k, v] : live_node(ctx, a).props) out.push_back(Value(ctx.g.keys.name(k)));
      } else if (a.is_relationship()) {
        for (const auto& [k, v] : live_rel(ctx, a).props) out.push_back(Value(ctx.g.keys.name(k)));
      } else if (a.is_map()) {
        for (const auto& [k, v] : a.as_map()) out.push_back(Value(k));
      } else {
        bad_arg(call, a, "a Node, Relationship or Map");
      }
      return Value(std::move(out));
    }
    case Scalar::Properties:
      if (a.is_node()) return Value(properties_map(ctx, live_node(ctx, a).props));
      if (a.is_relationship()) return Value(properties_map(ctx, live_rel(ctx, a).props));
      if (a.is_map()) return a;
      bad_arg(call, a, "a Node, Relationship or Map");
    case Scalar::Id:
      if (a.is_node()) return Value(a.as_node().id);
      if (a.is_relationship()) return Value(a.as_relationship().id);
      bad_arg(call, a, "a Node or Relationship");
    case Scalar::ElementId:
      if (a.is_node()) return Value(node_element_id(ctx, a.as_node().id));
      if (a.is_relationship()) return Value(rel_element_id(ctx, a.as_relationship().id));
      bad_arg(call, a, "a Node or Relationship");
    case Scalar::StartNode:
      if (!a.is_relationship()) bad_arg(call, a, "a Relationship");
      return node_ref(live_rel(ctx, a).start);
    case Scalar::EndNode:
      if (!a.is_relationship()) bad_arg(call, a, "a Relationship");
      return node_ref(live_rel(ctx, a).end);
    case Scalar::ToString:
    case Scalar::ToStringOrNull: {
      if (a.is_null()) return Value();
      auto s = scalar_to_string(a);
      if (!s) {
        if (f == Scalar::ToStringOrNull) return Value();
        bad_arg(call, a, "a String, Number, Boolean or temporal value");
      }
      return Value(*s);
    }
    case Scalar::ToInteger:
    case Scalar::ToIntegerOrNull:
      if (a.is_null()) return Value();
      if (a.is_int()) return a;
      if (a.is_float()) {
        double d = a.as_float();
        if (!std::isfinite(d) || d >= 9.3e18 || d <= -9.3e18) return Value();
        return Value(static_cast<int64_t>(d));
      }
      if (a.is_bool()) return Value(int64_t{a.as_bool() ? 1 : 0});
      if (a.is_string()) {
        auto v = parse_integer(a.as_string());
        return v ? Value(*v) : Value();
      }
      if (f == Scalar::ToIntegerOrNull) return Value();
      bad_arg(call, a, "a String, Integer, Float or Boolean");
    case Scalar::ToFloat:
    case Scalar::ToFloatOrNull:
      if (a.is_null()) return Value();
      if (a.is_float()) return a;
      if (a.is_int()) return Value(static_cast<double>(a.as_int()));
      if (a.is_string()) {
        auto v = parse_float(a.as_string());
        return v ? Value(*v) : Value();
      }
      if (f == Scalar::ToFloatOrNull) return Value();
      bad_arg(call, a, "a String, Integer or Float");
    case Scalar::ToBoolean:
      if (a.is_bool()) return a;
      if (a.is_string()) {
        std::string s = a.as_string();
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (s == "true") return Value(true);
        if (s == "false") return Value(false);
        return Value();
      }
      if (a.is_int()) return Value(a.as_int() != 0);
      bad_arg(call, a, "a String, Integer or Boolean");
    case Scalar::ToLower:
    case Scalar::ToUpper:
      // A character's other case may take a byte more.
      admit_text(ctx, need_string(call, a).size() * 2);
      return Value(change_case(a.as_string(), f == Scalar::ToUpper));
    case Scalar::Trim:
    case Scalar::LTrim:
    case Scalar::RTrim: {
      const std::string& s = need_string(call, a);
      size_t b = 0, e = s.size();
      if (f != Scalar::RTrim)
        while (b < e && is_space(s[b])) ++b;
      if (f != Scalar::LTrim)
        while (e > b && is_space(s[e - 1])) --e;
      return Value(s.substr(b, e - b));
    }
    case Scalar::Replace: {
      if (args[1].is_null() || args[2].is_null()) return Value();
      std::string s = need_string(call, a);
      const std::string& from = need_string(call, args[1]);
      const std::string& to = need_string(call, args[2]);
      if (from.empty()) return Value(s);
      size_t hits = 0;
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + from.size())) ++hits;
      const size_t size = s.size() - hits * from.size();
      ctx.memory.admit(s.size() + size + hits * to.size());  // beside the text it is made from
      std::string out;
      out.reserve(size + hits * to.size());
      size_t pos = 0;
      while (true) {
        size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out += s.substr(pos, hit - pos) + to;
        pos = hit + from.size();
      }
      out += s.substr(pos);
      return Value(std::move(out));
    }
    case Scalar::Substring: {
      if (args[1].is_null()) return Value();
      int64_t start = need_int(call, args[1]);
      int64_t len = args.size() > 2 && !args[2].is_null() ? need_int(call, args[2]) : -1;
      if (start < 0 || (args.size() > 2 && len < 0))
        throw CypherError(codes::kArgumentError, "Invalid input for function substring(): negative start or length");
      admit_text(ctx, need_string(call, a).size());
      return Value(substr_chars(a.as_string(), start, len));
    }
    case Scalar::Left:
    case Scalar::Right: {
      if (args[1].is_null())
        throw CypherError(codes::kArgumentError, "Expected length to be a non-negative integer, but was null");
      const std::string& s = need_string(call, a);
      int64_t n = need_int(call, args[1]);
      if (n < 0)
        throw CypherError(codes::kArgumentError, "Invalid input for function " + call.name + "(): negative length");
      admit_text(ctx, s.size());
      if (f == Scalar::Left) return Value(substr_chars(s, 0, n));
      const auto count = static_cast<int64_t>(char_count(s));
      return Value(substr_chars(s, std::max<int64_t>(0, count - n), -1));
    }
    case Scalar::Split: {
      if (args[1].is_null()) return Value();
      const std::string& s = need_string(call, a);
      const std::string& sep = need_string(call, args[1]);
      ListBuilder out(ctx.memory);
      if (sep.empty()) {
        for (size_t at = 0; at < s.size();) {
          const size_t next = char_offset(s, 1, at);
          out.push_back(Value(s.substr(at, next - at)));
          at = next;
        }
        return out.finish();
      }
      size_t pos = 0;
      while (true) {
        size_t hit = s.find(sep, pos);
        if (hit == std::string::npos) break;
        out.push_back(Value(s.substr(pos, hit - pos)));
        pos = hit + sep.size();
      }
      out.push_back(Value(s.substr(pos)));
      return out.finish();
    }
    case Scalar::Reverse: {
      if (a.is_list()) {
        admit_text(ctx, a.as_list().size() * sizeof(Value));
        List out(a.as_list().rbegin(), a.as_list().rend());
        return Value(std::move(out));
      }
      admit_text(ctx, need_string(call, a).size());
      return Value(reverse_chars(a.as_string()));
    }
    case Scalar::Head:
    case Scalar::Last:
    case Scalar::Tail:
    case Scalar::IsEmpty: {
      if (f == Scalar::IsEmpty) {
        if (a.is_string()) return Value(a.as_string().empty());
        if (a.is_map()) return Value(a.as_map().empty());
      }
      if (!a.is_list()) bad_arg(call, a, "a List");
      const List& l = a.as_list();
      if (f == Scalar::IsEmpty) return Value(l.empty());
      if (f == Scalar::Tail) {
        ctx.cancel.tick(l.size());
        return Value(l.empty() ? List{} : List(l.begin() + 1, l.end()));
      }
      if (l.empty()) return Value();
      return f == Scalar::Head ? l.front() : l.back();
    }
    case Scalar::Range: {
      int64_t from = need_int(call, a), to = need_int(call, args[1]);
      int64_t step = args.size() > 2 ? need_int(call, args[2]) : 1;
      if (step == 0) throw CypherError(codes::kArgumentError, "Step argument to range() cannot be zero");
      // Its length is known before it is built: put to the memory limit first, then to the cap.
      const bool empty = step > 0 ? from > to : from < to;
      const uint64_t span = empty ? 0
                                  : (step > 0 ? static_cast<uint64_t>(to) - static_cast<uint64_t>(from)
                                              : static_cast<uint64_t>(from) - static_cast<uint64_t>(to));
      const uint64_t stride = step > 0 ? static_cast<uint64_t>(step) : 0 - static_cast<uint64_t>(step);
      // The full 64-bit span at step 1 has 2^64 elements, one more than a count can hold.
      const uint64_t steps = span / stride;
      const uint64_t count = empty ? 0 : steps == UINT64_MAX ? UINT64_MAX : steps + 1;
      ctx.memory.admit(count > SIZE_MAX / sizeof(Value) ? SIZE_MAX : static_cast<size_t>(count) * sizeof(Value));
      if (count > kMaxRangeElements)
        throw CypherError(codes::kArgumentError, "range() would produce too many elements");
      ctx.cancel.tick(static_cast<size_t>(count));
      List out;
      out.reserve(static_cast<size_t>(count));
      // In unsigned steps, which wrap where the last one would overflow a signed count.
      for (uint64_t k = 0; k < count; ++k)
        out.push_back(Value(static_cast<int64_t>(static_cast<uint64_t>(from) + k * static_cast<uint64_t>(step))));
      return Value(std::move(out));
    }
    case Scalar::Abs:
      if (a.is_int()) return Value(a.as_int() < 0 ? -a.as_int() : a.as_int());
      if (a.is_float()) return Value(std::fabs(a.as_float()));
      bad_arg(call, a, "a number");
    case Scalar::Ceil:
    case Scalar::Floor:
    case Scalar::Round:
    case Scalar::Sqrt: {
      if (!a.is_number()) bad_arg(call, a, "a number");
      double d = a.as_number();
      if (f == Scalar::Ceil) return Value(std::ceil(d));
      if (f == Scalar::Floor) return Value(std::floor(d));
      if (f == Scalar::Sqrt) return Value(std::sqrt(d));
      if (args.size() > 1) {
        // With a precision, halves round away from zero (Java's HALF_UP).
        double scale = std::pow(10.0, static_cast<double>(need_int(call, args[1])));
        double r = std::floor(std::fabs(d) * scale + 0.5) / scale;
        return Value(d < 0 ? -r : r);
      }
      return Value(std::floor(d + 0.5));
    }
    case Scalar::Sign:
      if (a.is_int()) return Value(int64_t{a.as_int() > 0 ? 1 : a.as_int() < 0 ? -1 : 0});
      if (a.is_float()) return Value(int64_t{a.as_float() > 0 ? 1 : a.as_float() < 0 ? -1 : 0});
      bad_arg(call, a, "a number");
    default: break;
  }
  throw CypherError(codes::kNotSupported, "Function " + call.name + " is not supported by velmora-graphd");
}

}  // namespace velmora::graphd::exec
