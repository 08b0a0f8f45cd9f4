/*
 * Pins down how three knowledge combiners sort a source's findings, hypotheses, challenges and
 * edges into add and skip lists against a target. Most tests write source and target as JSON text,
 * call analyze, and compare the ids, reasons and edge names in the returned MergeDecision. Records
 * are decided before edges in effect, because an edge's fate can depend on which records the
 * target holds or the same decision adds. Generated ids, the refusal of malformed input, and the
 * lookup of combiners by name are checked as well. Reasons and descriptions are compared as exact
 * text, so changing a message's wording breaks tests here.
 */
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "velmora/mergers/knowledge_combiner.h"

namespace velmora::mergers {
namespace {

// Key order in the literal matters wherever a test compares dumped text or a generated id, since
// both follow the order in which the keys were written.
Json J(const char* text) { return platform::json::parse(text); }

// Reason of the one item of `items` with this id; "<absent>" when there is none.
std::string reason_in(const std::vector<MergeItem>& items, const std::string& id) {
  // An empty reason is a real outcome for additive combining, so a missing id needs a marker of
  // its own. The first match wins if an id occurs twice.
  for (const MergeItem& i : items)
    if (i.id == id) return i.reason;
  return "<absent>";
}

// Keeps list order, so comparing the result checks the order of the decisions as well as their
// membership.
std::vector<std::string> ids(const std::vector<MergeItem>& items) {
  std::vector<std::string> out;
  for (const MergeItem& i : items) out.push_back(i.id);
  return out;
}

// Edges stay raw JSON in a decision, and the tests label them with an extra "name" key. An edge
// without that key shows up as "?" instead of throwing.
std::vector<std::string> edge_names(const std::vector<Json>& edges) {
  std::vector<std::string> out;
  for (const Json& e : edges) out.push_back(e.value("name", std::string("?")));
  return out;
}

// Every list of the decision keeps the invariants: item types by list, actions by add/skip.
void expect_invariants(const MergeDecision& d) {
  // The id must also stand inside the item's data, which matters for records that arrived without
  // one. An empty list passes without checking anything, so callers test sizes or ids separately.
  auto check = [](const std::vector<MergeItem>& items, const char* type, const char* action) {
    for (const MergeItem& i : items) {
      EXPECT_EQ(i.type, type) << i.id;
      EXPECT_EQ(i.action, action) << i.id;
      EXPECT_EQ(i.data.at("id"), i.id);
    }
  };
  check(d.findings_to_add, "finding", "add");
  check(d.findings_to_skip, "finding", "skip");
  check(d.hypotheses_to_add, "hypothesis", "add");
  check(d.hypotheses_to_skip, "hypothesis", "skip");
  check(d.challenges_to_add, "challenge", "add");
  check(d.challenges_to_skip, "challenge", "skip");
  EXPECT_TRUE(d.warnings.empty());
}

// ---- records ---------------------------------------------------------------------------------

TEST(MergeDecisionTest, CountsAndContentComeFromTheAddLists) {
  // With nothing in any list, both totals are zero and there is no content.
  MergeDecision empty;
  EXPECT_EQ(empty.total_to_add(), 0);
  EXPECT_EQ(empty.total_to_skip(), 0);
  EXPECT_FALSE(empty.has_content());

  // An edge alone makes the decision worth applying, yet total_to_add counts only records. Code
  // that tests the total instead of has_content would drop a merge made up of edges.
  MergeDecision edge_only;
  edge_only.edges_to_add.push_back(J(R"({"source":"a","type":"SUPPORTS","target":"b"})"));
  EXPECT_TRUE(edge_only.has_content());
  EXPECT_EQ(edge_only.total_to_add(), 0);

  // One skipped finding and one skipped challenge give 2; the skipped edge and the warning are not
  // counted. Neither skips nor warnings amount to content.
  MergeDecision skips_only;
  skips_only.findings_to_skip.push_back(MergeItem{"f", "finding", J(R"({"id":"f"})"), "skip"});
  skips_only.challenges_to_skip.push_back(MergeItem{"c", "challenge", J(R"({"id":"c"})"), "skip"});
  skips_only.edges_to_skip.push_back(J(R"({"source":"a","target":"b"})"));
  skips_only.warnings.push_back("note");
  EXPECT_FALSE(skips_only.has_content());
  EXPECT_EQ(skips_only.total_to_skip(), 2);

  // These items leave out the action, relying on its default, and one finding plus one hypothesis
  // gives a total of 2.
  MergeDecision adds;
  adds.findings_to_add.push_back(MergeItem{"f", "finding", J(R"({"id":"f"})")});
  adds.hypotheses_to_add.push_back(MergeItem{"h", "hypothesis", J(R"({"id":"h"})")});
  EXPECT_EQ(adds.total_to_add(), 2);
  EXPECT_TRUE(adds.has_content());
  EXPECT_TRUE(MergeDecision{}.findings_to_add.empty());  // lists are never shared
}

TEST(MergeDecisionTest, ItemAndResultDefaults) {
  MergeItem item{"f", "finding", J(R"({"id":"f"})")};
  EXPECT_EQ(item.action, "add");
  EXPECT_EQ(item.reason, "");
  // Giving only the success flag must equal spelling out five zero counts and an empty error list.
  MergeResult result{true};
  EXPECT_EQ(result, MergeResult(true, 0, 0, 0, 0, 0, {}));
  EXPECT_TRUE(result.errors.empty());
}

// ---- the contract and generated ids ------------------------------------------------------------

struct Named : KnowledgeCombiner {
  // Passes just a name and a version, so the description that get_info reports is the base class's
  // default.
  Named() : KnowledgeCombiner("mine", "2.1") {}
  // Gives an empty decision because the test using this type reads only its attributes.
  MergeDecision analyze(const Json&, const Json&, const std::string&) const override { return {}; }
};

TEST(KnowledgeCombinerTest, InfoGivesTheCurrentAttributesInOrder) {
  Named c;
  // Comparing dumped text rather than single fields also fixes the order of the keys.
  EXPECT_EQ(platform::json::dumps(c.get_info()),
            R"({"name": "mine", "version": "2.1", "description": "Base knowledge combiner"})");
  // get_info has to read the field at the time of the call; a copy made at construction would
  // still give the old text.
  c.description = "changed";
  EXPECT_EQ(c.get_info().at("description"), "changed");
}

TEST(KnowledgeCombinerTest, GeneratedIdsHashTheRecordTextForm) {
  // References computed with hashlib.md5 over the Python repr of the same dict.
  Json plain = J(R"({"statement":"Sleep aids recall","confidence":0.8})");
  // The hashed text uses single quotes and keeps the record's key order, so the same fields in
  // another order would hash to a different id.
  EXPECT_EQ(record_text_form(plain), "{'statement': 'Sleep aids recall', 'confidence': 0.8}");
  EXPECT_EQ(generate_record_id(plain, "fnd"), "fnd_ff1a6b40");
  // Covers the values whose text differs from JSON: true becomes True and null becomes None, also
  // with lists and nested objects in the record. The empty id stays in the text.
  Json mixed = J(R"({"id":"","statement":"x","flag":true,"n":null,"tags":["a",1],"nested":{"k":2}})");
  EXPECT_EQ(record_text_form(mixed),
            "{'id': '', 'statement': 'x', 'flag': True, 'n': None, 'tags': ['a', 1], 'nested': {'k': 2}}");
  // The id is the given prefix, an underscore and eight hex digits of the hash.
  EXPECT_EQ(generate_record_id(mixed, "fnd"), "fnd_b8562ee2");
}

TEST(KnowledgeCombinerTest, RecordsWithoutIdGetStableGeneratedIdsInTheirData) {
  Json source = J(R"({"findings":[{"statement":"Sleep aids recall","confidence":0.8}],
                      "challenges":[{"statement":"open q"}]})");
  // Generated ids are written into the decision's data, so this copy shows that analyze leaves the
  // caller's source as it was.
  const Json before = source;  // NOLINT(performance-unnecessary-copy-initialization): compared with source at the end
  BasicKnowledgeCombiner basic;
  MergeDecision d = basic.analyze(source, J("{}"), "inv");
  ASSERT_EQ(d.findings_to_add.size(), 1u);
  // The same id as for this record in the test above: the hash is taken before the id is added,
  // otherwise it would depend on itself.
  EXPECT_EQ(d.findings_to_add[0].id, "fnd_ff1a6b40");
  // A record with no id key gets the new one at its end, after the existing keys.
  EXPECT_EQ(platform::json::dumps(d.findings_to_add[0].data),
            R"({"statement": "Sleep aids recall", "confidence": 0.8, "id": "fnd_ff1a6b40"})");
  ASSERT_EQ(d.challenges_to_add.size(), 1u);
  EXPECT_EQ(d.challenges_to_add[0].id, "ch_565153eb");
  EXPECT_EQ(basic.analyze(source, J("{}"), "other"), d);  // same ids again, target id unused

