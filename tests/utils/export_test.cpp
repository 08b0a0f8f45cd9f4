// The dump exporter against a fake `docker`: the rows of a stream cleaned back into a script,
// the file export's retry and failure lines, and no half-copied archive under the dump's name.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/gzip.h"
#include "support/fake_programs.h"
#include "support/temp_home.h"
#include "velmora/utils/export.h"

namespace velmora::utils {
namespace {

namespace fs = std::filesystem;

class ExportTest : public testing::Test {
 protected:
  // A docker whose cypher-shell prints `shell_out`; calls whose arguments contain a word of
  // `failing` end with status 1 and "<word> broke" on standard error.
  void docker(const std::string& shell_out, const std::string& failing = "") {
    const fs::path stream = home_.path() / "stream.txt";
    std::ofstream(stream) << shell_out;
    fakes_.add_script("docker", "failing='" + failing + "'\nstream='" + stream.string() + "'\n" + R"SH(
for w in $failing; do case "$*" in *"$w"*) echo "$w broke" >&2; exit 1;; esac; done
case "$*" in *cypher-shell*) cat "$stream";; esac
case "$1" in cp) printf 'CREATE (:X);\n' | gzip > "$3";; esac
exit 0)SH");
  }
  std::string run_file_export(bool expect) {
    auto rt = make_runtime("docker");
    platform::cli::Outcome out;
    platform::cli::OutcomeConsole console(out);
    DatabaseExporter exporter(*rt, {"neo4j", "pw"}, console);
    EXPECT_EQ(exporter.export_with_file("velmora-lab-neo4j", target_), expect);
    return out.out;
  }

  test::TempHome home_;
  test::FakePrograms fakes_;
  fs::path target_ = home_.path() / "dump.cypher.gz";
};

// The database shell's one-column answer, as every count reader takes it.
TEST(PlainCount, AHeadingThenDigitsOnTheLastLine) {
  struct Case {
    const char* answer;
    std::optional<int64_t> count;
  };
  for (const Case& c : {Case{"count\n42\n", 42}, Case{"count(n)\n0", 0}, Case{"  count  \n 7 \n\n", 7},
                        Case{"42\n", std::nullopt}, Case{"count\n", std::nullopt}, Case{"count\n-3\n", std::nullopt},
                        Case{"count\n4 2\n", std::nullopt}, Case{"count\n1234567890123456789\n", std::nullopt},
                        Case{"count\n123456789012345678\n", 123456789012345678}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(plain_count(std::string_view(c.answer)), c.count);
  }
  RuntimeResult failed;
  failed.exit_code = 1;
  failed.out = "count\n5\n";
  EXPECT_EQ(plain_count(failed), std::nullopt);
}

TEST_F(ExportTest, StreamRowsBecomeTheScriptAgain) {
  // The rows as the shell prints them: quoted, with line feeds and quotes escaped.
  docker("noise\ncypherStatements\n\":begin\\nCREATE (:A {t: \\\"q\\\"});\\n:commit\"\n\n");
  auto rt = make_runtime("docker");
  platform::cli::Outcome out;
  platform::cli::OutcomeConsole console(out);
  EXPECT_FALSE(DatabaseExporter(*rt, {"neo4j", "pw"}, console).export_with_streaming("velmora-lab-neo4j", target_));
  EXPECT_EQ(platform::gzip::read_file(target_, {1u << 30, "test"}), ":begin\nCREATE (:A {t: \"q\"});\n:commit\n");
  EXPECT_NE(out.out.find("Streaming export successful"), std::string::npos) << out.out;
}

// Each row cleaned on its own: one quote at each end at most goes, \\n and \\" are undone in one
// reading (so a backslash before them stays a backslash), every other escape stays as it is, and
// a row left empty is skipped.
TEST_F(ExportTest, EachStreamRowIsUnescapedOnceFrontToBack) {
  const std::pair<std::string, std::string> rows[] = {
      {R"("abc")", "abc"},
      {R"(")", ""},
      {R"(""")", "\""},
      {R"(  "a\tb"  )", R"(a\tb)"},
      {R"("x\\ny")", "x\\\ny"},
      {R"("x\\"y")", "x\\\"y"},
      {R"("t: \"n\"\n")", "t: \"n\"\n"},
      {R"("ends with a backslash\")", "ends with a backslash\\"},
      {"cypherStatements", "cypherStatements"},
  };
  std::string stream = "noise\ncypherStatements\n", script;
  for (const auto& [row, cleaned] : rows) {
    stream += row + "\n";
    if (!cleaned.empty()) script += cleaned + (cleaned.back() == '\n' ? "" : "\n");
  }
  docker(stream);
  auto rt = make_runtime("docker");
  platform::cli::Outcome out;
  platform::cli::OutcomeConsole console(out);
  DatabaseExporter(*rt, {"neo4j", "pw"}, console).export_with_streaming("velmora-lab-neo4j", target_);
  EXPECT_EQ(platform::gzip::read_file(target_, {1u << 30, "test"}), script);
}

TEST_F(ExportTest, FileExportRetriesWithoutOptimizationsAndReportsEachFailure) {
  docker("", "UNWIND_BATCH");
  EXPECT_EQ(run_file_export(true),
            "Attempting file export\nExporting to file...\nExport failed: UNWIND_BATCH broke\n\n"
            "Retrying without optimizations...\nExport successful, compressing...\nFile export successful to " +
                target_.string() + "\n");
  EXPECT_EQ(platform::gzip::read_file(target_, {1u << 30, "test"}), "CREATE (:X);\n");

  struct Case {
    std::string failing, line;
  };
  for (const Case& c : std::vector<Case>{{"apoc.export", "Export still failed: apoc.export broke"},
                                         {"gzip", "Compression failed: gzip broke"},
                                         {"cp", "Copy failed: cp broke"}}) {
    fs::remove(target_);
    docker("", c.failing);
    EXPECT_NE(run_file_export(false).find(c.line), std::string::npos) << c.failing;
    EXPECT_FALSE(fs::exists(target_)) << c.failing;
    EXPECT_FALSE(fs::exists(target_.string() + ".part")) << c.failing;
  }
}

}  // namespace
}  // namespace velmora::utils
