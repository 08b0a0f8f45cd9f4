// The `velmora` program: finds command_core beside it (../lib) and runs its root group.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  std::string lib = executable_dir() + "/../lib/libvelmora_command_core.so";
  // Lazy binding: a run of one command calls a small part of what the module and its libraries
  // export, and binding every symbol up front was most of the start-up time.
  void* handle = dlopen(lib.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (!handle) {
    std::fprintf(stderr, "velmora: cannot load the command module: %s\n", dlerror());
    std::fprintf(stderr, "Hint: rebuild with scripts/setup\n");
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "velmora_command_main"));
  if (!entry) {
    std::fprintf(stderr, "velmora: the command module has no entry point: %s\n", dlerror());
    return 1;
  }
  return entry(argc, argv);
}
