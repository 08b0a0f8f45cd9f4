/*
 * Builds, parses and runs a command tree on top of CLI11, with the terminal work around it:
 * coloured output, questions, help text and exit statuses. mount() turns declarations into CLI11
 * nodes and files their actions in a process-wide registry; run() parses the words, calls the
 * hooks from the root down to the node reached and then its action, which goes through
 * call_entry() to a handler found in a module. Failures travel as exceptions until
 * failure_status() prints them and picks the status. make_root() has to come first, because it
 * empties the registry that the other calls fill.
 */
#include "platform/cli.h"
#include "platform/cli_rendered_error.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/module_loader.h"

namespace velmora::platform::cli {

namespace {

// Foreground codes; style() adds 10 for the background, so red goes from 31 to 41 and bright red
// from 91 to 101.
int color_code(Color c) {
  switch (c) {
    case Color::black: return 30;
    case Color::red: return 31;
    case Color::green: return 32;
    case Color::yellow: return 33;
    case Color::blue: return 34;
    case Color::magenta: return 35;
    case Color::cyan: return 36;
    case Color::white: return 37;
    case Color::bright_black: return 90;
    case Color::bright_red: return 91;
    case Color::bright_green: return 92;
    case Color::bright_yellow: return 93;
    case Color::bright_blue: return 94;
    case Color::bright_magenta: return 95;
    case Color::bright_cyan: return 96;
    case Color::bright_white: return 97;
  }
  // Reached by a value outside the enumerators above; 39 is the terminal's default foreground.
  return 39;
}

// Ctrl-C while a question is asked ends the question, not the process: the read returns, the
// caller sees no answer and can clean up what it had begun and say so. Held from before the
// question is shown, so an interrupt that comes as it appears is caught too.
volatile sig_atomic_t question_interrupted = 0;

// Scope guard for one question: takes over SIGINT and puts the previous action back when the
// question ends, by return or by exception. The flag is shared by the process and cleared on
// construction, so two guards must not overlap: the second would wipe out an interrupt the first
// had not yet seen.
class QuestionInterrupts {
 public:
  QuestionInterrupts() {
    question_interrupted = 0;
    struct sigaction on_interrupt = {};
    // Setting a volatile sig_atomic_t is among the few things a signal handler may do; printing or
    // throwing belongs to the code that waits for the answer.
    on_interrupt.sa_handler = [](int) { question_interrupted = 1; };
    sigemptyset(&on_interrupt.sa_mask);
    on_interrupt.sa_flags = 0;  // no SA_RESTART: the read fails with EINTR
    installed_ = sigaction(SIGINT, &on_interrupt, &previous_) == 0;
  }
  ~QuestionInterrupts() {
    // After a failed install previous_ is still zeroed and holds no action to restore.
    if (installed_) sigaction(SIGINT, &previous_, nullptr);
  }
  // A copy would restore the old action when it died, while the original was still waiting for its
  // answer.
  QuestionInterrupts(const QuestionInterrupts&) = delete;
  QuestionInterrupts& operator=(const QuestionInterrupts&) = delete;

