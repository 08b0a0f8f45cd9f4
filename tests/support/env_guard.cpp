#include "support/env_guard.h"

#include <cstdlib>

namespace velmora::test {

EnvGuard::EnvGuard(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    set(name, *value);
  else
    unset(name);
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, old] : saved_) {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// Only the first value seen is kept: that is the one from before this guard.
void EnvGuard::remember(const std::string& name) {
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_.emplace(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace velmora::test
