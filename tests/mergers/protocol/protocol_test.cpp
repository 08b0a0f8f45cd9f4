// The merger protocol's records and the merger context, as plain values.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "velmora/mergers/base.h"
#include "velmora/mergers/context.h"

namespace velmora::mergers {
namespace {

namespace fs = std::filesystem;

// Callers can tell "no list given" from "a list with nothing in it", so the two must not be merged
// into one state.
TEST(MergerRecords, ListsNotGivenAreAbsentNotEmpty) {
  const ValidationResult valid{true};
  EXPECT_FALSE(valid.errors.has_value());
  EXPECT_FALSE(valid.warnings.has_value());
  // Passing an empty vector makes the warnings present, while the errors stay absent.
  const ValidationResult warned{true, std::nullopt, std::vector<std::string>{}};
  EXPECT_FALSE(warned.errors.has_value());
  EXPECT_EQ(warned.warnings, std::optional(std::vector<std::string>{}));
  // The single message becomes a list of one error.
  EXPECT_EQ(ValidationResult::invalid("why").errors, std::optional(std::vector<std::string>{"why"}));

  // Here the errors are a plain list, empty by default, not an optional one.
  const ApplyResult applied{true};
  EXPECT_EQ(applied.nodes_created, 0);
  EXPECT_EQ(applied.relationships_created, 0);
  EXPECT_TRUE(applied.errors.empty());
  EXPECT_EQ(VerificationResult{true}.message, "");
}

// The test framework builds a new fixture for each test, so every test works in its own temporary
// directory.
class DirectoriesContext : public testing::Test {
 protected:
  // Only puts the path together. The directory is not created, which the tests of on-demand
  // creation rely on.
  fs::path ws() const { return home_.get() / "lab"; }
  platform::fs::TempDir home_;
};

TEST_F(DirectoriesContext, IsAPlainValueEqualByItsThreeFields) {
  const MergerContext built{ws(), "velmora-lab-neo4j"};
  EXPECT_EQ(built.standard, "generic/v1");
  EXPECT_FALSE(fs::exists(ws()));  // building one creates nothing

  struct Case {
    const char* name;
    MergerContext other;
    bool equal;
  };
  // Workspace, container and standard decide equality. The second case differs only in its login
  // and must still compare equal, and the first spells out the default standard.
  const std::vector<Case> cases = {
      {"the same fields", {ws(), "velmora-lab-neo4j", "generic/v1"}, true},
      {"another login only", {ws(), "velmora-lab-neo4j", "generic/v1", nullptr, {"neo4j", "other"}}, true},
      {"another workspace", {home_.get() / "lab2", "velmora-lab-neo4j"}, false},
      {"another container", {ws(), "velmora-lab2-neo4j"}, false},
      {"another standard", {ws(), "velmora-lab-neo4j", "medical-research/v1"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(built == c.other, c.equal) << c.name;
}

TEST_F(DirectoriesContext, HandsOutItsWorkingDirectoriesMadeOnDemand) {
  const MergerContext context{ws(), "velmora-lab-neo4j"};
  // The workspace itself does not exist yet, so this call has to create the missing parents too.
  const fs::path temp = context.temp_dir();
  EXPECT_EQ(temp, ws() / ".velmora" / "temp");
  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_EQ(context.temp_dir(), temp);  // a second read finds it there

  // Fills the directory before the first pulls_dir call to show that existing contents survive it.
  fs::create_directories(ws() / "pulls" / "objects");
  std::ofstream(ws() / "pulls" / "objects" / "a.cypher.gz") << "x";
  EXPECT_EQ(context.pulls_dir(), ws() / "pulls");
  EXPECT_TRUE(fs::exists(ws() / "pulls" / "objects" / "a.cypher.gz"));

  // A regular file where a directory belongs is the file system's error.
  const MergerContext blocked{home_.get() / "blocked", "velmora-blocked-neo4j"};
  // The workspace is made by hand so that a regular file can take the place of "pulls" before the
  // context asks for it.
  fs::create_directories(home_.get() / "blocked");
  std::ofstream(home_.get() / "blocked" / "pulls") << "not a directory";
  EXPECT_THROW(blocked.pulls_dir(), fs::filesystem_error);
}

}  // namespace
}  // namespace velmora::mergers
