/*
 * Decides which records of a source snapshot join a target snapshot, under one of three policies,
 * and writes to neither. An analysis first fixes the ids the target holds, then passes over
 * findings, hypotheses and challenges, sorting a copy of each record into an add or a skip list.
 * Edges come last, because which ends exist can depend on what the passes added. Malformed
 * snapshots throw std::invalid_argument, so a caller gets a whole decision or none. Combiners are
 * made by name from the table at the end.
 */
#include "velmora/mergers/knowledge_combiner.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "platform/digest.h"
#include "platform/text.h"

namespace velmora::mergers {

namespace text = platform::text;

// Edges are in neither total: a decision that adds 2 findings and 3 edges totals 2 here.
std::int64_t MergeDecision::total_to_add() const {
  return static_cast<std::int64_t>(findings_to_add.size() + hypotheses_to_add.size() + challenges_to_add.size());
}

std::int64_t MergeDecision::total_to_skip() const {
  return static_cast<std::int64_t>(findings_to_skip.size() + hypotheses_to_skip.size() + challenges_to_skip.size());
}

// One edge to add is enough, even with no record to add; skipped items and skipped edges do not
// count.
bool MergeDecision::has_content() const { return total_to_add() > 0 || !edges_to_add.empty(); }

// The description is a placeholder that the three derived constructors overwrite in their bodies.
KnowledgeCombiner::KnowledgeCombiner(std::string name_, std::string version_)
    : name(std::move(name_)), version(std::move(version_)), description("Base knowledge combiner") {}

Json KnowledgeCombiner::get_info() const {
  Json info = Json::object();
  info["name"] = name;
  info["version"] = version;
  info["description"] = description;
  return info;
}

// Generated ids are hashes of this text, so a change to its format gives every record without an
// id a different one, and copies merged earlier are no longer recognised.
std::string record_text_form(const Json& record) { return text::py_format("%r", {record}); }

// Depends on the record and prefix alone, so merging the same record again finds its earlier id in
// the target. A finding gets "fnd_" and 8 hex digits, 12 characters in all.
std::string generate_record_id(const Json& record, const std::string& prefix) {
  return prefix + "_" + platform::digest::md5_hex(record_text_form(record)).substr(0, 8);
}

namespace {

// Whether a value counts as given: not absent, not null, not empty, not zero or false.
bool given(const Json& v) {
  // Decides by type, so the number 0 is not given while the string "0" is. A record with id 0
  // therefore gets a generated id.
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// The text under which an identifier, statement or edge end is compared. Lists and mappings can
// name no node, and a decision built on them would be nonsense: refuse them.
std::string key_text(const Json& v) {
  // Numbers are compared by their text, so the id 7 and the id "7" are one key.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() || v.is_object()) throw std::invalid_argument("unhashable value: " + text::py_format("%r", {v}));
  return text::py_format("%s", {v});
}

// The entry under key, or the fallback; by value, as fallbacks are mostly temporaries.
Json entry_or(const Json& mapping, const char* key, Json fallback) {
  // Only an absent key takes the fallback: a key present with null gives null, which callers have
  // to handle themselves.
  auto it = mapping.find(key);
  if (it == mapping.end()) return fallback;
  return *it;
}

// An absent list reads as empty, but a key holding null or anything else that is no array throws.
// The result refers into `data` or to the shared empty array, so `data` must outlive its use.
const Json& list_of(const Json& data, const char* key) {
  static const Json empty = Json::array();
  if (!data.is_object()) throw std::invalid_argument("merge data is not a mapping");
  auto it = data.find(key);
  if (it == data.end()) return empty;
  if (!it->is_array()) throw std::invalid_argument(std::string("'") + key + "' is not a list");
  return *it;
}

// Checks and hands back the same reference, so that later lookups by key can rely on an object.
const Json& record_at(const Json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("record is not a mapping: " + text::py_format("%r", {entry}));
  return entry;
}

using KeySet = std::unordered_set<std::string>;

// The given values of `field` over the target's list `kind`.
KeySet present(const Json& target, const char* kind, const char* field) {
  // Values not given are left out, so records without an id or statement never match one another
  // through an empty key.
  KeySet out;
  for (const Json& entry : list_of(target, kind)) {
    const Json v = entry_or(record_at(entry), field, nullptr);
    if (given(v)) out.insert(key_text(v));
  }
  return out;
}

// The ids the target holds, by kind, fixed before the passes.
struct PresentIds {
  // Kinds are kept apart: a source hypothesis is not held back because a target finding has the
  // same id. Source records are compared with these sets, not with each other.
  explicit PresentIds(const Json& target)
      : findings(present(target, "findings", "id")),
        hypotheses(present(target, "hypotheses", "id")),
        challenges(present(target, "challenges", "id")) {}
  // Every id the target holds, of whatever kind: the edge ends that exist already.
  KeySet all() const {
    // Works on a copy, so callers can add new ids to the result while the sets per kind stay as
    // the target had them.
    KeySet out = findings;
    out.insert(hypotheses.begin(), hypotheses.end());
    out.insert(challenges.begin(), challenges.end());
    return out;
  }
  KeySet findings, hypotheses, challenges;
};

// The two member pointers name the decision's lists for a kind, which lets one pass function serve
// all three kinds.
struct Kind {
  const char* list;    // key of the snapshot's list
  const char* prefix;  // of generated ids
  const char* type;    // of the items
  std::vector<MergeItem> MergeDecision::*add;
  std::vector<MergeItem> MergeDecision::*skip;
};

constexpr Kind kFindings{"findings", "fnd", "finding", &MergeDecision::findings_to_add,
                         &MergeDecision::findings_to_skip};
constexpr Kind kHypotheses{"hypotheses", "hyp", "hypothesis", &MergeDecision::hypotheses_to_add,
                           &MergeDecision::hypotheses_to_skip};
constexpr Kind kChallenges{"challenges", "ch", "challenge", &MergeDecision::challenges_to_add,
                           &MergeDecision::challenges_to_skip};

using IdGenerator = std::function<std::string(const Json& record, const std::string& prefix)>;

// The item of a source record: its id (generated when it has none) also set in a copy of its data.
MergeItem item_of(const Json& record, const Kind& kind, const IdGenerator& generate) {
  // The id is hashed from the record as it came, before "id" is set in the copy. A numeric id 7
  // ends up as the string "7" in both the item and its data, so the two agree.
  const Json id = entry_or(record, "id", nullptr);
  std::string identifier = given(id) ? key_text(id) : generate(record, kind.prefix);
  Json data = record;
  data["id"] = identifier;
  return MergeItem{identifier, kind.type, std::move(data)};
}

// Passes over one kind's source records in order: `decide` sets the item's action and reason and
// says whether it is added.
void pass(MergeDecision& decision, const Json& source, const Kind& kind, const IdGenerator& generate,
          const std::function<bool(const Json& record, MergeItem& item)>& decide) {
  // List order is kept. A malformed entry throws in the middle of the pass, and the half-filled
  // decision is lost with the caller's frame.
  for (const Json& entry : list_of(source, kind.list)) {
    const Json& record = record_at(entry);
    // The id is settled before `decide` runs, so a generated id goes through the same collision
    // check as a given one.
    MergeItem item = item_of(record, kind, generate);
    bool add = decide(record, item);
    // Action and list both follow from the one result, so they cannot disagree; `decide` only has
    // to fill in the reason.
    item.action = add ? "add" : "skip";
    (decision.*(add ? kind.add : kind.skip)).push_back(std::move(item));
  }
}

// Edges whose two ends are both in `nodes` are added, the others skipped.
void edges_between(MergeDecision& decision, const Json& source, const KeySet& nodes) {
  // An absent end reads as "", which the id sets never hold, so such an edge is skipped rather
  // than refused. Edges are copied unchanged, without an item or a reason.
  for (const Json& edge : list_of(source, "edges")) {
    const Json& e = record_at(edge);
    bool both =
        nodes.contains(key_text(entry_or(e, "source", ""))) && nodes.contains(key_text(entry_or(e, "target", "")));
    (both ? decision.edges_to_add : decision.edges_to_skip).push_back(edge);
  }
}

void insert_ids(KeySet& into, const std::vector<MergeItem>& items) {
  for (const MergeItem& item : items) into.insert(item.id);
}

// A confidence as a number; a present value that is none is a fault of the snapshot.
double confidence_of(const Json& record) {
  // An absent confidence counts as 0 and true as 1, while null or a string such as "0.9" throws.
  const Json c = entry_or(record, "confidence", 0);
  if (c.is_number()) return c.get<double>();
  if (c.is_boolean()) return c.get<bool>() ? 1.0 : 0.0;
  throw std::invalid_argument("confidence is not a number: " + text::py_format("%r", {c}));
}

}  // namespace

// ---- basic --------------------------------------------------------------------------------------

BasicKnowledgeCombiner::BasicKnowledgeCombiner() : KnowledgeCombiner("basic", "1.0.0") {
  description = "Adds non-duplicate findings, hypotheses, challenges, and edges";
}

// The third argument is not used. Ids are checked within each kind, and findings also by
// statement.
MergeDecision BasicKnowledgeCombiner::analyze(const Json& source, const Json& target, const std::string&) const {
  MergeDecision decision;
  const PresentIds held(target);
  const KeySet statements = present(target, "findings", "statement");

  pass(decision, source, kFindings, generate_record_id, [&](const Json& record, MergeItem& item) {
    // The fallback is a value that does not count as given, so findings without a statement are
    // never duplicates of each other.
    const Json statement = entry_or(record, "statement", "");
    // The id goes first: a finding that matches by both id and statement is reported under its id.
    if (held.findings.contains(item.id)) {
      item.reason = "ID already exists";
      return false;
    }
    // Statements match by exact text; a difference in case or spacing makes a new finding.
    if (given(statement) && statements.contains(key_text(statement))) {
      item.reason = "Duplicate statement";
      return false;
    }
    item.reason = "New finding";
    return true;
  });
  // The returned function keeps a reference to the id set, so the set must outlive the pass;
  // `held` lives to the end of the analysis.
  auto by_id = [](const KeySet& ids, const char* new_reason) {
    return [&ids, new_reason](const Json&, MergeItem& item) {
      bool known = ids.contains(item.id);
      item.reason = known ? "ID already exists" : new_reason;
      return !known;
    };
  };
  pass(decision, source, kHypotheses, generate_record_id, by_id(held.hypotheses, "New hypothesis"));
  pass(decision, source, kChallenges, generate_record_id, by_id(held.challenges, "New challenge"));

  // Must follow all three passes. If the target holds f1 and f2 was just added, the edge f1 to f2
  // is added; if f2 was skipped for its statement and no target record has that id, the edge is
  // skipped.
  KeySet nodes = held.all();
  insert_ids(nodes, decision.findings_to_add);
  insert_ids(nodes, decision.hypotheses_to_add);
  insert_ids(nodes, decision.challenges_to_add);
  edges_between(decision, source, nodes);
  return decision;
}

// ---- additive -----------------------------------------------------------------------------------

AdditiveKnowledgeCombiner::AdditiveKnowledgeCombiner() : KnowledgeCombiner("additive", "1.0.0") {
  description = "Adds all content, minimal deduplication (only by ID)";
}

// Statements are not compared, so a finding worded like one in the target is added as long as its
// id is new.
MergeDecision AdditiveKnowledgeCombiner::analyze(const Json& source, const Json& target, const std::string&) const {
  MergeDecision decision;
  const PresentIds held(target);

  // The clock is read anew for each record without an id.
  IdGenerator timed = [](const Json& record, const std::string& prefix) {
    // The time becomes part of the hashed text, so a record without an id normally gets a new id
    // on each analysis and is added again instead of being recognised.
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string form = record_text_form(record) + platform::json::format_float(now);
    return prefix + "_" + platform::digest::md5_hex(form).substr(0, 8);
  };
  // Only a collision writes a reason; an added item keeps the one it was constructed with.
  auto unless_collision = [](const KeySet& ids) {
    return [&ids](const Json&, MergeItem& item) {
      if (!ids.contains(item.id)) return true;
      item.reason = "ID collision";
      return false;
    };
  };
  pass(decision, source, kFindings, timed, unless_collision(held.findings));
  pass(decision, source, kHypotheses, timed, unless_collision(held.hypotheses));
  pass(decision, source, kChallenges, timed, unless_collision(held.challenges));
  // Every edge goes on: the applying step links only ends that exist in the graph.
  for (const Json& edge : list_of(source, "edges")) decision.edges_to_add.push_back(edge);
  return decision;
}

// ---- strict -------------------------------------------------------------------------------------

StrictKnowledgeCombiner::StrictKnowledgeCombiner(double threshold)
    : KnowledgeCombiner("strict", "1.0.0"), confidence_threshold(threshold) {
  description = "Only adds high-confidence items (threshold: " + platform::json::format_float(threshold) + ")";
}

MergeDecision StrictKnowledgeCombiner::analyze(const Json& source, const Json& target, const std::string&) const {
  MergeDecision decision;
  const PresentIds held(target);
  // Collects the accepted findings and hypotheses as edge ends; a validated hypothesis joins them
  // whatever its confidence.
  KeySet high_confidence_ids;
  const double threshold = confidence_threshold;
  auto high = [](double c) { return "High confidence (" + text::fixed(c, 2) + ")"; };

  pass(decision, source, kFindings, generate_record_id, [&](const Json& record, MergeItem& item) {
    // Known ids leave before the confidence is read, so a malformed confidence on such a record
    // does not throw.
    if (held.findings.contains(item.id)) {
      item.reason = "ID already exists";
      return false;
    }
    double confidence = confidence_of(record);
    // A confidence equal to the threshold passes. The comparison uses the full value and the
    // reason two decimals: with a threshold of 0.8, 0.796 is skipped and shown as 0.80.
    if (confidence < threshold) {
      item.reason =
          "Low confidence (" + text::fixed(confidence, 2) + " < " + platform::json::format_float(threshold) + ")";
      return false;
    }
    item.reason = high(confidence);
    high_confidence_ids.insert(item.id);
    return true;
  });
  pass(decision, source, kHypotheses, generate_record_id, [&](const Json& record, MergeItem& item) {
    if (held.hypotheses.contains(item.id)) {
      item.reason = "ID already exists";
      return false;
    }
    const Json status = entry_or(record, "status", "");
    // Validation is tested first and stands in for confidence, which is then not read at all. A
    // status that is no string counts as not validated.
    if (status.is_string() && status.get<std::string>() == "validated") {
      item.reason = "Validated hypothesis";
    } else if (double confidence = confidence_of(record); confidence >= threshold) {
      item.reason = high(confidence);
    } else {
      item.reason = "Not validated and low confidence";
      return false;
    }
    high_confidence_ids.insert(item.id);
    return true;
  });
  pass(decision, source, kChallenges, generate_record_id, [&](const Json& record, MergeItem& item) {
    if (held.challenges.contains(item.id)) {
      item.reason = "ID already exists";
      return false;
    }
    // A challenge without a status counts as open, but one whose status is null falls through to
    // the resolved case. Confidence plays no part for challenges.
    const Json status = entry_or(record, "status", "open");
    if (status == "open" || status == "active" || status == "pending") {
      item.reason = "Open challenge";
      return true;
    }
    item.reason = "Resolved challenge (status: " + text::py_format("%s", {status}) + ")";
    return false;
  });

  // Added challenges are no edge ends: only what the target holds and confident additions are.
  KeySet nodes = held.all();
  // An edge from a new finding to a challenge the target holds is added; one to a challenge added
  // in this same analysis is skipped, unless its id is also in the set through another kind.
  nodes.insert(high_confidence_ids.begin(), high_confidence_ids.end());
  edges_between(decision, source, nodes);
  return decision;
}

// ---- registry -----------------------------------------------------------------------------------

namespace {

// A plain function pointer keeps the table constant: no combiner exists until its maker is called.
struct Builtin {
  const char* name;
  std::unique_ptr<KnowledgeCombiner> (*make)();
};

template <class C>
std::unique_ptr<KnowledgeCombiner> make() {
  // Passes no arguments, so a strict combiner made through the table has its default threshold.
  return std::make_unique<C>();
}

// The order here is the order of the names in the error text and in the listing. Each key repeats
// the name its combiner's constructor sets, and the two have to be kept equal by hand.
constexpr Builtin kBuiltins[] = {
    {"basic", make<BasicKnowledgeCombiner>},
    {"additive", make<AdditiveKnowledgeCombiner>},
    {"strict", make<StrictKnowledgeCombiner>},
};

}  // namespace

// Without a name the default is looked up like any other. The match is exact, and the caller owns
// a newly made combiner.
std::unique_ptr<KnowledgeCombiner> get_knowledge_combiner(const std::optional<std::string>& name) {
  const std::string wanted = name.value_or(DEFAULT_MERGER);
  std::vector<std::string> names;
  for (const Builtin& b : kBuiltins) {
    if (wanted == b.name) return b.make();
    // Names gather as the search goes on, so the list is complete exactly when nothing matched and
    // the error needs it.
    names.emplace_back(b.name);
  }
  throw std::invalid_argument("Unknown merger '" + wanted + "'. Available: " + text::join(names, ", "));
}

Json list_available_mergers() {
  Json out = Json::array();
  for (const Builtin& b : kBuiltins) {
    // Version and description exist only on an instance, so one is built for each entry and
    // dropped after it is read.
    auto combiner = b.make();
    Json entry = Json::object();
    entry["name"] = b.name;
    entry["version"] = combiner->version;
    entry["description"] = combiner->description;
    // The conversion to std::string makes this a comparison of text, not of pointers.
    entry["default"] = std::string(b.name) == DEFAULT_MERGER;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace velmora::mergers
