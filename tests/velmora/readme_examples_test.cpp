// The README's examples against the real program, so that the two cannot drift apart: every
// command line of its shell blocks names a command that exists, and the example of a Neo4j
// elsewhere runs as written, a local graph server standing in for the remote one.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/graphd_server.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::velmora_run;

constexpr const char* kProgram = "build/bin/velmora";

// The lines of every ```sh block of the README, block by block.
std::vector<std::vector<std::string>> shell_blocks() {
  std::istringstream readme(platform::fs::read_file(test::source_dir() / "README.md"));
  std::vector<std::vector<std::string>> blocks;
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    const std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (!inside && trimmed == "```sh") {
      inside = true;
      blocks.emplace_back();
    } else if (inside && trimmed == "```") {
      inside = false;
    } else if (inside) {
      blocks.back().push_back(trimmed);
    }
  }
  return blocks;
}

// A shell line as its words, with quotes as the shell reads them and the comment cut off; "&&"
// separates commands.
std::vector<std::vector<std::string>> commands_of(const std::string& line) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool in_word = false;
  char quote = 0;
  auto end_word = [&] {
    if (!in_word) return;
    if (word == "&&")
      commands.emplace_back();
    else
      commands.back().push_back(word);
    word.clear();
    in_word = false;
  };
  for (char c : line) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      end_word();
    } else if (c == '#' && !in_word) {
      break;
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  return commands;
}

// The program's commands of the README, each as its arguments.
std::vector<std::vector<std::string>> readme_commands() {
  std::vector<std::vector<std::string>> found;
  for (const auto& block : shell_blocks())
    for (const auto& line : block)
      for (auto& words : commands_of(line))
        if (!words.empty() && words[0] == kProgram) found.emplace_back(words.begin() + 1, words.end());
  return found;
}

TEST(ReadmeExamples, EveryCommandLineNamesACommandThatExists) {
  test::TempHome home;
  const auto commands = readme_commands();
  ASSERT_GE(commands.size(), 10u);  // the parse found the examples at all
  for (auto args : commands) {
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    args.push_back("--help");
    CliRun r = velmora_run(args);
    EXPECT_EQ(r.status, 0) << "velmora" << shown << "\n" << r.err;
    EXPECT_NE(r.out.find("Usage: velmora "), std::string::npos) << "velmora" << shown;
  }
}

