// A search path that holds the fake programs and a few basic tools, and nothing else, so a
// test can take a program away whatever this machine has installed.
#pragma once

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/fake_programs.h"

namespace velmora::test {

inline std::string minimal_path(const FakePrograms& fakes) {
  const auto tools = fakes.bin_dir().parent_path() / "tools";
  std::filesystem::create_directories(tools);
  for (const char* tool : {"cat", "grep", "sleep", "touch", "pwd"}) {
    auto found = platform::process::find_program(tool);
    std::error_code ec;
    if (found) std::filesystem::create_symlink(*found, tools / tool, ec);
  }
  return fakes.bin_dir().string() + ":" + tools.string();
}

}  // namespace velmora::test
