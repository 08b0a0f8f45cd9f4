#include "velmora/sdk/structures/nodes.h"

#include "platform/digest.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace velmora::sdk::structures {

namespace ptime = velmora::platform::time;
namespace ptext = velmora::platform::text;

namespace {

constexpr std::array<std::string_view, 10> NODE_TYPE_VALUES = {
    "root_question", "challenge", "sub_challenge", "hypothesis", "finding",
    "discovery",     "solution",  "dead_end",      "evidence",   "question",
};

constexpr std::array<std::string_view, 10> NODE_STATUS_VALUES = {
    "open",    "in_progress", "resolved",  "partially_resolved", "paused", "needs_decomposition",
    "blocked", "abandoned",   "validated", "invalidated",
};

// Brings a confidence into [0, 1]. The order of the comparisons matters: a NaN compares
// neither below 1.0 nor above 0.0, so it ends up as 1.0.
double bounded(double value) { return std::max(0.0, std::min(1.0, value)); }

// The identifier rule shared by every record: an empty identifier, or the record's own type
// word, is replaced by a prefixed one made from the record's main text.
void settle_id(std::string& id, std::string_view type_word, std::string_view main_text, std::string_view prefix) {
  if (id.empty() || id == type_word) id = generate_id(main_text, prefix);
}

std::string percent_text(double fraction) { return ptext::percent(fraction, 0); }

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json optional_json(const std::optional<Timestamp>& time) { return time ? Json(iso_text(*time)) : Json(nullptr); }

Json json_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

Json json_list(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

bool is_number(const Json& value) { return value.is_number(); }  // booleans are not numbers

std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "a map";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

// A record's fields as (name, value in its map form), in declaration order: the one place that
// says how each field is written, for the map form and the debug form alike.
using FieldList = std::vector<std::pair<const char*, Json>>;

// The map form: the fields under their names, in the order the map form gives.
Json map_form(const FieldList& fields, std::initializer_list<const char*> order) {
  Json out = Json::object();
  for (const char* key : order) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [key](const auto& field) { return std::string_view(field.first) == key; });
    if (it != fields.end()) out[key] = it->second;
  }
  return out;
}

// The debug form: the record kind and every field as name=value, values written as JSON.
std::string debug_form(std::string_view kind, const FieldList& fields) {
  std::string out(kind);
  out += '(';
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += '=';
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += ')';
  return out;
}

// Reads the entries of one record's map form, turning entries of the wrong kind away with a
// TypeError that names the record and the key.
class MapReader {
 public:
  MapReader(const Json& data, std::string_view record) : data_(data), record_(record) {
    if (!data.is_object()) {
      throw TypeError(std::string(record) + ".from_dict() needs a map, not " + kind_of(data));
    }
  }

  const Json* find(const char* key) const {
    auto it = data_.find(key);
    return it == data_.end() ? nullptr : &*it;
  }

  [[noreturn]] void wrong(const char* key, const Json& value, std::string_view expected) const {
    throw TypeError(std::string(record_) + " field '" + key + "' must be " + std::string(expected) + ", not " +
                    kind_of(value));
  }

  std::string text(const char* key, std::string fallback = {}) const {
    const Json* v = find(key);
    if (!v) return fallback;
    if (!v->is_string()) wrong(key, *v, "text");
    return v->get<std::string>();
  }