  // An empty id is replaced where it stands, and is part of the hashed form.
  MergeDecision blank = basic.analyze(J(R"({"findings":[{"id":"","statement":"x"}]})"), J("{}"), "inv");
  // Here the id key already exists, so it keeps its first place and only its value changes.
  EXPECT_EQ(platform::json::dumps(blank.findings_to_add.at(0).data), R"({"id": "fnd_ce450909", "statement": "x"})");
  EXPECT_EQ(source, before);
}

TEST(KnowledgeCombinerTest, MissingListsAreEmptyAndMalformedOnesAreRefused) {
  BasicKnowledgeCombiner basic;
  AdditiveKnowledgeCombiner additive;
  StrictKnowledgeCombiner strict;
  Json target = J(R"({"findings":[{"id":"f1","statement":"s"}]})");
  // Goes through the base class so that all three combiners are held to the same input rules.
  for (const KnowledgeCombiner* c : std::vector<const KnowledgeCombiner*>{&basic, &additive, &strict}) {
    SCOPED_TRACE(c->name);
    // A source with none of the known lists gives a decision equal to an empty one, and the
    // unrelated "version" key is ignored.
    EXPECT_EQ(c->analyze(J(R"({"version":3})"), target, "inv"), MergeDecision{});
    // A list that is present but null is refused; only leaving the key out counts as empty.
    EXPECT_THROW(c->analyze(J(R"({"findings":null})"), target, "inv"), std::invalid_argument);
    // Each element must be an object, so a bare string is refused rather than skipped.
    EXPECT_THROW(c->analyze(J(R"({"findings":["text"]})"), target, "inv"), std::invalid_argument);
    // An id must be text. An array in its place is an error and does not lead to a generated id.
    EXPECT_THROW(c->analyze(J(R"({"hypotheses":[{"id":["a"]}]})"), target, "inv"), std::invalid_argument);
  }
}

// ---- basic ---------------------------------------------------------------------------------------

const char* kTarget = R"({
  "findings":   [{"id":"t_f","statement":"Known statement"}, {"id":"t_blank","statement":""}],
  "hypotheses": [{"id":"t_h","statement":"Shared hypothesis"}],
  "challenges": [{"id":"t_c"}],
  "edges": []})";

