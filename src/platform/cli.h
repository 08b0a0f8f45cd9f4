// The command-line layer: output (echo, style, secho), questions (confirm, prompt) and the
// command tree on CLI11 with help texts, usage errors and exit statuses in one house style.
#pragma once

#include <CLI/CLI.hpp>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace velmora::platform::cli {

// ---- output ---------------------------------------------------------------------------------

enum class Color {
  black,
  red,
  green,
  yellow,
  blue,
  magenta,
  cyan,
  white,
  bright_black,
  bright_red,
  bright_green,
  bright_yellow,
  bright_blue,
  bright_magenta,
  bright_cyan,
  bright_white
};

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  bool bold = false;
  bool dim = false;
  bool underline = false;
  bool italic = false;
};

// Wraps text in ANSI codes (and a reset). echo removes them again where colour is off.
std::string style(std::string_view text, const Style& s);
std::string style(std::string_view text, Color fg, bool bold = false);

// True when output to that stream may carry colour: it is a terminal and NO_COLOR is unset.
bool color_enabled(bool err);

// Removes ANSI escape sequences (SGR and other CSI sequences).
std::string strip_ansi(std::string_view text);

// Writes message (and a line end unless nl is false) to stdout, or stderr when err is true;
// colour codes are removed when color_enabled(err) is false. Flushes.
void echo(std::string_view message = "", bool err = false, bool nl = true);
void secho(std::string_view message, const Style& s, bool err = false, bool nl = true);

// ---- questions --------------------------------------------------------------------------------

// Asks "<text> [y/N]: " (or "[Y/n]" for a default of true) on stdout and reads a line from stdin.
// An empty answer takes the default. When no answer can be read (standard input is a closed pipe,
// a script or CI without input) the question is refused, never answered for the user: it raises
// Unanswered, which names yes_option (the command's option that answers yes in advance, such as
// "--yes") when the command has one. abort=true raises Abort on a no.
bool confirm(std::string_view text, bool default_value = false, bool abort = false, std::string_view yes_option = {});

// Asks "<text> [default]: " and reads a line; hide_input turns terminal echo off while reading.
// An empty answer gives the default when there is one, else asks again; end of input raises Abort.
std::string prompt(std::string_view text, const std::optional<std::string>& default_value = std::nullopt,
                   bool hide_input = false);

// ---- the console ------------------------------------------------------------------------------

struct Outcome;

// Where a command writes and where its questions take their answers. A command prints and asks
// through the console its context hands it, so that whoever runs it (a test, a command running a
// sibling inside its own invocation) can hand it an output and an input of their own. The free
// functions above are the process console's.
class Console {
 public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  virtual ~Console() = default;

  // As the free functions of the same names, on this console.
  void echo(std::string_view message = "", bool err = false, bool nl = true);
  void secho(std::string_view message, const Style& s, bool err = false, bool nl = true);
  bool confirm(std::string_view text, bool default_value = false, bool abort = false, std::string_view yes_option = {});
  std::string prompt(std::string_view text, const std::optional<std::string>& default_value = std::nullopt,
                     bool hide_input = false);

 protected:
  // Writes text as given, colour codes included: the console decides whether to keep them.
  virtual void write(std::string_view text, bool err) = 0;
  // One line of input without its line end; nullopt when none can be read. hidden: the answer is
  // not shown while it is typed.
  virtual std::optional<std::string> read_line(bool hidden) = 0;
};

// The process's own standard streams.
Console& process_console();

// Output kept in an Outcome as a pipe would receive it (colour removed); each question takes the
// next line of `answers`, and nullopt (or no `answers` at all) is no answer: the question is
// refused as at a closed standard input.
class OutcomeConsole : public Console {
 public:
  explicit OutcomeConsole(Outcome& outcome, std::function<std::optional<std::string>()> answers = {});

 protected:
  void write(std::string_view text, bool err) override;
  std::optional<std::string> read_line(bool hidden) override;

 private:
  Outcome& outcome_;
  std::function<std::optional<std::string>()> answers_;
  std::mutex mutex_;
};

// ---- errors that end an invocation -----------------------------------------------------------
//
// The one rule for a command's errors: an error is thrown as CommandError (or a subclass) and
// printed once, by run, as "Error: <message>" with the status the error carries (1 unless the
// command's documented behaviour is to end with status 0 after it); any other std::exception that
// reaches run is reported as "Error: <what>" with status 1, so no command can abort. A command
// never prints "Error: ..." and then throws Exit{1}, and never prints it and returns otherwise. An
// error line of another documented form is thrown as RenderedError (cli_rendered_error.h). (A
// failure whose line is "✗ <message>" is printed by the command, which then throws Exit{1}.)

