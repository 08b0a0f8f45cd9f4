#include "velmora/sdk/agents/base.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"

namespace velmora::sdk::agents {

namespace ptext = velmora::platform::text;

std::string_view value(SwarmRole role) {
  switch (role) {
    case SwarmRole::HYPOTHESIS: return "hypothesis";
    case SwarmRole::EXTRACTOR: return "extractor";
    case SwarmRole::CHALLENGER: return "challenger";
    case SwarmRole::EVALUATOR: return "evaluator";
    case SwarmRole::CHALLENGE_EXTRACTOR: return "challenge_extractor";
    case SwarmRole::CHALLENGE_SPECIFIER: return "challenge_specifier";
    case SwarmRole::RESOLUTION_AGENT: return "resolution_agent";
    case SwarmRole::SYNTHESIS_AGENT: return "synthesis_agent";
    case SwarmRole::ANALYZER: return "analyzer";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------------------
// Templates

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return platform::json::format_float(value.get<double>());
  if (value.is_number()) return value.dump();
  platform::json::DumpOptions options;
  options.ensure_ascii = false;
  return platform::json::dumps(value, options);
}

std::string fill_template(std::string_view tmpl, const PromptFields& fields) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '{') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      std::size_t close = tmpl.find('}', i + 1);
      if (close == std::string_view::npos) {
        throw TemplateError("Single '{' encountered in prompt template");
      }
      std::string_view name = tmpl.substr(i + 1, close - i - 1);
      if (name.empty() || name.find('{') != std::string_view::npos) {
        throw TemplateError("Invalid field in prompt template: {" + std::string(name) + "}");
      }
      const Json* found = nullptr;
      for (const auto& [key, v] : fields) {
        if (key == name) found = &v;
      }
      if (!found) throw TemplateError("Missing prompt field: " + std::string(name));
      out += value_text(*found);
      i = close;
    } else if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw TemplateError("Single '}' encountered in prompt template");
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reply reading

namespace {

// Bounds the work on pathological replies (many brackets that never form JSON).
constexpr int MAX_PARSE_ATTEMPTS = 64;
constexpr int MAX_SALVAGE_TRIES = 8;

std::optional<Json> parse_strict(std::string_view text) { return platform::json::try_parse(text); }

// The usual slips of model-written JSON: raw control characters inside strings and a comma
// before a closing bracket.
std::string repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\' && i + 1 < s.size()) {
        out += c;
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        static const char* hex = "0123456789abcdef";
        switch (c) {
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out += hex[(c >> 4) & 0xF];
            out += hex[c & 0xF];
        }
      } else {
        out += c;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == ',') {
      std::size_t j = i + 1;
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size() && (s[j] == ']' || s[j] == '}')) continue;
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Json> parse_lenient(std::string_view text) {
  if (auto v = parse_strict(text)) return v;
  return parse_strict(repaired(text));
}

struct Candidate {
  Json value;
  std::size_t span = 0;
};

struct Scan {
  bool balanced = false;
  std::size_t end = 0;                  // one past the closing bracket when balanced
  std::vector<std::size_t> cut_points;  // where a cut-off value can end, at the first level
};

// Follows the brackets from text[start] (an opening bracket), aware of strings.
Scan scan_value(std::string_view text, std::size_t start) {
  Scan scan;
  std::vector<char> closers;
  const char outer = text[start];
  bool in_string = false;
  bool after_colon = false;  // inside the outer object, between a ':' and the next ','
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (closers.size() == 1 && (outer == '[' || after_colon)) scan.cut_points.push_back(i + 1);
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': closers.push_back(']'); break;
      case '{': closers.push_back('}'); break;
      case ']':
      case '}':
        if (closers.empty() || closers.back() != c) return scan;  // mismatched: not JSON
        closers.pop_back();
        if (closers.empty()) {
          scan.balanced = true;
          scan.end = i + 1;
          return scan;
        }
        if (closers.size() == 1) scan.cut_points.push_back(i + 1);
        break;
      case ',':
        if (closers.size() == 1) {
          scan.cut_points.push_back(i);
          after_colon = false;
        }
        break;
      case ':':
        if (closers.size() == 1) after_colon = true;
        break;
      default: break;
    }
  }
  return scan;  // ran out of text: cut off
}

