// The investigation commands and their inv shortcuts, on a workspace whose records live in
// side files (a managed database: no connection is made).
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "support/velmora_cli.h"
#include "support/temp_home.h"
#include "velmora/commands/workspace_investigations.h"

namespace velmora {
namespace {

using test::CliRun;
using test::velmora_run;

namespace fs = std::filesystem;

// Returns the eight characters after the marker, or "" when the marker is absent. The check mark
// takes several bytes, and both find and size() count bytes, so the sum lands on the id's first
// character. Output that ends early gives a shorter string, which is why callers check for a
// length of 8.
std::string created_id(const std::string& out) {
  const std::string marker = "✓ Created investigation: ";
  auto pos = out.find(marker);
  if (pos == std::string::npos) return "";
  return out.substr(pos + marker.size(), 8);
}

// No value and an empty string both give "N/A". Text that is a bare date or no date at all comes
// back unchanged, and a full timestamp is cut to the minute with a blank in place of the "T".
TEST(FormatDatetime, Table) {
  using commands::workspace::format_datetime;
  EXPECT_EQ(format_datetime(std::nullopt), "N/A");
  EXPECT_EQ(format_datetime(std::string("")), "N/A");
  EXPECT_EQ(format_datetime(std::string("2025-03-01")), "2025-03-01");
  EXPECT_EQ(format_datetime(std::string("None")), "None");
  EXPECT_EQ(format_datetime(std::string("2025-03-01T14:05:09")), "2025-03-01 14:05");
  // The offset goes with the seconds, so this gives the same text as the row above.
  EXPECT_EQ(format_datetime(std::string("2025-03-01T14:05:09+00:00")), "2025-03-01 14:05");
}

// Each test gets its own HOME holding one managed workspace, lab, so records can be checked as
// YAML files under ws_ as well as through the program's output.
class InvestigationCommands : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on a workspace
    // that was not made.
    ASSERT_EQ(velmora_run({"init", "lab", "--db-type", "managed"}).status, 0);
    ws_ = home_ / ".velmora" / "workspaces" / "lab";
  }
  test::TempHome home_;
  fs::path ws_;
};

