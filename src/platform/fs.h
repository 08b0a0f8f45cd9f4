// Files and directories: atomic writes (temp file + fsync + rename), whole-file reads, directory
// creation and the user's home directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform::fs {

using path = std::filesystem::path;

// Writes content to a temporary file in the same directory, syncs it and renames it over p, so a
// reader sees either the old file or the whole new one. The result has `mode` whether p was new
// or replaced. On failure the temporary file is removed, the old file is untouched and
// std::system_error is thrown naming p.
void write_file_atomic(const path& p, std::string_view content, mode_t mode = 0644);

// The whole content of p. Throws std::system_error naming p when it cannot be read.
std::string read_file(const path& p);

// Creates directory p (and its parents when parents is true) with `mode`; an existing directory
// is fine. Throws std::system_error naming p when p cannot be made or is not a directory.
void ensure_dir(const path& p, mode_t mode = 0755, bool parents = true);

// The user's home: $HOME read at the time of the call, else the password database entry.
path home_dir();

// True when name can stand as one component of a path and stay there, and be handed on as such:
// not empty, not "." or "..", no "/", no control character (NUL among them), and no leading "-",
// which a program it is handed to would read as an option. Names that come from outside pass this
// before they become a file, a folder or a segment of an address.
bool is_plain_component(std::string_view name);

// A fresh private directory under the system temp dir, removed with everything in it on
// destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velmora-");
  // One inside `parent`: a staging folder whose contents can be renamed into place on the same
  // file system.
  TempDir(const path& parent, std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const path& get() const { return path_; }
  path operator/(const path& rel) const { return path_ / rel; }

 private:
  path path_;
};

}  // namespace velmora::platform::fs
