// The main of every test program: the whole run gets a HOME of its own, so that nothing a user
// keeps in the real one (a global configuration with a Redis password, installed agents, a key
// store) can change what a test sees, and no test writes there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

int main(int argc, char** argv) {
  // A death test's child, or this program started again by a test, runs in the HOME already made.
  if (std::getenv("VELMORA_TEST_HOME") != nullptr) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  std::string templ = (std::filesystem::temp_directory_path() / "velmora-test-home-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("velmora tests: cannot make a temporary HOME");
    return 2;
  }
  const std::filesystem::path home = std::filesystem::canonical(buf.data());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VELMORA_TEST_HOME", home.c_str(), 1);

  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();

  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
