// The investigation store on its record files: without a database connection, and with one
// whose database refuses connections.
#include "velmora/core/investigation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "platform/fs.h"
#include "platform/neo4j/driver.h"
#include "support/env_guard.h"
#include "support/redis_server.h"

namespace core = velmora::core;
namespace pfs = velmora::platform::fs;
namespace neo4j = velmora::platform::neo4j;
using core::InvestigationStatus;
using core::Record;
using ::testing::HasSubstr;

namespace {

// Every test built on this fixture gets its own workspace directory named demo, where tests place
// record files and commit stores by hand to decide exactly what the store finds on disk. The
// directory must exist before an Investigation is built on it, because the constructor throws for
// a missing workspace.
class WorkspaceFixture : public ::testing::Test {
 protected:
  WorkspaceFixture() : ws_(tmp_ / "demo") { std::filesystem::create_directory(ws_); }

  // The store derives a file name from an id in the same way, so tests can plant a record under an
  // id of their choosing or read back one that create() wrote.
  std::filesystem::path record_path(const std::string& id) const { return ws_ / ".investigations" / (id + ".yaml"); }
  void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    pfs::write_file_atomic(p, text);
  }
  // A commit store as the commit operations leave it.
  void commit_store(const std::string& id, const std::string& head, const std::string& meta,
                    const std::string& snapshot = "") {
    // An empty argument leaves its file out, which is how tests build incomplete stores. Meta and
    // snapshot are stored under the fixed name abc123, so HEAD has to name abc123 for them to be
    // found.
    const auto dir = ws_ / ".velmora" / "investigations" / id;
    std::filesystem::create_directories(dir / "commits");
    if (!head.empty()) write(dir / "HEAD", head);
    if (!meta.empty()) write(dir / "commits" / "abc123.meta", meta);
    if (!snapshot.empty()) write(dir / "commits" / "abc123.vlmr", snapshot);
  }
  // Keeps the order of the entries, so a comparison checks sorting as well as membership. The
  // entries are const, so an id key must be present in each.
  static std::vector<std::string> ids(const std::vector<Record>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["id"].get<std::string>());
    return out;
  }

  // Must stay declared before ws_: members are initialised in declaration order and ws_ is
  // computed from tmp_.
  pfs::TempDir tmp_;
  std::filesystem::path ws_;
};

// A driver for a loopback port where nothing listens.
neo4j::Driver refused_driver() {
  return neo4j::Driver("bolt://127.0.0.1:" + std::to_string(velmora::test::free_port()),
                       neo4j::basic_auth("neo4j", "secret"));
}

}  // namespace

using InvestigationFiles = WorkspaceFixture;

TEST_F(InvestigationFiles, ConstructorNeedsTheWorkspaceAndKeepsAnExistingDirectory) {
  EXPECT_THROW(core::Investigation(tmp_ / "missing"), std::exception);
  // Written before the store is constructed, so the constructor meets a .investigations directory
  // that already has a record in it.
  write(record_path("keep"), "id: keep\n");
  core::Investigation inv(ws_);
  EXPECT_EQ(inv.workspace_name(), "demo");
  EXPECT_EQ(inv.investigations_dir(), ws_ / ".investigations");
  EXPECT_TRUE(std::filesystem::exists(record_path("keep")));
  // With a trailing slash, std::filesystem gives an empty filename() for the path, yet the
  // workspace name must still be demo.
  EXPECT_EQ(core::Investigation(tmp_.get() / "demo/").workspace_name(), "demo");
}