TEST(BasicKnowledgeCombinerTest, DecidesEachRecordByIdThenStatement) {
  struct Case {
    const char* record;
    const char* list;  // "add" or "skip"
    const char* reason;
  };
  // The first record matches the target by both id and statement, and its reason shows that the id
  // is tested first. Statements are compared exactly, so a lower-case "k" or a trailing space
  // makes a new finding. The target holds a finding with an empty statement, yet "n4" is still
  // added: blank or missing statements never count as duplicates.
  const Case findings[] = {
      {R"({"id":"t_f","statement":"Known statement"})", "skip", "ID already exists"},
      {R"({"id":"n1","statement":"Known statement"})", "skip", "Duplicate statement"},
      {R"({"id":"n2","statement":"known statement"})", "add", "New finding"},
      {R"({"id":"n3","statement":"Known statement "})", "add", "New finding"},
      {R"({"id":"n4","statement":""})", "add", "New finding"},
      {R"({"id":"n5"})", "add", "New finding"},
  };
  BasicKnowledgeCombiner basic;
  for (const Case& c : findings) {
    SCOPED_TRACE(c.record);
    Json source = Json::object();
    source["findings"] = Json::array({J(c.record)});
    MergeDecision d = basic.analyze(source, J(kTarget), "inv");
    expect_invariants(d);
    // Picks the list the record should have landed in; the size check that follows then fails if
    // it went to the other one.
    const auto& list = std::string(c.list) == "add" ? d.findings_to_add : d.findings_to_skip;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].reason, c.reason);
  }

  // The hypothesis "t_h" is recognised by id although it carries no statement. "n_h" repeats a
  // target hypothesis's statement and is still added, so the statement test applies to findings
  // only.
  MergeDecision d = basic.analyze(J(R"({
      "hypotheses": [{"id":"t_h"}, {"id":"n_h","statement":"Shared hypothesis"}, {"id":"t_c"}],
      "challenges": [{"id":"t_c"}, {"id":"n_c"}, {"id":"t_f"}]})"),
                                  J(kTarget), "inv");
  expect_invariants(d);
  EXPECT_EQ(reason_in(d.hypotheses_to_skip, "t_h"), "ID already exists");
  EXPECT_EQ(reason_in(d.hypotheses_to_add, "n_h"), "New hypothesis");
  EXPECT_EQ(reason_in(d.hypotheses_to_add, "t_c"), "New hypothesis");  // ids compared within a kind
  EXPECT_EQ(reason_in(d.challenges_to_skip, "t_c"), "ID already exists");
  // The target's "t_f" is a finding, so a challenge may reuse that id.
  EXPECT_EQ(ids(d.challenges_to_add), (std::vector<std::string>{"n_c", "t_f"}));
}

