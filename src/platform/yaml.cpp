#include "platform/yaml.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace velmora::platform::yaml {

namespace {

// The YAML 1.1 resolution rules of plain scalars, as small scanners. They were regular
// expressions once; building those (their bracket ranges above all) took milliseconds, which every
// command that reads a YAML file paid at its start.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_underscore(char c) { return is_digit(c) || c == '_'; }

// The end of the run of characters from i that `in_run` accepts.
template <typename Pred>
std::size_t run_end(std::string_view s, std::size_t i, Pred in_run) {
  while (i < s.size() && in_run(s[i])) ++i;
  return i;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool is_null_word(std::string_view s) { return one_of(s, {"~", "null", "Null", "NULL", ""}); }
bool is_true_word(std::string_view s) {
  return one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"});
}
bool is_false_word(std::string_view s) {
  return one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"});
}

// Base-60 groups from i, each ":" then [0-5]?[0-9]; gives the end of the last group, or nothing when
// none is there or one is malformed (the caller then sees what follows).
std::optional<std::size_t> sexagesimal_end(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  while (i < s.size() && s[i] == ':') {
    const std::size_t end = run_end(s, i + 1, is_digit);
    const std::size_t count = end - (i + 1);
    if (count == 0 || count > 2 || (count == 2 && s[i + 1] > '5')) return std::nullopt;
    i = end;
  }
  return i;
}

// Nothing, or an exponent [eE][-+][0-9]+ up to the end.
bool exponent_to_end(std::string_view s, std::size_t i) {
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  if (i + 1 >= s.size() || (s[i + 1] != '-' && s[i + 1] != '+')) return false;
  const std::size_t end = run_end(s, i + 2, is_digit);
  return end > i + 2 && end == s.size();
}

std::size_t sign_length(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// [-+]? then 0b[01_]+, 0[0-7_]+, 0, [1-9][0-9_]*, 0x[0-9a-fA-F_]+ or [1-9][0-9_]* with base-60 groups.
bool is_int_text(std::string_view s) {
  const std::string_view r = s.substr(sign_length(s));
  if (r.empty()) return false;
  if (r[0] == '0') {
    if (r.size() == 1) return true;
    if (r[1] == 'b' && r.size() > 2)
      return run_end(r, 2, [](char c) { return c == '0' || c == '1' || c == '_'; }) == r.size();
    if (r[1] == 'x' && r.size() > 2)
      return run_end(r, 2, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; }) == r.size();
    return run_end(r, 1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; }) == r.size();
  }
  if (!is_digit(r[0])) return false;
  const std::size_t end = run_end(r, 1, is_digit_or_underscore);
  if (end == r.size()) return true;
  const auto groups = sexagesimal_end(r, end);
  return groups && *groups == r.size();
}

// [-+]?[0-9][0-9_]*.[0-9_]* with an exponent, .[0-9_]+ with an exponent (no sign), base 60 with a
// fraction, [-+]?.inf in three spellings, .nan in three (no sign).
bool is_float_text(std::string_view s) {
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return true;
  const std::size_t sign = sign_length(s);
  const std::string_view r = s.substr(sign);
  if (one_of(r, {".inf", ".Inf", ".INF"})) return true;
  if (r.empty()) return false;
  if (r[0] == '.') {
    if (sign != 0) return false;
    const std::size_t end = run_end(r, 1, is_digit_or_underscore);
    return end > 1 && exponent_to_end(r, end);
  }
  if (!is_digit(r[0])) return false;
  std::size_t i = run_end(r, 1, is_digit_or_underscore);
  if (i < r.size() && r[i] == '.') return exponent_to_end(r, run_end(r, i + 1, is_digit_or_underscore));
  const auto groups = sexagesimal_end(r, i);
  if (!groups || *groups >= r.size() || r[*groups] != '.') return false;
  return run_end(r, *groups + 1, is_digit_or_underscore) == r.size();
}

// Text that Python's loader would read as a date or date-time: the writer quotes it, so that a
// Python reader of our files gets text back too. YYYY-MM-DD, or YYYY-M-D, a "T", "t" or blanks,
// H:MM:SS, an optional fraction and an optional zone (blanks, then Z or [-+]H[H][:MM]).
bool is_timestamp_text(std::string_view s) {
  auto digits_at = [&](std::size_t i) { return run_end(s, i, is_digit) - i; };
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (digits_at(0) != 4 || s.size() < 5 || s[4] != '-') return false;
  const std::size_t month = digits_at(5);
  if (month < 1 || month > 2 || 5 + month >= s.size() || s[5 + month] != '-') return false;
  std::size_t i = 5 + month + 1;
  const std::size_t day = digits_at(i);
  if (day < 1 || day > 2) return false;
  i += day;
  if (i == s.size()) return month == 2 && day == 2;
  if (s[i] == 'T' || s[i] == 't')
    ++i;
  else if (blank(s[i]))
    i = run_end(s, i, blank);
  else
    return false;
  const std::size_t hour = digits_at(i);
  if (hour < 1 || hour > 2) return false;
  i += hour;
  for (int part = 0; part < 2; ++part) {
    if (i >= s.size() || s[i] != ':' || digits_at(i + 1) != 2) return false;
    i += 3;
  }
  if (i < s.size() && s[i] == '.') i = run_end(s, i + 1, is_digit);
  if (i == s.size()) return true;
  i = run_end(s, i, blank);
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '-' && s[i] != '+') return false;
  const std::size_t zone_hour = digits_at(i + 1);
  if (zone_hour < 1 || zone_hour > 2) return false;
  i += 1 + zone_hour;
  if (i == s.size()) return true;
  return s[i] == ':' && digits_at(i + 1) == 2 && i + 3 == s.size();
}