TEST_F(InvestigationFiles, CreateWritesASortedBlockStyleRecordThatReadsBackAsWritten) {
  core::Investigation inv(ws_);
  ::testing::internal::CaptureStdout();
  const std::string id = inv.create("Why is the sky blue?");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}")));

  const std::string text = pfs::read_file(record_path(id));
  std::vector<std::string> keys;
  // Matches names at the start of a line, so indented nested keys are not collected; the second
  // group holds the bare name. The regex needs a name of its own because sregex_iterator keeps a
  // pointer to it.
  const std::regex top_level_key(R"((^|\n)([a-z_]+):)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), top_level_key); it != std::sregex_iterator(); ++it)
    keys.push_back((*it)[2]);
  // Comparing against an ordered vector pins both the set of keys and their alphabetical order in
  // the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "id", "last_active", "metadata", "research_question",
                                            "standard_version", "status", "workspace"}));
  EXPECT_THAT(text, HasSubstr("\nmetadata: {}\n"));

  const auto loaded = inv.load(id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 8u);
  // The version has to be quoted in the YAML. A plain 1.0 reads as a number, which would not
  // compare equal to this string.
  EXPECT_EQ((*loaded)["standard_version"], "1.0");
  EXPECT_EQ((*loaded)["status"], "initiated");
  EXPECT_EQ((*loaded)["workspace"], "demo");
  EXPECT_EQ((*loaded)["metadata"], Record::object());
  EXPECT_TRUE((*loaded)["created_at"].is_string());
  // Six fraction digits and no zone suffix give timestamps a fixed width, so comparing them as
  // strings also compares them in time.
  EXPECT_TRUE(std::regex_match((*loaded)["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})")));
}

TEST_F(InvestigationFiles, MetadataKeepsEveryTextAsTextAndNestsInBlockStyle) {
  core::Investigation inv(ws_);
  // The first group of values is text that plain YAML would read as a number, boolean, null or
  // date, so the writer must quote it. The values of n, f, flag and nothing really have those
  // types and must come back with them.
  const Record metadata = Record::parse(R"({
    "digits": "12345678", "version": "1.0", "word": "yes", "none": "null", "when": "2025-01-15T10:30:00",
    "quote": "it's \"x\"", "n": 3, "f": 0.5, "flag": true, "nothing": null,
    "nested": {"b": [1, "2", {"z": 1, "a": 2}], "a": {}, "e": []}})");
  const std::string id = inv.create("q", metadata);
  const std::string text = pfs::read_file(record_path(id));
  EXPECT_EQ(text.find("{\""), std::string::npos) << text;                       // no inline mappings
  EXPECT_EQ(std::regex_search(text, std::regex(R"(\[[^\]])")), false) << text;  // no inline lists besides []
  const auto loaded = inv.load(id);
  ASSERT_TRUE(loaded);
  // Converting both sides to nlohmann::json sorts their keys, so this compares content and ignores
  // that the file order differs from the order given here.
  EXPECT_EQ(nlohmann::json((*loaded)["metadata"]), nlohmann::json(metadata));
  // Keys are sorted at every level.
  EXPECT_LT(text.find("a: {}"), text.find("b:"));
}

TEST_F(InvestigationFiles, LoadFallsBackToTheFileAsParsedAndRefusesPathsOutsideIt) {
  core::Investigation inv(ws_);
  // This record lacks most of the keys that create() writes; load() returns it as it stands,
  // without filling in defaults.
  write(record_path("legacy"), "id: legacy\nquestion: Old question\n");
  const auto legacy = inv.load("legacy");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, Record::parse(R"({"id": "legacy", "question": "Old question"})"));

  // These two files exist exactly where the ids ../evil and ../../outside would lead from
  // .investigations, so an empty result below shows a refusal and not just a missing file.
  write(ws_ / "evil.yaml", "id: evil\nstatus: in_progress\n");
  write(tmp_ / "outside.yaml", "id: outside\n");
  // The explicit length of 6 keeps the embedded NUL and the x after it; built from the bare
  // literal, the string would end after evil.
  for (const std::string& id :
       std::vector<std::string>{"../evil", "../../outside", "..", ".", "a/b", std::string("evil\0x", 6)}) {
    EXPECT_FALSE(inv.load(id)) << id;
    EXPECT_FALSE(inv.update_status(id, InvestigationStatus::PAUSED)) << id;
  }
  EXPECT_FALSE(inv.load("nothere"));

  // A file that exists but cannot be parsed throws, unlike a missing one, which gives an empty
  // result. Callers can therefore tell damage from absence.
  write(record_path("broken"), "id: [unclosed\n");
  EXPECT_ANY_THROW(inv.load("broken"));
  write(record_path("tagged"), "id: !!python/object:os.system x\n");
  EXPECT_ANY_THROW(inv.load("tagged"));
}

