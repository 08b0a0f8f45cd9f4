// Where the build and the sources are, for tests that run the real binary or read fixtures.
#pragma once

#include <filesystem>

namespace velmora::test {

// $VELMORA_BUILD_DIR (set by CTest); falls back to the directory above the test binary.
std::filesystem::path build_dir();
// $VELMORA_BUILD_DIR/bin/velmora
std::filesystem::path velmora_binary();
// $VELMORA_SOURCE_DIR
std::filesystem::path source_dir();

// The same, for callers that prefer one name to hold them.
struct BuildPaths {
  static std::filesystem::path build_dir() { return velmora::test::build_dir(); }
  static std::filesystem::path velmora_binary() { return velmora::test::velmora_binary(); }
  static std::filesystem::path source_dir() { return velmora::test::source_dir(); }
};

}  // namespace velmora::test