 private:
  struct sigaction previous_ = {};
  bool installed_ = false;
};

// Built on first use, so it is ready even for code that prints during static initialisation. Both
// output streams share it.
std::mutex& output_mutex() {
  static std::mutex mu;
  return mu;
}

// Reads one line from standard input without its line ending. An empty string is a real answer
// (the user pressed Enter); nullopt means end of input, a failed read or an interrupt. Echo is
// turned off only for a hidden question on a terminal, so piped input works without terminal
// settings.
std::optional<std::string> read_process_line(bool hidden) {
  termios old_term{};
  bool restore = false;
  if (hidden && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old_term) == 0) {
    termios quiet = old_term;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops terminal input not yet read, so keys pressed before the echo went off
    // do not answer a hidden question. restore stays false when the change failed, and then there
    // is nothing to undo.
    restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  std::string line;
  // An interrupt that arrived while the question was being printed has already set the flag;
  // testing it first keeps getline from blocking for a line.
  bool got = !question_interrupted && static_cast<bool>(std::getline(std::cin, line));
  // The end-of-file and fail bits stick to the stream and would make each later getline fail at
  // once.
  if (!got) std::cin.clear();
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_term);
    // The Enter key was not echoed either, so the cursor is still on the question's line.
    echo("");
  }
  if (!got) return std::nullopt;
  // Input with CRLF endings leaves "yes\r", which confirm() would reject as an invalid answer.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---- per-invocation state --------------------------------------------------------------------

struct Registry {
  // CLI11 options write into these objects and actions hold raw pointers to them. The unique_ptr
  // keeps their addresses fixed while the vector grows.
  std::vector<std::unique_ptr<Args>> args;
  // This map and the next two are keyed by node address. A freed tree's addresses can turn up
  // again in a new one, so the entries must go when a new root is made, or a new node could
  // inherit an old action.
  std::map<const CLI::App*, std::function<void()>> actions;
  std::map<const CLI::App*, std::function<void()>> hooks;
  // True for a group, false for a command; a node that is not entered counts as a command.
  std::map<const CLI::App*, bool> groups;
  // The declarations mounted on the root, by name: what root_command finds.
  std::map<std::string, const Command*> root_commands;
  // make_root() clears this with the rest, so the builder has to be set after the root is made.
  ContextBuilder context_builder;
  // The console of the invocation the tree runs (run() sets it).
  Console* console = &process_console();
  std::string program;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool is_group(const CLI::App* app) {
  auto it = registry().groups.find(app);
  return it != registry().groups.end() && it->second;
}

// Collects the names from the node up to the root and joins them in reverse: for start under db
// under a root named app, the names are start, db, app and the result is "app db start".
std::string command_path(const CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) names.push_back(a->get_name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

// The lambda takes unsigned char because toupper is undefined for the negative values a plain char
// can have.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The value's placeholder: the type name in capitals, or for a choice the accepted words as they
// must be typed ("[local|managed|external]").
std::string metavar(const CLI::Option* opt) {
  std::string t = opt->get_type_name();
  if (t.empty()) t = "TEXT";
  // add_param() writes a choice's type in brackets. Capitals here would show words that the option
  // does not accept.
  if (t.front() == '[') return t;
  return upper(t);
}

// Short names come first, then long ones: "-p,--port" with type INTEGER reads "-p, --port
// INTEGER". A flag expects no value, so it gets no placeholder.
std::string option_label(const CLI::Option* opt) {
  std::string label;
  for (const auto& s : opt->get_snames()) label += (label.empty() ? "-" : ", -") + s;
  for (const auto& l : opt->get_lnames()) label += (label.empty() ? "--" : ", --") + l;
  if (opt->get_expected_min() > 0) label += " " + metavar(opt);
  return label;
}

// The dots go inside the brackets: an optional argument "files" that takes several values reads
// "[FILES...]".
std::string argument_label(const CLI::Option* opt) {
  std::string name = upper(opt->get_name());
  if (opt->get_expected_max() > 1) name += "...";
  if (!opt->get_required()) name = "[" + name + "]";
  return name;
}

// Writes two columns. The left one is as wide as its longest label, but at most 30; a longer label
// keeps a line to itself and its text follows below. With width 30, a 10-character label is padded
// by 22 spaces after the indent of 2, so its text starts after 34 characters, the same as the 34
// spaces written under a long label.
void write_rows(std::ostringstream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  width = std::min<size_t>(width, 30);
  for (const auto& [left, right] : rows) {
    out << "  " << left;
    if (right.empty()) {
      out << "\n";
    } else if (left.size() > width) {
      out << "\n" << std::string(width + 4, ' ') << right << "\n";
    } else {
      out << std::string(width - left.size() + 2, ' ') << right << "\n";
    }
  }
}

std::string first_line(const std::string& text) {
  auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

// Replaces CLI11's help layout with usage, description, options and commands, leaving out a
// section that has no rows. usage_line() is static so that print_usage_error() can show the same
// line without a formatter object.
class HouseFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::ostringstream out;
    out << usage_line(app) << "\n";
    if (!app->get_description().empty()) {
      std::istringstream lines(app->get_description());
      out << "\n";
      // Blank lines of the description stay blank instead of becoming two trailing spaces.
      for (std::string line; std::getline(lines, line);) out << (line.empty() ? "" : "  " + line) << "\n";
    }
    std::vector<std::pair<std::string, std::string>> opts;
    for (const CLI::Option* opt : app->get_options()) {
      // An option of the empty group is hidden, as CLI11 has it.
      if (!opt->nonpositional() || opt->get_group().empty()) continue;
      opts.emplace_back(option_label(opt), opt->get_description());
    }
    if (!opts.empty()) {
      out << "\nOptions:\n";
      write_rows(out, opts);
    }
    // Given a filter, CLI11 returns the declared subcommands that pass it; without one, as in
    // deepest(), it returns those the parse reached. Nameless entries are CLI11's option groups,
    // not commands a user can type.
    auto subs = app->get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); });
    if (!subs.empty()) {
      std::vector<const CLI::App*> sorted(subs.begin(), subs.end());
      std::sort(sorted.begin(), sorted.end(),
                [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
      std::vector<std::pair<std::string, std::string>> rows;
      for (const CLI::App* s : sorted) rows.emplace_back(s->get_name(), first_line(s->get_description()));
      out << "\nCommands:\n";
      write_rows(out, rows);
    }
    return out.str();
  }

  static std::string usage_line(const CLI::App* app) {
    std::string line = "Usage: " + command_path(app) + " [OPTIONS]";
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->nonpositional()) continue;
      line += " " + argument_label(opt);
    }
    if (is_group(app)) line += " COMMAND [ARGS]...";
    return line;
  }
};