TEST_F(InvestigationFiles, UpdateStatusRewritesTheFileAndKeepsItsMetadata) {
  core::Investigation inv(ws_);
  // An unknown id is reported through the return value, and no file is created for it as a side
  // effect.
  EXPECT_FALSE(inv.update_status("nothere", InvestigationStatus::PAUSED));
  EXPECT_FALSE(std::filesystem::exists(record_path("nothere")));

  const std::string id = inv.create("q", Record::parse(R"({"owner": "ana"})"));
  const auto before = *inv.load(id);
  EXPECT_TRUE(inv.update_status(id, InvestigationStatus::COMPLETED));
  const auto after = *inv.load(id);
  EXPECT_EQ(after["status"], "completed");
  EXPECT_EQ(after["metadata"], Record::parse(R"({"owner": "ana"})"));
  EXPECT_EQ(after["created_at"], before["created_at"]);
  // Greater or equal, because both calls can fall on the same clock reading.
  EXPECT_GE(after["last_active"].get<std::string>(), before["last_active"].get<std::string>());
  // The same status again still counts as a change.
  EXPECT_TRUE(inv.update_status(id, InvestigationStatus::COMPLETED));
}

TEST_F(InvestigationFiles, SettingOneInProgressPausesTheOneInProgress) {
  core::Investigation inv(ws_);
  const std::string a = inv.create("a"), b = inv.create("b");
  ASSERT_TRUE(inv.update_status(b, InvestigationStatus::IN_PROGRESS));
  EXPECT_EQ((*inv.get_active_investigation())["id"], b);

  // The third argument switches off the automatic pause, so from here a and b are both in
  // progress.
  EXPECT_TRUE(inv.update_status(a, InvestigationStatus::IN_PROGRESS, false));
  EXPECT_EQ((*inv.load(b))["status"], "in_progress");  // no automatic pause when turned off

  ASSERT_TRUE(inv.update_status(a, InvestigationStatus::PAUSED));
  EXPECT_EQ((*inv.load(b))["status"], "in_progress");  // pausing pauses nobody else
  EXPECT_TRUE(inv.update_status(a, InvestigationStatus::IN_PROGRESS));
  EXPECT_EQ((*inv.load(b))["status"], "paused");
  EXPECT_EQ((*inv.load(a))["status"], "in_progress");

  // Pausing the others must not catch the record being set, or a would end up paused by its own
  // update.
  EXPECT_TRUE(inv.update_status(a, InvestigationStatus::IN_PROGRESS));  // already the active one
  EXPECT_EQ((*inv.load(a))["status"], "in_progress");
}

TEST_F(InvestigationFiles, ActiveInvestigationFromFilesSkipsWhatCannotBeRead) {
  core::Investigation inv(ws_);
  // Three ways to have no usable status: an empty document, broken syntax, and a list whose item
  // happens to read in_progress. Here broken files are passed over, whereas load() throws for
  // them.
  write(record_path("empty"), "");
  write(record_path("broken"), "status: [\n");
  write(record_path("list"), "- in_progress\n");
  EXPECT_FALSE(inv.get_active_investigation());
  write(record_path("live"), "id: live\nstatus: in_progress\nmetadata:\n  k: v\n");
  const auto active = inv.get_active_investigation();
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, Record::parse(R"({"id": "live", "status": "in_progress", "metadata": {"k": "v"}})"));
}

