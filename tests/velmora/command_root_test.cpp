// The real `velmora` program in a temporary HOME.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/build_paths.h"
#include "support/velmora_cli.h"
#include "support/temp_home.h"
#include "velmora/version.h"

namespace velmora {
namespace {

using test::CliRun;
using test::velmora_run;

// Standard output is compared whole, so a banner or warning printed there would fail the test. The
// version comes from the VERSION constant, so a new one needs no change here.
TEST(CommandRoot, VersionPrintsProgramAndVersion) {
  test::TempHome home;
  auto r = velmora_run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("velmora, version ") + VERSION + "\n");
}

TEST(CommandRoot, VersionAndHelpIgnoreABrokenConfiguration) {
  test::TempHome home;
  std::filesystem::create_directories(home / ".velmora");
  // This is valid YAML, but with a list at the top where the configuration needs a mapping. Both
  // options must still answer with status 0.
  std::ofstream(home / ".velmora" / "config.yaml") << "- not\n- a mapping\n";
  EXPECT_EQ(velmora_run({"--version"}).status, 0);
  auto help = velmora_run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: velmora [OPTIONS] COMMAND [ARGS]..."), std::string::npos);
  EXPECT_NE(help.out.find("Velmora - AI Research Agent Infrastructure"), std::string::npos);
  EXPECT_NE(help.out.find("--version"), std::string::npos);
}

// A usage error has status 2, puts its message and the hint on standard error and leaves standard
// output empty.
TEST(CommandRoot, UnknownCommandIsAUsageError) {
  test::TempHome home;
  auto r = velmora_run({"no-such-command"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error: No such command 'no-such-command'."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Try 'velmora --help' for help."), std::string::npos);
  EXPECT_TRUE(r.out.empty());
}

TEST(CommandRoot, UnknownOptionIsAUsageError) {
  test::TempHome home;
  auto r = velmora_run({"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error: No such option: --bogus"), std::string::npos) << r.err;
}

// The first word that names no command decides the outcome, whatever comes after it, --help
// included. The hint names the group reached so far: 'workspace bogus' points at 'velmora
// workspace --help', a plain 'bogus' at 'velmora --help'.
TEST(CommandRoot, UnknownCommandIsAUsageErrorWhateverFollows) {
  test::TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"bogus", "--help"}, "Try 'velmora --help' for help.\n\nError: No such command 'bogus'.\n"},
      {{"bogus", "list"}, "Try 'velmora --help' for help.\n\nError: No such command 'bogus'.\n"},
      {{"workspace", "bogus", "--help"},
       "Try 'velmora workspace --help' for help.\n\nError: No such command 'bogus'.\n"},
  };
  for (const auto& c : cases) {
    auto r = velmora_run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// 'init -x' makes two mistakes, an unknown option and no name, and the option has to be reported.
// The second run, without -x, shows that the missing name is an error of its own.
TEST(CommandRoot, AnUnknownOptionIsNamedBeforeAMissingArgument) {
  test::TempHome home;
  auto r = velmora_run({"init", "-x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error: No such option: -x\n"), std::string::npos) << r.err;
  EXPECT_NE(velmora_run({"init"}).err.find("Error: name is required\n"), std::string::npos);
}

TEST(CommandRoot, ChoiceOptionsShowTheWordsTheyAccept) {
  test::TempHome home;
  struct Case {
    std::vector<std::string> args;
    // Rows ending in a newline allow nothing after the words; the --type row has none, so more
    // text may follow its bracket.
    std::string row;
  } cases[] = {
      {{"init", "--help"}, "  --db-type [local|managed|external]\n"},
      {{"init", "--help"}, "  --agent-type [researcher|knowledge_base|analyzer|custom]\n"},
      {{"inv", "update", "--help"}, "  --status [in_progress|paused|completed|archived]\n"},
      {{"workspace", "investigation", "list", "--help"}, "  --format [table|json]\n"},
      {{"agent", "init", "--help"}, "  --type [researcher|analyzer|basic]"},
  };
  for (const auto& c : cases) {
    auto r = velmora_run(c.args);
    EXPECT_NE(r.out.find(c.row), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(":{"), std::string::npos) << r.out;
  }
  // Choices are compared with their case: LOCAL is not the word local, so it is a usage error.
  EXPECT_EQ(velmora_run({"init", "w", "--db-type", "LOCAL"}).status, 2);
}

// A workspace name becomes a path below the workspaces directory; a name that would lead
// anywhere else names no workspace, and nothing is written.
TEST(CommandRoot, WorkspaceNamesNeverLeaveTheWorkspacesDirectory) {
  test::TempHome home;
  const auto outside = home / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(home / ".velmora" / "workspaces");
  // The names try two ways out: '..' steps up from the workspaces directory to .velmora, and an
  // absolute path replaces the left side when std::filesystem joins the two. An empty name would
  // join to the workspaces directory itself.
  struct Case {
    std::vector<std::string> args;
    std::string name;
  } cases[] = {
      {{"agent", "init", ".."}, ".."},
      {{"agent", "init", outside.string()}, outside.string()},
      {{"inv", "create", "Q", "--ws", ".."}, ".."},
      {{"use", ".."}, ".."},
      {{"use", ""}, ""},
      {{"remote", "add", "origin", "https://example.org/a/b", "--ws", "../outside"}, "../outside"},
  };
  for (const auto& c : cases) {
    auto r = velmora_run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    // These refusals exit with status 0, so the text is what tells them apart from success. The
    // longer one stops after its colon because a reason follows, whose wording is left open.
    const std::string refusal =
        c.name.empty() ? "Error: Workspace '' not found\n" : "Error: Invalid workspace name '" + c.name + "': ";
    EXPECT_EQ(r.err.rfind(refusal, 0), 0u) << c.args[0] << ": " << r.err;
  }
  // Since workspaces/.. is .velmora itself, files made for a workspace named '..' would land
  // there.
  EXPECT_FALSE(std::filesystem::exists(home / ".velmora" / "agent.py"));
  EXPECT_FALSE(std::filesystem::exists(outside / "agent.py"));
  EXPECT_FALSE(std::filesystem::exists(home / ".velmora" / ".investigations"));
  auto config = home / ".velmora" / "config.yaml";
  // The file need not exist. If it does, neither 'use' command may have recorded a current
  // workspace in it.
  if (std::filesystem::exists(config)) {
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("current_workspace"), std::string::npos) << text;
  }
}