// The deepest command or group that the parse reached.
CLI::App* deepest(CLI::App& root) {
  // Follows the parsed subcommands downwards. Groups accept at most one subcommand, so the front
  // one is the whole choice at its level. When the parse reached none, the result is the root
  // itself.
  CLI::App* app = &root;
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// Everything goes to the error stream, so a pipe reading the command's output gets none of it.
void print_usage_error(Console& console, const CLI::App* app, const std::string& message) {
  console.echo(HouseFormatter::usage_line(app), true);
  console.echo("Try '" + command_path(app) + " --help' for help.", true);
  console.echo("", true);
  console.echo("Error: " + message, true);
}

// Turns CLI11's wording into the house wording where the two differ.
std::string usage_message(const CLI::ParseError& e, const CLI::App* app) {
  std::string what = e.what();
  // Both texts must match CLI11's messages to the letter; a message that matches neither is
  // returned as it came. Only the first of several leftover words is reported: with "x y" left
  // over, a group answers "No such command 'x'." and a command "Got unexpected extra argument
  // (x)".
  const std::string extras = "The following argument was not expected: ";
  const std::string extras_many = "The following arguments were not expected: ";
  for (const auto& prefix : {extras, extras_many}) {
    if (what.rfind(prefix, 0) == 0) {
      std::string first = what.substr(prefix.size());
      first = first.substr(0, first.find(' '));
      if (!first.empty() && first[0] == '-') return "No such option: " + first;
      if (is_group(app)) return "No such command '" + first + "'.";
      return "Got unexpected extra argument (" + first + ")";
    }
  }
  return what;
}

}  // namespace

// ---- output ---------------------------------------------------------------------------------

std::string style(std::string_view text, const Style& s) {
  // The codes are joined in a fixed order: bold red on blue gives "31;44;1". Whether the stream
  // can show colour is not decided here; the consoles' write() strips the sequences where they are
  // not wanted.
  std::string codes;
  auto add = [&](int c) {
    if (!codes.empty()) codes += ';';
    codes += std::to_string(c);
  };
  if (s.fg) add(color_code(*s.fg));
  if (s.bg) add(color_code(*s.bg) + 10);
  if (s.bold) add(1);
  if (s.dim) add(2);
  if (s.italic) add(3);
  if (s.underline) add(4);
  // No codes, no sequence: an empty one would act as a reset and end any style already in force.
  if (codes.empty()) return std::string(text);
  return "\x1b[" + codes + "m" + std::string(text) + "\x1b[0m";
}

std::string style(std::string_view text, Color fg, bool bold) {
  Style s;
  s.fg = fg;
  s.bold = bold;
  return style(text, s);
}

// NO_COLOR counts when it is set to something; an empty value is the same as unset. The terminal
// test is made per stream, so errors can keep their colour on a terminal while standard output
// goes to a file.
bool color_enabled(bool err) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return isatty(err ? STDERR_FILENO : STDOUT_FILENO) != 0;
}

// Removes the sequences that open with ESC and "[", up to and including their final byte in 0x40
// to 0x7e: a red "hi" comes back as "hi". Other escape sequences stay. One that is cut off at the
// end of the text is dropped with everything after its start.
std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      i = j;  // skips the final byte too
      continue;
    }
    out += text[i];
  }
  return out;
}

namespace {

// The process's own streams.
class ProcessConsole : public Console {
 protected:
  void write(std::string_view message, bool err) override {
    // Held over the whole message, so texts from two threads do not mix. The public echo() and
    // secho() pass through here as well, which means that code holding this lock must not print.
    const std::lock_guard<std::mutex> lock(output_mutex());
    const std::string text = color_enabled(err) ? std::string(message) : strip_ansi(message);
    FILE* stream = err ? stderr : stdout;
    // Text that other code left in std::cout's buffer has to come out first, or it would appear
    // after this message.
    if (!err) std::cout.flush();
    std::fwrite(text.data(), 1, text.size(), stream);
    // A question ends without a newline; without the flush it could stay in the buffer while the
    // read already waits.
    std::fflush(stream);
  }
  std::optional<std::string> read_line(bool hidden) override { return read_process_line(hidden); }
};

}  // namespace

Console& process_console() {
  static ProcessConsole console;
  return console;
}

OutcomeConsole::OutcomeConsole(Outcome& outcome, std::function<std::optional<std::string>()> answers)
    : outcome_(outcome), answers_(std::move(answers)) {}

// Appends to the outcome's text for the chosen stream, with colour sequences removed so that
// whoever reads the outcome gets plain text.
void OutcomeConsole::write(std::string_view text, bool err) {
  const std::lock_guard<std::mutex> lock(mutex_);
  (err ? outcome_.err : outcome_.out) += strip_ansi(text);
}

