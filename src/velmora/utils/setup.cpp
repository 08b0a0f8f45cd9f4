#include "velmora/utils/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "velmora/constants.h"

namespace velmora::utils {

namespace {

void make_one(const std::filesystem::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return;
  int err = errno;
  std::error_code ec;
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return;
  if (err == EEXIST) err = ENOTDIR;
  throw std::filesystem::filesystem_error("cannot create directory", dir,
                                          std::error_code(err, std::generic_category()));
}

}  // namespace

void ensure_directories() {
  make_one(constants::VELMORA_HOME(), 0700);
  make_one(constants::WORKSPACES_DIR(), 0755);
  make_one(constants::AGENTS_DIR(), 0755);
  make_one(constants::CACHE_DIR(), 0755);
}

}  // namespace velmora::utils