// One long sequence on one workspace: each step relies on the records the earlier ones left, and
// the empty listing can only be seen before the first create.
TEST_F(InvestigationCommands, CreateListUpdateStatusRename) {
  EXPECT_NE(velmora_run({"workspace", "investigation", "list", "lab"})
                .out.find("No investigations found\n\nCreate one with:\n"
                          "  velmora workspace investigation create lab "
                          "\"Your research question\""),
            std::string::npos);

  CliRun created = velmora_run(
      {"workspace", "investigation", "create", "lab", "What drives coral bleaching?", "-m", R"({"source": "review"})"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = created_id(created.out);
  // Fatal, because the id goes into file paths and arguments from here on.
  ASSERT_EQ(id.size(), 8u) << created.out;
  EXPECT_NE(created.out.find("  Research Question: What drives coral bleaching?\n  Storage: Files only\n"),
            std::string::npos);
  EXPECT_NE(created.out.find("  Start research: velmora research -i " + id + " --ws lab\n"), std::string::npos);
  Json record = platform::yaml::load_file(ws_ / ".investigations" / (id + ".yaml"));
  EXPECT_EQ(record["status"], "initiated");

  // Text that does not parse as JSON costs only the metadata: the investigation is still created,
  // and the count of 2 below includes it.
  CliRun bad_meta = velmora_run({"inv", "create", "Second question", "--ws", "lab", "-m", "not json"});
  EXPECT_EQ(bad_meta.err, "Warning: Invalid JSON metadata, ignoring\n");

  CliRun listed = velmora_run({"inv", "list", "--ws", "lab"});
  EXPECT_NE(listed.out.find(id), std::string::npos);
  EXPECT_NE(listed.out.find("Research Question"), std::string::npos);

  CliRun json = velmora_run({"workspace", "investigation", "list", "lab", "--format", "json"});
  Json parsed = Json::parse(json.out);
  EXPECT_EQ(parsed.size(), 2u);

  EXPECT_EQ(velmora_run({"inv", "update", id, "--ws", "lab"}).err, "Error: Please specify what to update (--status)\n");
  CliRun updated = velmora_run({"inv", "update", id, "--ws", "lab", "--status", "completed"});
  EXPECT_EQ(updated.out, "✓ Updated investigation " + id + "\n  New status: completed\n");
  EXPECT_EQ(platform::yaml::load_file(ws_ / ".investigations" / (id + ".yaml"))["status"], "completed");
  // A new record has the status "initiated", yet update does not accept it as a target: exit code
  // 2, unlike the other refusals here.
  EXPECT_EQ(velmora_run({"inv", "update", id, "--ws", "lab", "--status", "initiated"}).status, 2);
  // The status is a valid one, so it is the unknown id that fails.
  EXPECT_EQ(velmora_run({"inv", "update", "0000aaaa", "--ws", "lab", "--status", "paused"}).err,
            "Error: Could not update investigation 0000aaaa\n");

  CliRun status = velmora_run({"inv", "status", id, "--ws", "lab"});
  // The Status line tells whether a run is going on, not the recorded status, which is "completed"
  // by now.
  EXPECT_NE(status.out.find("\nInvestigation: " + id + "\n" + std::string(60, '=') +
                            "\nResearch Question: What drives coral bleaching?\nStatus: Not running\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Resume: velmora research -i " + id + " --ws lab"), std::string::npos);
  EXPECT_EQ(velmora_run({"inv", "status", "ffffffff", "--ws", "lab"}).err, "Error: Investigation ffffffff not found\n");

  CliRun renamed = velmora_run({"inv", "rename", id, "coral-study", "--ws", "lab"});
  EXPECT_EQ(renamed.out, "✓ Renamed investigation\n  Old name: " + id + "\n  New name: coral-study\n");
  // The same id still finds the record after a rename, and the old name reported is the one the
  // first rename stored.
  EXPECT_EQ(velmora_run({"inv", "rename", id, "again", "--ws", "lab"}).out,
            "✓ Renamed investigation\n  Old name: coral-study\n  New name: again\n");
  // An id that looks like a path is answered like any unknown id.
  EXPECT_EQ(velmora_run({"inv", "rename", "../x", "n", "--ws", "lab"}).err, "Error: Investigation '../x' not found\n");
}

// Metadata that is JSON but not an object is refused before anything is written.
TEST_F(InvestigationCommands, MetadataThatIsNotAnObjectIsRefused) {
  // An array, a number, a string and null all parse, so the warning given for "not json" does not
  // apply to them.
  for (const char* metadata : {"[1,2]", "42", "\"text\"", "null"}) {
    CliRun r = velmora_run({"inv", "create", "Q", "--ws", "lab", "-m", metadata});
    // The refusal still exits with 0; only the message and the empty standard output tell it from
    // success.
    EXPECT_EQ(r.status, 0) << metadata;
    EXPECT_EQ(r.err.rfind("Error: Metadata must be a JSON object", 0), 0u) << metadata << ": " << r.err;
    EXPECT_EQ(r.out, "") << metadata;
  }
  // Either no directory or an empty one will do. The exists test comes first because is_empty
  // throws on a missing path.
  EXPECT_FALSE(fs::exists(ws_ / ".investigations") && !fs::is_empty(ws_ / ".investigations"));
}

TEST_F(InvestigationCommands, MissingWorkspaces) {
  // The first row names its type and the bare braces of the others take it. The "inv update" row
  // has no --status on purpose: the workspace is checked before the missing option is reported.
  for (std::vector<std::string> args : {std::vector<std::string>{"workspace", "investigation", "list", "nope"},
                                        {"workspace", "investigation", "create", "nope", "Q"},
                                        {"workspace", "investigation", "status", "nope", "x"},
                                        {"workspace", "investigation", "update", "nope", "x", "--status", "paused"},
                                        {"inv", "create", "Q", "--ws", "nope"},
                                        {"inv", "list", "--ws", "nope"},
                                        {"inv", "status", "x", "--ws", "nope"},
                                        {"inv", "update", "x", "--ws", "nope"},
                                        {"inv", "rename", "x", "y", "--ws", "nope"}}) {
    CliRun r = velmora_run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Error: Workspace 'nope' not found\n") << args[1];
  }
  // Leaving --ws out is a usage error with exit code 2, while an unknown workspace above exits
  // with 0.
  EXPECT_EQ(velmora_run({"inv", "list"}).status, 2);
}

}  // namespace
}  // namespace velmora