// The block that shows a Neo4j elsewhere, run line by line: the address is the stand-in's, the
// password goes where the example exports it, and init's questions get the answers a user gives.
TEST(ReadmeExamples, TheDatabaseElsewhereExampleRuns) {
  if (!test::GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
  test::TempHome home;
  test::GraphdServer server;
  test::EnvGuard env;
  env.set("VELMORA_RUNTIME", "local");
  std::vector<std::string> block;
  for (const auto& b : shell_blocks())
    for (const auto& line : b)
      if (line.find("--db-type external") != std::string::npos) block = b;
  ASSERT_FALSE(block.empty()) << "the README shows no external database";

  bool queried = false;
  for (const auto& line : block) {
    for (auto words : commands_of(line)) {
      if (words.empty()) continue;
      if (words[0] == "export") {
        ASSERT_EQ(words.size(), 2u) << line;
        ASSERT_EQ(words[1].rfind("NEO4J_PASSWORD=", 0), 0u) << line;
        env.set("NEO4J_PASSWORD", server.password());
        continue;
      }
      ASSERT_EQ(words[0], kProgram) << line;
      std::vector<std::string> args(words.begin() + 1, words.end());
      std::string input;
      for (auto& a : args)
        if (a.find("://graph.example.com") != std::string::npos) a = server.uri();
      if (args[0] == "init") input = server.user() + "\nenvironment\n";
      CliRun r = velmora_run(args, input, test::source_dir());
      EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
      EXPECT_EQ(r.err.find("Error"), std::string::npos) << line << "\n" << r.err;
      if (args[0] == "db" && args[1] == "query") {
        EXPECT_NE(r.out.find("\"nodes\": 0"), std::string::npos) << r.out;
        queried = true;
      }
    }
  }
  EXPECT_TRUE(queried) << "the example runs no query";
}

// The "Using it" block, run line by line in a new HOME from the top of the repository: the
// bundled agent on the mock backend, research on the investigation `inv create` made, its log
// followed a moment, then every stop. Ports are free ones in place of the block's, and every
// outside service the run could reach points at a closed loopback port.
TEST(ReadmeExamples, TheUsingItBlockRuns) {
  if (!test::GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
  if (!test::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  test::TempHome home;
  test::EnvGuard env;
  env.set("VELMORA_RUNTIME", "local");
  env.set("VELMORA_MAX_ITERATIONS", "1");
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());
  for (const char* var : {"VELMORA_HF_ENDPOINT", "VELMORA_PUBMED_URL", "VELMORA_OPENALEX_URL",
                          "VELMORA_SEMANTIC_SCHOLAR_URL", "VELMORA_BIORXIV_API", "VELMORA_ARXIV_URL",
                          "VELMORA_PERPLEXITY_URL", "VELMORA_MISTRAL_URL", "VELMORA_GOOGLE_SEARCH_URL"})
    env.set(var, closed);
  fs::create_directories(home / ".velmora");
  std::ofstream(home / ".velmora" / "config.yaml") << "redis:\n  port: " << test::free_port() << "\n";
  std::vector<std::string> block;
  for (const auto& b : shell_blocks())
    if (!b.empty() && b[0].rfind(std::string(kProgram) + " init demo", 0) == 0) block = b;
  ASSERT_FALSE(block.empty()) << "the README has no \"Using it\" block";

  const fs::path ws = home / ".velmora" / "workspaces" / "demo";
  std::string investigation;
  for (const auto& line : block) {
    for (auto words : commands_of(line)) {
      if (words.empty()) continue;
      if (words[0] == "echo") {  // echo "TEXT" >> ~/PATH
        ASSERT_EQ(words.size(), 4u) << line;
        ASSERT_EQ(words[2], ">>") << line;
        ASSERT_EQ(words[3].rfind("~/", 0), 0u) << line;
        std::ofstream(home / words[3].substr(2), std::ios::app) << words[1] << "\n";
        continue;
      }
      ASSERT_EQ(words[0], kProgram) << line;
      std::vector<std::string> args(words.begin() + 1, words.end());
      for (auto& a : args) {
        if (a == "<id>") a = investigation;
        if (a == "6380" || a == "9101") a = std::to_string(test::free_port());
      }
      const bool follows = args[0] == "agent" && args.back() == "-f";
      CliRun r = velmora_run(args, "", test::source_dir(), std::chrono::seconds(follows ? 3 : 120));
      if (!follows) {
        EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
      }
      EXPECT_EQ(r.err.find("Error"), std::string::npos) << line << "\n" << r.err;
      EXPECT_EQ(r.err.find("No agent installed"), std::string::npos) << line << "\n" << r.err;
      if (args[0] == "init") {
        // Free ports in place of the ones the name gives, so parallel runs never meet.
        const int bolt = test::free_port();
        Json cfg = platform::yaml::load_file(ws / "velmora.yaml");
        const int given = cfg["database"]["bolt_port"].get<int>();
        cfg["database"]["bolt_port"] = bolt;
        platform::fs::write_file_atomic(ws / "velmora.yaml", platform::yaml::dump(cfg), 0600);
        std::string compose = platform::fs::read_file(ws / "docker-compose.yml");
        compose = platform::text::replace_all(compose, "127.0.0.1:" + std::to_string(given) + ":7687",
                                              "127.0.0.1:" + std::to_string(bolt) + ":7687");
        platform::fs::write_file_atomic(ws / "docker-compose.yml", compose, 0600);
      }
      if (args[0] == "inv" && args[1] == "create") {
        const std::string marker = "✓ Created investigation: ";
        ASSERT_NE(r.out.find(marker), std::string::npos) << r.out;
        investigation = r.out.substr(r.out.find(marker) + marker.size(), 8);
      }
      if (args[0] == "research") {
        EXPECT_NE(r.out.find("✓ Resuming investigation: " + investigation), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("✓ Velmorating (PID: "), std::string::npos) << r.out;
      }
    }
  }
  EXPECT_EQ(investigation.size(), 8u);
  velmora_run({"shutdown"});
}

}  // namespace
}  // namespace velmora
