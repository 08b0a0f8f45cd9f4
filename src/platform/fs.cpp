#include "platform/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

namespace velmora::platform::fs {

namespace {

[[noreturn]] void fail(int err, const std::string& what, const path& p) {
  throw std::system_error(err, std::generic_category(), what + " '" + p.string() + "'");
}

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s(10, '0');
  for (char& c : s) c = digits[gen() % 36];
  return s;
}

bool write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the rename itself durable; a failure here does not undo the write, so it is ignored.
void sync_dir(const path& dir) {
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

void write_file_atomic(const path& p, std::string_view content, mode_t mode) {
  const path dir = p.parent_path();
  const std::string base = p.filename().string();
  if (base.empty()) fail(EISDIR, "cannot write", p);

  int fd = -1;
  path tmp;
  for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
    tmp = dir / ("." + base + ".tmp-" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) fail(errno, "cannot write", p);
  }
  if (fd < 0) fail(EEXIST, "cannot write", p);

  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(err, "cannot write", p);
  };
  if (!write_all(fd, content)) abandon(errno);
  // fchmod rather than the open mode: the umask must not weaken or change the mode asked for.
  if (::fchmod(fd, mode) != 0) abandon(errno);
  if (::fsync(fd) != 0) abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(err, "cannot write", p);
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(err, "cannot write", p);
  }
  sync_dir(dir);
}

std::string read_file(const path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot read", p);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail(EISDIR, "cannot read", p);
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(err, "cannot read", p);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void ensure_dir(const path& p, mode_t mode, bool parents) {
  if (p.empty()) return;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "cannot create directory", p);
    return;
  }
  if (parents) {
    path parent = p.parent_path();
    if (!parent.empty() && parent != p) ensure_dir(parent, mode, true);
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it between our stat and mkdir.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fail(err, "cannot create directory", p);
  }
}

path home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return path(h);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr)
    return path(result->pw_dir);
  return path("/");
}

namespace {
path system_temp_dir() {
  std::error_code ec;
  path base = std::filesystem::temp_directory_path(ec);
  return ec ? path("/tmp") : base;
}
}  // namespace

TempDir::TempDir(std::string_view prefix) : TempDir(system_temp_dir(), prefix) {}

TempDir::TempDir(const path& parent, std::string_view prefix) {
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) fail(errno, "cannot create temporary directory", templ);
  path_ = path(buf.data());
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

bool is_plain_component(std::string_view name) {
  auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; };
  return !name.empty() && name != "." && name != ".." && name.front() != '-' &&
         name.find('/') == std::string_view::npos && std::none_of(name.begin(), name.end(), control);
}

}  // namespace velmora::platform::fs