// The completed part of a value cut off at the end of the reply; nullopt when nothing of it
// was completed.
std::optional<Json> salvage(std::string_view text, std::size_t start, const Scan& scan) {
  const char closer = text[start] == '[' ? ']' : '}';
  int tries = 0;
  for (auto it = scan.cut_points.rbegin(); it != scan.cut_points.rend() && tries < MAX_SALVAGE_TRIES; ++it, ++tries) {
    std::string piece(text.substr(start, *it - start));
    piece += closer;
    if (auto v = parse_lenient(piece)) {
      if (!v->empty()) return v;
    }
  }
  return std::nullopt;
}

// Every JSON array or object found in the text, at the outermost level.
std::vector<Candidate> values_in(std::string_view text) {
  std::vector<Candidate> found;
  std::string stripped = ptext::strip(text);
  if (!stripped.empty() && (stripped.front() == '[' || stripped.front() == '{')) {
    if (auto v = parse_strict(stripped)) {
      found.push_back({std::move(*v), stripped.size()});
      return found;
    }
  }
  int attempts = 0;
  std::size_t i = 0;
  while (i < text.size() && attempts < MAX_PARSE_ATTEMPTS) {
    char c = text[i];
    if (c != '[' && c != '{') {
      ++i;
      continue;
    }
    ++attempts;
    Scan scan = scan_value(text, i);
    if (scan.balanced) {
      if (auto v = parse_lenient(text.substr(i, scan.end - i))) {
        found.push_back({std::move(*v), scan.end - i});
        i = scan.end;
        continue;
      }
    } else if (auto v = salvage(text, i, scan)) {
      found.push_back({std::move(*v), text.size() - i});
      break;  // the rest of the text lies inside this value
    }
    ++i;
  }
  return found;
}

// The contents of the code fences of a reply, in order (an unclosed fence runs to the end).
std::vector<std::string_view> fenced_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("```", pos);
    if (open == std::string_view::npos) break;
    std::size_t body = text.find('\n', open + 3);
    if (body == std::string_view::npos) break;
    ++body;
    std::size_t close = text.find("```", body);
    if (close == std::string_view::npos) {
      blocks.push_back(text.substr(body));
      break;
    }
    blocks.push_back(text.substr(body, close - body));
    pos = close + 3;
  }
  return blocks;
}

std::vector<Candidate> candidates(std::string_view reply) {
  std::vector<Candidate> fenced;
  for (std::string_view block : fenced_blocks(reply)) {
    for (auto& c : values_in(block)) fenced.push_back(std::move(c));
  }
  if (!fenced.empty()) return fenced;
  return values_in(reply);
}

// The best candidate of one kind: a non-empty one before an empty one, then the longest, then
// the first.
const Json* best(const std::vector<Candidate>& found, bool want_array) {
  const Candidate* chosen = nullptr;
  for (const auto& c : found) {
    if (c.value.is_array() != want_array || !(c.value.is_array() || c.value.is_object())) continue;
    if (!chosen) {
      chosen = &c;
      continue;
    }
    bool c_full = !c.value.empty();
    bool chosen_full = !chosen->value.empty();
    if ((c_full && !chosen_full) || (c_full == chosen_full && c.span > chosen->span)) chosen = &c;
  }
  return chosen ? &chosen->value : nullptr;
}

}  // namespace

Json extract_list(std::string_view reply) {
  std::vector<Candidate> found = candidates(reply);
  if (const Json* array = best(found, true)) return *array;
  if (const Json* object = best(found, false)) {
    if (object->size() == 1 && object->begin()->is_array()) return *object->begin();
    if (!object->empty()) return Json::array({*object});
  }
  return Json::array();
}

Json extract_dict(std::string_view reply) {
  std::vector<Candidate> found = candidates(reply);
  if (const Json* object = best(found, false)) return *object;
  if (const Json* array = best(found, true)) {
    if (array->size() == 1 && (*array)[0].is_object()) return (*array)[0];
  }
  return Json::object();
}

Json extract_json(std::string_view reply) {
  Json object = extract_dict(reply);
  if (object.empty()) return Json(nullptr);
  return object;
}

bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return true;
  }
}

const Json* member(const Json& item, std::string_view key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

Json member_or(const Json& item, std::string_view key, const Json& when_missing) {
  const Json* v = member(item, key);
  return v ? *v : when_missing;
}

bool is_given(const Json& item, std::string_view key) {
  const Json* v = member(item, key);
  return v && !is_empty_value(*v);
}

std::optional<double> to_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) {
    double d = value.get<double>();
    if (std::isnan(d)) return std::nullopt;
    return d;
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = ptext::strip(value.get_ref<const std::string&>());
  if (text.empty() || text.find_first_of("xX") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isnan(d)) return std::nullopt;
  return d;
}

