// Sets or unsets environment variables for a scope and restores the previous values after.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace velmora::test {

class EnvGuard {
 public:
  EnvGuard() = default;
  // Shorthand for EnvGuard g; g.set(name, value).
  EnvGuard(const std::string& name, const std::optional<std::string>& value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmora::test