  std::optional<std::string> optional_text(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) wrong(key, *v, "text or null");
    return v->get<std::string>();
  }

  double number(const char* key, double fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    if (!is_number(*v)) wrong(key, *v, "a number");
    return v->get<double>();
  }

  int integer(const char* key, int fallback) const {
    const Json* v = find(key);
    if (!v) return fallback;
    return as_integer(key, *v);
  }

  int as_integer(const char* key, const Json& v) const {
    if (!v.is_number_integer()) wrong(key, v, "an integer");
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) wrong(key, v, "a small integer");
      return static_cast<int>(u);
    }
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
      wrong(key, v, "a small integer");
    }
    return static_cast<int>(i);
  }

  std::vector<std::string> text_list(const char* key) const {
    const Json* v = find(key);
    if (!v) return {};
    return as_text_list(key, *v);
  }

  std::vector<std::string> as_text_list(const char* key, const Json& v) const {
    if (!v.is_array()) wrong(key, v, "a list of text");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) wrong(key, item, "a list of text, with no entry that is");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  std::vector<Json> value_list(const char* key) const {
    const Json* v = find(key);
    if (!v) return {};
    return as_value_list(key, *v);
  }

  std::vector<Json> as_value_list(const char* key, const Json& v) const {
    if (!v.is_array()) wrong(key, v, "a list");
    return std::vector<Json>(v.begin(), v.end());
  }

  // A free-form value (metadata): taken as the map holds it, null included.
  Json value(const char* key, Json fallback) const {
    const Json* v = find(key);
    return v ? *v : fallback;
  }

  std::optional<Json> optional_value(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
  }

  NodeStatus status(const char* key) const {
    const Json* v = find(key);
    if (!v) return NodeStatus::OPEN;
    if (!v->is_string()) throw ValueError(v->dump() + " is not a valid NodeStatus");
    return node_status_from_value(v->get_ref<const std::string&>());
  }

  NodeType node_type(const char* key) const {
    const Json* v = find(key);
    if (!v) return NodeType::QUESTION;
    if (!v->is_string()) throw ValueError(v->dump() + " is not a valid NodeType");
    return node_type_from_value(v->get_ref<const std::string&>());
  }

  // When the record was made; missing or null gives the time of the rebuild.
  Timestamp created_at() const {
    const Json* v = find("created_at");
    if (!v || v->is_null()) return ptime::now();
    return parse_time("created_at", *v);
  }

  Timestamp parse_time(const char* key, const Json& v) const {
    if (!v.is_string()) wrong(key, v, "ISO-8601 text");
    return parse_iso_text(v.get_ref<const std::string&>());
  }

  // A later time of a record (resolved_at, validated_at): missing or null means none.
  std::optional<Timestamp> optional_time(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return parse_time(key, *v);
  }

  // A time that the record keeps only as a courtesy of the round trip: anything that does not
  // read as ISO-8601 text counts as absent, so one damaged stamp never loses the whole record.
  std::optional<Timestamp> courtesy_time(const char* key) const {
    const Json* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return ptime::parse_isoformat(v->get_ref<const std::string&>());
  }
  Timestamp courtesy_created_at() const { return courtesy_time("created_at").value_or(ptime::now()); }

  // Lists and maps that the graph keeps as JSON text: text is parsed, text that is no JSON
  // counts as missing, and JSON null counts as missing too.
  std::optional<Json> json_field(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return *v;
    auto parsed = velmora::platform::json::try_parse(v->get_ref<const std::string&>());
    if (!parsed || parsed->is_null()) return std::nullopt;
    return *parsed;
  }

 private:
  const Json& data_;
  std::string_view record_;
};

template <class T>
bool same_records(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!a[i] || !b[i] || !(*a[i] == *b[i])) return false;
  }
  return true;
}