// "Error: <message>" on stderr, then the invocation ends with `status`: 1, or 0 where the
// command's documented behaviour is to end with status 0 after that error. `then` is what the user
// can do about it ("Start it with: ..."), printed on stdout after the error line.
struct CommandError : Error {
  explicit CommandError(const std::string& message) : Error(ErrorKind::command, message) {}
  CommandError(const std::string& message, std::string then, int status = 1)
      : Error(ErrorKind::command, message), then(std::move(then)), status(status) {}
  std::string then;
  int status = 1;
};
// A question that no answer could be read for (see confirm): "Error: <message>", exit status 1.
struct Unanswered : CommandError {
  using CommandError::CommandError;
};
// Usage line, hint and "Error: <message>" on stderr, exit status 2.
struct UsageError : Error {
  explicit UsageError(const std::string& message) : Error(ErrorKind::usage, message) {}
};
// A command line refused before the tree could show a usage for it: "Error: <message>" on
// stderr (the message may hold further lines, such as the form that was meant), exit status 2.
struct BareUsageError : Error {
  explicit BareUsageError(const std::string& message) : Error(ErrorKind::usage, message) {}
};
// "Aborted!" on stderr, exit status 1.
struct Abort : Error {
  Abort() : Error(ErrorKind::interrupted, "Aborted!") {}
};
// Ends the invocation with the given status and no message.
struct Exit {
  int code = 0;
};

// ---- the command tree --------------------------------------------------------------------------

// Makes a root application with the house help format, --help on every command and --version.
// A process holds one command tree at a time: making a root forgets the previous tree's hooks
// and empties the context object.
std::unique_ptr<CLI::App> make_root(const std::string& program, const std::string& help, const std::string& version);

// Adds a group (a command whose job is to hold sub-commands; one is required).
CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& help);

// Adds a command.
CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& help);

// What a command does, run once its own options are parsed. Use this rather than CLI11's
// callback(): run() orders the work itself, so that every group's before-hook has run first.
void on_run(CLI::App* command, std::function<void()> action);

// The console of the invocation the current tree runs: what an action added with on_run prints on
// and hands the contexts it builds.
Console& tree_console();

// Work a group (or the root) does before any command below it runs (reading the global
// configuration, for the root). --help and --version end the invocation before it.
void before_commands(CLI::App* group, std::function<void()> hook);

// ---- the declared command tree -----------------------------------------------------------------
//
// A command or group is declared once, as data: its name, help text, parameters and the module
// entry that runs it. The tree built from the declarations knows every name, help text and option
// without loading any command module; a command's module is loaded only when that command runs.

// The parsed values of one command line, by parameter name: an argument by its own name, an
// option by its first long name with "-" written "_" ("--db-type" -> "db_type").
class Args {
 public:
  const std::string& text(const std::string& name) const;
  // The value when the parameter was given on the command line, else nullopt.
  std::optional<std::string> given_text(const std::string& name) const;
  // The value unless it is empty.
  std::optional<std::string> non_empty(const std::string& name) const;
  int integer(const std::string& name) const;
  bool flag(const std::string& name) const;
  bool given(const std::string& name) const;

  std::map<std::string, std::string> texts;
  std::map<std::string, int> integers;
  std::map<std::string, bool> flags;
  std::map<std::string, bool> seen;
};

struct Param {
  enum class Kind { text, integer, boolean, flag };
  Kind kind = Kind::text;
  std::string names;  // "name" for a positional argument, "--ws,-w" for an option
  std::string help;
  std::string type_name;  // the option's metavar; empty for TEXT
  bool required = false;
  std::vector<std::string> choices;  // accepted values, shown as the metavar when it is empty
  std::string default_text;
  int default_integer = 0;
  bool positional() const { return !names.empty() && names[0] != '-'; }
  std::string key() const;
};

Param argument(std::string name, bool required = true);
Param integer_argument(std::string name);
Param option(std::string names, std::string help = "", std::string type_name = "");
Param required_option(std::string names, std::string help);
Param integer_option(std::string names, std::string help, int default_value);
Param boolean_option(std::string names, std::string help);
Param flag(std::string names, std::string help);
Param choice(std::string names, std::vector<std::string> choices, std::string default_value = "",
             std::string help = "");

// What the program resolves for a command once its values are parsed and before its handler runs
// (the thing the command acts on, the services it uses), built by the program's context builder
// from the command's declaration (Entry::subject) and handed to the handler. Without a builder, or
// for a command that declares nothing, the handler receives a plain Context.
class Context {
 public:
  explicit Context(Console& console = process_console()) : console_(&console) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  virtual ~Context() = default;

  // Where the command prints and asks.
  Console& console() const { return *console_; }

 private:
  Console* console_;
};

