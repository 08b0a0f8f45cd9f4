// A temporary HOME (and TZ=UTC) for the life of a test; the old values come back afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_, old_tz_;
};

}  // namespace velmora::test
