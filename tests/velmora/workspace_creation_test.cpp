// Workspace creation, selection and the quickstart guide, through the real `velmora` program and
// through the boundary run in-process beside it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "support/velmora_cli.h"
#include "support/temp_home.h"
#include "velmora/command_core.h"
#include "velmora/commands/init.h"
#include "velmora/core/workspace.h"

namespace velmora {
namespace {

using test::CliRun;
using test::velmora_run;

namespace fs = std::filesystem;

// Masks off the file type bits, so a regular file whose raw mode is 0100600 compares equal to
// 0600. The struct starts zeroed, so a path that can't be read yields 0 and fails a comparison
// with 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Splits on newlines and keeps the rest after the last one, even when empty: "a\nb\n" gives "a",
// "b" and "", and an empty text gives one empty line. Callers that count lines must allow for that
// extra entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound includes text.size() so that a text ending in a newline takes one more turn, which
  // pushes the empty rest and leaves through the break.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The offset must stay the same for a given name, since the port numbers expected further down are
// built on it: with 25 for demo, Bolt is 7687 + 25 = 7712 and HTTP is 7474 + 25 = 7499.
TEST(Ports, OffsetsFromTheDirectoryName) {
  EXPECT_EQ(commands::init::port_offset("demo"), 25);
  EXPECT_EQ(commands::init::port_offset("my-workspace"), 627);
}

TEST(Names, PlainDirectoryNamesOnly) {
  for (const char* ok : {"demo", "my-research", "a.b_c", "X1"}) EXPECT_TRUE(core::valid_workspace_name(ok)) << ok;
  // A name becomes one folder under the workspaces directory, so separators and dot names that
  // would lead elsewhere are refused, as are a leading dash, a leading dot and whitespace,
  // including a newline.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "-x", "a b", "x\ny", ".hidden"})
    EXPECT_FALSE(core::valid_workspace_name(bad)) << bad;
}

// Walks through everything a plain init leaves behind: the workspace's files and their modes, the
// recorded configuration, the compose file that must agree with it, the global configuration and
// the printed next steps.
TEST(Init, LocalWorkspaceHasEveryPart) {
  test::TempHome home;
  CliRun r = velmora_run({"init", "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path ws = home / ".velmora" / "workspaces" / "demo";
  for (const char* entry :
       {"docker-compose.yml", "agent", "velmora.yaml", "subagents", "research", "artifacts", ".gitignore"})
    EXPECT_TRUE(fs::exists(ws / entry)) << entry;
  // A local database gets its credentials through velmora.yaml and the compose file, so no .env is
  // written; the managed type is the one that gets it at creation.
  EXPECT_FALSE(fs::exists(ws / ".env"));
  // Both files hold the database password in clear text, hence read and write for the owner alone.
  EXPECT_EQ(mode_of(ws / "velmora.yaml"), 0600u);
  EXPECT_EQ(mode_of(ws / "docker-compose.yml"), 0600u);

  Json cfg = platform::yaml::load_file(ws / "velmora.yaml");
  EXPECT_EQ(cfg["version"], "1.0");
  EXPECT_EQ(cfg["name"], "demo");
  EXPECT_EQ(cfg["tool_agents"], Json::array());
  EXPECT_EQ(
      cfg["main_agent"],
      (Json{{"name", "workspace/demo"}, {"type", "researcher"}, {"version", "0.1.0"}, {"created_from", "scratch"}}));
  const Json& db = cfg["database"];
  EXPECT_EQ(db["container"], "velmora-demo-neo4j");
  // Both ports move by the same offset, 25 for demo, from the bases 7687 and 7474 that the compose
  // file still uses inside the container.
  EXPECT_EQ(db["bolt_port"], 7712);
  EXPECT_EQ(db["http_port"], 7499);
  // Sixteen random bytes, written as hex; the compose file gives the server the same password.
  const std::string password = db["auth"]["password"];
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Which of the two runtimes gets recorded is left open here, so the test passes with either.
  EXPECT_TRUE(cfg["runtime"] == "local" || cfg["runtime"] == "docker") << cfg["runtime"];

  std::string compose = platform::fs::read_file(ws / "docker-compose.yml");
  EXPECT_NE(compose.find("      - NEO4J_AUTH=neo4j/" + password + "\n"), std::string::npos);
  EXPECT_NE(compose.find("\"127.0.0.1:7499:7474\"  # HTTP/Browser port\n"), std::string::npos);
  EXPECT_NE(compose.find("\"127.0.0.1:7712:7687\"  # Bolt port\n"), std::string::npos);
  EXPECT_NE(compose.find("    name: velmora-demo-logs\n"), std::string::npos);
  EXPECT_EQ(compose.back(), '\n');

  std::string ignore = platform::fs::read_file(ws / ".gitignore");
  // Thirteen entries without a final newline means twelve newlines; adding one at the end would
  // make lines_of return fourteen.
  EXPECT_EQ(lines_of(ignore).size(), 13u);
  EXPECT_NE(ignore.back(), '\n');

  Json global = platform::yaml::load_file(home / ".velmora" / "config.yaml");
  // Init also selects the new workspace, recording its full path rather than its name, so later
  // commands can run without --ws.
  EXPECT_EQ(global["current_workspace"], ws.string());
  EXPECT_EQ(global["user"], (Json{{"name", ""}, {"email", ""}}));
  EXPECT_EQ(mode_of(home / ".velmora" / "config.yaml"), 0600u);

  auto out = lines_of(r.out);
  ASSERT_GE(out.size(), 9u);
  EXPECT_EQ(out[0], "✓ Workspace 'demo' created");
  EXPECT_EQ(out[2], "Next: velmora ws env demo");
  EXPECT_EQ(out[4], "Add one of these LLM API key:");
  // The key names sit in a padded column: two spaces, twelve characters of name and ten of padding
  // make the 24 compared here.
  EXPECT_EQ(out[5].substr(0, 24), "  GROQ_API_KEY          ");
  EXPECT_EQ(out[8].substr(0, 24), "  ANTHROPIC_API_KEY     ");
  // Beside the keys: the mock backend and the bundled agent.
  EXPECT_EQ(out[9], "Or, to try it without a key, the mock backend: LLM_PROVIDER=mock in the workspace's .env");
  EXPECT_EQ(out[12], "  velmora agent install ./agents/research --ws demo");
}

// A refusal is reported on stderr but still exits with 0, so a script has to read the message. The
// password is random on each creation, so a rewritten velmora.yaml would differ from the copy
// taken before.
TEST(Init, SecondRunIsRefusedAndChangesNothing) {
  test::TempHome home;
  ASSERT_EQ(velmora_run({"init", "demo"}).status, 0);
  fs::path cfg = home / ".velmora" / "workspaces" / "demo" / "velmora.yaml";
  std::string before = platform::fs::read_file(cfg);
  CliRun again = velmora_run({"init", "demo"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "Error: Directory " + (home / ".velmora" / "workspaces" / "demo").string() +
                           " already exists and is not empty\n");
  EXPECT_EQ(platform::fs::read_file(cfg), before);
}

TEST(Init, CollidingPortsMoveToTheNextFreeOffset) {
  test::TempHome home;
  ASSERT_EQ(velmora_run({"init", "demo"}).status, 0);
  // A second workspace that already claims demo's ports, then demo created again elsewhere.
  fs::path ws = home / ".velmora" / "workspaces" / "demo";
  // The move keeps velmora.yaml, and with it the claim on 7712 and 7499, while freeing the demo
  // folder so that the second init is not refused as non-empty. Offset 25 is then taken and 26
  // gives 7713 and 7500.
  fs::rename(ws, home / ".velmora" / "workspaces" / "other");
  CliRun r = velmora_run({"init", "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Note: ports 7712/7499 belong to another workspace; using 7713/7500"), std::string::npos);
  EXPECT_EQ(platform::yaml::load_file(ws / "velmora.yaml")["database"]["bolt_port"], 7713);
}

// A managed database runs elsewhere, so there is no compose file; the workspace gets an .env with
// a token placeholder for the user to replace, and its database is marked as not provisioned.
TEST(Init, ManagedWorkspaceGetsAnEnvFile) {
  test::TempHome home;
  CliRun r = velmora_run({"init", "demo", "--db-type", "managed"});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path ws = home / ".velmora" / "workspaces" / "demo";
  EXPECT_FALSE(fs::exists(ws / "docker-compose.yml"));
  auto env = lines_of(platform::fs::read_file(ws / ".env"));
  ASSERT_EQ(env.size(), 4u);  // three lines and the empty rest after the last newline
  EXPECT_EQ(env[0], "# Velmora Environment Variables");
  EXPECT_EQ(env[1].substr(0, 38), "VELMORA_API_TOKEN=YOUR_API_TOKEN_HERE_");
  // The fixed part of the line is 38 characters long and is followed by a 16-character suffix, of
  // which only the length is checked.
  EXPECT_EQ(env[1].size(), 38u + 16u);
  EXPECT_EQ(env[2], "VELMORA_WORKSPACE_ID=demo");
  EXPECT_EQ(mode_of(ws / ".env"), 0600u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // note has to come before the success line.
  EXPECT_EQ(r.out.rfind("  Note: Update .env with your API token\n✓ Workspace 'demo' created", 0), 0u);
  EXPECT_EQ(platform::yaml::load_file(ws / "velmora.yaml")["database"]["status"], "not_provisioned");
}

// The same failure ends differently by route: init exits with 1 and adds a help hint on stdout,
// while ws create exits with 0. The error text on stderr is identical.
TEST(Init, ExternalDatabase) {
  test::TempHome home;
  CliRun missing = velmora_run({"init", "demo", "--db-type", "external"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error creating workspace: External database requires --db-uri\n");
  EXPECT_EQ(missing.out, "\nFor help, run: velmora init --help\n");
  CliRun shortcut = velmora_run({"ws", "create", "demo2", "--db-type", "external"});
  EXPECT_EQ(shortcut.status, 0);
  EXPECT_EQ(shortcut.err, "Error creating workspace: External database requires --db-uri\n");
  // A failed creation leaves no folder that would look like a workspace.
  EXPECT_FALSE(fs::exists(home / ".velmora" / "workspaces" / "demo"));
  EXPECT_FALSE(fs::exists(home / ".velmora" / "workspaces" / "demo2"));

  CliRun ok =
      velmora_run({"init", "demo", "--db-type", "external", "--db-uri", "bolt://db.example:7687"}, "alice\nprompt\n");
  ASSERT_EQ(ok.status, 0) << ok.err;
  Json db = platform::yaml::load_file(home / ".velmora" / "workspaces" / "demo" / "velmora.yaml")["database"];
  EXPECT_EQ(db["uri"], "bolt://db.example:7687");
  // The whole auth object is compared, so a password or any further key stored beside the method
  // and user name would fail here.
  EXPECT_EQ(db["auth"], (Json{{"method", "prompt"}, {"username", "alice"}}));
}

// Covers input that ends before the first answer and names that are refused. Neither may leave a
// folder, since a half-made one would block a later init of the same name.
TEST(Init, InterruptedQuestionAndBadNames) {
  test::TempHome home;
  // No terminal for the questions: the reason, the answers it needs and how to give them.
  CliRun r = velmora_run({"init", "demo", "--db-type", "external", "--db-uri", "bolt://x:1"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error creating workspace: An external database needs two answers, its user and where its "
                       "password is kept, and they were not given. Answer them in a terminal, or on standard input: "
                       "printf '<user>\\nenvironment\\n' | velmora init demo --db-type external --db-uri <uri>\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(home / ".velmora" / "workspaces" / "demo"));
  CliRun bad = velmora_run({"init", "../escape"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Invalid workspace name '../escape'"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / ".velmora" / "escape"));
  // An unknown database type exits with 2, which sets it apart from a creation that was attempted
  // and failed with 1.
  EXPECT_EQ(velmora_run({"init", "demo", "--db-type", "cloud"}).status, 2);
}

// Runs `velmora args...` with a standard input that stays open, waits until its standard output
// shows `question`, sends SIGINT and hands back how it ended and what it wrote on stderr.
struct Interrupted {
  // Stays -1 when the pipes can't be made, a value no finished child yields, so the caller's
  // status check fails.
  int status = -1;
  std::string err;
};
Interrupted interrupt_at_question(const std::vector<std::string>& args, const std::string& question) {
  // Three pipes stand in for the child's standard streams. The parent keeps in[1] open and writes
  // nothing to it, so the child blocks at its question instead of seeing the end of its input.
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The originals are closed once duplicated, leaving the child with descriptors 0, 1 and 2 as
    // its only ends of these pipes.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<std::string> argv_text{test::velmora_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // execv wants a null-terminated array of mutable pointers. They point into argv_text, which
    // must therefore be complete before the first pointer is taken and stay unchanged after that.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit ends the child at once, without running the test
    // program's exit handlers or continuing with its tests in a second process.
    _exit(127);
  }
  // The parent gives up the child's ends; while it held a write end of out or err itself, reading
  // those pipes would never reach the end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::string shown;
  char buf[512];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Output may arrive in pieces, so it is gathered and the whole text searched each time. A child
  // that exits early ends the loop through a read of 0.
  while (shown.find(question) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  // A moment for the question's read to begin, as a person's Ctrl-C always gives it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid, SIGINT);
  Interrupted result;
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child still runs, so this polls every 20 ms. Past the
  // deadline the child is killed and then reaped with a blocking wait, leaving no zombie.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) result.err.append(buf, static_cast<size_t>(n));
  // Follows the shell's convention for signals: a child ended by SIGINT (2) gives 130 and one
  // ended by SIGKILL (9) gives 137, so neither can pass for an ordinary exit with 1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (int fd : {in[1], out[0], err[0]}) close(fd);
  return result;
}

TEST(Init, CtrlCAtAQuestionIsAnErrorThatLeavesNothingBehind) {
  test::TempHome home;
  Interrupted r =
      interrupt_at_question({"init", "demo", "--db-type", "external", "--db-uri", "bolt://x:1"}, "Database username");
  // Status 1, not 130, shows that the program turned the interrupt into its own error and exited
  // normally, with the same message as when the input simply ends.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("Error creating workspace: An external database needs two answers", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(home / ".velmora" / "workspaces" / "demo"));
}

// The user's own global password is the new workspace's; the published default never is.
TEST(Init, TheUsersOwnGlobalPasswordIsWritten) {
  struct Case {
    const char* global_password;  // nullptr: the setting is absent
    bool kept;
  };
  // The first password holds a colon, quotes, a space and a hash, which YAML would misread if
  // written unquoted, so it also tests the quoting in both files. The other two cases must end in
  // a generated password of 32 characters.
  for (const Case& c : {Case{"my own: 'pass' #1", true}, Case{"gorvelin", false}, Case{nullptr, false}}) {
    // A new home for each case, so neither the global setting nor the demo workspace of the case
    // before carries over.
    test::TempHome home;
    fs::create_directories(home / ".velmora");
    if (c.global_password)
      platform::fs::write_file_atomic(home / ".velmora" / "config.yaml",
                                      platform::yaml::dump(Json{{"neo4j", {{"password", c.global_password}}}}));
    ASSERT_EQ(velmora_run({"init", "demo"}).status, 0);
    fs::path ws = home / ".velmora" / "workspaces" / "demo";
    const std::string written = platform::yaml::load_file(ws / "velmora.yaml")["database"]["auth"]["password"];
    if (c.kept)
      EXPECT_EQ(written, c.global_password);
    else
      EXPECT_EQ(written.size(), 32u) << written;
    Json compose = platform::yaml::load_file(ws / "docker-compose.yml");
    // Compared after parsing rather than as text, since the quoting around the special characters
    // may vary. The server and the client settings must hold the same password or the login would
    // fail.
    EXPECT_EQ(compose["services"]["neo4j"]["environment"][0], "NEO4J_AUTH=neo4j/" + written);
  }
}

// --here makes the workspace in the current directory only where the commands then find it, the
// workspaces folder; elsewhere it refuses before it creates anything or changes the current one.
TEST(Init, HereMakesOnlyAWorkspaceTheCommandsFind) {
  // The two refused cases come first, in a project folder outside the workspaces directory. In the
  // accepted ones a name makes a subfolder of the current directory, while "." turns that
  // directory itself into the workspace and takes its name, here dot.
  test::TempHome home;
  const fs::path workspaces = home / ".velmora" / "workspaces";
  const fs::path project = home / "project";
  fs::create_directories(project / "empty");
  fs::create_directories(workspaces / "dot");
  struct Case {
    std::vector<std::string> args;
    fs::path cwd, made;  // made: the workspace folder, or empty when refused
  } cases[] = {
      {{"init", "demo", "--here"}, project, {}},
      {{"init", ".", "--here"}, project / "empty", {}},
      {{"init", "demo", "--here", "--from-agent", "velmora/orvane"}, workspaces, workspaces / "demo"},
      {{"init", ".", "--here"}, workspaces / "dot", workspaces / "dot"},
  };
  for (const auto& c : cases) {
    CliRun r = velmora_run(c.args, "", c.cwd);
    if (c.made.empty()) {
      EXPECT_EQ(r.status, 1) << c.cwd;
      EXPECT_NE(r.err.find("--here would make the workspace in " + c.cwd.string()), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(project / "demo"));
      EXPECT_TRUE(fs::is_empty(project / "empty"));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    // The workspace announced and made current is the one the commands act on.
    CliRun info = velmora_run({"workspace", "info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err.find("not found"), std::string::npos) << info.err;
    EXPECT_NE(velmora_run({"current"}).out.find("Current workspace: " + c.made.filename().string()), std::string::npos);
  }
  EXPECT_EQ(platform::yaml::load_file(workspaces / "demo" / "velmora.yaml")["main_agent"]["created_from"],
            "velmora/orvane");
}

// The steps build on each other: no configuration at all, a failed selection, a successful one, a
// selected folder that has vanished, and finally a configuration file with nothing in it.
TEST(UseAndCurrent, RecordAndShowTheCurrentWorkspace) {
  test::TempHome home;
  CliRun none = velmora_run({"current"});
  EXPECT_EQ(none.out, "No configuration found\nInitialize a workspace with 'velmora init <name>'\n");
  CliRun missing = velmora_run({"use", "nope"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.err, "Error: Workspace 'nope' not found\n");
  // A failed selection must not create the file, or the next call of current would no longer
  // report that there is no configuration.
  EXPECT_FALSE(fs::exists(home / ".velmora" / "config.yaml"));

  fs::path ws = home / ".velmora" / "workspaces" / "my-research";
  // An empty folder is enough for use, which does not ask for a velmora.yaml inside.
  fs::create_directories(ws);
  EXPECT_EQ(velmora_run({"use", "my-research"}).out, "✓ Now using workspace: my-research\n");
  Json global = platform::yaml::load_file(home / ".velmora" / "config.yaml");
  EXPECT_EQ(global, (Json{{"current_workspace", ws.string()}}));
  EXPECT_EQ(velmora_run({"current"}).out, "Current workspace: my-research\nPath: " + ws.string() + "\n");

  fs::remove_all(ws);
  // The name and path stay on stdout and the warning goes to stderr, so the recorded selection is
  // still shown though its folder is gone.
  CliRun gone = velmora_run({"current"});
  EXPECT_EQ(gone.out, "Current workspace: my-research\nPath: " + ws.string() +
                          "\nUse 'velmora use <workspace>' to set a different one\n");
  EXPECT_EQ(gone.err, "Warning: This workspace no longer exists\n");

  // Truncates the file rather than removing it: an existing but empty configuration gives "No
  // workspace set", a missing one "No configuration found".
  std::ofstream(home / ".velmora" / "config.yaml") << "";
  EXPECT_EQ(velmora_run({"current"}).out, "No workspace set\nUse 'velmora use <workspace>' to set one\n");

  // A directory whose name the name check refuses is told so, not "not found".
  fs::create_directories(home / ".velmora" / "workspaces" / "my ws");
  CliRun spaced = velmora_run({"use", "my ws"});
  EXPECT_EQ(spaced.err.rfind("Error: Invalid workspace name 'my ws': ", 0), 0u) << spaced.err;
}

TEST(UseAndCurrent, SetdefaultIsUse) {
  test::TempHome home;
  fs::create_directories(home / ".velmora" / "workspaces" / "w");
  // An unrelated setting is put in first to prove that selecting a workspace merges into the file:
  // the port 6390 must still be there afterwards.
  std::ofstream(home / ".velmora" / "config.yaml") << "redis:\n  port: 6390\n";
  EXPECT_EQ(velmora_run({"ws", "setdefault", "w"}).out, "✓ Now using workspace: w\n");
  Json global = platform::yaml::load_file(home / ".velmora" / "config.yaml");
  EXPECT_EQ(global["redis"]["port"], 6390);
  EXPECT_EQ(global["current_workspace"], (home / ".velmora" / "workspaces" / "w").string());
}

// The steps name the bundled agent and the mock backend beside the registry and the API keys.
TEST(Quickstart, TwentyOneLines) {
  test::TempHome home;
  CliRun r = velmora_run({"quickstart"});
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 22u);  // twenty-one lines and the empty rest after the last newline
  EXPECT_EQ(lines[1], "  Velmora Quickstart");
  EXPECT_EQ(lines[3], "  1. Create workspace");
  EXPECT_EQ(lines[6], "  2. Set your LLM API key (or LLM_PROVIDER=mock: the mock backend, no key)");
  EXPECT_EQ(lines[10], "     velmora agent install velmora/orvane --ws my-research");
  EXPECT_EQ(lines[11], "     velmora agent install ./agents/research --ws my-research");
  EXPECT_EQ(lines[14], "     velmora research \"What causes Alzheimer's?\" --ws my-research");
  EXPECT_EQ(lines[19].rfind("  Docs: ", 0), 0u);
}

// A caller that hands the boundary an output and answers (a test, a command running a sibling)
// receives every line and question of these commands, on the stream the program writes it to:
// run in-process, each step of one session says what the program says in a HOME of its own.
TEST(InProcess, TheCommandsPrintAndAskOnTheCallersConsoleAsTheProgramDoes) {
  struct Step {
    std::vector<std::string> args;
    std::vector<std::string> answers;
  };
  // The order matters, because later steps rely on what earlier ones left: the third creates
  // north, the fourth is refused because it exists, and the rest act on it. Three answers serve
  // two questions, as "nope" is used up by a rejected choice.
  const std::vector<Step> session = {
      {{"quickstart"}, {}},
      {{"current"}, {}},
      // A wrong choice is told on stderr and asked again.
      {{"init", "north", "--db-type", "external", "--db-uri", "bolt://127.0.0.1:9"}, {"alice", "nope", "environment"}},
      {{"init", "north"}, {}},
      {{"use", "north"}, {}},
      {{"current"}, {}},
      {{"inv", "rename", "x", "y", "--ws", "north"}, {}},
      {{"stop-research", "--ws", "north"}, {}},
      {{"db", "status", "--ws", "north"}, {}},
  };
  // Replaces each occurrence of the home path with a fixed marker, since the two runs live in
  // different folders: a path such as /tmp/h1/.velmora becomes <home>/.velmora in both and can be
  // compared.
  auto in_home = [](const fs::path& home, std::string text) {
    for (size_t at = text.find(home.string()); at != std::string::npos; at = text.find(home.string(), at))
      text.replace(at, home.string().size(), "<home>");
    return text;
  };
  // The real program plays the whole session first, and its results are kept by step number as the
  // expected values for the in-process run. The block closes that home before the second one is
  // opened.
  std::vector<CliRun> program;
  {
    test::TempHome home;
    for (const Step& step : session) {
      std::string input;
      for (const auto& answer : step.answers) input += answer + "\n";
      CliRun r = velmora_run(step.args, input);
      program.push_back({r.status, in_home(home.path(), r.out), in_home(home.path(), r.err)});
    }
  }
  test::TempHome home;
  for (size_t i = 0; i < session.size(); ++i) {
    const Step& step = session[i];
    // Some steps share their first argument, so the trace adds the last one to help tell which of
    // them failed.
    SCOPED_TRACE(step.args[0] + " " + step.args.back());
    platform::cli::Outcome outcome;
    // Starts over at each step, so answers left unused by one command can't leak into the next.
    // Running out returns nullopt, the counterpart of standard input coming to its end in the
    // program's run.
    size_t next = 0;
    command_core::Services services{.output = &outcome, .answers = [&]() -> std::optional<std::string> {
                                      if (next == step.answers.size()) return std::nullopt;
                                      return step.answers[next++];
                                    }};
    command_core::run_command(step.args, services);
    EXPECT_EQ(outcome.status, program[i].status);
    EXPECT_EQ(in_home(home.path(), outcome.out), program[i].out);
    EXPECT_EQ(in_home(home.path(), outcome.err), program[i].err);
  }
  // Equal output alone would also hold if both runs skipped the question, so the prompt and the
  // rejection of "nope" are looked for in the third step's recorded text, each on its own stream.
  EXPECT_NE(program[2].out.find("Credential storage method (environment, prompt) [environment]: "), std::string::npos)
      << program[2].out;
  EXPECT_NE(program[2].err.find("Error: 'nope' is not one of"), std::string::npos) << program[2].err;
}

}  // namespace
}  // namespace velmora