TEST(BasicKnowledgeCombinerTest, SourceRecordsAreNotComparedWithOneAnother) {
  // Both are added in source order because duplicates are looked for in the target alone, which is
  // empty here.
  MergeDecision d = BasicKnowledgeCombiner().analyze(
      J(R"({"findings":[{"id":"a","statement":"Same"},{"id":"b","statement":"Same"}]})"), J("{}"), "inv");
  EXPECT_EQ(ids(d.findings_to_add), (std::vector<std::string>{"a", "b"}));
}

TEST(BasicKnowledgeCombinerTest, AddsEdgesWhoseEndsWillExist) {
  // An edge is added when both ends are ids that the target holds or this decision adds. "t_f" is
  // skipped as a record but still counts, because the target has it. "dup_f" is skipped for its
  // statement, and its id exists nowhere after the merge, so its edge is skipped rather than
  // redirected to the matching target finding.
  Json source = J(R"({
    "findings":   [{"id":"new_f","statement":"Fresh"}, {"id":"dup_f","statement":"Known statement"},
                   {"id":"t_f","statement":"whatever"}],
    "hypotheses": [{"id":"new_h"}],
    "edges": [
      {"name":"target to added",   "source":"t_f",   "type":"SUPPORTS", "target":"new_h"},
      {"name":"added to added",    "source":"new_f", "type":"SUPPORTS", "target":"new_h"},
      {"name":"to id-skipped",     "source":"new_f", "type":"RELATES_TO", "target":"t_f"},
      {"name":"to duplicate",      "source":"dup_f", "type":"SUPPORTS", "target":"new_h"},
      {"name":"no source",                           "type":"SUPPORTS", "target":"new_h"},
      {"name":"to unknown",        "source":"new_f", "type":"SUPPORTS", "target":"elsewhere"},
      {"name":"target challenge",  "source":"t_c",   "type":"CHALLENGES", "target":"new_f"}]})");
  MergeDecision d = BasicKnowledgeCombiner().analyze(source, J(kTarget), "inv");
  EXPECT_EQ(edge_names(d.edges_to_add),
            (std::vector<std::string>{"target to added", "added to added", "to id-skipped", "target challenge"}));
  // A missing end is treated like an unknown one: the edge is skipped and nothing is thrown.
  EXPECT_EQ(edge_names(d.edges_to_skip), (std::vector<std::string>{"to duplicate", "no source", "to unknown"}));
  EXPECT_EQ(d.edges_to_add[0], source["edges"][0]);  // passed on unchanged
}

