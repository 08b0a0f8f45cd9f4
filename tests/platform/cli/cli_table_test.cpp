// The declared command tree: parameters parsed into Args by name, entries called in their module
// only when their command runs, placeholders, shortcuts' renamed parameters and attached groups.
#include <gtest/gtest.h>

#include "platform/cli.h"
#include "platform/module_loader.h"

namespace velmora::platform::cli {
namespace {

const char* const PROBE = "test/cli_probe";

// Looks up the module's exported function and calls it. The text it points to stays as the last
// probe command left it, so it must be read right after the run it belongs to; returning a
// std::string copies it before another run can change it.
std::string seen() { return module_loader::module_symbol<const char*()>(PROBE, "velmora_test_cli_probe_seen")(); }

// Declares the parameters that probe_echo reads, which asks for them without dashes and with
// underscores: --db-type is db_type there. The help text has a second paragraph so that listings
// can be seen to show only the first line.
Command echo(const std::string& name, std::vector<std::pair<std::string, std::string>> renamed = {},
             std::vector<std::pair<std::string, std::string>> fixed = {}) {
  return command(name, "Echoes\n\nMore text",
                 {argument("name"), choice("--db-type", {"local", "external"}, "local"), option("--db-uri", "Address"),
                  integer_option("--lines,-n", "Lines", 50), flag("-f,--force", "Force"), option("--format")},
                 {PROBE, "probe_echo", std::move(renamed), std::move(fixed)});
}

// Both streams are captured so that help and error text stay out of the test's own output. Each
// capture has to be ended, even stderr's, whose text is dropped, because googletest allows only
// one capture of a stream at a time.
int run_quiet(CLI::App& root, std::vector<std::string> args, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = run(root, std::move(args));
  std::string o = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  if (out) *out = o;
  return status;
}

TEST(DeclaredTree, ParametersReachTheEntryByName) {
  struct Case {
    std::vector<std::string> args;
    // In the second case --db-uri gets an empty string, and uri_given is still 1: an option counts
    // as given by its presence on the command line, not by its value.
    std::string seen;
  } cases[] = {
      {{"echo", "w"}, "name=w db_type=local lines=50 force=0 uri_given=0 format="},
      {{"echo", "w", "--db-type", "external", "-n", "3", "-f", "--db-uri", ""},
       "name=w db_type=external lines=3 force=1 uri_given=1 format="},
  };
  for (const auto& c : cases) {
    auto root = make_root("tool", "A tool", "1");
    mount(*root, echo("echo"));
    EXPECT_EQ(run_quiet(*root, c.args), 0);
    EXPECT_EQ(seen(), c.seen);
  }
  auto root = make_root("tool", "A tool", "1");
  mount(*root, echo("echo"));
  // Choices are matched with their case, so LOCAL is a usage error with status 2, just like the
  // missing name below.
  EXPECT_EQ(run_quiet(*root, {"echo", "w", "--db-type", "LOCAL"}), 2);
  EXPECT_EQ(run_quiet(*root, {"echo"}), 2);
}

TEST(DeclaredTree, AShortcutRenamesItsParametersForTheTarget) {
  auto root = make_root("tool", "A tool", "1");
  // The shortcut declares neither name nor format, which the target reads. The value of --ws
  // arrives as name and format is fixed to "table", while lines is 7, the shortcut's own default,
  // and not the 50 of echo().
  Command shortcut = command("short", "Shortcut",
                             {option("--ws,-w"), choice("--db-type", {"local"}, "local"),
                              integer_option("--lines", "", 7), flag("--force", ""), option("--db-uri")},
                             {PROBE, "probe_echo", {{"ws", "name"}}, {{"format", "table"}}});
  mount(*root, shortcut);
  EXPECT_EQ(run_quiet(*root, {"short", "-w", "alpha"}), 0);
  EXPECT_EQ(seen(), "name=alpha db_type=local lines=7 force=0 uri_given=0 format=table");
}

TEST(DeclaredTree, PlaceholdersListTheCommandWithoutItsParameters) {
  auto root = make_root("tool", "A tool", "1");
  // Mounted with false, a command or group still appears in the parent's help with its name and
  // summary.
  mount(*root, echo("echo"), false);
  mount(*root, group("grp", "A group", {echo("inner")}), false);
  std::string help;
  EXPECT_EQ(run_quiet(*root, {"--help"}, &help), 0);
  // Only "Echoes" is shown from the longer help text, and grp is padded so that both summaries
  // start in the same column.
  EXPECT_NE(help.find("  echo  Echoes\n  grp   A group\n"), std::string::npos) << help;
}

TEST(DeclaredTree, AnAttachedGroupIsBuiltByItsModuleWithTheDeclaredExtras) {
  auto root = make_root("tool", "A tool", "1");
  // Mounting calls probe_group in the module, which adds hello; the declared extra joins it in the
  // same group, as the help below shows.
  mount(*root, attached("probe", "Attached by its module", {PROBE, "probe_group"}, {echo("extra")}));
  std::string help;
  EXPECT_EQ(run_quiet(*root, {"probe", "--help"}, &help), 0);
  EXPECT_NE(help.find("  extra  Echoes\n  hello  Says hello\n"), std::string::npos) << help;
  EXPECT_EQ(run_quiet(*root, {"probe", "hello"}), 0);
  EXPECT_EQ(seen(), "hello");
}

TEST(DeclaredTree, AMissingModuleEndsTheCommandWithAnError) {
  auto root = make_root("tool", "A tool", "1");
  // Mounting succeeds although the module does not exist, because an entry is looked up only when
  // its command runs. The failure then comes from run(), as status 1.
  mount(*root, command("gone", "Gone", {}, {"test/no_such_module", "gone"}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(*root, {"gone"}), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Error: Module 'test/no_such_module' is not installed", 0), 0u) << err;
  // An attached group needs its module to build its commands, so here the error already comes out
  // of mount().
  EXPECT_THROW(mount(*root, attached("away", "Away", {"test/no_such_module", "away"})), CommandError);
}

// A command called from inside another: its output and its status come back to the caller, as a
// child's would, and its questions get the caller's answers or none.
TEST(CalledCommand, OutputQuestionsAndStatusGoToTheCaller) {
  const Command sibling = command("sibling", "Sibling", {argument("name"), option("--mode")}, {PROBE, "probe_sibling"});
  struct Case {
    std::string mode;
    std::vector<std::string> answers;
    Outcome expected;
  } cases[] = {
      {"", {}, {0, "hello w\n", "warn\n"}},
      {"ask", {"y"}, {0, "hello w\nGo on? [y/N]: went on\n", "warn\n"}},
      {"ask",
       {},
       {1, "hello w\nGo on? [y/N]: \n",
        "warn\nError: No answer could be read; run the command where it can ask the question\n"}},
      {"fail", {}, {1, "hello w\n", "warn\nError: broken\n"}},
      {"exit", {}, {3, "hello w\n", "warn\n"}},
      {"usage", {}, {2, "hello w\n", "warn\nError: bad use\n"}},
  };
  for (const Case& c : cases) {
    std::size_t next = 0;
    // Hands out the case's answers in order and then nullopt, which stands for the end of input.
    // The "ask" case without answers therefore ends with status 1 and a refusal rather than with
    // the default.
    auto answers = [&]() -> std::optional<std::string> {
      if (next == c.answers.size()) return std::nullopt;
      return c.answers[next++];
    };
    // An outer capture around the call shows that nothing leaks: what the command prints must be
    // in the Outcome only. The green style is gone from it too, leaving plain "hello w".
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome got = call_command(sibling, {{"name", "w"}, {"mode", c.mode}}, answers);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.mode;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.mode;
    EXPECT_EQ(got.status, c.expected.status) << c.mode;
    EXPECT_EQ(got.out, c.expected.out) << c.mode;
    EXPECT_EQ(got.err, c.expected.err) << c.mode;
  }
  // Once it is over the caller's own streams are its own again.
  testing::internal::CaptureStdout();
  // The qualified name is needed, since a bare echo here would find the helper above, which builds
  // a Command and prints nothing.
  platform::cli::echo("after");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "after\n");
  // A misspelt parameter name is a mistake in the calling code, so it is thrown to the caller and
  // not reported as an Outcome with a status.
  EXPECT_THROW(call_command(sibling, {{"nmae", "w"}}), std::logic_error);
}

}  // namespace
}  // namespace velmora::platform::cli