// Without an answers function this behaves like input that has ended: confirm() throws Unanswered
// and prompt() throws Abort.
std::optional<std::string> OutcomeConsole::read_line(bool /*hidden*/) { return answers_ ? answers_() : std::nullopt; }

void Console::echo(std::string_view message, bool err, bool nl) {
  if (!nl) {
    write(message, err);
    return;
  }
  // The newline is added before write() is called, so message and line end go out under one lock
  // and no other thread's text can come between them.
  std::string line(message);
  line += '\n';
  write(line, err);
}

void Console::secho(std::string_view message, const Style& s, bool err, bool nl) { echo(style(message, s), err, nl); }

void echo(std::string_view message, bool err, bool nl) { process_console().echo(message, err, nl); }

void secho(std::string_view message, const Style& s, bool err, bool nl) { echo(style(message, s), err, nl); }

// ---- questions --------------------------------------------------------------------------------

bool confirm(std::string_view text, bool default_value, bool abort, std::string_view yes_option) {
  return process_console().confirm(text, default_value, abort, yes_option);
}

std::string prompt(std::string_view text, const std::optional<std::string>& default_value, bool hide_input) {
  return process_console().prompt(text, default_value, hide_input);
}

// Asks until it reads y, yes, n, no or an empty line, in upper or lower case; the empty line means
// default_value. With abort set, a "no" leaves as Abort instead of returning false. If no line can
// be read, the question ends with Unanswered, and yes_option, when given, is named as the way
// round it.
bool Console::confirm(std::string_view text, bool default_value, bool abort, std::string_view yes_option) {
  QuestionInterrupts interrupts;
  for (;;) {
    echo(std::string(text) + (default_value ? " [Y/n]: " : " [y/N]: "), false, false);
    auto line = read_line(false);
    if (!line) {
      // Taking the default here would let a script report success for work it never did.
      echo("");
      if (!yes_option.empty())
        throw Unanswered("No answer could be read; use " + std::string(yes_option) +
                         " to go ahead without the question");
      throw Unanswered("No answer could be read; run the command where it can ask the question");
    }
    std::string answer = *line;
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    bool value;
    if (answer.empty()) {
      value = default_value;
    } else if (answer == "y" || answer == "yes") {
      value = true;
    } else if (answer == "n" || answer == "no") {
      value = false;
    } else {
      echo("Error: invalid input", true);
      continue;
    }
    if (abort && !value) throw Abort();
    return value;
  }
}

// Returns the first non-empty line, or the default for an empty one; without a default it asks
// again. Unlike confirm(), it reports a missing answer as Abort, even when there is a default.
std::string Console::prompt(std::string_view text, const std::optional<std::string>& default_value, bool hide_input) {
  QuestionInterrupts interrupts;
  for (;;) {
    std::string shown(text);
    // A default for a hidden question is still used, but showing it would put on screen what the
    // hidden input keeps off it.
    if (default_value && !hide_input) shown += " [" + *default_value + "]";
    echo(shown + ": ", false, false);
    auto line = read_line(hide_input);
    if (!line) {
      echo("");
      throw Abort();
    }
    if (!line->empty()) return *line;
    if (default_value) return *default_value;
  }
}

// ---- the command tree --------------------------------------------------------------------------

std::unique_ptr<CLI::App> make_root(const std::string& program, const std::string& help, const std::string& version) {
  // One command tree per process: a new root forgets the hooks of any earlier tree.
  registry() = Registry{};
  auto app = std::make_unique<CLI::App>(help, program);
  registry().program = program;
  // The root counts as a group, so a wrong first word is reported as an unknown command and a bare
  // call shows the help.
  registry().groups[app.get()] = true;
  app->formatter(std::make_shared<HouseFormatter>());
  app->set_help_flag("--help", "Show this message and exit.");
  app->set_version_flag("--version", program + ", version " + version, "Show the version and exit.");
  // Zero is allowed so that a group named alone is no parse error: run() then prints its help. The
  // upper limit of one is what deepest() relies on.
  app->require_subcommand(0, 1);
  // An option that a subcommand does not know is not handed up to its parent, so the root's own
  // options have to stand before the command word.
  app->fallthrough(false);
  return app;
}

CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& help) {
  CLI::App* g = parent.add_subcommand(name, help);
  registry().groups[g] = true;
  g->formatter(parent.get_formatter());
  g->set_help_flag("--help", "Show this message and exit.");
  g->require_subcommand(0, 1);
  return g;
}

CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& help) {
  CLI::App* c = parent.add_subcommand(name, help);
  registry().groups[c] = false;
  c->formatter(parent.get_formatter());
  c->set_help_flag("--help", "Show this message and exit.");
  return c;
}

