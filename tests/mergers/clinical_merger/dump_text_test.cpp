// What the database mergers read from a dump without a database: the clinical merger's rewrite
// of paper creations, the statement shapes a dump may hold, the label list of the shell's plain
// answer, and the clinical merger's judgement of an input file.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/gzip.h"
#include "velmora/mergers/base.h"
#include "velmora/mergers/clinical_merger.h"
#include "velmora/mergers/dump_script.h"
#include "velmora/mergers/plain_merger.h"
#include "velmora/mergers/text_head.h"

namespace velmora::mergers {
namespace {

namespace fs = std::filesystem;

// Checks the parts of the mergers that work on text alone, with no database: the rewrite of paper
// creations, the check of statement shapes, the reading of a whole dump, the parsing of a printed
// label list and the validation of input files. Most tests walk a table of named cases and print
// the name when one fails. The parts meet where the output of the rewrite is put through the shape
// check, as a rewritten dump must still be accepted. Limits are tried at their exact edge and one
// step beyond it, with two-byte characters where characters and bytes differ.
TEST(MergePaperCreates, RewritesOnlyPaperCreationsInCypher) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The rewrite looks for the exact text "CREATE (p:Paper" where it stands as Cypher. That is why
  // PaperSection changes too, while another variable, a blank or a lower-case keyword does not
  // match. In the escaped backslash case the Cypher string is 'a\\', whose last quote does close
  // it, so the CREATE after it is rewritten. An unterminated string runs to the end of the text
  // and stays as it is.
  const std::vector<Case> cases = {
      {"a paper bound to p", "CREATE (p:Paper {title: 'A'});", "MERGE (p:Paper {title: 'A'});"},
      {"a label that begins with Paper", "CREATE (p:PaperSection {n: 1});", "MERGE (p:PaperSection {n: 1});"},
      {"every statement of several", "CREATE (p:Paper {n: 1});\nCREATE (p:Paper {n: 2});\n",
       "MERGE (p:Paper {n: 1});\nMERGE (p:Paper {n: 2});\n"},
      {"a path from a paper", "CREATE (p:Paper {n: 1})-[:CITES]->(q:Paper {n: 2});",
       "MERGE (p:Paper {n: 1})-[:CITES]->(q:Paper {n: 2});"},
      {"inside a batch", ":begin\nUNWIND [1] AS x CREATE (p:Paper {n: x});\n:commit\n",
       ":begin\nUNWIND [1] AS x MERGE (p:Paper {n: x});\n:commit\n"},
      {"after a string that ends with an escaped backslash", "CREATE (:X {s: 'a\\\\'}); CREATE (p:Paper);",
       "CREATE (:X {s: 'a\\\\'}); MERGE (p:Paper);"},
      // Left alone: other shapes, and the pattern where it is not Cypher.
      {"another variable", "CREATE (q:Paper {n: 1});", "CREATE (q:Paper {n: 1});"},
      {"a blank before the colon", "CREATE (p :Paper);", "CREATE (p :Paper);"},
      {"a lower-case keyword", "create (p:Paper);", "create (p:Paper);"},
      {"the end of a longer word", "RECREATE (p:Paper);", "RECREATE (p:Paper);"},
      {"a single-quoted string", "CREATE (:Note {t: 'CREATE (p:Paper {x: 1})'});",
       "CREATE (:Note {t: 'CREATE (p:Paper {x: 1})'});"},
      {"a double-quoted string", "CREATE (:Note {t: \"see CREATE (p:Paper\"});",
       "CREATE (:Note {t: \"see CREATE (p:Paper\"});"},
      {"a string with an escaped quote before the pattern", "CREATE (:Note {t: 'it\\'s CREATE (p:Paper'});",
       "CREATE (:Note {t: 'it\\'s CREATE (p:Paper'});"},
      {"a string over several lines", "CREATE (:Note {t: 'one\nCREATE (p:Paper\ntwo'});",
       "CREATE (:Note {t: 'one\nCREATE (p:Paper\ntwo'});"},
      {"a quoted name", "CREATE (:`CREATE (p:Paper`);", "CREATE (:`CREATE (p:Paper`);"},
      {"a line comment", "// CREATE (p:Paper\nCREATE (:X);", "// CREATE (p:Paper\nCREATE (:X);"},
      {"a block comment", "/* CREATE (p:Paper */ CREATE (:X);", "/* CREATE (p:Paper */ CREATE (:X);"},
      {"an unterminated string", "CREATE (:X {t: 'CREATE (p:Paper", "CREATE (:X {t: 'CREATE (p:Paper"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_paper_creates(c.in), c.out) << c.name;

  // Both in one statement: the Cypher changes, the value does not.
  EXPECT_EQ(merge_paper_creates("CREATE (p:Paper {abstract: 'we CREATE (p:Paper here', t: \"CREATE (p:Paper\"});"),
            "MERGE (p:Paper {abstract: 'we CREATE (p:Paper here', t: \"CREATE (p:Paper\"});");
}

// The graph engine's dump check answers for the mergers: strings and names are read as Cypher
// reads them, and the first statement of another shape is the one refusal.
TEST(RefusedStatements, KnowsStringsCommentsAndShellCommands) {
  // The value holds a semicolon and words that would be refused as statements. Splitting at each
  // semicolon without reading strings would cut this statement in two and refuse its second half.
  const std::string node =
      "CREATE (:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`: 1, t: 'DETACH DELETE; CALL apoc.x()'});";
  struct Case {
    const char* name;
    std::string script;
    // The refusals expected, in full; an empty list means that the script is accepted.
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"the exporter's shapes",
       ":begin\nCREATE RANGE INDEX FOR (n:Paper) ON (n.title);\n"
       "CREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT ID`) IS "
       "UNIQUE;\n:commit\nCALL db.awaitIndexes(300);\n"
       ":begin\nUNWIND [{_id: 1, properties: {t: 'x'}}] AS row CREATE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: "
       "row._id}) SET n += row.properties SET n:Paper;\n:commit\n"
       ":begin\nMATCH (n:`UNIQUE IMPORT LABEL`) WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL` REMOVE "
       "n.`UNIQUE IMPORT ID`;\n:commit\n"
       "DROP CONSTRAINT UNIQUE_IMPORT_NAME;\n",
       {}},
      {"forbidden words and a semicolon inside values", node + "\n", {}},
      // The clinical merger's papers before its rewrite and after it.
      {"papers made whole", "CREATE (p:Paper {title: 'A', year: 2024});\nCREATE (p:Paper);\n", {}},
      {"papers made unless they exist", merge_paper_creates("CREATE (p:Paper {title: 'A', tags: ['x']});\n"), {}},
      {"a paper merged and then changed",
       "MERGE (p:Paper {title: 'A'}) SET p.title = 'B';\n",
       {"Refused dump: statement 1 (line 1): MERGE must find its node by the import label and id and a literal value: "
        "MERGE (p:Paper {title: 'A'}) SET p.title = 'B'"}},
      {"a comment",
       node + " // keep\n",
       {"Refused dump: statement 2 (line 1): it holds a comment, which the dump exporter never writes: // keep"}},
      {"a delete after a value",
       node + "\nMATCH (n {t: 'x'}) DELETE n;",
       {"Refused dump: statement 2 (line 2): a MATCH must find two nodes by their keys, then CREATE one relationship: "
        "MATCH (n {t: 'x'}) DELETE n"}},
      {"a shell command",
       ":param x => 1\n",
       {"Refused dump: shell command 1 (line 1): the only shell commands of a dump are :begin and :commit, in turn: "
        ":param x => 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_statements(c.script), c.refused) << c.name;
}

// A whole dump ends as the exporter ends one that makes anything: the clean-up of its import
// label, then the drop of its constraint. One cut short is refused; one of indexes alone (an empty
// graph's) has no such block. The ids of the investigations it makes are read from its literals.
TEST(InspectDump, AsksForTheClosingBlockAndReadsTheInvestigationsMade) {
  const std::string constraint =
      ":begin\nCREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT "
      "ID`) IS UNIQUE;\n:commit\n";
  // Just the id at the top of a row's properties counts. The first row also has "id:" inside a
  // string and an id in a map within a list, and must give inv-1 alone. The second has a function
  // call before its id, and escapes in the id that are decoded, which gives "it's é".
  const std::string rows =
      ":begin\nUNWIND [{_id:0, properties:{id:\"inv-1\", question:\"id: 'x'\", n:[1, {id:'no'}]}}, "
      "{_id:1, properties:{at:datetime('2024-01-02T00:00Z'), id:'it\\'s \\u00e9'}}] AS row\n"
      "CREATE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: row._id}) SET n += row.properties SET n:`Investigation`;\n"
      ":commit\n";
  // These rows have the same form but are labelled Paper, so paper-1 must not appear among the
  // ids.
  const std::string papers =
      ":begin\nUNWIND [{_id:2, properties:{id:'paper-1'}}] AS row\nCREATE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT "
      "ID`: row._id}) SET n += row.properties SET n:`Paper`;\n:commit\n";
  // Joins import id 0 from the rows above to import id 2 from the papers, so it belongs after
  // both.
  const std::string link =
      ":begin\nUNWIND [{start: {_id:0}, end: {_id:2}, properties:{}}] AS row\nMATCH (start:`UNIQUE IMPORT "
      "LABEL`{`UNIQUE IMPORT ID`: row.start._id})\nMATCH (end:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: "
      "row.end._id})\nCREATE (start)-[r:`CITES`]->(end) SET r += row.properties;\n:commit\n";
  const std::string clean_up =
      ":begin\nMATCH (n:`UNIQUE IMPORT LABEL`)  WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL` REMOVE n.`UNIQUE "
      "IMPORT ID`;\n:commit\n";
  const std::string drop = ":begin\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n:commit\n";
  // Here the label and the id stand in the node pattern itself. The import id 4 is a different
  // property and is not taken for the id.
  const std::string plain = "CREATE (:`Investigation`:`UNIQUE IMPORT LABEL` {id:'inv-3', `UNIQUE IMPORT ID`:4});\n";
  // The ids come from the map after "SET n +=". The second node is never labelled Investigation,
  // so paper-6 is left out.
  const std::string merged =
      ":begin\nMERGE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: 5}) SET n += {id:'inv-5', n:-2} SET "
      "n:`Investigation`;\nMERGE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: 6}) SET n += {id:'paper-6'};\n:commit\n";
  // Numbers are returned as text: 42, -7 and 0.5 keep their form and 1.0E3 becomes 1000.0. Where a
  // map names id twice the last one holds, so 2.5 gives way to inv-2. The investigation without an
  // id adds nothing, and neither does the paper.
  const std::string numbered =
      "CREATE (i:Investigation {id: 42});\nMERGE (i:Investigation {id: -7});\nCREATE (i:Investigation {id: 2.5, "
      "id: 'inv-2'});\nCREATE (i:Investigation);\nCREATE (i:Investigation {id: 0.5});\nCREATE (i:Investigation {id: 1.0E3});\nCREATE (p:Paper {id: 'paper-9'});\n";
  // Of these five rows just the one with -3 gives an id. A boolean, a date call, a missing id and
  // an id inside a nested map give none, and none of them makes the dump fail.
  const std::string no_ids =
      ":begin\nUNWIND [{_id:0, properties:{id:true}}, {_id:1, properties:{id:date('2024-01-01')}}, {_id:2, "
      "properties:{}}, {_id:3, properties:{id:-3}}, {_id:4, properties:{other:{id:'no'}}}] AS row\n"
      "MERGE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: row._id}) SET n += row.properties SET n:Investigation;\n"
      ":commit\n";
  const std::string cut = "the dump is not whole";
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // the start of the refusal; empty when it is whole
    // The default lets a case that expects a refusal, or no ids, leave this field out.
    std::vector<std::string> ids = {};
  };
  // To be whole, a dump that makes nodes or the import constraint must end with the clean-up and
  // then the drop; the same block before further nodes does not count. A dump cut inside a
  // transaction fails the shape check instead, hence its other error. In the overflow case the
  // inner number is the smallest 64-bit integer, and negating it gives one more than the largest,
  // 9223372036854775807, so no id is read although the dump is whole.
  const std::vector<Case> cases = {
      {"whole", constraint + rows + papers + link + clean_up + drop, "", {"inv-1", "it's \u00e9"}},
      {"a node made whole", plain + clean_up + drop, "", {"inv-3"}},
      {"a node merged by its import id", constraint + merged + clean_up + drop, "", {"inv-5"}},
      {"investigations made whole, numbers and the last id named",
       numbered + clean_up + drop,
       "",
       {"42", "-7", "inv-2", "0.5", "1000.0"}},
      {"ids that are no text or number", constraint + no_ids + clean_up + drop, "", {"-3"}},
      {"an id that overflows", "CREATE (i:Investigation {id: - -9223372036854775808});\n" + clean_up + drop, "", {}},
      {"indexes alone", ":begin\nCREATE INDEX i FOR (n:Paper) ON (n.title);\n:commit\nCALL db.awaitIndexes(300);\n",
       ""},
      {"empty", "", ""},
      {"cut after its nodes", constraint + rows + papers, cut},
      {"cut after its relationships", constraint + rows + papers + link, cut},
      {"cut inside its closing block", constraint + rows + clean_up, cut},
      {"its constraint alone", constraint, cut},
      {"its closing block before more nodes", constraint + clean_up + drop + papers, cut},
      {"cut inside a transaction", constraint + rows + clean_up + ":begin\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n",
       "Refused dump"},
  };
  // The cases share this one path. Each writes its script over the last one and reads it back
  // before the next begins.
  const fs::path file = fs::path(testing::TempDir()) / "inspect_dump.cypher";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fs::write_file_atomic(file, c.script);
    try {
      const DumpContents contents = inspect_dump(file, DumpLimits{});
      // Reached when nothing was thrown, so a case that expects a refusal fails here by its
      // non-empty error.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(contents.investigation_ids, c.ids);
    } catch (const std::exception& e) {
      // Needed beside the prefix check below: an empty prefix fits any message, so a whole dump
      // that was wrongly refused would otherwise pass.
      EXPECT_NE(c.error, "") << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

TEST(PlainList, ReadsTheNamesOfTheShellsListAnswer) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> names;
  };
  // The output is a header line and then the list. Commas and brackets inside quotes belong to the
  // name, so "c]" does not end the list, and an escaped quote is decoded. A list without its
  // closing bracket gives no names at all, not the ones read so far.
  const std::vector<Case> cases = {
      {"two labels in order", "labels\n[\"Paper\", \"Author\"]\n", {"Paper", "Author"}},
      {"an empty list", "labels\n[]\n", {}},
      {"no list at all", "labels\n", {}},
      {"no closing bracket", "labels\n[\"Paper\"", {}},
      {"names with commas, brackets and quotes",
       "labels\n[\"a, b\", \"c]\", \"say \\\"hi\\\"\"]\n",
       {"a, b", "c]", "say \"hi\""}},
      {"unquoted names", "labels\n[Paper, Author]\n", {"Paper", "Author"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_list(c.output), c.names) << c.name;
}

// Invalid, with exactly one reason that says something.
void expect_one_reason(const ValidationResult& r, const char* name) {
  EXPECT_FALSE(r.is_valid) << name;
  // The errors are optional, so their presence is asserted before they are dereferenced. A failed
  // ASSERT returns from this helper alone, and the caller's loop goes on to its next case.
  ASSERT_TRUE(r.errors) << name;
  ASSERT_EQ(r.errors->size(), 1u) << name;
  EXPECT_FALSE(r.errors->front().empty()) << name;
}

// Gives the clinical merger gzip files made from short texts; validate_input takes no context, so
// none is set up.
class ClinicalInput : public testing::Test {
 protected:
  // The counter gives each text a file of its own. Tables that build several inputs before the
  // first is checked rely on that.
  fs::path gz(const std::string& text) {
    fs::path p = dir_.get() / ("in" + std::to_string(++n_) + ".cypher.gz");
    platform::gzip::write_file(p, text);
    return p;
  }
  platform::fs::TempDir dir_;
  int n_ = 0;
  MedicalResearchMerger merger_;
};

TEST_F(ClinicalInput, LooksForClinicalTermsInTheFirstThousandCharacters) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The edge in numbers: 995 blanks and the five letters of "Paper" end exactly at character 1000.
  // With 996 blanks just "Pape" lies within the first thousand, so the term is not found. Terms
  // are matched with their capital letter.
  const std::vector<Case> cases = {
      {"a paper", "CREATE (:Paper);", true},
      {"only a finding", "CREATE (:Finding {t: 1});", true},
      {"a term at the thousandth character", std::string(995, ' ') + "Paper", true},
      {"a term past the thousandth character", std::string(996, ' ') + "Paper", false},
      {"a lower-case term", "create (:paper);", false},
      {"an empty text", "", false},
  };
  for (const auto& c : cases) {
    ValidationResult r = merger_.validate_input(gz(c.text));
    EXPECT_EQ(r.is_valid, c.valid) << c.name;
    // A valid input carries no error list at all.
    EXPECT_EQ(r.errors,
              c.valid
                  ? std::nullopt
                  : std::optional(std::vector<std::string>{"Input doesn't appear to contain medical research data"}))
        << c.name;
  }
  // Characters, not bytes: after 990 two-byte characters the term still counts.
  std::string accented;
  // 990 characters and "Paper" make 995, within the limit, though they take 1985 bytes. With ten
  // blanks more the term starts at character 1001 and is missed.
  for (int i = 0; i < 990; ++i) accented += "é";
  EXPECT_TRUE(merger_.validate_input(gz(accented + "Paper")).is_valid);
  EXPECT_FALSE(merger_.validate_input(gz(accented + std::string(10, ' ') + "Paper")).is_valid);
}

TEST_F(ClinicalInput, AFileItCannotReadIsInvalidWithOneError) {
  const fs::path plain = dir_.get() / "plain.cypher";
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the merger opens it.
  std::ofstream(plain) << "CREATE (:Paper);";
  const fs::path empty = dir_.get() / "empty.gz";
  std::ofstream(empty).flush();
  struct Case {
    const char* name;
    fs::path path;
  };
  // The last case is sound gzip whose expanded text is not UTF-8, so it fails after decompression;
  // the others fail while the file is opened or unpacked.
  const std::vector<Case> cases = {
      {"not gzip data", plain},
      {"a missing file", dir_.get() / "missing.gz"},
      {"a directory", dir_.get()},
      {"not UTF-8", gz("CREATE (:Paper {t: '\xff\xfe'});")},
  };
  for (const auto& c : cases) {
    expect_one_reason(merger_.validate_input(c.path), c.name);
  }
  // An empty file holds no text, which is no error.
  EXPECT_EQ(merger_.validate_input(empty).errors,
            std::vector<std::string>{"Input doesn't appear to contain medical research data"});
}

// The plain merger looks at the first 100 characters of the dump's text only: decompressed when
// the name ends in exactly ".gz", as it is otherwise.
class PlainInput : public testing::Test {
 protected:
  // Compression is chosen apart from the name, so a test can put plain text under ".gz" or a gzip
  // stream under another ending. Binary mode keeps the bytes as they are given.
  fs::path file(const std::string& name, const std::string& bytes, bool compress) {
    fs::path p = dir_.get() / name;
    if (compress)
      platform::gzip::write_file(p, bytes);
    else
      std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // std::string(n, c) repeats a single byte, which cannot make a run of "é" with its two bytes.
  static std::string repeated(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  }
  platform::fs::TempDir dir_;
  PlainMerger merger_;
};

TEST_F(PlainInput, AKeywordMustStandWithinTheFirstHundredCharacters) {
  const std::string none = "File doesn't appear to contain Cypher statements";
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The edge in numbers: 95 blanks and "MATCH" end at character 100, while with 96 just "MATC" is
  // inside. The same holds for 95 accented characters, which take 190 bytes. In the last case the
  // bad bytes come after 512 good characters, well past the head.
  const std::vector<Case> cases = {
      {"a create", "CREATE (:Paper);", true},
      {"a merge", ":begin\nMERGE (n:X {id: 1});", true},
      {"a match", "MATCH (a), (b) CREATE (a)-[:R]->(b);", true},
      {"a keyword ending at the hundredth character", std::string(95, ' ') + "MATCH", true},
      {"a keyword one character later", std::string(96, ' ') + "MATCH", false},
      // Characters, not bytes: 95 two-byte characters leave room for the keyword.
      {"after accented characters", repeated("é", 95) + "MATCH", true},
      {"past the hundredth accented character", repeated("é", 96) + "MATCH", false},
      {"lower-case keywords only", "create (:a); merge (:b); match (n) return n;", false},
      {"an empty text", "", false},
      // What lies past the head is not read: bytes there that are not UTF-8 change nothing.
      {"not UTF-8 past the head", "CREATE (:X);" + std::string(500, ' ') + "\xff\xfe", true},
  };
  // Every case runs once plain and once as gzip and must give the same verdict, so the hundred
  // characters are those of the expanded text and not of the file.
  for (bool compress : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = std::string(compress ? "in.cypher.gz" : "in.cypher");
      ValidationResult r = merger_.validate_input(file(name, c.text, compress));
      EXPECT_EQ(r.is_valid, c.valid) << c.name << (compress ? " (gzip)" : "");
      // A valid input has no error list, which is not the same as an empty one: an empty vector
      // here would fail the comparison.
      EXPECT_EQ(r.errors, c.valid ? std::nullopt : std::optional(std::vector<std::string>{none})) << c.name;
      EXPECT_FALSE(r.warnings) << c.name;
    }
  }
}

TEST_F(PlainInput, WhatCannotBeReadIsInvalidWithItsReason) {
  const fs::path missing = dir_.get() / "missing.cypher.gz";
  EXPECT_EQ(merger_.validate_input(missing).errors,
            std::optional(std::vector<std::string>{"File not found: " + missing.string()}));
  struct Case {
    const char* name;
    fs::path path;
  };
  // The first case fails because the name promises gzip and the content is not. In the second the
  // bad byte lies within the first hundred characters, unlike the case in the test above where it
  // lies past them.
  const std::vector<Case> cases = {
      {"plain text under a gzip name", file("plain.cypher.gz", "CREATE (:X);", false)},
      {"not UTF-8 within the head", file("bad.cypher", "CREATE (:X {t: '\xff'});", false)},
      {"a directory", dir_.get()},
  };
  for (const auto& c : cases) {
    expect_one_reason(merger_.validate_input(c.path), c.name);
  }
  // Only a lower-case ".gz" means gzip: under ".GZ" plain text is read as it is, and a gzip
  // stream is not decompressed, so its bytes are no UTF-8 text.
  EXPECT_TRUE(merger_.validate_input(file("upper.cypher.GZ", "CREATE (:X);", false)).is_valid);
  ValidationResult packed = merger_.validate_input(file("packed.cypher.GZ", "CREATE (:X);", true));
  EXPECT_FALSE(packed.is_valid);
  // The position counts from 0. A gzip stream begins with the bytes 1f 8b: the first is a valid
  // one-byte character, while the second can only continue a character and none has been started,
  // so byte 1 is the first bad one.
  EXPECT_EQ(packed.errors, std::optional(std::vector<std::string>{"the input is not UTF-8 text (byte 1)"}));
}

// A whole dump text is held to its bound, plain or gzip; at the bound it is read whole.
TEST(WholeText, IsHeldToItsBoundPlainOrGzip) {
  const platform::fs::TempDir dir;
  // The bound is in bytes: this text has 27 characters but 28 bytes because of the "é", and size()
  // gives the 28.
  const std::string text = "CREATE (p:Paper {t: 'é'});\n";
  const fs::path plain = dir / "dump.cypher";
  const fs::path gzip = dir / "dump.cypher.gz";
  platform::fs::write_file_atomic(plain, text, 0600);
  platform::gzip::write_file(gzip, text);
  for (const bool zipped : {false, true}) {
    const fs::path& file = zipped ? gzip : plain;
    // The same bound is used for both files, so for gzip it applies to the expanded text, not to
    // the size of the file on disk.
    EXPECT_EQ(whole_text(file, zipped, {text.size(), "limits.dump_expanded_bytes"}), text) << file;
    try {
      whole_text(file, zipped, {text.size() - 1, "limits.dump_expanded_bytes"});
      // Without this line a read that throws nothing would pass unnoticed, as the check on the
      // message runs only in the handler.
      ADD_FAILURE() << file << " was read past its bound";
    } catch (const platform::BoundExceeded& e) {
      // The error must carry the setting's name that was handed in with the bound, so that a user
      // can see which limit to raise.
      EXPECT_NE(std::string(e.what()).find("limits.dump_expanded_bytes"), std::string::npos) << e.what();
    }
  }
}

TEST(DatabaseMergers, CarryTheirNamesAndStandards) {
  MedicalResearchMerger clinical;
  EXPECT_EQ(clinical.name, "medical-research-merger");
  EXPECT_EQ(clinical.version, "1.0.0");
  EXPECT_EQ(clinical.compatible_standards, (std::vector<std::string>{"generic/v1", "medical-research/v1"}));
  EXPECT_EQ(clinical.optimal_standards, std::vector<std::string>{"medical-research/v1"});

  PlainMerger plain;
  EXPECT_EQ(plain.name, "basic");
  EXPECT_EQ(plain.version, "1.0.0");
  EXPECT_TRUE(plain.compatible_standards.empty());
  // The protocol's own check answers yes without looking at any database.
  EXPECT_EQ(plain.check_compatibility(MergerContext{"/nowhere", "velmora-none-neo4j", "generic/v1", nullptr, {}}),
            (std::pair<bool, std::string>{true, "Compatible"}));
  // The plain merger hands back the path it was given; it makes no new file.
  EXPECT_EQ(plain.transform("/some/dump.cypher.gz",
                            MergerContext{"/nowhere", "velmora-none-neo4j", "generic/v1", nullptr, {}}),
            fs::path("/some/dump.cypher.gz"));
  // Without a runtime the steps reach no database, and say why.
  const MergerContext unreached{"/nowhere", "velmora-none-neo4j"};
  EXPECT_FALSE(plain.prepare(unreached));
  const ApplyResult applied = plain.apply("/some/dump.cypher.gz", unreached);
  EXPECT_FALSE(applied.success);
  ASSERT_EQ(applied.errors.size(), 1u);
  // The error speaks of the runtime and not of the dump path, so a context without a runtime is
  // what stops apply here.
  EXPECT_NE(applied.errors[0].find("without the runtime"), std::string::npos) << applied.errors[0];
  EXPECT_EQ(plain.verify(unreached).message, "Database not responding");
}

}  // namespace
}  // namespace velmora::mergers