template <class T>
Json map_forms(const std::vector<std::shared_ptr<T>>& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(record ? record->to_dict() : Json(nullptr));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Kinds, statuses, identifiers

std::string_view value(NodeType type) { return NODE_TYPE_VALUES[static_cast<std::size_t>(type)]; }

std::string_view value(NodeStatus status) { return NODE_STATUS_VALUES[static_cast<std::size_t>(status)]; }

NodeType node_type_from_value(std::string_view text) {
  for (std::size_t i = 0; i < NODE_TYPE_VALUES.size(); ++i) {
    if (NODE_TYPE_VALUES[i] == text) return ALL_NODE_TYPES[i];
  }
  throw ValueError("'" + std::string(text) + "' is not a valid NodeType");
}

NodeStatus node_status_from_value(std::string_view text) {
  for (std::size_t i = 0; i < NODE_STATUS_VALUES.size(); ++i) {
    if (NODE_STATUS_VALUES[i] == text) return ALL_NODE_STATUSES[i];
  }
  throw ValueError("'" + std::string(text) + "' is not a valid NodeStatus");
}

std::string iso_text(const Timestamp& time) { return ptime::isoformat(time); }

Timestamp parse_iso_text(const std::string& text) {
  auto parsed = ptime::parse_isoformat(text);
  if (!parsed) throw ValueError("Invalid isoformat string: '" + text + "'");
  return *parsed;
}

std::string generate_id(std::string_view content, std::string_view prefix) {
  std::string text(content);
  text += iso_text(ptime::unique_now());
  std::string out(prefix);
  out += velmora::platform::digest::md5_hex(text).substr(0, 12);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Finding

Finding::Finding(FindingFields fields) : FindingFields(std::move(fields)) {
  confidence = bounded(confidence);
  settle_id(id, "finding", statement, "fnd_");
}

namespace {

FieldList fields_of(const Finding& r) {
  return {
      {"statement", r.statement},
      {"confidence", r.confidence},
      {"explanation", optional_json(r.explanation)},
      {"reasoning", optional_json(r.reasoning)},
      {"tags", json_list(r.tags)},
      {"evidence", optional_json(r.evidence)},
      {"source_context", optional_json(r.source_context)},
      {"category", r.category},
      {"source", optional_json(r.source)},
      {"sources", json_list(r.sources)},
      {"parent_id", optional_json(r.parent_id)},
      {"parent_type", optional_json(r.parent_type)},
      {"id", r.id},
      {"created_at", iso_text(r.created_at)},
      {"metadata", r.metadata},
  };
}

}  // namespace

Json Finding::to_dict() const {
  return map_form(fields_of(*this),
                  {"id", "statement", "explanation", "reasoning", "tags", "confidence", "evidence", "source_context",
                   "category", "source", "sources", "parent_id", "parent_type", "created_at", "metadata"});
}

Finding Finding::from_dict(const Json& data) {
  MapReader in(data, "Finding");
  Timestamp created = in.created_at();
  return Finding(FindingFields{
      .statement = in.text("statement"),
      .confidence = in.number("confidence", 0.5),
      .explanation = in.optional_text("explanation"),
      .reasoning = in.optional_text("reasoning"),
      .tags = in.text_list("tags"),
      .evidence = in.optional_text("evidence"),
      .source_context = in.optional_text("source_context"),
      .category = in.text("category", "finding"),
      .source = in.optional_text("source"),
      .sources = in.value_list("sources"),
      .parent_id = in.optional_text("parent_id"),
      .parent_type = in.optional_text("parent_type"),
      .id = in.optional_text("id").value_or(""),
      .created_at = created,
      .metadata = in.value("metadata", Json::object()),
  });
}

std::string Finding::str() const { return "[" + percent_text(confidence) + "] " + statement; }

std::string Finding::repr() const { return debug_form("Finding", fields_of(*this)); }

// ---------------------------------------------------------------------------------------------
// Challenge

Challenge::Challenge(ChallengeFields fields) : ChallengeFields(std::move(fields)) {
  settle_id(id, "challenge", statement, "chl_");
}

void Challenge::add_resolution_attempt(Json& attempt) {
  if (!attempt.is_object()) {
    throw TypeError("a resolution attempt must be a map, not " + kind_of(attempt));
  }
  attempt["timestamp"] = iso_text(ptime::now());
  resolution_attempts.push_back(attempt);

  double confidence = 0.0;
  if (auto it = attempt.find("confidence"); it != attempt.end()) {
    if (!is_number(*it)) {
      throw TypeError("the confidence of a resolution attempt must be a number, not " + kind_of(*it));
    }
    confidence = it->get<double>();
  }
  if (confidence >= 0.7) {
    status = NodeStatus::RESOLVED;
    resolved_at = ptime::now();
  } else if (confidence >= 0.3) {
    status = NodeStatus::PARTIALLY_RESOLVED;
  }
}

bool Challenge::is_resolved() const { return status == NodeStatus::RESOLVED; }

void Challenge::add_synthesis(Json& synthesis_dict) {
  if (!synthesis_dict.is_object()) {
    throw TypeError("a synthesis must be a map, not " + kind_of(synthesis_dict));
  }
  synthesis_dict["timestamp"] = iso_text(ptime::now());
  synthesis_history.push_back(synthesis_dict);
  latest_synthesis = synthesis_dict;
}

std::optional<std::string> Challenge::get_synthesis_recommendation() const {
  if (!latest_synthesis || !latest_synthesis->is_object()) return std::nullopt;
  auto it = latest_synthesis->find("recommendation");
  if (it == latest_synthesis->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

FieldList fields_of(const Challenge& r) {
  return {
      {"statement", r.statement},
      {"challenge_type", r.challenge_type},
      {"priority", r.priority},
      {"parent_context", optional_json(r.parent_context)},
      {"parent_id", optional_json(r.parent_id)},
      {"parent_type", optional_json(r.parent_type)},
      {"depth", r.depth},
      {"status", value(r.status)},
      {"id", r.id},
      {"sub_challenges", json_list(r.sub_challenges)},
      {"resolution_attempts", json_list(r.resolution_attempts)},
      {"synthesis_history", json_list(r.synthesis_history)},
      {"latest_synthesis", r.latest_synthesis ? *r.latest_synthesis : Json(nullptr)},
      {"created_at", iso_text(r.created_at)},
      {"resolved_at", optional_json(r.resolved_at)},
      {"metadata", r.metadata},
  };
}

}  // namespace

Json Challenge::to_dict() const {
  return map_form(fields_of(*this), {"id", "statement", "challenge_type", "priority", "parent_context", "parent_id",
                                     "parent_type", "depth", "status", "sub_challenges", "resolution_attempts",
                                     "synthesis_history", "latest_synthesis", "created_at", "resolved_at", "metadata"});
}

Challenge Challenge::from_dict(const Json& data) {
  MapReader in(data, "Challenge");
  std::string type = in.find("challenge_type") ? in.text("challenge_type") : in.text("type", "unknown");
  auto sub_challenges = in.json_field("sub_challenges");
  auto attempts = in.json_field("resolution_attempts");
  auto history = in.json_field("synthesis_history");
  auto metadata = in.json_field("metadata");
  Timestamp created = in.courtesy_created_at();
  auto resolved = in.courtesy_time("resolved_at");
  return Challenge(ChallengeFields{
      .statement = in.text("statement"),
      .challenge_type = std::move(type),
      .priority = in.text("priority", "medium"),
      .parent_context = in.optional_text("parent_context"),
      .parent_id = in.optional_text("parent_id"),
      .parent_type = in.optional_text("parent_type"),
      .depth = in.integer("depth", 0),
      .status = in.status("status"),
      .id = in.optional_text("id").value_or(""),
      .sub_challenges =
          sub_challenges ? in.as_text_list("sub_challenges", *sub_challenges) : std::vector<std::string>{},
      .resolution_attempts = attempts ? in.as_value_list("resolution_attempts", *attempts) : std::vector<Json>{},
      .synthesis_history = history ? in.as_value_list("synthesis_history", *history) : std::vector<Json>{},
      .latest_synthesis = in.json_field("latest_synthesis"),
      .created_at = created,
      .resolved_at = resolved,
      .metadata = metadata ? *metadata : Json::object(),
  });
}

std::string Challenge::str() const {
  return std::string(is_resolved() ? "✓" : "○") + " [" + priority + "] " + statement;
}

std::string Challenge::repr() const { return debug_form("Challenge", fields_of(*this)); }

// ---------------------------------------------------------------------------------------------
// Hypothesis

Hypothesis::Hypothesis(HypothesisFields fields) : HypothesisFields(std::move(fields)) {
  settle_id(id, "hypothesis", statement, "hyp_");
  confidence = bounded(confidence);
}

void Hypothesis::add_evidence(const std::string& evidence, bool supports) {
  if (supports) {
    supporting_evidence.push_back(evidence);
    confidence = std::min(1.0, confidence + 0.1);
  } else {
    contradicting_evidence.push_back(evidence);
    confidence = std::max(0.0, confidence - 0.1);
  }
}

void Hypothesis::validate(bool validated) {
  status = validated ? NodeStatus::VALIDATED : NodeStatus::INVALIDATED;
  validated_at = ptime::now();
}

namespace {

FieldList fields_of(const Hypothesis& r) {
  return {
      {"statement", r.statement},
      {"rationale", optional_json(r.rationale)},
      {"test", optional_json(r.test)},
      {"confidence", r.confidence},
      {"parent_id", optional_json(r.parent_id)},
      {"parent_type", optional_json(r.parent_type)},
      {"status", value(r.status)},
      {"id", r.id},
      {"supporting_evidence", json_list(r.supporting_evidence)},
      {"contradicting_evidence", json_list(r.contradicting_evidence)},
      {"created_at", iso_text(r.created_at)},
      {"validated_at", optional_json(r.validated_at)},
      {"metadata", r.metadata},
      {"explanation", optional_json(r.explanation)},
      {"reasoning", optional_json(r.reasoning)},
      {"tags", json_list(r.tags)},
      {"sources", json_list(r.sources)},
      {"evidence_text", optional_json(r.evidence_text)},
      {"source_context", optional_json(r.source_context)},
      {"category", optional_json(r.category)},
  };
}

}  // namespace

Json Hypothesis::to_dict() const {
  return map_form(fields_of(*this), {"id",
                                     "statement",
                                     "rationale",
                                     "test",
                                     "confidence",
                                     "parent_id",
                                     "parent_type",
                                     "status",
                                     "supporting_evidence",
                                     "contradicting_evidence",
                                     "created_at",
                                     "validated_at",
                                     "metadata",
                                     "explanation",
                                     "reasoning",
                                     "tags",
                                     "sources",
                                     "evidence_text",
                                     "source_context",
                                     "category"});
}

Hypothesis Hypothesis::from_dict(const Json& data) {
  MapReader in(data, "Hypothesis");
  Timestamp created = in.courtesy_created_at();
  auto validated = in.courtesy_time("validated_at");
  return Hypothesis(HypothesisFields{
      .statement = in.text("statement"),
      .rationale = in.optional_text("rationale"),
      .test = in.optional_text("test"),
      .confidence = in.number("confidence", 0.5),
      .parent_id = in.optional_text("parent_id"),
      .parent_type = in.optional_text("parent_type"),
      .status = in.status("status"),
      .id = in.optional_text("id").value_or(""),
      .supporting_evidence = in.text_list("supporting_evidence"),
      .contradicting_evidence = in.text_list("contradicting_evidence"),
      .created_at = created,
      .validated_at = validated,
      .metadata = in.value("metadata", Json::object()),
      .explanation = in.optional_text("explanation"),
      .reasoning = in.optional_text("reasoning"),
      .tags = in.text_list("tags"),
      .sources = in.value_list("sources"),
      .evidence_text = in.optional_text("evidence_text"),
      .source_context = in.optional_text("source_context"),
      .category = in.optional_text("category"),
  });
}

std::string Hypothesis::str() const { return "💡 [" + percent_text(confidence) + "] " + statement; }

std::string Hypothesis::repr() const { return debug_form("Hypothesis", fields_of(*this)); }

// ---------------------------------------------------------------------------------------------
// Resolution

Resolution::Resolution(ResolutionFields fields) : ResolutionFields(std::move(fields)) {
  settle_id(id, "resolution", solution, "res_");
  confidence = bounded(confidence);
}

Resolution::Resolution(std::string challenge_id, std::string solution)
    : Resolution(ResolutionFields{.challenge_id = std::move(challenge_id), .solution = std::move(solution)}) {}

namespace {

FieldList fields_of(const Resolution& r) {
  return {
      {"challenge_id", r.challenge_id},       {"solution", r.solution},
      {"confidence", r.confidence},           {"evidence", json_list(r.evidence)},
      {"method", optional_json(r.method)},    {"id", r.id},
      {"created_at", iso_text(r.created_at)}, {"metadata", r.metadata},
  };
}

}  // namespace

Json Resolution::to_dict() const {
  return map_form(fields_of(*this),
                  {"id", "challenge_id", "solution", "confidence", "evidence", "method", "created_at", "metadata"});
}

std::string Resolution::repr() const { return debug_form("Resolution", fields_of(*this)); }

// ---------------------------------------------------------------------------------------------
// Challenge synthesis

ChallengeSynthesis::ChallengeSynthesis(ChallengeSynthesisFields fields) : ChallengeSynthesisFields(std::move(fields)) {
  settle_id(id, "synthesis", challenge_id, "syn_");
  overall_confidence = bounded(overall_confidence);
}

bool ChallengeSynthesis::should_attempt_resolution() const { return recommendation == "attempt_resolution"; }
bool ChallengeSynthesis::should_decompose() const { return recommendation == "decompose"; }
bool ChallengeSynthesis::should_pause() const { return recommendation == "pause"; }
bool ChallengeSynthesis::has_critical_gaps() const { return knowledge_gaps.size() >= 3; }
bool ChallengeSynthesis::has_contradictions() const { return !contradictions.empty(); }

namespace {

FieldList fields_of(const ChallengeSynthesis& r) {
  return {
      {"challenge_id", r.challenge_id},
      {"established_facts", json_list(r.established_facts)},
      {"knowledge_gaps", json_list(r.knowledge_gaps)},
      {"contradictions", json_list(r.contradictions)},
      {"overall_confidence", r.overall_confidence},
      {"recommendation", r.recommendation},
      {"recommendation_rationale", r.recommendation_rationale},
      {"findings_analyzed", r.findings_analyzed},
      {"hypotheses_analyzed", r.hypotheses_analyzed},
      {"iteration_number", r.iteration_number},
      {"id", r.id},
      {"created_at", iso_text(r.created_at)},
      {"metadata", r.metadata},
  };
}

}  // namespace

Json ChallengeSynthesis::to_dict() const {
  return map_form(fields_of(*this),
                  {"id", "challenge_id", "established_facts", "knowledge_gaps", "contradictions", "overall_confidence",
                   "recommendation", "recommendation_rationale", "findings_analyzed", "hypotheses_analyzed",
                   "iteration_number", "created_at", "metadata"});
}

ChallengeSynthesis ChallengeSynthesis::from_dict(const Json& data) {
  MapReader in(data, "ChallengeSynthesis");
  Timestamp created = in.created_at();
  return ChallengeSynthesis(ChallengeSynthesisFields{
      .challenge_id = in.text("challenge_id"),
      .established_facts = in.text_list("established_facts"),
      .knowledge_gaps = in.text_list("knowledge_gaps"),
      .contradictions = in.text_list("contradictions"),
      .overall_confidence = in.number("overall_confidence", 0.0),
      .recommendation = in.text("recommendation", "continue_research"),
      .recommendation_rationale = in.text("recommendation_rationale"),
      .findings_analyzed = in.integer("findings_analyzed", 0),
      .hypotheses_analyzed = in.integer("hypotheses_analyzed", 0),
      .iteration_number = in.integer("iteration_number", 0),
      .id = in.optional_text("id").value_or(""),
      .created_at = created,
      .metadata = in.value("metadata", Json::object()),
  });
}

std::string ChallengeSynthesis::str() const {
  return "Synthesis[" + recommendation + "] confidence=" + percent_text(overall_confidence) +
         ", facts=" + std::to_string(established_facts.size()) + ", gaps=" + std::to_string(knowledge_gaps.size());
}

std::string ChallengeSynthesis::repr() const { return debug_form("ChallengeSynthesis", fields_of(*this)); }

// ---------------------------------------------------------------------------------------------
// Research node

ResearchNode::ResearchNode(ResearchNodeFields fields) : ResearchNodeFields(std::move(fields)) {
  settle_id(id, "node", content, "nod_");
}

void ResearchNode::add_finding(FindingPtr finding) {
  findings.push_back(std::move(finding));
  double sum = 0.0;
  for (const auto& f : findings) sum += f ? f->confidence : 0.0;
  confidence = sum / static_cast<double>(findings.size());
}

void ResearchNode::add_finding(const Json& finding_map) {
  add_finding(std::make_shared<Finding>(Finding::from_dict(finding_map)));
}

void ResearchNode::add_challenge(ChallengePtr challenge) { challenges.push_back(std::move(challenge)); }

void ResearchNode::add_challenge(const Json& challenge_map) {
  add_challenge(std::make_shared<Challenge>(Challenge::from_dict(challenge_map)));
}

void ResearchNode::add_hypothesis(HypothesisPtr hypothesis) { hypotheses.push_back(std::move(hypothesis)); }

void ResearchNode::add_hypothesis(const Json& hypothesis_map) {
  add_hypothesis(std::make_shared<Hypothesis>(Hypothesis::from_dict(hypothesis_map)));
}

void ResearchNode::add_child(const std::string& child_id) {
  if (std::find(children.begin(), children.end(), child_id) == children.end()) {
    children.push_back(child_id);
  }
}

void ResearchNode::resolve(const std::optional<Json>& evidence) {
  status = NodeStatus::RESOLVED;
  resolved_at = ptime::now();
  if (evidence && !evidence->empty()) resolution_evidence = *evidence;
}

void ResearchNode::block(const std::string& reason) {
  status = NodeStatus::BLOCKED;
  blockers.push_back(reason);
}

double ResearchNode::get_resolution_rate() const {
  if (challenges.empty()) return 1.0;
  std::size_t resolved = 0;
  for (const auto& c : challenges) {
    if (c && c->is_resolved()) ++resolved;
  }
  return static_cast<double>(resolved) / static_cast<double>(challenges.size());
}

bool ResearchNode::is_resolved() const { return status == NodeStatus::RESOLVED; }

std::vector<FindingPtr> ResearchNode::get_top_findings(std::size_t n) const {
  std::vector<FindingPtr> ordered;
  for (const auto& f : findings) {
    if (f) ordered.push_back(f);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const FindingPtr& a, const FindingPtr& b) { return a->confidence > b->confidence; });
  if (ordered.size() > n) ordered.resize(n);
  return ordered;
}

Json ResearchNode::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["content"] = content;
  out["node_type"] = value(node_type);
  out["status"] = value(status);
  out["parent_id"] = optional_json(parent_id);
  out["depth"] = depth;
  out["children"] = json_list(children);
  out["findings"] = map_forms(findings);
  out["challenges"] = map_forms(challenges);
  out["hypotheses"] = map_forms(hypotheses);
  out["confidence"] = confidence;
  out["priority"] = priority;
  out["resolution_evidence"] = resolution_evidence ? *resolution_evidence : Json(nullptr);
  out["blockers"] = json_list(blockers);
  out["created_at"] = iso_text(created_at);
  out["resolved_at"] = optional_json(resolved_at);
  out["metadata"] = metadata;
  return out;
}

ResearchNode ResearchNode::from_dict(const Json& data) {
  MapReader in(data, "ResearchNode");
  Timestamp created = in.courtesy_created_at();
  auto resolved = in.courtesy_time("resolved_at");
  ResearchNode node(ResearchNodeFields{
      .content = in.text("content"),
      .node_type = in.node_type("node_type"),
      .status = in.status("status"),
      .id = in.optional_text("id").value_or(""),
      .parent_id = in.optional_text("parent_id"),
      .depth = in.integer("depth", 0),
      .children = in.text_list("children"),
      .findings = {},
      .challenges = {},
      .hypotheses = {},
      .confidence = in.number("confidence", 0.0),
      .priority = in.number("priority", 0.5),
      .resolution_evidence = in.optional_value("resolution_evidence"),
      .blockers = in.text_list("blockers"),
      .embeddings = std::nullopt,
      .created_at = created,
      .resolved_at = resolved,
      .metadata = in.value("metadata", Json::object()),
  });
  // Nested records are appended as stored: the node keeps its stored confidence rather than
  // recomputing the mean.
  for (const auto& item : in.value_list("findings")) {
    node.findings.push_back(std::make_shared<Finding>(Finding::from_dict(item)));
  }
  for (const auto& item : in.value_list("challenges")) {
    node.challenges.push_back(std::make_shared<Challenge>(Challenge::from_dict(item)));
  }
  for (const auto& item : in.value_list("hypotheses")) {
    node.hypotheses.push_back(std::make_shared<Hypothesis>(Hypothesis::from_dict(item)));
  }
  return node;
}

std::string ResearchNode::str() const {
  std::string_view icon = "?";
  switch (status) {
    case NodeStatus::RESOLVED: icon = "✓"; break;
    case NodeStatus::PARTIALLY_RESOLVED: icon = "◐"; break;
    case NodeStatus::OPEN: icon = "○"; break;
    case NodeStatus::BLOCKED: icon = "✗"; break;
    case NodeStatus::IN_PROGRESS: icon = "⟳"; break;
    default: break;
  }
  std::string out(icon);
  out += " [";
  out += value(node_type);
  out += "] ";
  out += ptext::truncate(content, 80, "");
  out += "...";
  return out;
}

std::string ResearchNode::repr() const {
  return "ResearchNode(id=" + id + ", type=" + std::string(value(node_type)) +
         ", status=" + std::string(value(status)) + ")";
}

bool ResearchNode::operator==(const ResearchNode& other) const {
  return content == other.content && node_type == other.node_type && status == other.status && id == other.id &&
         parent_id == other.parent_id && depth == other.depth && children == other.children &&
         same_records(findings, other.findings) && same_records(challenges, other.challenges) &&
         same_records(hypotheses, other.hypotheses) && confidence == other.confidence && priority == other.priority &&
         resolution_evidence == other.resolution_evidence && blockers == other.blockers &&
         embeddings == other.embeddings && created_at == other.created_at && resolved_at == other.resolved_at &&
         metadata == other.metadata;
}

}  // namespace velmora::sdk::structures