// ---- additive ------------------------------------------------------------------------------------

TEST(AdditiveKnowledgeCombinerTest, SkipsOnlyIdCollisionsAndAddsEveryEdge) {
  // "n_f" repeats a statement the target already has, which would be a duplicate for the basic
  // combiner but is no obstacle here.
  Json source = J(R"({
    "findings":   [{"id":"t_f"}, {"id":"n_f","statement":"Known statement"}],
    "hypotheses": [{"id":"t_h"}, {"id":"t_f"}],
    "challenges": [{"statement":"no id"}],
    "edges": [{"name":"nowhere","source":"x","target":"y"}, {"name":"bare"}]})");
  MergeDecision d = AdditiveKnowledgeCombiner().analyze(source, J(kTarget), "inv");
  expect_invariants(d);
  EXPECT_EQ(ids(d.findings_to_add), (std::vector<std::string>{"n_f"}));
  EXPECT_EQ(reason_in(d.findings_to_skip, "t_f"), "ID collision");
  EXPECT_EQ(reason_in(d.hypotheses_to_skip, "t_h"), "ID collision");
  // The hypothesis shares its id with a target finding, not a hypothesis, so it is added.
  // Additions carry an empty reason in this combiner.
  EXPECT_EQ(reason_in(d.hypotheses_to_add, "t_f"), "");
  ASSERT_EQ(d.challenges_to_add.size(), 1u);
  // Only the shape can be checked, because ids generated here also depend on the time.
  EXPECT_TRUE(std::regex_match(d.challenges_to_add[0].id, std::regex("ch_[0-9a-f]{8}")));
  EXPECT_EQ(d.challenges_to_add[0].reason, "");
  // Edge ends are not looked up at all, so even an edge without source and target goes through.
  EXPECT_EQ(edge_names(d.edges_to_add), (std::vector<std::string>{"nowhere", "bare"}));
  EXPECT_TRUE(d.edges_to_skip.empty());
}

TEST(AdditiveKnowledgeCombinerTest, GeneratedIdsChangeWithTheClock) {
  Json source = J(R"({"challenges":[{"statement":"no id"}]})");
  AdditiveKnowledgeCombiner additive;
  std::string first = additive.analyze(source, J("{}"), "inv").challenges_to_add.at(0).id;
  std::string later = first;
  // Two calls may fall within one clock tick and give the same id, so the call is repeated until
  // it changes, with a limit of 1000 so that an id which never changes fails the test instead of
  // hanging it.
  for (int i = 0; i < 1000 && later == first; ++i)
    later = additive.analyze(source, J("{}"), "inv").challenges_to_add.at(0).id;
  EXPECT_NE(later, first);
}

// ---- strict --------------------------------------------------------------------------------------

