/*
 * Finds optional shared libraries beside the one holding this code, opens them with dlopen and
 * looks up symbols in them. module_symbol_address goes through load_module, which derives the file
 * name, joins it to module_dir and keeps the handle in a process-wide map guarded by a mutex. A
 * failure throws and leaves no entry, so a later call tries again.
 */
#include "platform/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace velmora::platform::module_loader {

namespace {

struct Cache {
  std::mutex mu;
  std::map<std::string, void*, std::less<>> handles;
};

// Never destroyed: modules stay loaded for the life of the process and code in them may still
// run during static destruction.
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// Slashes become underscores: "platform/log_sink" gives "libvelmora_platform_log_sink.so".
std::string library_file(std::string_view module_path) {
  std::string name = "libvelmora_";
  for (char ch : module_path) name.push_back(ch == '/' ? '_' : ch);
  return name + ".so";
}

}  // namespace

std::string module_dir() {
  static const std::string dir = [] {
    Dl_info info{};
    // The address of this very function makes dladdr name the library that contains it, whatever
    // the working directory is.
    if (::dladdr(reinterpret_cast<void*>(&module_dir), &info) != 0 && info.dli_fname != nullptr) {
      std::error_code ec;
      std::filesystem::path lib = std::filesystem::canonical(info.dli_fname, ec);
      if (ec) lib = info.dli_fname;
      return lib.parent_path().string();
    }
    return std::string(".");
  }();
  return dir;
}

void* load_module(std::string_view module_path) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (auto it = c.handles.find(module_path); it != c.handles.end()) return it->second;

  const std::string file = library_file(module_path);
  const std::filesystem::path full = std::filesystem::path(module_dir()) / file;
  const std::string name(module_path);
  std::error_code ec;
  if (!std::filesystem::exists(full, ec))
    throw ModuleMissingError(name, "Module '" + name + "' is not installed (" + file + " not found in " + module_dir() +
                                       "). Hint: rebuild with scripts/setup");
  // RTLD_NOW resolves the library's functions here, so an unresolved one is reported as a load
  // error instead of ending the process at its first call. RTLD_LOCAL keeps its symbols out of the
  // lookup for libraries loaded later.
  void* handle = ::dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw ModuleMissingError(
        name, "Module '" + name + "' cannot be loaded (" + (why ? why : file) + "). Hint: rebuild with scripts/setup");
  }
  c.handles.emplace(name, handle);
  return handle;
}

void* module_symbol_address(std::string_view module_path, const char* symbol) {
  void* handle = load_module(module_path);
  ::dlerror();
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr)
    throw ModuleSymbolError("Module '" + std::string(module_path) + "' does not provide '" + symbol +
                            "'. Hint: rebuild with scripts/setup");
  return address;
}

}  // namespace velmora::platform::module_loader
