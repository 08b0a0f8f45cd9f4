/*
 * Runs the workspace config, setport and env commands against a temporary home and checks both
 * what they print and what they leave on disk. The fixture writes a workspace named alpha, sends
 * each command through the guarded boundary with a recording console, and answers its questions
 * from a queue. Files are compared as raw bytes where a refused command must write nothing, and as
 * parsed YAML where a change is expected. The env tests add fake editors found through EDITOR and
 * VISUAL. One test goes through the real command line instead, to cover argument parsing.
 */
#include "velmora/commands/workspace_settings.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/cli.h"
#include "platform/yaml.h"
#include "support/declared_context.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "velmora/command_core.h"
#include "velmora/constants.h"

namespace ws = velmora::commands::workspace;
namespace cli = velmora::platform::cli;
namespace yaml = velmora::platform::yaml;
namespace fs = std::filesystem;
using velmora::Json;

namespace {

// Reads in binary mode so that before-and-after comparisons notice any changed byte, including
// formatting that a YAML comparison would overlook.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories first and replaces existing content, so tests can place files
// in directories that do not exist yet.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Output {
  std::string out, err;
};

// The temporary home is a member, so it is in place before SetUp asks for the workspaces
// directory. The starting configuration has no port, which the "Not set" and contains("port")
// checks depend on.
class Settings : public testing::Test {
 protected:
  void SetUp() override {
    ws_dir = velmora::constants::WORKSPACES_DIR() / "alpha";
    spit(ws_dir / "velmora.yaml", "name: alpha\ndatabase:\n  type: local\n  bolt_port: 7687\n");
  }

  // What the command prints, its errors as the boundary prints them; each of them ends it with
  // status 0.
  template <class F>
  Output capture(F&& f) {
    // Cleared in place, because the console keeps writing to this same object. Without it, a
    // second capture in a test would also return the first one's text.
    outcome = {};
    const int status = cli::guarded(f, console);
    EXPECT_EQ(status, 0) << outcome.err;
    return {outcome.out, outcome.err};
  }

  // The commands as the boundary runs them, their workspace resolved from its name first.
  void run_config(const std::string& name, const std::string& key, const std::string& value) {
    // config and setport take their workspace from the argument "name".
    velmora::test::with_context({"workspace", "config"}, {{"name", name}}, console,
                                [&](const auto& ctx) { ws::config(ctx, key, value); });
  }
  void run_setport(const std::string& name, int port) {
    velmora::test::with_context({"workspace", "setport"}, {{"name", name}}, console,
                                [&](const auto& ctx) { ws::setport(ctx, port); });
  }
  void run_env(const std::string& name) {
    // env takes its workspace from the argument "workspace", not "name" as the other two do.
    velmora::test::with_context({"workspace", "env"}, {{"workspace", name}}, console,
                                [](const auto& ctx) { ws::env(ctx); });
  }

  Json config_doc() { return yaml::load_file(ws_dir / "velmora.yaml"); }
  fs::path cluster(const std::string& file) { return velmora::constants::CLUSTERS_DIR() / file; }

  velmora::test::TempHome home;
  fs::path ws_dir;
  // The questions' answers, one a question; none left is no answer.
  std::deque<std::string> answers;
  // Must stay declared before console, which is built on it; members are initialised in order of
  // declaration.
  cli::Outcome outcome;
  cli::OutcomeConsole console{outcome, [this]() -> std::optional<std::string> {
                                if (answers.empty()) return std::nullopt;
                                std::string a = answers.front();
                                answers.pop_front();
                                return a;
                              }};
};