void on_run(CLI::App* command, std::function<void()> action) { registry().actions[command] = std::move(action); }

// The hook runs once the parse has succeeded and a command at or below this node was reached,
// after the hooks of the nodes above. Help requests do not trigger it. A second call for the same
// node replaces the first.
void before_commands(CLI::App* group, std::function<void()> hook) { registry().hooks[group] = std::move(hook); }

// ---- the declared command tree -----------------------------------------------------------------

namespace {

// A missing name is a mistake in a handler or a declaration, not in what the user typed, hence
// logic_error. The returned reference is valid as long as the entry stays in the map.
template <class Map>
const typename Map::mapped_type& lookup(const Map& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) throw std::logic_error("no parameter named '" + name + "'");
  return it->second;
}

std::string joined(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

// Creates the parameter's slot in args with its default and has CLI11 write the parsed value
// straight into that slot. The slot must therefore stay in place until the tree is gone: erasing
// it earlier would leave the option writing to freed memory.
void add_param(CLI::App* cmd, Args& args, const Param& p, std::vector<std::pair<std::string, CLI::Option*>>& given) {
  const std::string key = p.key();
  CLI::Option* opt = nullptr;
  switch (p.kind) {
    case Param::Kind::text:
      args.texts[key] = p.default_text;
      opt = cmd->add_option(p.names, args.texts[key], p.help);
      break;
    case Param::Kind::integer:
      args.integers[key] = p.default_integer;
      opt = cmd->add_option(p.names, args.integers[key], p.help);
      break;
    // Stored in the same map as a flag, but this option needs a word such as true or false after
    // it, while a flag takes none.
    case Param::Kind::boolean:
      args.flags[key] = false;
      opt = cmd->add_option(p.names, args.flags[key], p.help);
      break;
    case Param::Kind::flag:
      args.flags[key] = false;
      opt = cmd->add_flag(p.names, args.flags[key], p.help);
      break;
  }
  if (p.required) opt->required();
  if (!p.choices.empty()) {
    // No description: CLI11 would append the set to the type name shown in help.
    CLI::Validator member = CLI::IsMember(p.choices);
    member.description("");
    opt->check(member);
  }
  // An explicit type name wins over the choices. Otherwise the choices local and managed give
  // "[local|managed]", the bracketed form that metavar() leaves alone.
  if (!p.type_name.empty())
    opt->type_name(p.type_name);
  else if (!p.choices.empty())
    opt->type_name("[" + joined(p.choices, "|") + "]");
  given.emplace_back(key, opt);
}

}  // namespace

const std::string& Args::text(const std::string& name) const { return lookup(texts, name); }

// Returns a value only when the user gave the parameter; a default does not count. non_empty()
// asks the other question: there a default counts, and an empty string that the user typed does
// not.
std::optional<std::string> Args::given_text(const std::string& name) const {
  if (!given(name)) return std::nullopt;
  return text(name);
}

std::optional<std::string> Args::non_empty(const std::string& name) const {
  const std::string& value = text(name);
  if (value.empty()) return std::nullopt;
  return value;
}

int Args::integer(const std::string& name) const { return lookup(integers, name); }
bool Args::flag(const std::string& name) const { return lookup(flags, name); }
// A name that was not declared answers false, where text(), integer() and flag() throw.
bool Args::given(const std::string& name) const {
  auto it = seen.find(name);
  return it != seen.end() && it->second;
}