TEST(StrictKnowledgeCombinerTest, DecidesByConfidenceStatusAndOpenness) {
  struct Case {
    const char* kind;
    const char* record;
    bool added;
    const char* reason;
  };
  // The threshold is inclusive and compared unrounded: 0.699 is refused although its reason shows
  // "0.70" after rounding to two decimals. A finding without confidence counts as 0.00. The status
  // "validated" must match in case, and when it does, confidence is not read, so even null is
  // accepted there. A challenge without a status counts as open, while an empty status counts as
  // resolved. A known id outranks all of this.
  const Case cases[] = {
      {"findings", R"({"id":"f","confidence":0.7})", true, "High confidence (0.70)"},
      {"findings", R"({"id":"f","confidence":0.69})", false, "Low confidence (0.69 < 0.7)"},
      {"findings", R"({"id":"f"})", false, "Low confidence (0.00 < 0.7)"},
      {"findings", R"({"id":"f","confidence":0.699})", false, "Low confidence (0.70 < 0.7)"},
      {"findings", R"({"id":"t_f","confidence":1.0})", false, "ID already exists"},
      {"findings", R"({"id":"f","confidence":1})", true, "High confidence (1.00)"},
      {"hypotheses", R"({"id":"h","status":"validated","confidence":0.1})", true, "Validated hypothesis"},
      {"hypotheses", R"({"id":"h","status":"Validated","confidence":0.5})", false, "Not validated and low confidence"},
      {"hypotheses", R"({"id":"h","confidence":0.9})", true, "High confidence (0.90)"},
      {"hypotheses", R"({"id":"h","status":"validated","confidence":null})", true, "Validated hypothesis"},
      {"challenges", R"({"id":"c"})", true, "Open challenge"},
      {"challenges", R"({"id":"c","status":"active"})", true, "Open challenge"},
      {"challenges", R"({"id":"c","status":"pending"})", true, "Open challenge"},
      {"challenges", R"({"id":"c","status":"resolved"})", false, "Resolved challenge (status: resolved)"},
      {"challenges", R"({"id":"c","status":""})", false, "Resolved challenge (status: )"},
      {"challenges", R"({"id":"t_c","status":"open"})", false, "ID already exists"},
  };
  StrictKnowledgeCombiner strict;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Json source = Json::object();
    source[c.kind] = Json::array({J(c.record)});
    MergeDecision d = strict.analyze(source, J(kTarget), "inv");
    expect_invariants(d);
    // One record goes in, so exactly one decision must come out across all kinds, which also
    // catches a record filed under a second list.
    EXPECT_EQ(d.total_to_add() + d.total_to_skip(), 1);
    ASSERT_EQ(d.total_to_add(), c.added ? 1 : 0);
    // Selects the one list that the kind and the expected outcome point to, out of six.
    const std::vector<MergeItem>& in =
        std::string(c.kind) == "findings"     ? (c.added ? d.findings_to_add : d.findings_to_skip)
        : std::string(c.kind) == "hypotheses" ? (c.added ? d.hypotheses_to_add : d.hypotheses_to_skip)
                                              : (c.added ? d.challenges_to_add : d.challenges_to_skip);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].reason, c.reason);
  }
}

TEST(StrictKnowledgeCombinerTest, ConfidenceThatIsNoNumberIsRefusedWhenTested) {
  StrictKnowledgeCombiner strict;
  // Text is not converted to a number, and it is not treated as a missing confidence either.
  EXPECT_THROW(strict.analyze(J(R"({"findings":[{"id":"f","confidence":"high"}]})"), J("{}"), "i"),
               std::invalid_argument);
  // Without a "validated" status the confidence has to be read, and an explicit null is then an
  // error, unlike a missing key.
  EXPECT_THROW(strict.analyze(J(R"({"hypotheses":[{"id":"h","confidence":null}]})"), J("{}"), "i"),
               std::invalid_argument);
  // Known ids are skipped before their confidence is read.
  EXPECT_NO_THROW(strict.analyze(J(R"({"findings":[{"id":"t_f","confidence":"high"}]})"), J(kTarget), "i"));
}

TEST(StrictKnowledgeCombinerTest, ThresholdShapesDescriptionAndReasons) {
  // The threshold appears in the description in short form, "0.5", while the reasons below print a
  // confidence with two decimals, as in "0.50".
  StrictKnowledgeCombiner half(0.5);
  EXPECT_EQ(half.description, "Only adds high-confidence items (threshold: 0.5)");
  MergeDecision d =
      half.analyze(J(R"({"findings":[{"id":"a","confidence":0.5},{"id":"b","confidence":0.4}]})"), J("{}"), "i");
  EXPECT_EQ(reason_in(d.findings_to_add, "a"), "High confidence (0.50)");
  EXPECT_EQ(reason_in(d.findings_to_skip, "b"), "Low confidence (0.40 < 0.5)");
  // The threshold is read on each analyze, so a new value takes effect at once. The description
  // was put together at construction and keeps the old number, as the last check shows.
  half.confidence_threshold = 0.3;
  EXPECT_EQ(
      half.analyze(J(R"({"findings":[{"id":"b","confidence":0.2}]})"), J("{}"), "i").findings_to_skip.at(0).reason,
      "Low confidence (0.20 < 0.3)");
  EXPECT_EQ(half.description, "Only adds high-confidence items (threshold: 0.5)");
}

