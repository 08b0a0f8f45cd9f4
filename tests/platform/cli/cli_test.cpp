/*
 * Checks the console helpers (styles, echo, confirm, prompt) and how run() turns a command tree
 * and its arguments into output and an exit status. Questions are tested through ScriptedConsole,
 * which feeds fixed answers and keeps what was shown. Command runs use Tree, whose hooks and
 * commands record their order in trail or throw, with googletest capturing the real streams.
 * Throughout, status 2 stands for a usage error and 1 for a failure that names no status of its
 * own.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "support/env_guard.h"

namespace velmora::platform::cli {
namespace {

// A console whose questions take the scripted lines in turn (none left: no answer), keeping what
// it shows.
struct ScriptedConsole {
  // The reader lambda holds this and the console is built on shown, so an instance must stay where
  // it was constructed. A nullopt among the lines acts as the end of input, just like running out
  // of them.
  explicit ScriptedConsole(std::deque<std::optional<std::string>> lines)
      : lines_(std::move(lines)), console(shown, [this]() -> std::optional<std::string> {
          if (lines_.empty()) return std::nullopt;
          auto l = lines_.front();
          lines_.pop_front();
          return l;
        }) {}
  // Members are initialised in this order, so lines_ and shown exist before the console that uses
  // them; keep console last.
  std::deque<std::optional<std::string>> lines_;
  Outcome shown;
  OutcomeConsole console;
};

TEST(Style, CodesAndStripping) {
  EXPECT_EQ(style("ok", Color::green), "\x1b[32mok\x1b[0m");
  // An empty style adds no codes at all, not even the closing reset.
  EXPECT_EQ(style("x", Style{}), "x");
  EXPECT_EQ(strip_ansi("\x1b[38;2;1;2;3mrgb\x1b[0m plain"), "rgb plain");
}

TEST(Echo, NoColourWhenNotATerminal) {
  testing::internal::CaptureStdout();
  // While captured, standard output is not a terminal, so the colour codes are left out and only
  // the text remains.
  secho("Done", Style{Color::green, {}, true});
  // The last argument suppresses the line break, which is why "a" and "b" end up on one line.
  echo("a", false, false);
  echo("b");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Done\nab\n");
}

TEST(Confirm, AnswersAndDefaults) {
  // Answers are accepted in either case, and an empty line takes the default. The question shows
  // which one that is by its capital letter, [Y/n] or [y/N].
  struct Case {
    std::optional<std::string> answer;
    bool default_value;
    bool expected;
  } cases[] = {
      {"y", false, true}, {"YES", false, true}, {"n", true, false}, {"", true, true}, {"", false, false},
  };
  for (const auto& tc : cases) {
    ScriptedConsole in({tc.answer});
    EXPECT_EQ(in.console.confirm("Delete?", tc.default_value), tc.expected) << tc.answer.value_or("<eof>");
    const std::string& shown = in.shown.out;
    EXPECT_EQ(shown.rfind(tc.default_value ? "Delete? [Y/n]: " : "Delete? [y/N]: ", 0), 0u) << shown;
  }
}

TEST(Confirm, AsksAgainOnNonsenseAndAborts) {
  ScriptedConsole in({"maybe", "n"});
  // The third argument turns a "no" into Abort. "maybe" is neither yes nor no, so the question is
  // shown a second time and the complaint goes to the error stream; "n" then ends it.
  EXPECT_THROW(in.console.confirm("Go?", false, true), Abort);
  EXPECT_EQ(in.shown.out, "Go? [y/N]: Go? [y/N]: ");
  EXPECT_EQ(in.shown.err, "Error: invalid input\n");
}

// End of input is no answer: whatever the default, the question is refused with a reason that
// names the command's option for answering yes in advance, when it has one.
TEST(Confirm, NoAnswerIsARefusalThatSaysSo) {
  struct Case {
    bool default_value;
    std::string yes_option;
    std::string message;
  } cases[] = {
      {false, "--yes", "No answer could be read; use --yes to go ahead without the question"},
      {true, "--force", "No answer could be read; use --force to go ahead without the question"},
      {false, "", "No answer could be read; run the command where it can ask the question"},
  };
  for (const auto& tc : cases) {
    // With no lines at all the first read already finds the end of input.
    ScriptedConsole in({});
    // A try block and not EXPECT_THROW, because the message has to be compared as well.
    // ADD_FAILURE marks a missing refusal without ending the loop over the cases.
    try {
      in.console.confirm("Apply?", tc.default_value, false, tc.yes_option);
      ADD_FAILURE() << "no refusal for " << tc.yes_option;
    } catch (const Unanswered& e) {
      EXPECT_EQ(e.what(), tc.message);
    }
    // The question has been printed before the refusal, so the user can see what was left
    // unanswered.
    EXPECT_EQ(in.shown.out.rfind("Apply? [", 0), 0u);
  }
}

TEST(Prompt, DefaultAndEndOfInput) {
  {
    // An empty line is an answer and takes the default, unlike the missing line in the block
    // below.
    ScriptedConsole in({""});
    EXPECT_EQ(in.console.prompt("Name", std::string("demo")), "demo");
    EXPECT_EQ(in.shown.out, "Name [demo]: ");
  }
  {
    ScriptedConsole in({});
    EXPECT_THROW(in.console.prompt("Token", std::nullopt, true), Abort);
    // A line break follows the unanswered question, so whatever is printed next starts on a line
    // of its own.
    EXPECT_EQ(in.shown.out, "Token: \n");
  }
}

// The hooks and commands capture this, and the parser writes the argument straight into name, so a
// Tree must neither move nor die before its run is over. Tests take a fresh one per run where they
// look at trail, since it only grows.
struct Tree {
  std::unique_ptr<CLI::App> root = make_root("tool", "A tool", "1.2.3");
  std::vector<std::string> trail;
  std::string name;
  Tree() {
    before_commands(root.get(), [this] { trail.push_back("root"); });
    CLI::App* group = add_group(*root, "db", "Database commands");
    before_commands(group, [this] { trail.push_back("db"); });
    CLI::App* start = add_command(*group, "start", "Start the database");
    start->add_option("name", name, "Workspace")->required();
    // name is read when the command runs, after parsing has filled it, and not when the tree is
    // built.
    on_run(start, [this] { trail.push_back("start " + name); });
    CLI::App* fail = add_command(*root, "fail", "Fails");
    on_run(fail, [] { throw CommandError("it broke"); });
    CLI::App* hint = add_command(*root, "hint", "Fails with advice");
    on_run(hint, [] { throw CommandError("it broke", "Mend it with: tool mend"); });
    // A module's own error type, as a file parser would throw it.
    CLI::App* parse = add_command(*root, "parse", "Parses");
    // run() reports this like a CommandError, with "Error: " before the text and status 1,
    // although the type is not one of the cli errors.
    on_run(parse, [] { throw std::out_of_range("line 3: unclosed mapping"); });
  }
};

TEST(Run, HooksRunRootFirstThenTheCommand) {
  Tree t;
  // The arguments start after the program name, which the help text takes from make_root.
  EXPECT_EQ(run(*t.root, {"db", "start", "alpha"}), 0);
  EXPECT_EQ(t.trail, (std::vector<std::string>{"root", "db", "start alpha"}));
}

TEST(Run, HelpAndVersionEndBeforeHooks) {
  // The last case leaves out the required name and still succeeds: --help is answered before
  // missing arguments are complained about.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"--version"}, {"db", "--help"}, {"db", "start", "--help"}}) {
    Tree t;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(*t.root, args), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(t.trail.empty()) << args.back();
    EXPECT_FALSE(out.empty());
  }
}

TEST(Run, HelpTexts) {
  Tree t;
  testing::internal::CaptureStdout();
  run(*t.root, {"db", "start", "--help"});
  std::string out = testing::internal::GetCapturedStdout();
  // The required argument appears in the usage line in capitals, and its description "Workspace"
  // is not shown.
  EXPECT_EQ(out,
            "Usage: tool db start [OPTIONS] NAME\n\n  Start the database\n\nOptions:\n"
            "  --help  Show this message and exit.\n");
  Tree t2;
  testing::internal::CaptureStdout();
  run(*t2.root, {"--version"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tool, version 1.2.3\n");
}

TEST(Run, ErrorsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_stderr;
  } cases[] = {
      {{"nope"}, 2, "Error: No such command 'nope'."},
      {{"--nope"}, 2, "Error: No such option: --nope"},
      {{"db", "start"}, 2, "Usage: tool db start [OPTIONS] NAME"},
      {{"fail"}, 1, "Error: it broke\n"},
      {{"parse"}, 1, "Error: line 3: unclosed mapping\n"},
  };
  for (const auto& tc : cases) {
    Tree t;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(*t.root, tc.args), tc.status) << tc.args[0];
    std::string err = testing::internal::GetCapturedStderr();
    // The expected text may stand anywhere in the output, because a usage error can print more
    // than one line.
    EXPECT_NE(err.find(tc.in_stderr), std::string::npos) << err;
  }
}

TEST(Run, AnErrorsAdviceFollowsItOnStdout) {
  Tree t;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The two streams are kept apart so that the advice does not become part of the error text.
  EXPECT_EQ(run(*t.root, {"hint"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: it broke\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Mend it with: tool mend\n");
}

// Whatever a command's work or the building of the tree throws is printed by the same code, with
// the status the error carries.
TEST(Run, AThrownErrorPrintsItsLinesAndEndsWithItsStatus) {
  struct Case {
    std::string label;
    // Kept as a function so that the same error can be thrown afresh in both ways of running it
    // below.
    std::function<void()> thrown;
    int status;
    std::string err, out;
  };
  const std::vector<Case> cases = {
      {"status 0 with advice", [] { throw CommandError("Not found", "Create it first: tool make", 0); }, 0,
       "Error: Not found\n", "Create it first: tool make\n"},
      {"further lines on stderr", [] { throw CommandError("No token\nNo current key set.", "\nAdd one", 0); }, 0,
       "Error: No token\nNo current key set.\n", "\nAdd one\n"},
      {"status 1 by default", [] { throw CommandError("it broke"); }, 1, "Error: it broke\n", ""},
      {"a usage refused before any tree", [] { throw BareUsageError("Got 'x'\nDid you mean: tool --ws x"); }, 2,
       "Error: Got 'x'\nDid you mean: tool --ws x\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each error is raised twice: once as a command's work under guarded(), and once from the
    // factory that should have built the tree. Output and status must be the same.
    for (bool while_building : {false, true}) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      int status = 0;
      if (while_building) {
        // The factory throws before there is a tree, so "fail" is never looked up. Its return type
        // is spelled out because returning nullptr alone would not give a unique_ptr.
        status = run(
            [&]() -> std::unique_ptr<CLI::App> {
              c.thrown();
              return nullptr;
            },
            {"fail"});
      } else {
        status = guarded(c.thrown);
      }
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << while_building;
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << while_building;
      EXPECT_EQ(status, c.status) << while_building;
    }
  }
}

TEST(Run, ATreeBuiltByItsFactoryRunsAsGiven) {
  Tree t;
  // The factory moves the root out of t, while the hooks still point into t for trail and name, so
  // t has to outlive the call.
  EXPECT_EQ(run([&] { return std::move(t.root); }, {"db", "start", "alpha"}), 0);
  EXPECT_EQ(t.trail, (std::vector<std::string>{"root", "db", "start alpha"}));
}

}  // namespace
}  // namespace velmora::platform::cli