TEST_F(Settings, ConfigConvertsKnownKeysToTheirTypes) {
  struct Case {
    std::string key, value;
    Json stored;
    std::string shown;
  };
  // For debug, "YES" counts as true whatever its case, and other text is false; " yes" is false
  // because blanks are not trimmed. Integers do allow surrounding blanks and a plus sign, so "
  // +7000 " becomes 7000. version is a text key, so "2" stays a string.
  const Case cases[] = {
      {"debug", "YES", true, "True"},    {"debug", "maybe", false, "False"},          {"debug", " yes", false, "False"},
      {"version", "2", "2", "2"},        {"author", "Ann Lee", "Ann Lee", "Ann Lee"}, {"port", " +7000 ", 7000, "7000"},
      {"port", "70000", 70000, "70000"},
  };
  for (const auto& c : cases) {
    auto o = capture([&] { run_config("alpha", c.key, c.value); });
    EXPECT_EQ(o.err, "") << c.key << "=" << c.value;
    EXPECT_EQ(o.out, "✓ Set " + c.key + " to " + c.shown + " in workspace 'alpha'\n");
    // The comparison is typed: the string "2" and the number 2 are different values, so this
    // checks the conversion as well as the text.
    EXPECT_EQ(config_doc()[c.key], c.stored) << c.key << "=" << c.value;
  }
  // Masking with perms::all leaves the plain mode bits, so the file must be exactly 0600 after a
  // write.
  EXPECT_EQ(fs::status(ws_dir / "velmora.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Settings, ConfigDottedKeysNestIntoMappings) {
  // Setting one nested key must leave its siblings, type and bolt_port, in place.
  capture([&] { run_config("alpha", "database.timeout", "30"); });
  Json doc = config_doc();
  EXPECT_EQ(doc["database"]["timeout"], 30);
  EXPECT_EQ(doc["database"]["type"], "local");
  EXPECT_EQ(doc["database"]["bolt_port"], 7687);

  // There is no agent mapping yet, so the command has to create it on the way down.
  capture([&] { run_config("alpha", "agent.timeout", "5"); });
  EXPECT_EQ(config_doc()["agent"]["timeout"], 5);

  // A segment holding a value that is not a mapping cannot be descended into.
  std::string before = slurp(ws_dir / "velmora.yaml");
  // name.first is not a recognized key, so the question comes first; only a yes lets the command
  // get as far as the text value "alpha" that blocks the path.
  answers = {"y"};
  auto o = capture([&] { run_config("alpha", "name.first", "x"); });
  EXPECT_NE(o.err.find("Error: "), std::string::npos);
  EXPECT_EQ(slurp(ws_dir / "velmora.yaml"), before);
}

TEST_F(Settings, ConfigRefusesBadIntegersBeforeLookingForTheWorkspace) {
  std::string before = slurp(ws_dir / "velmora.yaml");
  // A fraction, nothing at all, trailing letters, a hexadecimal form and a number too large for 64
  // bits. The whole text must be one decimal integer in range.
  for (const char* v : {"7.5", "", "12abc", "0x10", "99999999999999999999"}) {
    auto o = capture([&] { run_config("alpha", "port", v); });
    EXPECT_EQ(o.err, "Error: port expects int value\n") << v;
  }
  EXPECT_EQ(slurp(ws_dir / "velmora.yaml"), before);

  // ghost does not exist, yet the value is what gets reported, so conversion comes before the
  // workspace lookup.
  auto o = capture([&] { run_config("ghost", "agent.timeout", "soon"); });
  EXPECT_EQ(o.err, "Error: agent.timeout expects int value\n");
}

TEST_F(Settings, ConfigUnknownKeyAsksFirst) {
  std::string before = slurp(ws_dir / "velmora.yaml");
  answers = {"n"};
  auto o = capture([&] { run_config("alpha", "notes.owner", "team"); });
  EXPECT_NE(o.out.find("Warning: 'notes.owner' is not a recognized configuration key"), std::string::npos);
  EXPECT_EQ(o.out.find("✓"), std::string::npos);
  EXPECT_EQ(slurp(ws_dir / "velmora.yaml"), before);

  answers = {"y"};
  capture([&] { run_config("alpha", "notes.owner", "team"); });
  EXPECT_EQ(config_doc()["notes"]["owner"], "team");

  // Case matters: Port is not port.
  answers = {"y"};
  // As an unrecognized key, Port has no type to convert to, so "12" is stored as text.
  capture([&] { run_config("alpha", "Port", "12"); });
  EXPECT_EQ(config_doc()["Port"], "12");

  // Missing workspace is reported only after the question is answered yes.
  answers = {"y"};
  o = capture([&] { run_config("ghost", "colour", "red"); });
  EXPECT_NE(o.out.find("Warning: 'colour'"), std::string::npos);
  EXPECT_EQ(o.err, "Error: Workspace 'ghost' not found\n");
}

TEST_F(Settings, WorkspaceChecksForBothCommands) {
  fs::create_directories(velmora::constants::WORKSPACES_DIR() / "bare");
  EXPECT_EQ(capture([&] { run_config("bare", "author", "x"); }).err, "Error: No velmora.yaml in workspace\n");
  // Port 0 is invalid too, but the workspace errors win, which shows that setport checks the port
  // after the workspace.
  EXPECT_EQ(capture([&] { run_setport("bare", 0); }).err, "Error: No configuration file in workspace 'bare'\n");
  EXPECT_EQ(capture([&] { run_setport("ghost", 0); }).err, "Error: Workspace 'ghost' not found\n");
  // A name that climbs out of the workspaces directory is no workspace.
  spit(velmora::constants::WORKSPACES_DIR().parent_path() / "velmora.yaml", "a: 1\n");
  // The file just written sits where ".." would lead, so a name merely joined to the path would
  // find a configuration to edit.
  EXPECT_EQ(
      capture([&] { run_config("..", "author", "x"); }).err,
      "Error: Invalid workspace name '..': use letters, digits, '.', '_' and '-', starting with a letter or digit\n");
  // This path leads back to the real alpha, so it is refused for its form and not because nothing
  // is there.
  EXPECT_EQ(
      capture([&] { run_env("../workspaces/alpha"); }).err,
      "Error: Invalid workspace name '../workspaces/alpha': use letters, digits, '.', '_' and '-', starting with a letter or digit\n");
}

// alpha's own membership at 7000 must not block alpha from taking 7000, while beta's 7100 must.
// The cluster without a members key has to be passed over without an error.
TEST_F(Settings, PortConflictsWithOtherClusterMembersOnly) {
  spit(cluster("one.yaml"), "name: one\nmembers:\n- name: alpha\n  port: 7000\n- name: beta\n  port: 7100\n");
  spit(cluster("empty.yaml"), "name: empty\nrouting: all-to-all\n");
  std::string c1 = slurp(cluster("one.yaml"));

  auto o = capture([&] { run_config("alpha", "port", "7000"); });
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(config_doc()["port"], 7000);

  std::string before = slurp(ws_dir / "velmora.yaml");
  o = capture([&] { run_config("alpha", "port", "7100"); });
  EXPECT_EQ(o.err, "Error: Port 7100 already used by beta in cluster one\n");
  EXPECT_EQ(slurp(ws_dir / "velmora.yaml"), before);
  o = capture([&] { run_setport("alpha", 7100); });
  EXPECT_EQ(o.err, "Error: Port 7100 already used by beta in cluster one\n");
  EXPECT_EQ(slurp(ws_dir / "velmora.yaml"), before);
  EXPECT_EQ(slurp(cluster("one.yaml")), c1);  // config never rewrites clusters
}

TEST_F(Settings, SetportUpdatesConfigAndMemberships) {
  // A free port keeps the in-use question from being asked; no answers are queued here.
  static const int port = velmora::test::free_port();
  const std::string p = std::to_string(port);
  Output o_ = capture([&] { run_setport("alpha", port); });
  EXPECT_EQ(o_.out, "✓ Updated port for workspace 'alpha'\n  Old port: Not set\n  New port: " + p + "\n");
  EXPECT_EQ(config_doc()["port"], port);

  // Four situations: b has an outdated port for alpha, a has alpha without a port, c already has
  // the right one, and d lies in a subdirectory, which is not searched.
  spit(cluster("b.yaml"), "name: bee\nrouting: all-to-all\nmembers:\n- name: alpha\n  port: 1\n  type: local\n");
  spit(cluster("a.yaml"), "name: ay\nmembers:\n- name: gamma\n  port: 2\n- name: alpha\n");
  spit(cluster("c.yaml"), "name: cee\nmembers:\n- name: alpha\n  port: " + p + "\n");
  spit(cluster("sub/d.yaml"), "name: dee\nmembers:\n- name: alpha\n  port: 9\n");
  std::string c_before = slurp(cluster("c.yaml"));

  o_ = capture([&] { run_setport("alpha", port); });
  EXPECT_NE(o_.out.find("  Old port: " + p + "\n  New port: " + p + "\n  Updated in clusters: "), std::string::npos);
  // Both changed clusters named, in directory order; the unchanged one is not rewritten.
  EXPECT_TRUE(o_.out.find("bee") != std::string::npos && o_.out.find("ay") != std::string::npos);
  // Only clusters that really changed are listed, so cee must be missing from the output as well
  // as untouched on disk.
  EXPECT_EQ(o_.out.find("cee"), std::string::npos);
  EXPECT_EQ(slurp(cluster("c.yaml")), c_before);

  Json b = yaml::load_file(cluster("b.yaml"));
  // The member's port goes from 1 to the new value, while its type and the cluster's routing
  // survive the rewrite.
  EXPECT_EQ(b["members"][0]["port"], port);
  EXPECT_EQ(b["members"][0]["type"], "local");
  EXPECT_EQ(b["routing"], "all-to-all");
  Json a = yaml::load_file(cluster("a.yaml"));
  // Members are matched by name and not by position: gamma keeps 2, and alpha, second in the list,
  // gains a port it did not have.
  EXPECT_EQ(a["members"][0]["port"], 2);
  EXPECT_EQ(a["members"][1]["port"], port);
  EXPECT_EQ(yaml::load_file(cluster("sub/d.yaml"))["members"][0]["port"], 9);

  // Same port again: nothing left to update in the clusters.
  o_ = capture([&] { run_setport("alpha", port); });
  EXPECT_EQ(o_.out.find("Updated in clusters"), std::string::npos);
}

// A port is 1 to 65535: anything else is refused and nothing is written.
TEST_F(Settings, SetportRefusesWhatIsNoPort) {
  const std::string before = slurp(ws_dir / "velmora.yaml");
  // 0 and 65536 are the nearest values outside the range, so an off-by-one in either bound would
  // show.
  for (int port : {0, -1, 65536}) {
    Output o = capture([&] { run_setport("alpha", port); });
    EXPECT_EQ(o.err, "Error: Port " + std::to_string(port) + " is not between 1 and 65535\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(slurp(ws_dir / "velmora.yaml"), before);
  }
}

TEST_F(Settings, SetportProbesThePortAndAsks) {
  // The port is left at zero for the system to choose one, and getsockname reads it back. The
  // socket stays open through both runs so that the probe finds the port taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  std::string before = slurp(ws_dir / "velmora.yaml");
  answers = {"n"};
  auto o = capture([&] { run_setport("alpha", port); });
  // The warning goes to stderr, and a no leaves the configuration as it was. The status is still
  // 0, which capture checks.
  EXPECT_EQ(o.err, "Warning: Port " + std::to_string(port) + " appears to be in use on this system\n");
  EXPECT_EQ(o.out.find("✓"), std::string::npos);
  EXPECT_EQ(slurp(ws_dir / "velmora.yaml"), before);

  answers = {"y"};
  o = capture([&] { run_setport("alpha", port); });
  EXPECT_NE(o.out.find("  New port: " + std::to_string(port)), std::string::npos);
  EXPECT_EQ(config_doc()["port"], port);
  ::close(fd);

  // No answer is queued and the stored port must stay, so an impossible port is refused outright.
  o = capture([&] { run_setport("alpha", 70000); });
  EXPECT_NE(o.err.find("Error: "), std::string::npos);
  EXPECT_EQ(config_doc()["port"], port);
}

// The status of cli::run is kept in rc, because capture itself only sees a function that returned
// normally and so expects 0.
TEST_F(Settings, CommandLineReachesTheHandlers) {
  auto root = velmora::command_core::build_cli();
  Output o;
  int rc = 0;
  o = capture([&] { rc = cli::run(*root, {"workspace", "config", "alpha", "author", "Bo"}, console); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(config_doc()["author"], "Bo");
  // "abc" fails in argument parsing with status 2, whereas "0" below is a valid integer that
  // parses and is then refused by the handler with its own message.
  o = capture([&] { rc = cli::run(*root, {"workspace", "setport", "alpha", "abc"}, console); });
  EXPECT_EQ(rc, 2);
  EXPECT_FALSE(config_doc().contains("port"));
  o = capture([&] { rc = cli::run(*root, {"workspace", "setport", "alpha", "0"}, console); });
  EXPECT_EQ(o.err, "Error: Port 0 is not between 1 and 65535\n");
  EXPECT_FALSE(config_doc().contains("port"));
  const int port = velmora::test::free_port();
  o = capture([&] { rc = cli::run(*root, {"workspace", "setport", "alpha", std::to_string(port)}, console); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(config_doc()["port"], port);
  // The workspace name is required, so leaving it out is a usage error with status 2.
  o = capture([&] { rc = cli::run(*root, {"workspace", "env"}, console); });
  EXPECT_EQ(rc, 2);
}

// Adds fake programs that log their calls and a guard for the environment variables, so that env
// starts a known editor instead of a real one.
class EnvFile : public Settings {
 protected:
  velmora::test::FakePrograms fakes;
  velmora::test::EnvGuard env_vars;
  fs::path env_file() { return ws_dir / ".env"; }
};

TEST_F(EnvFile, CreatesTemplateOwnerOnlyBeforeTheEditorRuns) {
  env_vars.set("EDITOR", "myedit");
  fs::path seen = home / "seen";
  // The fake editor records the file's mode at the moment it runs. Checking after the command
  // would not show whether the file was already 0600 when it was opened for typing in a key.
  fakes.add_script("myedit", "stat -c %a \"$1\" > '" + seen.string() + "'");
  auto o = capture([&] { run_env("alpha"); });
  // One call with a single argument, the path of the .env file.
  EXPECT_EQ(fakes.calls("myedit"), (std::vector<std::vector<std::string>>{{env_file().string()}}));
  EXPECT_EQ(slurp(seen), "600\n");

  std::string t = slurp(env_file());
  std::vector<std::string> lines;
  std::stringstream ss(t);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(lines[0], "# Velmora Workspace Environment Variables");
  EXPECT_EQ(lines[3], "# " + std::string(77, '='));
  // The template selects mistral, and accordingly MISTRAL_API_KEY is the one key line below that
  // is not commented out.
  EXPECT_EQ(lines[8], "LLM_PROVIDER=mistral");
  // Comments stand on lines of their own, so a key typed in place reaches the agent alone.
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 14, lines.end()),
      (std::vector<std::string>{
          "# Mistral: https://console.mistral.ai/api-keys", "MISTRAL_API_KEY=", "# Groq: https://console.groq.com/keys",
          "#GROQ_API_KEY=", "# OpenAI: https://platform.openai.com/api-keys",
          "#OPENAI_API_KEY=", "# Anthropic: https://console.anthropic.com/settings/keys", "#ANTHROPIC_API_KEY="}));

  // Everything before "Next:" is compared exactly; the rest is searched in pieces, leaving the
  // address where agents are found open.
  EXPECT_EQ(o.out.substr(0, o.out.find("Next:")), "✓ Created .env\n✓ Environment variables saved\n\n");
  EXPECT_NE(o.out.find("Next: velmora agent install <account/agent> --ws alpha\n"
                       "      Example: velmora agent install velmora/orvane --ws alpha\n"
                       "      Find agents at: "),
            std::string::npos);
  EXPECT_NE(o.out.find("/agents\n"), std::string::npos);
  EXPECT_NE(o.out.find("      Or the bundled research agent: velmora agent install ./agents/research --ws alpha\n"
                       "      (LLM_PROVIDER=mock in .env runs it on the mock backend, without a key)\n"),
            std::string::npos)
      << o.out;
}

TEST_F(EnvFile, ExistingFileKeepsContentAndGetsOwnerOnly) {
  spit(env_file(), "GRAPH_URI=neo4j+s://x\n");
  // Starting from 0777 makes the check for 0600 meaningful: the command has to tighten a file it
  // did not create, without touching its content.
  fs::permissions(env_file(), fs::perms::all);
  spit(ws_dir / "agent" / "sub" / "x.py", "");
  spit(ws_dir / "agent" / "notes.txt", "");
  env_vars.set("EDITOR", "myedit");
  fakes.add("myedit");
  auto o = capture([&] { run_env("alpha"); });
  EXPECT_EQ(o.out.find("Created"), std::string::npos);
  EXPECT_EQ(slurp(env_file()), "GRAPH_URI=neo4j+s://x\n");
  EXPECT_EQ(fs::status(env_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(o.out.find("velmora agent install"), std::string::npos);  // no *.py directly in agent/

  // A Python file directly in agent/ counts as an installed agent, so the suggested next step
  // changes from installing one to asking a question.
  spit(ws_dir / "agent" / "main.py", "");
  o = capture([&] { run_env("alpha"); });
  EXPECT_NE(o.out.find("Next: velmora research \"Your question\" --ws alpha\n"), std::string::npos);
  EXPECT_EQ(o.out.find("agent install"), std::string::npos);
}

TEST_F(EnvFile, ChoosesTheEditor) {
  fakes.add("nano");
  fakes.add("vis");
  fakes.add("ed1");
  struct Case {
    std::optional<std::string> editor, visual;
    std::string ran;
  };
  // EDITOR decides whenever it is set, even to an empty string: the second row runs nano and not
  // vis. VISUAL is consulted only when EDITOR is unset, and nano is the last resort.
  const Case cases[] = {
      {std::nullopt, "vis", "vis"},
      {"", "vis", "nano"},
      {std::nullopt, std::nullopt, "nano"},
      {"ed1", "vis", "ed1"},
  };
  for (const auto& c : cases) {
    // The logs are emptied for each case, since nano is expected twice and its count would
    // otherwise reach 2.
    for (const char* p : {"nano", "vis", "ed1"}) fakes.clear_log(p);
    if (c.editor)
      env_vars.set("EDITOR", *c.editor);
    else
      env_vars.unset("EDITOR");
    if (c.visual)
      env_vars.set("VISUAL", *c.visual);
    else
      env_vars.unset("VISUAL");
    capture([&] { run_env("alpha"); });
    EXPECT_EQ(fakes.calls(c.ran).size(), 1u) << c.ran;
  }
}

TEST_F(EnvFile, EditorFailures) {
  env_vars.set("EDITOR", "ed1");
  fakes.add("ed1", "", 3);
  // When the editor fails, the command neither claims that the variables were saved nor suggests a
  // next step.
  auto o = capture([&] { run_env("alpha"); });
  EXPECT_NE(o.out.find("Editor closed\n"), std::string::npos);
  EXPECT_EQ(o.out.find("saved"), std::string::npos);
  EXPECT_EQ(o.out.find("Next:"), std::string::npos);

  // The value is taken as one program name and not split at the blank, so "ed1 --wait" is not
  // found even though ed1 exists.
  env_vars.set("EDITOR", "ed1 --wait");
  o = capture([&] { run_env("alpha"); });
  EXPECT_EQ(o.err, "Editor 'ed1 --wait' not found\n");
  // The exact match also shows that no second "Created .env" is printed, as the file remains from
  // the run above.
  EXPECT_EQ(o.out, "Set EDITOR environment variable or edit manually: " + env_file().string() + "\n");
  // The one call is from the first run; the second never reached ed1.
  EXPECT_EQ(fakes.calls("ed1").size(), 1u);
}

}  // namespace