std::string without_underscores(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

Json resolve_int(const std::string& text) {
  std::string s = without_underscores(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  long long v = 0;
  try {
    if (s.find(':') != std::string::npos) {  // base 60
      std::stringstream ss(s);
      for (std::string part; std::getline(ss, part, ':');) v = v * 60 + std::stoll(part);
    } else if (s.rfind("0b", 0) == 0) {
      v = std::stoll(s.substr(2), nullptr, 2);
    } else if (s.rfind("0x", 0) == 0) {
      v = std::stoll(s.substr(2), nullptr, 16);
    } else if (s.size() > 1 && s[0] == '0') {
      v = std::stoll(s, nullptr, 8);
    } else {
      v = std::stoll(s);
    }
  } catch (const std::out_of_range&) {
    return text;  // beyond 64 bits: kept as its text rather than silently wrong
  }
  return neg ? -v : v;
}

Json resolve_float(const std::string& text) {
  std::string s = without_underscores(text);
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find(".nan") != std::string::npos) return std::nan("");
  if (lower.find(".inf") != std::string::npos) return lower[0] == '-' ? -INFINITY : INFINITY;
  if (s.find(':') != std::string::npos) {
    bool neg = s[0] == '-';
    if (s[0] == '-' || s[0] == '+') s.erase(0, 1);
    double v = 0;
    std::stringstream ss(s);
    for (std::string part; std::getline(ss, part, ':');) v = v * 60 + std::stod(part);
    return neg ? -v : v;
  }
  return std::stod(s);
}

// The value a plain scalar stands for.
Json resolve_plain(const std::string& s) {
  if (is_null_word(s)) return nullptr;
  if (is_true_word(s)) return true;
  if (is_false_word(s)) return false;
  if (is_int_text(s)) return resolve_int(s);
  if (is_float_text(s)) return resolve_float(s);
  return s;
}

struct Converter {
  // Aliases can make a small text stand for a huge document ("billion laughs"). Without aliases
  // a document cannot hold more values than its text has characters, so a generous multiple of
  // that refuses only such expansions.
  explicit Converter(std::size_t text_size) : max_values(std::max<std::size_t>(text_size * 4, 100'000)) {}
  std::size_t max_values;
  std::size_t values = 0;

  static bool is_merge_key(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
  }

  static std::string key_text(const YAML::Node& key) {
    if (key.IsScalar()) return key.Scalar();
    YAML::Emitter e;
    e.SetMapFormat(YAML::Flow);
    e.SetSeqFormat(YAML::Flow);
    e << key;
    return e.c_str();
  }

  // The pairs a merge key brings in, earliest first: with a list of mappings, a mapping
  // earlier in the list wins over a later one, and the mapping's own keys win over all of them.
  void merged_pairs(const YAML::Node& value, int depth, Json& out) {
    std::vector<YAML::Node> maps;
    if (value.IsMap()) {
      maps.push_back(value);
    } else if (value.IsSequence()) {
      for (const auto& m : value) {
        if (!m.IsMap()) throw Error("expected a mapping for merging, but found " + node_kind(m));
        maps.push_back(m);
      }
    } else {
      throw Error("expected a mapping or list of mappings for merging, but found " + node_kind(value));
    }
    for (auto it = maps.rbegin(); it != maps.rend(); ++it) {
      Json m = convert(*it, depth + 1);
      for (auto kv = m.begin(); kv != m.end(); ++kv) out[kv.key()] = kv.value();
    }
  }

  static std::string node_kind(const YAML::Node& n) {
    return n.IsScalar() ? "a scalar" : n.IsSequence() ? "a sequence" : n.IsMap() ? "a mapping" : "null";
  }

  Json convert(const YAML::Node& node, int depth) {
    if (depth > 200) throw Error("YAML nesting is too deep");
    if (++values > max_values) throw Error("YAML document expands to too many values (aliases)");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return nullptr;
      case YAML::NodeType::Scalar:
        if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return node.Scalar();
        if (node.Tag() == "?" || node.Tag().empty()) return resolve_plain(node.Scalar());
        if (node.Tag() == "tag:yaml.org,2002:int") return resolve_int(node.Scalar());
        if (node.Tag() == "tag:yaml.org,2002:float") return resolve_float(node.Scalar());
        if (node.Tag() == "tag:yaml.org,2002:bool") return resolve_plain(node.Scalar());
        if (node.Tag() == "tag:yaml.org,2002:null") return nullptr;
        // A safe loader builds no application objects from tags.
        throw Error("could not determine a constructor for the tag " + node.Tag());
      case YAML::NodeType::Sequence: {
        Json out = Json::array();
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        Json out = Json::object();
        for (const auto& kv : node)
          if (is_merge_key(kv.first)) merged_pairs(kv.second, depth, out);
        for (const auto& kv : node) {
          if (is_merge_key(kv.first)) continue;
          out[key_text(kv.first)] = convert(kv.second, depth + 1);
        }
        return out;
      }
    }
    return nullptr;
  }
};

// ---- writing --------------------------------------------------------------------------------

// Whether s can be written bare in block context and read back as the same text.
bool plain_safe(const std::string& s) {
  if (s.empty()) return false;
  if (!resolve_plain(s).is_string()) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  auto followed_by_space = [&](std::size_t i) { return i + 1 >= s.size() || s[i + 1] == ' '; };
  static const std::string indicators = "#,[]{}&*!|>'\"%@`";
  if (indicators.find(s.front()) != std::string::npos) return false;
  if ((s.front() == '?' || s.front() == ':' || s.front() == '-') && followed_by_space(0)) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':' && followed_by_space(i)) return false;
    if (s[i] == '#' && s[i - 1] == ' ') return false;
  }
  if (s == "<<" || s == "=" || s.rfind("---", 0) == 0 || s.rfind("...", 0) == 0) return false;
  if (is_timestamp_text(s)) return false;
  return true;
}