TEST(StrictKnowledgeCombinerTest, EdgesOnlyBetweenHeldRecordsAndConfidentAdditions) {
  // An edge end qualifies if the target holds its id or if it is a finding or hypothesis being
  // added. "open_c" is added as an open challenge but does not qualify, whereas the target's own
  // challenge "t_c" does. "t_f" has low confidence in the source, which does not matter because
  // the target already holds it.
  Json source = J(R"({
    "findings":   [{"id":"hi","confidence":0.9}, {"id":"lo","confidence":0.1}, {"id":"t_f","confidence":0.1}],
    "hypotheses": [{"id":"val","status":"validated"}],
    "challenges": [{"id":"open_c"}],
    "edges": [
      {"name":"target to high",  "source":"t_f", "target":"hi"},
      {"name":"high to valid",   "source":"hi",  "target":"val"},
      {"name":"high to new open","source":"hi",  "target":"open_c"},
      {"name":"to low",          "source":"lo",  "target":"hi"},
      {"name":"held challenge",  "source":"t_c", "target":"val"},
      {"name":"no target",       "source":"hi"}]})");
  MergeDecision d = StrictKnowledgeCombiner().analyze(source, J(kTarget), "inv");
  EXPECT_EQ(edge_names(d.edges_to_add),
            (std::vector<std::string>{"target to high", "high to valid", "held challenge"}));
  // "lo" fails the threshold, so its id will not exist after the merge, and an edge with no target
  // is skipped without an error.
  EXPECT_EQ(edge_names(d.edges_to_skip), (std::vector<std::string>{"high to new open", "to low", "no target"}));
}

// ---- registry ------------------------------------------------------------------------------------

TEST(CombinerRegistryTest, GivesNewCombinersByExactName) {
  // With no argument the lookup gives the basic combiner.
  auto basic = get_knowledge_combiner();
  EXPECT_EQ(
      platform::json::dumps(basic->get_info()),
      R"x({"name": "basic", "version": "1.0.0", "description": "Adds non-duplicate findings, hypotheses, challenges, and edges"})x");
  EXPECT_EQ(get_knowledge_combiner("strict")->description, "Only adds high-confidence items (threshold: 0.7)");
  EXPECT_EQ(get_knowledge_combiner("additive")->description, "Adds all content, minimal deduplication (only by ID)");
  // Each call makes a separate object, so changing the fields of one combiner, such as its
  // description, cannot affect another caller's.
  EXPECT_NE(get_knowledge_combiner("basic").get(), basic.get());
  // Names match exactly, including case. An empty string is an unknown name and does not select
  // the default.
  for (const char* refused : {"", "Basic", "plain"}) {
    // A try block is used instead of EXPECT_THROW so that the message can be compared; reaching
    // the line after the call means nothing was thrown.
    try {
      get_knowledge_combiner(std::string(refused));
      ADD_FAILURE() << refused;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Unknown merger '" + std::string(refused) + "'. Available: basic, additive, strict");
    }
  }
}

TEST(CombinerRegistryTest, ListsTheBuiltinsInOrder) {
  // The x in the raw string delimiters is needed because the text contains a parenthesis followed
  // by a quote, as in "(only by ID)", which would end a plain raw string early. Only the basic
  // entry is marked as default, in line with the lookup without a name.
  EXPECT_EQ(
      platform::json::dumps(list_available_mergers()),
      R"x([{"name": "basic", "version": "1.0.0", "description": "Adds non-duplicate findings, hypotheses, challenges, and edges", "default": true}, )x"
      R"x({"name": "additive", "version": "1.0.0", "description": "Adds all content, minimal deduplication (only by ID)", "default": false}, )x"
      R"x({"name": "strict", "version": "1.0.0", "description": "Only adds high-confidence items (threshold: 0.7)", "default": false}])x");
}

}  // namespace
}  // namespace velmora::mergers