// The name under which handlers find the value: the first long name, else the first name, without
// its leading dashes and with inner dashes as underscores. "-p,--bolt-port" gives "bolt_port" and
// "-v" gives "v". A positional parameter keeps its name unchanged.
std::string Param::key() const {
  if (positional()) return names;
  std::string first_long, first_any;
  std::stringstream parts(names);
  for (std::string part; std::getline(parts, part, ',');) {
    if (first_any.empty()) first_any = part;
    if (first_long.empty() && part.rfind("--", 0) == 0) first_long = part;
  }
  std::string key = first_long.empty() ? first_any : first_long;
  key.erase(0, key.find_first_not_of('-'));
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

Param argument(std::string name, bool required) {
  Param p;
  p.names = std::move(name);
  p.required = required;
  return p;
}

Param integer_argument(std::string name) {
  Param p = argument(std::move(name));
  p.kind = Param::Kind::integer;
  return p;
}

Param option(std::string names, std::string help, std::string type_name) {
  Param p;
  p.names = std::move(names);
  p.help = std::move(help);
  p.type_name = std::move(type_name);
  return p;
}

Param required_option(std::string names, std::string help) {
  Param p = option(std::move(names), std::move(help));
  p.required = true;
  return p;
}

Param integer_option(std::string names, std::string help, int default_value) {
  Param p = option(std::move(names), std::move(help), "INTEGER");
  p.kind = Param::Kind::integer;
  p.default_integer = default_value;
  return p;
}

Param boolean_option(std::string names, std::string help) {
  Param p = option(std::move(names), std::move(help), "BOOLEAN");
  p.kind = Param::Kind::boolean;
  return p;
}

Param flag(std::string names, std::string help) {
  Param p = option(std::move(names), std::move(help));
  p.kind = Param::Kind::flag;
  return p;
}

// The default is not compared with the choices, since CLI11 checks what was typed; a default
// outside the list would reach the handler.
Param choice(std::string names, std::vector<std::string> choices, std::string default_value, std::string help) {
  Param p = option(std::move(names), std::move(help));
  p.choices = std::move(choices);
  p.default_text = std::move(default_value);
  return p;
}

Command command(std::string name, std::string help, std::vector<Param> params, Entry entry) {
  Command c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.params = std::move(params);
  c.entry = std::move(entry);
  return c;
}

Command group(std::string name, std::string help, std::vector<Command> commands) {
  Command c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.commands = std::move(commands);
  c.group = true;
  return c;
}

// A group that a module fills itself: attach names the function that mount() calls to build it,
// and extra_commands are mounted on the result afterwards.
Command attached(std::string name, std::string help, Entry attach, std::vector<Command> extra_commands) {
  Command c = group(std::move(name), std::move(help), std::move(extra_commands));
  c.attached = std::move(attach);
  return c;
}

// The console of the latest run(), or the process's own one when nothing has run since the tree
// was made.
Console& tree_console() { return *registry().console; }

void set_context_builder(ContextBuilder builder) { registry().context_builder = std::move(builder); }

// Returns null when no builder is set, so the caller has to check; call_handler() falls back to a
// plain Context instead.
std::unique_ptr<Context> tree_context(const Entry& entry, const Args& args) {
  const ContextBuilder& builder = registry().context_builder;
  return builder ? builder(entry, args, tree_console()) : nullptr;
}

namespace {

void call_handler(const Entry& entry, const Args& args, Console& console) {
  using Handler = void(const Args&, Context&);
  Handler* handler = nullptr;
  // Only the lookup stands inside the try. A runtime_error that the handler itself throws keeps
  // its type and reaches failure_status() unchanged.
  try {
    handler = module_loader::module_symbol<Handler>(entry.module_path, ("velmora_command_" + entry.name).c_str());
  } catch (const std::runtime_error& e) {
    throw CommandError(e.what());
  }
  // The builder is copied: a handler that calls a sibling may not outlive the one it runs under.
  const ContextBuilder builder = registry().context_builder;
  std::unique_ptr<Context> context = builder ? builder(entry, args, console) : nullptr;
  if (!context) context = std::make_unique<Context>(console);
  handler(args, *context);
}

}  // namespace

// Lets a command use a handler that knows its parameters by other names or expects preset texts.
// It works on a copy, because the original args may be the slots that CLI11 options are bound to.
void call_entry(const Entry& entry, const Args& args, Console& console) {
  if (entry.renamed.empty() && entry.fixed.empty()) return call_handler(entry, args, console);
  Args target = args;
  // The pairs are applied one after another to the same maps, so with a to b followed by b to c,
  // the value of a ends up under c. A value already stored under the new name is overwritten.
  for (const auto& names : entry.renamed) {
    const std::string& own = names.first;  // (a lambda cannot capture a structured binding in clang 14)
    const std::string& theirs = names.second;
    auto move = [&](auto& map) {
      if (auto it = map.find(own); it != map.end()) {
        // Copied out first, because erasing the entry destroys the value it refers to.
        auto value = it->second;
        map.erase(it);
        map[theirs] = value;
      }
    };
    move(target.texts);
    move(target.integers);
    move(target.flags);
    // The mark moves with the value, so given() answers correctly under the handler's name.
    move(target.seen);
  }
  // Set last, so a fixed text wins over what the user gave or a rename brought in. seen is left as
  // it is, so a fixed text alone does not count as given.
  for (const auto& [name, value] : entry.fixed) target.texts[name] = value;
  call_handler(entry, target, console);
}

// Null for an unknown name and for a group, which has no handler of its own to call.
const Command* root_command(const std::string& name) {
  auto it = registry().root_commands.find(name);
  return it == registry().root_commands.end() || it->second->group ? nullptr : it->second;
}

// Adds a declaration, and for a group everything beneath it, under parent and returns the new
// node. Declarations mounted on the root are remembered by address, so they must stay alive as
// long as root_command() may be asked for them.
CLI::App* mount(CLI::App& parent, const Command& declared, bool full) {
  if (parent.get_parent() == nullptr) registry().root_commands[declared.name] = &declared;
  // A short form with name and help, enough for the parent's list of commands and made without
  // loading a module. Even a group is entered here as a plain command without parameters or
  // action.
  if (!full) return add_command(parent, declared.name, declared.help);
  if (declared.attached) {
    using Attach = void(CLI::App&);
    try {
      module_loader::module_symbol<Attach>(declared.attached->module_path,
                                           ("velmora_attach_" + declared.attached->name).c_str())(parent);
    } catch (const module_loader::ModuleMissingError& e) {
      throw CommandError(e.what());
    } catch (const module_loader::ModuleSymbolError& e) {
      throw CommandError(e.what());
    }
    // The attach function must have added a subcommand under exactly the declared name; otherwise
    // CLI11 throws OptionNotFound here.
    CLI::App* app = parent.get_subcommand(declared.name);
    for (const Command& c : declared.commands) mount(*app, c);
    return app;
  }
  if (declared.group) {
    CLI::App* g = add_group(parent, declared.name, declared.help);
    for (const Command& c : declared.commands) mount(*g, c);
    return g;
  }
  CLI::App* cmd = add_command(parent, declared.name, declared.help);
  registry().args.push_back(std::make_unique<Args>());
  // The registry owns the object, so the pointer kept by the action below stays valid until the
  // next make_root().
  Args* args = registry().args.back().get();
  auto given = std::make_shared<std::vector<std::pair<std::string, CLI::Option*>>>();
  for (const Param& p : declared.params) add_param(cmd, *args, p, *given);
  on_run(cmd, [entry = declared.entry, args, given] {
    // Whether an option was typed is known only after the parse, so the marks are set when the
    // action runs. The console is likewise looked up at that moment, because run() sets it after
    // the tree is mounted.
    for (const auto& [key, opt] : *given) args->seen[key] = opt->count() > 0;
    call_entry(entry, *args, *registry().console);
  });
  return cmd;
}

namespace {

// The group whose command word is not one of its commands, and that word. CLI11 answers a --help
// further on before it sees the bad word; a command that does not exist is a usage error whatever
// follows it.
std::optional<std::pair<CLI::App*, std::string>> unknown_command(CLI::App& root, const std::vector<std::string>& args) {
  CLI::App* app = &root;
  for (const std::string& word : args) {
    // Stops at the first option or at a command, because the words after it may be option values
    // or arguments. For "db strat --help" the walk enters db and reports "strat" as unknown there.
    if (!is_group(app) || word.empty() || word[0] == '-') return std::nullopt;
    CLI::App* sub = nullptr;
    try {
      sub = app->get_subcommand(word);
    } catch (const CLI::OptionNotFound&) {
      return std::make_pair(app, word);
    }
    app = sub;
  }
  return std::nullopt;
}

// The first unknown option left over by a parse that failed for a missing argument: CLI11 checks
// requirements first, but "No such option" is what the user needs to hear.
std::optional<std::string> unknown_option(CLI::App& root) {
  // Looks at the deepest node first and then at its parents, since each node keeps its own
  // leftovers. A lone "-" is not taken for an option.
  for (CLI::App* app = deepest(root);; app = app->get_parent()) {
    for (const std::string& arg : app->remaining())
      if (arg.size() > 1 && arg[0] == '-') return arg;
    if (app == &root) return std::nullopt;
  }
}

// The exit status of the exception in flight, once its line is printed: the one mapping of what a
// command throws to how its invocation ends. A usage error shows the usage of usage_at when there
// is a tree to show it from. Anything that is no std::exception goes on.
int failure_status(Console& console, const CLI::App* usage_at) {
  try {
    // Rethrows the current exception so the handlers below can sort it by type. This works only
    // inside a catch block; with no exception in flight it would terminate the process. The
    // handler for std::exception has to stay last, or it would take the more specific types from
    // the others.
    throw;
  } catch (const Exit& e) {
    // Exit carries its own status and prints nothing.
    return e.code;
  } catch (const UsageError& e) {
    if (usage_at)
      print_usage_error(console, usage_at, e.what());
    else
      console.echo(std::string("Error: ") + e.what(), true);
    return 2;
  } catch (const BareUsageError& e) {
    console.echo(std::string("Error: ") + e.what(), true);
    return 2;
  } catch (const CommandError& e) {
    // A rendered error's line stands as it is.
    console.echo(dynamic_cast<const RenderedError*>(&e) ? std::string(e.what()) : std::string("Error: ") + e.what(),
                 true);
    if (!e.then.empty()) console.echo(e.then);
    return e.status;
  } catch (const Abort& e) {
    console.echo("Aborted!", true);
    return 1;
  } catch (const std::exception& e) {
    // Whatever a module lets through (a file that failed to parse, a failed system call, a
    // full disk) ends the command with its reason and status 1, never with an abort.
    console.echo(std::string("Error: ") + e.what(), true);
    return 1;
  }
}

// The parameters of a declared command with their defaults, as mounting it sets them.
Args default_args(const Command& declared) {
  // Must stay in step with add_param(): a kind handled there but not here would make the handler's
  // lookup throw when it is reached through call_command().
  Args args;
  for (const Param& p : declared.params) {
    const std::string key = p.key();
    if (p.kind == Param::Kind::text) args.texts[key] = p.default_text;
    if (p.kind == Param::Kind::integer) args.integers[key] = p.default_integer;
    if (p.kind == Param::Kind::boolean || p.kind == Param::Kind::flag) args.flags[key] = false;
    args.seen[key] = false;
  }
  return args;
}

}  // namespace

// Runs a declared command without a parse and collects its text and, on failure, its status.
// Required marks and choices are not checked and hooks do not run, since both belong to run(). A
// name in texts that is no text parameter throws logic_error to the caller instead of ending up in
// the outcome.
Outcome call_command(const Command& declared, const std::map<std::string, std::string>& texts,
                     std::function<std::optional<std::string>()> answers) {
  Args args = default_args(declared);
  for (const auto& [name, value] : texts) {
    if (!args.texts.count(name)) throw std::logic_error("command '" + declared.name + "' has no text '" + name + "'");
    args.texts[name] = value;
    args.seen[name] = true;
  }
  Outcome outcome;
  OutcomeConsole console(outcome, std::move(answers));
  try {
    call_entry(declared.entry, args, console);
  } catch (...) {
    outcome.status = failure_status(console, nullptr);
  }
  return outcome;
}

// Takes the arguments without the program's name and returns the exit status: 0 for a finished
// command, help or version, 2 for wrong usage, otherwise what failure_status() decides. The
// registry keeps the console's address after the return, so tree_console() must not be used once
// that console is gone.
int run(CLI::App& root, std::vector<std::string> args, Console& console) {
  registry().console = &console;
  if (auto bad = unknown_command(root, args)) {
    print_usage_error(console, bad->first, "No such command '" + bad->second + "'.");
    return 2;
  }
  // CLI11 takes the arguments reversed.
  std::reverse(args.begin(), args.end());
  try {
    // The inner try deals with the exceptions of CLI11's parse, the outer one with what hooks and
    // actions throw. The order of the inner handlers matters: RequiredError and Success derive
    // from ParseError, and CallForHelp from Success, so the general types must come later.
    try {
      root.parse(args);
    } catch (const CLI::RequiredError& e) {
      CLI::App* at = deepest(root);
      if (auto option = unknown_option(root)) {
        print_usage_error(console, at, "No such option: " + *option);
      } else {
        print_usage_error(console, at, usage_message(e, at));
      }
      return 2;
    } catch (const CLI::CallForHelp&) {
      // CLI11 passes this call on to the subcommand the parse reached, so "db start --help" shows
      // the help of start. The text already ends in a newline.
      console.echo(root.help(), false, false);
      return 0;
    } catch (const CLI::Success& e) {
      // The version flag ends here, with the version text as the exception's message.
      console.echo(e.what());
      return 0;
    } catch (const CLI::ParseError& e) {
      CLI::App* at = deepest(root);
      if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return 0;
      print_usage_error(console, at, usage_message(e, at));
      return 2;
    }
    CLI::App* target = deepest(root);
    if (is_group(target)) {
      // A group named without a command shows its help, as it would for --help.
      console.echo(target->help(), false, false);
      return 0;
    }
    std::vector<CLI::App*> chain;
    // The chain is gathered from the target up and then walked backwards, so for "db start" the
    // root's hook runs first, then that of db, then that of start, and the action last. A hook
    // that throws keeps the command from running.
    for (CLI::App* a = target; a != nullptr; a = a->get_parent()) chain.push_back(a);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto hook = registry().hooks.find(*it);
      if (hook != registry().hooks.end() && hook->second) hook->second();
    }
    auto action = registry().actions.find(target);
    if (action != registry().actions.end() && action->second) action->second();
    return 0;
  } catch (...) {
    return failure_status(console, deepest(root));
  }
}

// Building a tree can fail too, for instance when mount() cannot load a module. That failure is
// printed and given a status like any other, but without a usage line, because there is no tree to
// take it from.
int run(const std::function<std::unique_ptr<CLI::App>()>& make_root, std::vector<std::string> args, Console& console) {
  std::unique_ptr<CLI::App> root;
  try {
    root = make_root();
  } catch (...) {
    return failure_status(console, nullptr);
  }
  return run(*root, std::move(args), console);
}

// Gives work done outside a command tree the same ending: 0 on success, otherwise the printed
// reason and its status.
int guarded(const std::function<void()>& action, Console& console) {
  try {
    action();
    return 0;
  } catch (...) {
    return failure_status(console, nullptr);
  }
}

int run(CLI::App& root, int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 because the root already has the program's name from make_root().
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run(root, std::move(args));
}

}  // namespace velmora::platform::cli
