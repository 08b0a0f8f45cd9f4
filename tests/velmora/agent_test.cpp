// Agent kinds, installed agent packages with their verifier, and the agent commands.
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"
#include "velmora/constants.h"
#include "platform/fs.h"
#include "velmora/commands/agent.h"
#include "velmora/core/agent_host.h"
#include "velmora/errors.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::velmora_run;
using types::AgentType;

std::vector<std::string> names(const std::vector<types::InterfaceType>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.emplace_back(t.name);
  return out;
}

TEST(AgentKinds, RequiredInterfaces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names(types::get_required_interfaces(AgentType::RESEARCHER)),
            (V{"IQueryable", "IResearchable", "IMergeable"}));
  EXPECT_EQ(names(types::get_required_interfaces(AgentType::ANALYZER)), (V{"IQueryable", "IResearchable"}));
  EXPECT_EQ(names(types::get_required_interfaces(AgentType::KNOWLEDGE_BASE)), (V{"IQueryable"}));
  EXPECT_EQ(names(types::get_required_interfaces(AgentType::ORCHESTRATOR)), (V{"IQueryable"}));
  EXPECT_TRUE(types::get_required_interfaces(AgentType::TRANSFORMER).empty());
  EXPECT_TRUE(types::get_required_interfaces(AgentType::CUSTOM).empty());
  EXPECT_TRUE(types::get_required_interfaces(std::string_view("researcher")).empty());
  EXPECT_EQ(types::agent_type_from_value("knowledge_base"), AgentType::KNOWLEDGE_BASE);
  for (const char* bad : {"Knowledge_base", "knowledge-base", "KNOWLEDGE_BASE", ""})
    EXPECT_THROW(types::agent_type_from_value(bad), std::invalid_argument) << bad;
}

fs::path package(const std::string& dir_name, const std::string& manifest, const std::string& script = "") {
  fs::path dir = constants::AGENTS_DIR() / dir_name;
  fs::create_directories(dir);
  std::ofstream(dir / "agent.yaml") << manifest;
  if (!script.empty()) std::ofstream(dir / "Agent.py") << script;
  return dir;
}

TEST(AgentHost, ManifestKindAndInterfaces) {
  test::TempHome home;
  package("velmora_orvane", "name: velmora/orvane\ntype: researcher\nversion: 2\n");
  core::Agent researcher("velmora/orvane");
  EXPECT_TRUE(researcher.supports_interface("IMergeable"));
  EXPECT_FALSE(researcher.supports_interface("iqueryable"));
  EXPECT_FALSE(researcher.supports_interface("IAnalyzable"));
  EXPECT_FALSE(researcher.query("MATCH (n) RETURN n").has_value());
  Json info = researcher.info();
  EXPECT_EQ(info["version"], 2);
  EXPECT_EQ(info["interfaces"], Json::array({"IQueryable", "IResearchable", "IMergeable"}));
  EXPECT_EQ(info["path"], (constants::AGENTS_DIR() / "velmora_orvane").string());

  package("a_b_c", "interfaces: [IQueryable]\n");
  core::Agent custom("a/b/c");
  EXPECT_EQ(custom.type(), AgentType::CUSTOM);
  EXPECT_FALSE(custom.supports_interface("IQueryable"));
  EXPECT_THROW(custom.query("RETURN 1"), InvalidAgentError);
  EXPECT_EQ(custom.info()["version"], "unknown");

  try {
    core::Agent missing("someone/nothing");
    FAIL();
  } catch (const AgentNotFoundError& e) {
    EXPECT_STREQ(e.what(), "Agent someone/nothing not found");
  }
  package("bad", "type: Researcher\n");
  EXPECT_THROW(core::Agent("bad"), std::invalid_argument);
}

TEST(AgentHost, VerifierReadsTheEntryScriptWithoutRunningIt) {
  test::TempHome home;
  std::string kb_script =
      "import os\nos.system('touch RAN')\nclass Agent:\n    def query(self, cypher):\n        return []\n";
  fs::path dir = package("kb", "type: knowledge_base\n", kb_script);
  core::Agent kb("kb");
  EXPECT_FALSE(kb.verify());  // schema is missing
  types::InterfaceVerifier v;
  EXPECT_EQ(v.missing_operations(dir.string(), AgentType::KNOWLEDGE_BASE),
            (std::vector<std::string>{"IQueryable.schema"}));
  std::ofstream(dir / "Agent.py", std::ios::app) << "    async def schema(self):\n        return {}\n";
  EXPECT_TRUE(core::Agent("kb").verify());
  EXPECT_FALSE(fs::exists(dir / "RAN"));
  EXPECT_FALSE(v.verify_at_install((home / "nowhere").string(), AgentType::CUSTOM));
}