// An external database without its password says which setting is missing.
TEST(CommandRoot, QueryOfAnExternalWorkspaceNamesTheMissingSetting) {
  test::TempHome home;
  const auto ws = home / ".velmora" / "workspaces" / "ext";
  std::filesystem::create_directories(ws / "agent");
  std::ofstream(ws / "velmora.yaml") << "name: ext\nmain_agent:\n  name: workspace/ext\ndatabase:\n  type: external\n"
                                        "  uri: bolt://127.0.0.1:1\n  auth:\n    method: environment\n"
                                        "    username: neo4j\n    password_env: VELMORA_TEST_UNSET_PASSWORD\n";
  std::ofstream(ws / "agent" / "agent.yaml") << "type: researcher\ninterfaces: [IQueryable]\n";
  ::unsetenv("VELMORA_TEST_UNSET_PASSWORD");
  // All of standard error is compared, so a failed connection to the address in uri would show up
  // too: the missing password has to be noticed first.
  auto r = velmora_run({"db", "query", "RETURN 1", "--ws", "ext"});
  EXPECT_EQ(r.err,
            "Error: The external database's password is not set: set the environment variable "
            "VELMORA_TEST_UNSET_PASSWORD (named by database.auth.password_env in velmora.yaml)\n");
  // Opening the stream truncates the old file. This configuration has neither a password nor a
  // variable for one, which gets a different message from a variable that is named but unset.
  std::ofstream(ws / "velmora.yaml") << "name: ext\nmain_agent:\n  name: workspace/ext\ndatabase:\n  type: external\n"
                                        "  uri: bolt://127.0.0.1:1\n  auth:\n    username: neo4j\n";
  EXPECT_EQ(velmora_run({"db", "query", "RETURN 1", "--ws", "ext"}).err,
            "Error: The external database has no password: set database.auth.password_env or "
            "database.auth.password in velmora.yaml\n");
}

// --ws names a workspace; an empty one means the workspace in the current directory. A name that
// names none, and a directory without velmora.yaml, are no workspace to query.
TEST(CommandRoot, QueryFindsItsWorkspaceByNameOrInTheWorkingDirectory) {
  test::TempHome home;
  const auto here = home / "here";
  std::filesystem::create_directories(home / ".velmora" / "workspaces" / "bare");
  std::filesystem::create_directories(here);
  const std::string none = "Error: Not in a Velmora workspace\n";
  // The last two rows differ only in the working directory. In 'here' the workspace is found, so
  // the error moves on to the next thing missing, the main agent.
  struct Case {
    std::string ws;
    std::filesystem::path cwd;
    std::string err;
  } cases[] = {
      {"ghost", home.path(), none},
      {"../bare", home.path(), none},
      {"bare", home.path(), none},
      {"", home.path(), none},
      {"", here, "Error: No main agent configured for this workspace\n"},
  };
  std::ofstream(here / "velmora.yaml") << "name: here\n";
  for (const auto& c : cases) {
    const auto r = velmora_run({"db", "query", "RETURN 1", "--ws", c.ws}, "", c.cwd);
    EXPECT_EQ(r.status, 0) << c.ws;
    EXPECT_EQ(r.err, c.err) << c.ws << " in " << c.cwd;
  }
}

}  // namespace
}  // namespace velmora