TEST_F(InvestigationFiles, ListingWithoutDatabaseMergesFilesAndCommitStores) {
  core::Investigation inv(ws_);
  write(record_path("r1"),
        "id: r1\nresearch_question: one\nstatus: paused\ncreated_at: '2025-01-01T10:00:00'\n"
        "last_active: '2025-03-01T10:00:00'\n");
  write(record_path("r2"), "id: r2\nresearch_question: two\nstatus: initiated\ncreated_at: '2025-02-01T10:00:00'\n");
  write(record_path("partial"), "id: partial\nstatus: initiated\n");  // lacks keys: skipped
  write(record_path("bad"), ": : :\n  - [\n");
  commit_store("r1", "abc123", "timestamp: '2030-01-01T00:00:00'\n");  // same id as a file: file wins
  // The space and newline around the hash must be trimmed before it can name abc123.meta. The
  // unquoted timestamp has to come out as text, like the quoted ones.
  commit_store("c1", " abc123\n",
               "investigation:\n  id: c1\n  question: committed\ntimestamp: 2025-02-15T08:00:00\n"
               "stats:\n  findings_total: 7\n");
  // This meta has no investigation section, so the question has to come from the JSON snapshot of
  // the same commit.
  commit_store("c2", "abc123", "timestamp: '2025-01-15T00:00:00'\n",
               R"({"investigation": {"question": "from snapshot"}})");
  // Without a HEAD the store is left out. Its 2099 timestamp would otherwise put it first in the
  // listing.
  commit_store("nohead", "", "timestamp: '2099-01-01T00:00:00'\n");
  commit_store("escape", "../../../../outside", "");
  write(ws_ / ".velmora" / "outside.meta", "timestamp: '2099-01-01T00:00:00'\n");
  // Meta that parses but is a list makes the store drop out of the listing instead of failing the
  // whole call.
  commit_store("c3", "abc123", "[not, a, mapping]\n");

  const auto listing = inv.list_investigations(true);
  EXPECT_EQ(listing.db_status, "no_driver");
  // Newest last_active first: r1 on 2025-03-01, c1 on 02-15, r2 on 02-01 and c2 on 01-15. Sorting
  // by created_at would put r1 last, since it was created on 01-01. A duplicate from the commit
  // store of r1 would show up as a fifth entry.
  EXPECT_EQ(ids(listing.entries), (std::vector<std::string>{"r1", "c1", "r2", "c2"}));
  const auto& c1 = listing.entries[1];
  EXPECT_EQ(c1, Record::parse(R"({"id": "c1", "research_question": "committed", "status": "initiated",
      "created_at": "2025-02-15T08:00:00", "last_active": "2025-02-15T08:00:00", "findings_count": 7,
      "branches_count": 0})"));
  EXPECT_EQ(listing.entries[2]["last_active"], "2025-02-01T10:00:00");  // file without last_active
  EXPECT_EQ(listing.entries[3]["research_question"], "from snapshot");
  EXPECT_EQ(inv.list_investigations().entries, listing.entries);
}

TEST_F(InvestigationFiles, CommitStoreWithOnlyHeadIsListedAtTheTimeOfTheCall) {
  core::Investigation inv(ws_);
  commit_store("bare", "abc123", "");
  const auto entries = inv.list_investigations().entries;
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e["research_question"], "");
  EXPECT_EQ(e["status"], "initiated");
  // With no meta to supply a timestamp, both fields are filled from one clock reading; two
  // separate readings could differ.
  EXPECT_EQ(e["created_at"], e["last_active"]);
  EXPECT_EQ(e["findings_count"], 0);
  EXPECT_EQ(e["branches_count"], 0);
}

TEST_F(InvestigationFiles, StatisticsWithoutDatabaseAreFourZerosInOrder) {
  core::Investigation inv(ws_);
  inv.create("q");
  // One record exists, yet total is 0: without a driver the record files are not counted.
  // Comparing the dumped text also pins the order of the keys.
  EXPECT_EQ(inv.get_statistics().dump(), R"({"total":0,"active":0,"completed":0,"with_extensions":0})");
}

TEST_F(InvestigationFiles, RefusedDatabaseFallsBackToTheFilesEverywhere) {
  auto driver = refused_driver();
  std::string out;
  // Notes go to this callback, which appends to out by reference, so out is declared before the
  // store and outlives it.
  core::Investigation inv(ws_, &driver, [&out](const std::string& line) { out += line + "\n"; });
  const std::string id = inv.create("offline question");
  EXPECT_THAT(out, ::testing::StartsWith("Note: Could not create Neo4j node (database may be offline): "));
  // The output must be longer than the bare prefix and its newline, which means that some error
  // text follows the colon.
  EXPECT_GT(out.size(), std::string("Note: Could not create Neo4j node (database may be offline): \n").size());

  const auto loaded = inv.load(id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 8u);
  EXPECT_EQ((*loaded)["research_question"], "offline question");

  // Asking for the status turns the file fallback off when the connection is refused: entries stay
  // empty and db_status gives the reason. The plain call below reports the same status but lists
  // the record from its file.
  auto with_status = inv.list_investigations(true);
  EXPECT_EQ(with_status.db_status, "connection_refused");
  EXPECT_TRUE(with_status.entries.empty());
  auto plain = inv.list_investigations();
  EXPECT_EQ(plain.db_status, "connection_refused");
  EXPECT_EQ(ids(plain.entries), std::vector<std::string>{id});

  EXPECT_EQ(inv.get_statistics()["total"], 0);
  EXPECT_FALSE(inv.get_active_investigation());

  // The graph is written first: its failure reaches the caller and the file keeps what it held.
  EXPECT_ANY_THROW(inv.update_status(id, InvestigationStatus::PAUSED));
  EXPECT_EQ((*inv.load(id))["status"], "initiated");
}

