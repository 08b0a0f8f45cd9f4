// The Tavik artefact folder, written from a small investigation graph in a real velmora-graphd
// and checked byte for byte by an independent Python reading of the format (data/tavik_golden.py).
#include <gtest/gtest.h>

#include <algorithm>

#include "export/report_fixture.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/build_paths.h"
#include "velmora/constants.h"
#include "velmora/export/tavik_format.h"

namespace velmora::export_::tavik_format {
namespace {

namespace fs = std::filesystem;

// Runs the Python reader with the given arguments and hands back its exit code and output, which
// callers must check themselves. One folder path makes it check that artefact; "merkle" followed
// by leaf hashes makes it print their root. The timeout keeps a stuck interpreter from hanging the
// test run.
platform::process::ProcessResult golden(const std::vector<std::string>& args) {
  platform::process::ProcessSpec spec;
  spec.argv = {"python3", (test::source_dir() / "tests/export/data/tavik_golden.py").string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(60);
  return platform::process::run(spec);
}

Json read_json(const fs::path& p) { return platform::json::parse(platform::fs::read_file(p)); }

// Builds on the workspace's graph driver and its output folder. The graph is filled only by tests
// that call load_investigation(); the others export the id "nosuch".
class Artefact : public test::ReportWorkspace {
 protected:
  // One investigation of the older form (its question in `question`), three findings (0.7,
  // 0.69, none), two hypotheses, a challenge tree, a node tree and one edge of every kind.
  void load_investigation() {
    run("CREATE (:Investigation {id: 'inv00001', question: 'Do tides sort estuary grains?', workspace: 'tide', "
        "status: 'completed', created_at: datetime('2024-05-01T08:00:00Z'), current_iteration: 3})");
    // Sources and metadata are stored as JSON text, as the exporter has to decode them. The
    // sources overlap on purpose: s1 and s2 share a DOI, and s3 and s4 are one object with its
    // keys in another order. Findings thus cite three distinct sources (the DOI, a title, a hash),
    // and h2's URL makes four overall. Changing them moves the reference counts checked below.
    run("MATCH (i:Investigation {id: 'inv00001'}) "
        "CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'f1', statement: 'Grains sort by size, é', confidence: 0.7, "
        "tags: '[\"a\", \"b\"]', sources: $s1, created_at: datetime('2024-05-02T08:00:00Z')}), "
        "(i)-[:HAS_FINDING]->(:Finding {id: 'f2', statement: 'Silt settles at slack water', confidence: 0.69, "
        "tags: '{}', sources: $s2}), "
        "(i)-[:HAS_FINDING]->(:Finding {id: 'f3', statement: 'Unscored', sources: $s3, tags: ''}), "
        "(i)-[:HAS_HYPOTHESIS]->(:Hypothesis {id: 'h1', statement: 'Tides sort grains', confidence: 0.8, "
        "test: 'Core samples', metadata: $m1, sources: $s4, supporting_evidence: '[\"x\"]'}), "
        "(i)-[:HAS_HYPOTHESIS]->(:Hypothesis {id: 'h2', statement: 'Storms mix beds', confidence: 0.5, sources: $s5}), "
        "(i)-[:HAS_CHALLENGE]->(:Challenge {id: 'c1', statement: 'Why sorting?', depth: 0, status: 'resolved', "
        "metadata: '{}'}), "
        "(i)-[:HAS_CHALLENGE]->(:Challenge {id: 'c2', statement: 'Which grains?', depth: 1, status: 'Resolved'}), "
        "(i)-[:HAS_NODE]->(:ResearchNode {id: 'n1', content: 'root', node_type: 'question', depth: 0}), "
        "(i)-[:HAS_NODE]->(:ResearchNode {id: 'n2', content: 'leaf', node_type: 'finding', depth: 1})",
        {{"s1",
          std::string(R"([{"doi": "10.1/x", "title": "Tides"}, {"title": "Crème brûlée of silt", "note": "é"}])")},
         {"s2", std::string(R"([{"doi": "10.1/x", "title": "Other title"}])")},
         {"s3", std::string(R"([{"z": 1, "a": "ü"}])")},
         {"s4", std::string(R"([{"a": "ü", "z": 1}])")},
         {"s5", std::string(R"([{"url": "http://h2"}])")},
         {"m1", std::string(
                    R"({"predictions": {"p": 1}, "key_experiments": ["core"], "potential_confounds": ["storms"]})")}});
    run("MATCH (f:Finding {id: 'f1'}), (h:Hypothesis {id: 'h1'}) CREATE (f)-[:INSPIRED]->(h)");
    // The same relationship type also hangs off the investigation, but from a challenge it is
    // exported as an edge, renamed RESOLVED_BY; HAS_HYPOTHESIS likewise becomes GENERATED.
    run("MATCH (c:Challenge {id: 'c1'}), (f:Finding {id: 'f2'}) CREATE (c)-[:HAS_FINDING]->(f)");
    run("MATCH (c:Challenge {id: 'c1'}), (h:Hypothesis {id: 'h2'}) CREATE (c)-[:HAS_HYPOTHESIS]->(h)");
    run("MATCH (a:Challenge {id: 'c1'}), (b:Challenge {id: 'c2'}) CREATE (a)-[:HAS_CHILD]->(b)");
    run("MATCH (a:ResearchNode {id: 'n1'}), (b:ResearchNode {id: 'n2'}) CREATE (a)-[:HAS_CHILD]->(b)");
  }

  // Names no policy for an existing folder, so a second call with the same name throws
  // ArtefactExistsError. An empty name lets the generator derive one from the investigation id.
  fs::path generate(const std::string& inv, const std::string& name = "",
                    std::optional<std::string> contributor = std::nullopt,
                    std::optional<std::string> address = std::nullopt) {
    TavikArtefactGenerator g(*driver_, inv, constants::DEFAULT_SCHEMA_URL, contributor, address);
    return g.generate(out("exports"), name);
  }

  // The script's exit code carries the verdict; its output is shown only when the check fails.
  void expect_golden(const fs::path& folder) {
    const auto r = golden({folder.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
};

TEST_F(Artefact, FolderOfAnInvestigationMatchesTheFormat) {
  load_investigation();
  const fs::path folder = generate("inv00001", "", "researcher1", "0xabc");
  EXPECT_EQ(folder, out("exports/research-inv00001.tavik"));
  expect_golden(folder);

  const Json snap = read_json(folder / "research.vlmr");
  EXPECT_TRUE(is_artefact_snapshot(snap));
  EXPECT_EQ(snap["investigation"]["question"], "Do tides sort estuary grains?");
  EXPECT_EQ(snap["investigation"]["iterations"], 3);
  EXPECT_EQ(snap["investigation"]["version"], "1.0");
  EXPECT_EQ(snap["investigation"]["last_active"], nullptr);
  // f3 has no confidence and is left out of the divisor: (0.7 + 0.69) / 2 = 0.695, where counting
  // it as zero would give about 0.463.
  EXPECT_EQ(snap["statistics"]["avg_finding_confidence"], 0.695);
  // f1 at 0.7 counts and f2 at 0.69 does not, so the threshold includes 0.7 itself.
  EXPECT_EQ(snap["statistics"]["high_confidence_findings"], 1);
  // The status is matched by exact case: c1 is "resolved", c2 is "Resolved" and does not count.
  EXPECT_EQ(snap["statistics"]["resolved_challenges"], 1);
  // Nulls first in a descending order.
  std::vector<std::string> ids;
  for (const auto& f : snap["findings"]) ids.push_back(f["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"f3", "f1", "f2"}));
  // Indexes follow the order checked above: 0 is f3, 1 is f1, 2 is f2.
  EXPECT_EQ(snap["findings"][1]["tags"], Json::parse(R"(["a", "b"])"));
  EXPECT_EQ(snap["findings"][2]["tags"], Json::array());  // "{}" counts as empty
  EXPECT_EQ(snap["findings"][0]["metadata"], Json::object());
  // h2 was created without metadata and still gets an empty map; h1's predictions are lifted out
  // of its metadata text.
  EXPECT_EQ(snap["hypotheses"][1]["predictions"], Json::object());
  EXPECT_EQ(snap["hypotheses"][0]["predictions"], Json::parse(R"({"p": 1})"));
  // Compared as text, so the order of the edges and of the keys inside each edge is pinned too.
  // The investigation's own HAS_ relationships must not appear.
  const std::string edges = platform::json::dumps(snap["edges"]);
  EXPECT_EQ(
      edges,
      R"([{"source": "f1", "target": "h1", "type": "INSPIRED"}, {"source": "c1", "target": "f2", "type": "RESOLVED_BY"}, )"
      R"({"source": "c1", "target": "h2", "type": "GENERATED"}, {"source": "c1", "target": "c2", "type": "HAS_CHILD"}, )"
      R"({"source": "n1", "target": "n2", "type": "HAS_CHILD"}])");
  EXPECT_NE(platform::fs::read_file(folder / "research.vlmr").find("brûlée"), std::string::npos);

  // A source only a hypothesis cites counts in refs.json, not in the manifest.
  EXPECT_EQ(read_json(folder / "sources/refs.json")["total_references"], 4);
  const Json manifest = read_json(folder / "manifest.json");
  EXPECT_EQ(manifest["statistics"]["references"], 3);
  EXPECT_EQ(manifest["contents"]["total_files"], 5);
  // h1 has a test and key experiments, h2 has neither, so two hypotheses give one protocol.
  EXPECT_EQ(read_json(folder / "experiments/protocols.json")["total_protocols"], 1);
  const Json sig = read_json(folder / "signatures/signature.json");
  EXPECT_EQ(sig["contributor"], Json::parse(R"({"id": "researcher1", "address": "0xabc"})"));
}

// An id that matches nothing is not an error: the export yields a complete folder with zero counts
// and nulls.
TEST_F(Artefact, UnknownInvestigationStillWritesEveryFile) {
  const fs::path folder = generate("nosuch");
  expect_golden(folder);
  const Json manifest = read_json(folder / "manifest.json");
  EXPECT_EQ(manifest["investigation"]["question"], nullptr);
  EXPECT_EQ(platform::json::dumps(manifest["statistics"]),
            R"({"findings": 0, "hypotheses": 0, "challenges": 0, "references": 0})");
  EXPECT_EQ(platform::json::dumps(manifest["contributor"]), R"({"id": null, "address": null})");
  const Json sig = read_json(folder / "signatures/signature.json");
  // With no findings the hash is taken over the text of an empty JSON array, not over an empty
  // string.
  EXPECT_EQ(sig["tavik_proposal"]["findings_hash"], platform::digest::sha256_hex("[]"));
  EXPECT_EQ(sig["signature_placeholder"]["signer"], nullptr);
  // Compares the dumped text because an integer 0 would equal 0.0 as a number yet be written
  // differently.
  EXPECT_EQ(read_json(folder / "research.vlmr")["statistics"]["avg_finding_confidence"].dump(), "0.0");
}

TEST_F(Artefact, NamesAndFoldersOfTheirOwn) {
  auto into = [&](const std::string& name, ExistingFolder existing) {
    TavikArtefactGenerator g(*driver_, "nosuch", constants::DEFAULT_SCHEMA_URL);
    return fs::path(g.generate(out("exports"), name, existing));
  };
  // The suffix is recognised in lower case only, so "X.TAVIK" gets a second one.
  const std::pair<const char*, const char*> names[] = {
      {"myproposal", "myproposal.tavik"}, {"myproposal.tavik", "myproposal.tavik"}, {"X.TAVIK", "X.TAVIK.tavik"}};
  // The first two names lead to the same folder, so the second export would be refused without
  // replace_own.
  for (const auto& [name, folder] : names)
    EXPECT_EQ(into(name, ExistingFolder::replace_own).filename(), folder) << name;
  // Covers path separators, a leading dot, control characters, invisible characters that change
  // text direction, and a byte that is not valid UTF-8.
  for (const char* bad : {"../evil", "a/b", ".hidden", "/abs", "bell\a", "esc\x1b[2J", "rtl\u202egpj.exe",
                          "iso\u2066late", "mark\u200f", "bad\xff"})
    EXPECT_THROW(generate("nosuch", bad), std::invalid_argument) << bad;
  // Where "../evil" would have landed, one level above the exports folder.
  EXPECT_FALSE(fs::exists(out("evil.tavik")));

  // An existing folder is refused untouched; asked to replace, the export replaces its own files
  // and leaves every other file where it was.
  const fs::path folder = generate("nosuch", "again");
  const std::pair<const char*, const char*> users[] = {
      {"notes.txt", "mine"}, {"summary.pdf", "old"}, {"sources/stale.json", "{}"}};
  for (const auto& [file, text] : users) platform::fs::write_file_atomic(folder / file, text);
  // Serves as a marker: the refused export must leave this text in place, and the replacing one
  // must overwrite it.
  platform::fs::write_file_atomic(folder / "research.vlmr", "spoilt");
  EXPECT_THROW(generate("nosuch", "again"), ArtefactExistsError);
  EXPECT_EQ(platform::fs::read_file(folder / "research.vlmr"), "spoilt");
  EXPECT_EQ(into("again", ExistingFolder::replace_own), folder);
  for (const auto& [file, text] : users) EXPECT_EQ(platform::fs::read_file(folder / file), text) << file;
  EXPECT_TRUE(is_artefact_snapshot(read_json(folder / "research.vlmr")));
  // The manifest lists the folder's files, the ones the export left alone too.
  const Json listed = read_json(folder / "manifest.json")["contents"];
  // The export's own five files plus the three planted above.
  EXPECT_EQ(listed["total_files"], 8);
  EXPECT_TRUE(std::any_of(listed["files"].begin(), listed["files"].end(), [](const Json& f) {
    return f["path"] == "sources/stale.json";
  })) << listed.dump();

  // A folder name taken moves on to the next free one, so two exports never share a folder.
  EXPECT_EQ(into("again", ExistingFolder::next_free_name).filename(), "again-2.tavik");
  EXPECT_EQ(into("again", ExistingFolder::next_free_name).filename(), "again-3.tavik");
  // A leading dot is refused in names callers give, so such an entry here can only be a leftover
  // of the export itself.
  for (const auto& e : fs::directory_iterator(out("exports")))
    EXPECT_NE(e.path().filename().string()[0], '.') << "a building folder was left: " << e.path();

  // A sub-folder that is a link out of the folder is not written through.
  fs::remove_all(folder / "sources");
  // The link points at the workspace root, so a write through it would show up as refs.json there,
  // which the last check looks for.
  fs::create_directory_symlink(out(""), folder / "sources");
  EXPECT_THROW(into("again", ExistingFolder::replace_own), std::runtime_error);
  EXPECT_FALSE(fs::exists(out("refs.json")));
}

TEST(ArtefactRules, MerkleRootAgreesWithTheIndependentReading) {
  const std::string a = platform::digest::sha256_hex("a"), b = platform::digest::sha256_hex("b"),
                    c = platform::digest::sha256_hex("c");
  // Covers no leaves, a single one, an odd count and a repeated leaf.
  const std::vector<std::vector<std::string>> cases = {{}, {a}, {a, b}, {a, b, c}, {a, b, c, a}};
  for (const auto& leaves : cases) {
    std::vector<std::string> args = {"merkle"};
    args.insert(args.end(), leaves.begin(), leaves.end());
    const auto r = golden(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The script ends its output with a newline, which merkle_root does not return.
    EXPECT_EQ(merkle_root(leaves) + "\n", r.out) << leaves.size() << " leaves";
  }
  // A single leaf is its own root and is not hashed again; no leaves give the hash of empty input.
  EXPECT_EQ(merkle_root({a}), a);
  EXPECT_EQ(merkle_root({}), platform::digest::sha256_hex(""));
}

TEST(ArtefactRules, AveragesAndSourceIds) {
  auto conf = [](std::vector<Json> values) {
    std::vector<Json> items;
    for (auto& v : values) items.push_back(Json{{"confidence", v}});
    return avg_confidence(items);
  };
  // EXPECT_EQ compares doubles exactly, so a result off by the last bit fails.
  EXPECT_EQ(conf({0.7, 0.69, nullptr}), 0.695);
  EXPECT_EQ(conf({0.9, 0.8, 0.85}), 0.85);
  // Integer confidences must not be divided as integers, and a zero counts as a value, unlike
  // null.
  EXPECT_EQ(conf({1, 0}), 0.5);
  EXPECT_EQ(conf({}), 0.0);

  // The first non-empty field wins, in the order doi, pmid, url, title. A number is accepted as a
  // pmid, and a title is cut to 50 characters: the 55 digits here lose their last five.
  const std::pair<const char*, const char*> ids[] = {
      {R"({"doi": "10.1/X", "url": "u"})", "doi:10.1/X"},
      {R"({"doi": "", "pmid": 12345})", "pmid:12345"},
      {R"({"doi": "", "url": "http://a"})", "url:http://a"},
      {R"({"title": "A title", "url": ""})", "title:A title"},
      {R"({"title": "0123456789012345678901234567890123456789012345678901234"})",
       "title:01234567890123456789012345678901234567890123456789"},
  };
  for (const auto& [source, id] : ids) EXPECT_EQ(source_id(Json::parse(source)), id) << source;
  // Key order does not change the hash id; the hashing form escapes non-ASCII.
  EXPECT_EQ(source_id(Json::parse(R"({"z": 1, "a": "ü"})")), source_id(Json::parse(R"({"a": "ü", "z": 1})")));
  EXPECT_EQ(source_id(Json::parse(R"({"a": "ü", "z": 1})")),
            "hash:" + platform::digest::md5_hex(R"({"a": "\u00fc", "z": 1})").substr(0, 12));
  // Text that does not parse comes back unchanged instead of throwing, the text "null" becomes a
  // real null, and a value that is not a string passes through.
  EXPECT_EQ(parse_json_field("not json"), "not json");
  EXPECT_EQ(parse_json_field("null"), nullptr);
  EXPECT_EQ(parse_json_field(3), 3);
}

}  // namespace
}  // namespace velmora::export_::tavik_format
