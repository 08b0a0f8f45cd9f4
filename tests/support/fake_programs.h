// Fake programs on PATH: each is a small shell script in a temporary bin directory that is put
// first on PATH; it records every call's arguments and plays a scripted stdout and exit code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();  // restores PATH and removes the directory
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // (Re)writes program `name` that prints stdout_text, optionally stderr_text, and exits with
  // exit_code.
  void add(const std::string& name, const std::string& stdout_text = "", int exit_code = 0,
           const std::string& stderr_text = "");
  // (Re)writes program `name` with a script body of its own (after the argument-recording line).
  void add_script(const std::string& name, const std::string& body);

  // One entry per call of `name`, in order; each entry is that call's arguments (argv[1..]).
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  // The raw log: one line per call, arguments separated by a single space.
  std::string log(const std::string& name) const;
  void clear_log(const std::string& name);

  const std::filesystem::path& bin_dir() const { return bin_; }

 private:
  std::filesystem::path root_, bin_, logs_;
  std::optional<std::string> old_path_;
};

}  // namespace velmora::test
