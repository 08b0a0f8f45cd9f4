#include "support/build_paths.h"

#include <cstdlib>
#include <system_error>

namespace velmora::test {

namespace {

std::filesystem::path from_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::filesystem::path(v) : std::filesystem::path();
}

}  // namespace

std::filesystem::path build_dir() {
  if (auto p = from_env("VELMORA_BUILD_DIR"); !p.empty()) return p;
  // Test programs live in <build>/tests.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path().parent_path();
  return std::filesystem::current_path();
}

std::filesystem::path velmora_binary() { return build_dir() / "bin" / "velmora"; }

std::filesystem::path source_dir() {
  if (auto p = from_env("VELMORA_SOURCE_DIR"); !p.empty()) return p;
  return VELMORA_TEST_SOURCE_DIR;
}

}  // namespace velmora::test
