#include "support/temp_home.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace velmora::test {

namespace {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void put(const char* name, const std::optional<std::string>& v) {
  if (v)
    ::setenv(name, v->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

TempHome::TempHome() : old_home_(get("HOME")), old_tz_(get("TZ")) {
  std::string templ = (std::filesystem::temp_directory_path() / "velmora-home-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  // Canonical, so tests comparing paths are not fooled by a symlinked /tmp.
  path_ = std::filesystem::canonical(buf.data());
  ::setenv("HOME", path_.c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TempHome::~TempHome() {
  put("HOME", old_home_);
  put("TZ", old_tz_);
  ::tzset();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace velmora::test
