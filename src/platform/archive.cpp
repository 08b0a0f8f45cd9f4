#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/text.h"

namespace velmora::platform::archive {

namespace fs = std::filesystem;
using platform::text::split;

namespace {

struct ArchiveCloser {
  void operator()(::archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<::archive, ArchiveCloser>;

// libarchive's account of its last failure; it may have none.
std::string error_text(::archive* a) {
  const char* why = archive_error_string(a);
  return why != nullptr ? why : "unreadable data";
}

// A reader for zip and tar archives (tar plain or gzip-compressed) held in memory.
ArchivePtr open_archive(const std::string& bytes, Formats formats) {
  ArchivePtr a(archive_read_new());
  if (!a) throw std::runtime_error("out of memory");
  if (formats == Formats::zip_or_tar) archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_none(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw std::runtime_error(
        std::string(formats == Formats::tar ? "not a tar archive: " : "not a zip or tar archive: ") +
        error_text(a.get()));
  return a;
}

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  return name == nullptr ? std::string() : std::string(name);
}

// The member as it may be unpacked, or the reason it may not.
std::optional<Member> check_member(archive_entry* entry, std::string& reason) {
  const std::string name = entry_name(entry);
  if (name.empty()) {
    reason = "a member without a name";
    return std::nullopt;
  }
  if (name.front() == '/') {
    reason = "absolute path '" + name + "'";
    return std::nullopt;
  }
  std::string normal;
  for (const auto& part : split(name, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      reason = "path '" + name + "' leads outside the folder";
      return std::nullopt;
    }
    if (!normal.empty()) normal.push_back('/');
    normal += part;
  }
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
    reason = "link '" + name + "'";
    return std::nullopt;
  }
  Member m;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: m.mode = static_cast<mode_t>((archive_entry_perm(entry) & 0755) | 0600); break;
    case AE_IFDIR:
      m.directory = true;
      m.mode = 0755;
      break;
    case AE_IFLNK: reason = "link '" + name + "'"; return std::nullopt;
    default: reason = "special file '" + name + "'"; return std::nullopt;
  }
  if (normal.empty()) {
    if (m.directory) return m;  // the folder itself ("./")
    reason = "file without a name '" + name + "'";
    return std::nullopt;
  }
  m.path = normal;
  return m;
}

}  // namespace

std::vector<Member> scan(const std::string& bytes, const Limits& limits, Formats formats) {
  ArchivePtr a = open_archive(bytes, formats);
  std::vector<Member> members;
  std::uint64_t declared = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw std::runtime_error("broken archive: " + error_text(a.get()));
    if (members.size() == limits.members.max) exceeded("the archive holds", limits.members, "members");
    std::string reason;
    auto member = check_member(entry, reason);
    if (!member) throw std::runtime_error("refused " + reason);
    // The sizes a header declares (a sparse file's included) stop most bombs before a byte is
    // unpacked; extract still counts what really comes out.
    if (!member->directory && archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
      declared += static_cast<std::uint64_t>(archive_entry_size(entry));
      if (declared > limits.bytes.max) exceeded("the archive unpacks to", limits.bytes, "bytes");
    }
    members.push_back(std::move(*member));
  }
  return members;
}

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

}  // namespace

void make_folders(const fs::path& root, const std::string& rel) {
  fs::path at = root;
  for (const auto& part : split(rel, '/')) {
    if (part.empty() || part == ".") continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw std::runtime_error("refused to write through " + at.string());
      continue;
    }
    if (errno != ENOENT) throw_errno("cannot inspect", at);
    if (::mkdir(at.c_str(), 0755) != 0) throw_errno("cannot create", at);
  }
}

namespace {

// Writes one file's data, counting against `budget` the bytes it reaches to (holes of sparse files
// included), so that no header's claim decides how much lands on the disk.
void write_member(::archive* a, const fs::path& root, const Member& m, std::uint64_t& written, const Bound& budget) {
  auto slash = m.path.rfind('/');
  if (slash != std::string::npos) make_folders(root, m.path.substr(0, slash));
  fs::path target = root / m.path;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, m.mode);
  if (fd < 0) throw_errno("cannot write", target);
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc = ARCHIVE_OK;
  const std::uint64_t before = written;
  while ((rc = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    const std::uint64_t end = before + static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
    if (end > budget.max) {
      ::close(fd);
      exceeded("the archive unpacks to", budget, "bytes");
    }
    written = std::max(written, end);
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("cannot write", target);
    }
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        ::close(fd);
        errno = saved;
        throw_errno("cannot write", target);
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  ::fchmod(fd, m.mode);
  ::close(fd);
  if (rc != ARCHIVE_EOF) throw std::runtime_error("cannot unpack " + m.path + ": " + error_text(a));
}

void extract_members(::archive* a, const fs::path& root, const std::vector<Member>& members, const Limits& limits) {
  if (members.size() > limits.members.max) exceeded("the archive holds", limits.members, "members");
  std::uint64_t written = 0;
  archive_entry* entry = nullptr;
  for (const Member& m : members) {
    int rc = archive_read_next_header(a, &entry);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw std::runtime_error("broken archive: " + error_text(a));
    if (m.path.empty()) continue;
    if (m.directory) {
      make_folders(root, m.path);
    } else {
      write_member(a, root, m, written, limits.bytes);
    }
  }
}

}  // namespace

void extract(const std::string& bytes, const fs::path& root, const std::vector<Member>& members, const Limits& limits,
             Formats formats) {
  ArchivePtr a = open_archive(bytes, formats);
  if (::mkdir(root.c_str(), 0755) != 0) throw_errno("cannot create", root);
  try {
    extract_members(a.get(), root, members, limits);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(root, ec);
    throw;
  }
}

std::optional<std::string> common_root(const std::vector<Member>& members) {
  std::optional<std::string> root;
  bool holds_more = false;
  for (const Member& m : members) {
    if (m.path.empty()) continue;
    std::string first = m.path.substr(0, m.path.find('/'));
    if (!root) root = first;
    if (first != *root) return std::nullopt;
    if (m.path.size() > first.size() || m.directory) holds_more = true;
  }
  if (!root || !holds_more) return std::nullopt;
  return root;
}

}  // namespace velmora::platform::archive
