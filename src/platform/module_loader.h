// Loads optional, heavy or cycle-breaking modules at run time: module path "sdk/llm/remote" is
// libvelmora_sdk_llm_remote.so in the directory this loader's own library was loaded from. A
// library of its own (velmora_platform_module_loader), which the platform library passes on and
// the Bolt driver links alone.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace velmora::platform::module_loader {

// The module's library file is not there (or cannot be loaded); the message names the module
// and says how to get it back.
class ModuleMissingError : public Error {
 public:
  ModuleMissingError(std::string module_path, const std::string& message)
      : Error(ErrorKind::unavailable, message), module_path_(std::move(module_path)) {}
  const std::string& module_path() const { return module_path_; }

 private:
  std::string module_path_;
};

// The module's symbol is not exported.
class ModuleSymbolError : public platform::Error {
 public:
  explicit ModuleSymbolError(const std::string& message) : platform::Error(platform::ErrorKind::unavailable, message) {}
};

// The dlopen handle of the module, opened once and kept for the life of the process.
// Throws ModuleMissingError.
void* load_module(std::string_view module_path);

// The raw address of symbol in module_path. Throws ModuleMissingError or ModuleSymbolError.
void* module_symbol_address(std::string_view module_path, const char* symbol);

template <class F>
F* module_symbol(std::string_view module_path, const char* symbol) {
  return reinterpret_cast<F*>(module_symbol_address(module_path, symbol));
}

// The directory the modules are looked for in.
std::string module_dir();

}  // namespace velmora::platform::module_loader