TEST(InvestigationModule, StatusValues) {
  const std::vector<std::pair<InvestigationStatus, std::string>> cases = {
      {InvestigationStatus::INITIATED, "initiated"},
      {InvestigationStatus::IN_PROGRESS, "in_progress"},
      {InvestigationStatus::PAUSED, "paused"},
      {InvestigationStatus::COMPLETED, "completed"},
      {InvestigationStatus::ARCHIVED, "archived"}};
  for (const auto& [member, text] : cases) {
    EXPECT_EQ(core::status_value(member), text);
    EXPECT_EQ(core::status_from_value(text), member);
  }
  // Unknown text gives an empty result instead of an exception or a default status.
  EXPECT_FALSE(core::status_from_value("failed"));
  EXPECT_FALSE(core::status_from_value("active"));
}

// Debug mode is fixed when the store is first used, so each case runs in a fresh process.
namespace {
void debug_lines_of_a_missing_load(const char* env) {
  velmora::test::EnvGuard g("VELMORA_DEBUG", env ? std::optional<std::string>(env) : std::nullopt);
  // The threadsafe style runs the test binary again for the child. A plain fork would inherit a
  // debug mode that this process had already fixed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child prints quiet when load() wrote nothing, so silence is matched explicitly, and the
  // anchors reject additional output.
  const std::string expect = env && std::string(env) == "1" ? "NOT FOUND - neither in Neo4j nor YAML" : "^quiet$";
  // Death tests match against stderr, so the child captures stdout and passes it on there before
  // exiting.
  EXPECT_EXIT(
      {
        pfs::TempDir dir;
        ::testing::internal::CaptureStdout();
        core::Investigation(dir.get()).load("nothere");
        const std::string out = ::testing::internal::GetCapturedStdout();
        std::fputs(out.empty() ? "quiet" : out.c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), expect);
}
}  // namespace

TEST(InvestigationDebugDeathTest, OnlyExactlyOneTurnsDebugLinesOn) {
  debug_lines_of_a_missing_load("1");
  // Values such as 01 and a 1 with a leading space would equal one if parsed as numbers; they must
  // leave debug off because the text is compared exactly.
  for (const char* v : {"0", "true", "01", " 1", "yes"}) debug_lines_of_a_missing_load(v);
  debug_lines_of_a_missing_load(nullptr);
}

TEST(InvestigationDebugDeathTest, DebugLinesOfAFileLoadComeInOrder) {
  velmora::test::EnvGuard g("VELMORA_DEBUG", "1");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // create() runs before the capture starts, so the pattern sees just the lines of load(). They
  // are expected as one string in order, with Python-style True, False and single-quoted keys as
  // part of the format.
  EXPECT_EXIT(
      {
        pfs::TempDir dir;
        core::Investigation inv(dir.get());
        const std::string id = inv.create("q");
        ::testing::internal::CaptureStdout();
        inv.load(id);
        std::fputs(::testing::internal::GetCapturedStdout().c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[Investigation.load\\] Loading investigation: [0-9a-f]+\n"
      "\\[Investigation.load\\] Neo4j driver available: False\n"
      "\\[Investigation.load\\] Checking YAML fallback: .*\\.yaml \\(exists: True\\)\n"
      "\\[Investigation.load\\] Loaded from YAML: \\{'created_at': '.*'research_question': 'q'.*\\}\n");
}
