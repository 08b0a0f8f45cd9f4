// The README's examples against the real program, so that the two cannot drift apart: every
// command line of its shell blocks names a command that exists, and the example of a Neo4j
// elsewhere runs as written, a local graph server standing in for the remote one.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/graphd_server.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"

namespace velmora {
namespace {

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

}  // namespace
}  // namespace velmora