class AgentCommands : public testing::Test {
 protected:
  void SetUp() override {
    ws_ = home_ / ".velmora" / "workspaces" / "w";
    fs::create_directories(ws_ / "logs");
  }
  test::TempHome home_;
  fs::path ws_;
};

TEST_F(AgentCommands, StatusReadsThePidFile) {
  EXPECT_EQ(velmora_run({"agent", "status", "nope"}).err, "Error: Workspace 'nope' not found\n");
  EXPECT_EQ(velmora_run({"agent", "status", "w"}).out, "✗ Agent not running\n\nTo start: velmora start w\n");
  // A live process that is not this workspace's agent (a recycled PID): the file is stale, as
  // research and stop-research judge it too.
  platform::process::ProcessSpec stranger;
  stranger.argv = {"sleep", "30"};
  pid_t other = platform::process::spawn_detached(stranger);
  std::ofstream(ws_ / ".agent.pid") << other << "\nabcd1234";
  EXPECT_EQ(velmora_run({"agent", "status", "w"}).out, "✗ Agent not running (stale PID file)\n");
  EXPECT_FALSE(fs::exists(ws_ / ".agent.pid"));
  ::kill(other, SIGKILL);

  fs::create_directories(ws_ / "agent");
  std::ofstream(ws_ / "agent" / "Agent.py") << "import time\ntime.sleep(30)\n";
  platform::process::ProcessSpec agent;
  agent.argv = {"python3", "Agent.py"};
  agent.cwd = ws_ / "agent";
  pid_t pid = platform::process::spawn_detached(agent);
  for (int i = 0; i < 200; ++i) {  // until the child runs the interpreter
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find("Agent.py") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(ws_ / ".agent.pid") << pid << "\nabcd1234";
  EXPECT_EQ(velmora_run({"agent", "status", "w"}).out,
            "✓ Agent running (PID: " + std::to_string(pid) +
                ")\n\nTo view logs: velmora agent logs w -f\nTo stop: velmora stop w\n");
  ::kill(pid, SIGKILL);
  std::ofstream(ws_ / ".agent.pid") << "abc";
  EXPECT_EQ(velmora_run({"agent", "status", "w"}).out, "✗ Agent not running (stale PID file)\n");
  EXPECT_FALSE(fs::exists(ws_ / ".agent.pid"));
}

TEST_F(AgentCommands, LogsWithAndWithoutTail) {
  const auto unknown = velmora_run({"agent", "logs", "nope"});
  EXPECT_EQ(unknown.err, "Error: Workspace 'nope' not found\n");
  EXPECT_EQ(unknown.status, 0);
  auto missing = velmora_run({"agent", "logs", "w"});
  EXPECT_EQ(missing.err, "No log file found.\n");
  EXPECT_NE(missing.out.find("Expected location: " + (ws_ / "logs" / "agent.log").string()), std::string::npos);
  std::ofstream(ws_ / "logs" / "agent.log").close();
  EXPECT_EQ(velmora_run({"agent", "logs", "w", "-f"}).out,
            "Log file exists but is empty.\nThe agent may have just started or produced no output yet.\n");
  {
    std::ofstream log(ws_ / "logs" / "agent.log");
    for (int i = 1; i <= 120; ++i) log << "line " << i << "\n";
  }
  EXPECT_EQ(velmora_run({"agent", "logs", "w", "-n", "2"}).out, "line 119\nline 120\n");  // the real tail

  test::FakePrograms fakes;
  fakes.add("tail", "", 1);  // a tail that fails: the command reads the log itself
  auto fallback = velmora_run({"agent", "logs", "w", "-n", "100"});
  EXPECT_EQ(fallback.out.rfind("Showing last 100 of 120 lines:\n\nline 21\n", 0), 0u) << fallback.out;
  auto all = velmora_run({"agent", "logs", "w", "-n", "500"});
  EXPECT_EQ(all.out.rfind("Showing all 120 lines (requested 500):\n\nline 1\n", 0), 0u);
  EXPECT_EQ(velmora_run({"agent", "logs", "w", "-n", "x"}).status, 2);
}

// `agent logs -f` into a pipe or a file: the last lines and each new one as plain text, and the
// following ends with velmora, whether a SIGTERM or a SIGINT reaches velmora alone.
TEST_F(AgentCommands, FollowingIntoAFileIsPlainAndEndsWithVelmora) {
  const fs::path log = ws_ / "logs" / "agent.log";
  for (int sig : {SIGTERM, SIGINT}) {
    {
      std::ofstream out(log, std::ios::trunc);
      for (int i = 1; i <= 12; ++i) out << "\033[92m[save    ]\033[0m line " << i << "\n";
    }
    const fs::path output = home_ / ("follow-" + std::to_string(sig) + ".out");
    const pid_t velmora = test::velmora_spawn({"agent", "logs", "w", "-f"}, output);
    auto wait_for = [&](const std::string& text) {
      for (int i = 0; i < 500; ++i) {
        if (fs::exists(output) && platform::fs::read_file(output).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    EXPECT_TRUE(wait_for("[save    ] line 12\n")) << "signal " << sig;
    std::ofstream(log, std::ios::app) << "\033[1;31mlater\033[0m\n";
    EXPECT_TRUE(wait_for("later\n")) << "signal " << sig;
    const std::vector<pid_t> children = test::child_processes(velmora);
    ::kill(velmora, sig);
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ended = !platform::process::pid_alive(velmora);
      for (pid_t child : children) ended = ended && !platform::process::pid_alive(child);
    }
    EXPECT_TRUE(ended) << "signal " << sig;
    if (!ended) {
      for (pid_t child : children) ::kill(child, SIGKILL);
      ::kill(velmora, SIGKILL);
    }
    const std::string shown = platform::fs::read_file(output);
    EXPECT_EQ(shown.find('\033'), std::string::npos) << shown;
    EXPECT_EQ(shown.rfind("[save    ] line 3\n", 0), 0u) << shown;  // the last ten lines first
  }
}

TEST_F(AgentCommands, InstallFromALocalDirectory) {
  std::ofstream(ws_ / "velmora.yaml") << "name: w\nmain_agent:\n  name: workspace/w\n";
  fs::path pkg = home_ / "my-agent";
  fs::create_directories(pkg);
  std::ofstream(pkg / "agent.yaml") << "name: me/my-agent\ntype: researcher\n";
  std::ofstream(pkg / "Agent.py") << "print('hi')\n";
  auto r = velmora_run({"agent", "install", pkg.string(), "--ws", "w"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(ws_ / "agent" / "Agent.py")) << r.out << r.err;
  EXPECT_EQ(velmora_run({"agent", "install", pkg.string()}).status, 2);  // --ws is required
}

TEST_F(AgentCommands, InitWritesAStarterProgram) {
  auto missing = velmora_run({"agent", "init", "nope"});
  EXPECT_EQ(missing.err, "Error: Workspace 'nope' not found\n");
  EXPECT_EQ(missing.out, "Create it first: velmora init nope\n");
  EXPECT_FALSE(fs::exists(home_ / ".velmora" / "workspaces" / "nope"));

  auto made = velmora_run({"agent", "init", "w"});
  EXPECT_EQ(made.out.rfind("✓ Created researcher agent for w\n  File: " + (ws_ / "agent.py").string() + "\n", 0), 0u)
      << made.out;
  EXPECT_EQ(platform::fs::read_file(ws_ / "requirements.txt"), "neo4j\naiohttp\npyyaml\n");
  EXPECT_NE(platform::fs::read_file(ws_ / "agent.py").find("class ResearcherAgent"), std::string::npos);

  std::ofstream(ws_ / "requirements.txt") << "mine\n";
  auto declined = velmora_run({"agent", "init", "w", "--type", "basic"}, "n\n");
  EXPECT_NE(platform::fs::read_file(ws_ / "agent.py").find("class ResearcherAgent"), std::string::npos);
  auto replaced = velmora_run({"agent", "init", "w", "--type", "analyzer"}, "y\n");
  EXPECT_NE(platform::fs::read_file(ws_ / "agent.py").find("class AnalyzerAgent"), std::string::npos);
  EXPECT_EQ(platform::fs::read_file(ws_ / "requirements.txt"), "mine\n");
  EXPECT_EQ(velmora_run({"agent", "init", "w", "--type", "other"}).status, 2);

  // Every template is a valid program for the interpreter.
  for (const auto& code : {commands::agent::create_researcher_agent_code(),
                           commands::agent::create_analyzer_agent_code(), commands::agent::create_basic_agent_code()}) {
    platform::process::ProcessSpec check;
    check.argv = {"python3", "-c", "import ast, sys; ast.parse(sys.stdin.read())"};
    check.stdin_data = code;
    auto r = platform::process::run(check);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

}  // namespace
}  // namespace velmora