// The module function that runs a command: symbol "velmora_command_<name>" of module_path,
// declared with VELMORA_CLI_COMMAND(name) in that module (a program may declare its own typed form
// over it).
struct Entry {
  std::string module_path;
  std::string name;
  // For a second name of a command whose parameters are named otherwise: (own name, target's
  // name) pairs, and texts the target receives that the caller has no parameter for.
  std::vector<std::pair<std::string, std::string>> renamed = {};
  std::vector<std::pair<std::string, std::string>> fixed = {};
  // What the command declares it acts on, in the program's own terms: opaque here, read by the
  // context builder. Empty for a command that acts on nothing the program resolves.
  std::any subject = {};
};

// Builds the context of one command run from its entry, its values (after renaming) and the console
// it prints on. What it throws ends the invocation as what the handler throws would.
using ContextBuilder = std::function<std::unique_ptr<Context>(const Entry&, const Args&, Console&)>;
// The builder of the current tree: set after make_root, which forgets it with the rest of a tree.
void set_context_builder(ContextBuilder builder);
// The context the current tree's builder makes for `entry` on tree_console(): for a command that a
// module builds with CLI11 and that resolves its context itself. Null when the tree has no builder.
std::unique_ptr<Context> tree_context(const Entry& entry, const Args& args);

#define VELMORA_CLI_COMMAND(name)                                                                           \
  extern "C" __attribute__((visibility("default"))) void velmora_command_##name(                            \
      [[maybe_unused]] const ::velmora::platform::cli::Args& args, /* NOLINT(bugprone-macro-parentheses) */ \
      [[maybe_unused]] ::velmora::platform::cli::Context& context)

// A module that builds its own command or group with CLI11 declares its attach function with
// VELMORA_ATTACH(name): `void velmora_attach_<name>(CLI::App& parent)` adds it to parent.
#define VELMORA_ATTACH(name) \
  extern "C" __attribute__((visibility("default"))) void velmora_attach_##name(CLI::App& parent)

struct Command {
  std::string name;
  std::string help;
  std::vector<Param> params;
  Entry entry;                    // a command's handler
  std::vector<Command> commands;  // a group's commands, in their order
  bool group = false;
  // Set for a command or group that its module attaches itself: the table gives only the name and
  // the first help line, and the module is loaded only when the command line names it. Commands
  // declared here as well are added to the attached group afterwards.
  std::optional<Entry> attached;
};

Command command(std::string name, std::string help, std::vector<Param> params, Entry entry);
Command group(std::string name, std::string help, std::vector<Command> commands);
Command attached(std::string name, std::string help, Entry attach, std::vector<Command> extra_commands = {});

// Adds the declared command (and everything below a group) to parent. With full false it adds a
// placeholder that carries only the name and help text, enough for the parent's help and for the
// command name to be known; a root builds in full only the command that the command line names.
// An attached command is added by its module, which is loaded for that.
CLI::App* mount(CLI::App& parent, const Command& declared, bool full = true);

// Runs an entry with the parsed values: loads its module, finds its symbol, builds the command's
// context on `console` and calls the handler with both.
void call_entry(const Entry& entry, const Args& args, Console& console = process_console());

// ---- one command called by another ----------------------------------------------------------

// What a command called from inside another printed (colour removed) and the exit status it ended
// with.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs a declared command in-process as an invocation of its own inside the caller's: `texts` give
// its text parameters by name (every other parameter keeps its default). What it prints is kept in
// the Outcome, never shown; each question it asks takes the next line of `answers`, and nullopt
// (or no `answers` at all) is no answer, so the question is refused as at a closed standard input;
// whatever it throws ends it with the error line and status run() would give.
Outcome call_command(const Command& declared, const std::map<std::string, std::string>& texts,
                     std::function<std::optional<std::string>()> answers = {});

// The declaration of a command (not a group) mounted on the current root under that name, so that
// a command can call a sibling without knowing the table it came from; nullptr when there is none.
// The declaration must outlive the tree (the command table is static).
const Command* root_command(const std::string& name);

// Runs the tree on argv and returns the exit status: 0 on success, a CommandError's own status, 1
// for Abort and any other std::exception (printed as "Error: <what>"), 2 for usage errors, an
// Exit's own code.
// Everything the invocation prints and asks goes through `console`.
int run(CLI::App& root, int argc, char** argv);
int run(CLI::App& root, std::vector<std::string> args, Console& console = process_console());
// Builds the tree with make_root and runs it on args: what building throws is reported as what a
// command throws, by the same code.
int run(const std::function<std::unique_ptr<CLI::App>()>& make_root, std::vector<std::string> args,
        Console& console = process_console());

// Runs action as run() runs a command's work, outside any tree (a command's work called on its
// own): what it throws is printed as run() prints it, and the exit status is returned.
int guarded(const std::function<void()>& action, Console& console = process_console());

}  // namespace velmora::platform::cli