double confidence_of(const Json& item, std::string_view key, double fallback, std::string_view module_path) {
  const Json* v = member(item, key);
  if (!v) return fallback;
  if (auto d = to_number(*v)) return *d;
  platform::log::logger(module_path)
      ->warn("Unreadable {} in model reply ({}); using {}", key, platform::log::redact(first_chars(value_text(*v), 50)),
             platform::json::format_float(fallback));
  return fallback;
}

std::optional<std::string> optional_text(const Json& item, std::string_view key) {
  const Json* v = member(item, key);
  if (!v || v->is_null()) return std::nullopt;
  return value_text(*v);
}

std::vector<std::string> tags_of(const Json& item, std::string_view key) {
  std::vector<std::string> tags;
  const Json* v = member(item, key);
  if (!v || v->is_null()) return tags;
  if (v->is_string()) {
    for (const std::string& piece : ptext::split(v->get_ref<const std::string&>(), ',')) {
      std::string trimmed = ptext::strip(piece);
      if (!trimmed.empty()) tags.push_back(std::move(trimmed));
    }
  } else if (v->is_array()) {
    for (const Json& element : *v) {
      if (!element.is_null()) tags.push_back(value_text(element));
    }
  } else if (!v->is_object()) {
    tags.push_back(value_text(*v));
  }
  return tags;
}

namespace {

std::optional<Json> as_kind(const Json& value, ReplyKind kind) {
  switch (kind) {
    case ReplyKind::flag:
      if (value.is_boolean()) return value;
      if (value.is_number()) return to_number(value).value_or(0.0) != 0.0;
      if (value.is_string()) {
        const std::string word = ptext::lower(ptext::strip(value.get_ref<const std::string&>()));
        if (word == "true") return true;
        if (word == "false") return false;
      }
      return std::nullopt;
    case ReplyKind::number:
      if (value.is_boolean()) return std::nullopt;
      if (auto d = to_number(value); d && std::isfinite(*d)) return value.is_number() ? value : Json(*d);
      return std::nullopt;
    case ReplyKind::text:
      if (value.is_string()) return value;
      if (value.is_number() || value.is_boolean()) return value_text(value);
      return std::nullopt;
    case ReplyKind::list:
      if (value.is_array()) return value;
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) return Json::array({value});
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void settle_reply(Json& reply, std::initializer_list<ReplyField> fields) {
  if (!reply.is_object()) reply = Json::object();
  for (const ReplyField& field : fields) {
    const Json* value = member(reply, field.key);
    std::optional<Json> settled = value ? as_kind(*value, field.kind) : std::nullopt;
    if (settled)
      reply[field.key] = std::move(*settled);
    else
      reply[field.key] = field.fallback;
  }
}

std::string first_chars(std::string_view text, std::size_t n) { return ptext::slice(text, 0, n); }

std::string whole_percent(double fraction) { return ptext::percent(fraction, 0); }

// ---------------------------------------------------------------------------------------------
// BaseSwarmAgent

BaseSwarmAgent::BaseSwarmAgent(LLMBackendPtr llm_, OnEvent on_event_)
    : llm(std::move(llm_)), on_event(std::move(on_event_)) {
  if (!llm) throw std::invalid_argument("A research agent needs an LLM backend");
}

BaseSwarmAgent::~BaseSwarmAgent() = default;

std::string BaseSwarmAgent::format_prompt(const PromptFields& fields) const {
  return fill_template(default_prompt_template(), fields);
}

std::string BaseSwarmAgent::llm_generate(const std::string& prompt) {
  llm::LLMResponse reply = llm->generate(prompt, _get_default_system_prompt());
  llm->note_outcome(reply);
  return reply.content;
}

std::string BaseSwarmAgent::truncate_text(std::string_view text, std::size_t max_chars) {
  return first_chars(text, max_chars);
}

void BaseSwarmAgent::emit(const std::string& message, std::optional<std::string> type, EventFields fields) const {
  if (!on_event) return;
  EventMetadata metadata;
  if (type) metadata.set("type", *type);
  for (auto& [key, v] : fields) metadata.set(std::move(key), std::move(v));
  on_event(message, metadata);
}

}  // namespace velmora::sdk::agents