bool needs_double_quotes(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string scalar_text(const std::string& s) {
  if (plain_safe(s)) return s;
  if (!needs_double_quotes(s)) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string t = json::format_float(d);
  // "1e-05" would read back as text in YAML 1.1; give the exponent form a dot.
  auto e = t.find('e');
  if (e != std::string::npos && t.find('.') == std::string::npos) t.insert(e, ".0");
  return t;
}

std::string inline_scalar(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return float_text(v.get<double>());
    case Json::value_t::string: return scalar_text(v.get_ref<const std::string&>());
    case Json::value_t::object: return "{}";
    case Json::value_t::array: return "[]";
    default: return "null";
  }
}

struct Dumper {
  const DumpOptions& opt;
  std::string out;

  std::vector<std::pair<const std::string*, const Json*>> items(const Json& map) {
    std::vector<std::pair<const std::string*, const Json*>> list;
    for (auto it = map.begin(); it != map.end(); ++it) list.emplace_back(&it.key(), &it.value());
    if (opt.sort_keys)
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    return list;
  }

  // Writes a block value whose first line continues a line already begun (after "- ").
  void map_body(const Json& map, int indent, bool first_inline) {
    bool first = true;
    for (const auto& [k, v] : items(map)) {
      if (!(first && first_inline)) out.append(static_cast<size_t>(indent), ' ');
      first = false;
      out += scalar_text(*k) + ":";
      value_after_key(*v, indent);
    }
  }

  void seq_body(const Json& seq, int indent, bool first_inline) {
    bool first = true;
    for (const auto& item : seq) {
      if (!(first && first_inline)) out.append(static_cast<size_t>(indent), ' ');
      first = false;
      out += "- ";
      if (item.is_object() && !item.empty()) {
        map_body(item, indent + 2, true);
      } else if (item.is_array() && !item.empty()) {
        seq_body(item, indent + 2, true);
      } else {
        out += inline_scalar(item) + "\n";
      }
    }
  }

  void value_after_key(const Json& v, int indent) {
    if (v.is_object() && !v.empty()) {
      out += "\n";
      map_body(v, indent + 2, false);
    } else if (v.is_array() && !v.empty()) {
      // Sequences under a key sit at the key's own indentation, as Python's dumper writes them.
      out += "\n";
      seq_body(v, indent, false);
    } else {
      out += " " + inline_scalar(v) + "\n";
    }
  }
};

}  // namespace

Json load(std::string_view text) {
  try {
    YAML::Node node = YAML::Load(std::string(text));
    return Converter(text.size()).convert(node, 0);
  } catch (const YAML::Exception& e) {
    throw Error(e.what());
  }
}

Json load_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return load(ss.str());
  } catch (const Error& e) {
    throw Error(path.string() + ": " + e.what());
  }
}

std::string dump(const Json& value, const DumpOptions& options) {
  Dumper d{options, {}};
  if (value.is_object() && !value.empty()) {
    d.map_body(value, 0, false);
  } else if (value.is_array() && !value.empty()) {
    d.seq_body(value, 0, false);
  } else {
    d.out = inline_scalar(value) + "\n";
    // A plain scalar alone in a document is closed with the end marker, as Python writes it.
    if (!value.is_string() || plain_safe(value.get_ref<const std::string&>())) {
      if (!value.is_object() && !value.is_array()) d.out += "...\n";
    }
  }
  return d.out;
}

}  // namespace velmora::platform::yaml
