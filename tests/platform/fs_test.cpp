/*
 * Works on real files inside temporary directories to check atomic writes, reads, directory
 * creation, the home lookup and the temporary directory itself. Failures are judged by what is
 * left on disk as well as by the exception, so the atomic write tests list the directory and
 * expect no extra name.
 */
#include "platform/fs.h"

#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace fs = velmora::platform::fs;
namespace stdfs = std::filesystem;

namespace {

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed
// stat is reported but does not stop the caller; the zeroed struct then gives mode 0.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no set order. Hidden names are listed too, so a leftover
// temp file shows.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FsWriteAtomic, NewAndReplacedFilesGetExactlyTheRequestedMode) {
  fs::TempDir dir;
  const auto f = dir / "secret.env";
  fs::write_file_atomic(f, "A=1\n", 0600);
  EXPECT_EQ(fs::read_file(f), "A=1\n");
  EXPECT_EQ(mode_of(f), 0600u);

  // Replacing a looser file must not keep its old mode, and the umask must not change ours.
  ::chmod(f.c_str(), 0666);
  fs::write_file_atomic(f, "A=2\n", 0640);
  EXPECT_EQ(fs::read_file(f), "A=2\n");
  EXPECT_EQ(mode_of(f), 0640u);

  fs::write_file_atomic(f, "", 0644);
  EXPECT_EQ(fs::read_file(f), "");
  EXPECT_EQ(names_in(dir.get()), std::vector<std::string>{"secret.env"});
}

TEST(FsWriteAtomic, FailureLeavesOldContentAndNoTempFile) {
  fs::TempDir dir;
  // A directory in the way makes the final rename fail after the temp file was written.
  const auto blocked = dir / "blocked";
  stdfs::create_directory(blocked);
  std::ofstream(blocked / "keep") << "old";
  try {
    fs::write_file_atomic(blocked, "new");
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    // The message must name the target, which is the path the caller knows, not just the temp
    // file.
    EXPECT_NE(std::string(e.what()).find(blocked.string()), std::string::npos) << e.what();
  }
  EXPECT_TRUE(stdfs::is_directory(blocked));
  EXPECT_EQ(fs::read_file(blocked / "keep"), "old");
  EXPECT_EQ(names_in(dir.get()), std::vector<std::string>{"blocked"});

  // A missing parent is an error; it is not created on the way.
  EXPECT_THROW(fs::write_file_atomic(dir / "missing" / "f.txt", "x"), std::system_error);
  EXPECT_EQ(names_in(dir.get()), std::vector<std::string>{"blocked"});
}

TEST(FsReadFile, ErrorsNameThePath) {
  fs::TempDir dir;
  // A missing file and a directory must both fail with their path in the message.
  for (const auto& p : {dir / "absent.txt", dir.get()}) {
    try {
      fs::read_file(p);
      FAIL() << "expected an error for " << p;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
  }
  // Binary content and sizes above one read buffer come back unchanged.
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  fs::write_file_atomic(dir / "big.bin", big);
  EXPECT_EQ(fs::read_file(dir / "big.bin"), big);
}

TEST(FsEnsureDir, CreatesParentsOnlyWhenAskedAndRejectsFiles) {
  fs::TempDir dir;
  const auto nested = dir / "a" / "b" / "c";
  // Comes first, while the parents a and a/b do not exist yet; after the next call it would have
  // nothing to refuse.
  EXPECT_THROW(fs::ensure_dir(nested, 0755, false), std::system_error);
  fs::ensure_dir(nested, 0700);
  EXPECT_TRUE(stdfs::is_directory(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  fs::ensure_dir(nested);  // existing is fine
  fs::write_file_atomic(dir / "file", "x");
  EXPECT_THROW(fs::ensure_dir(dir / "file"), std::system_error);
  EXPECT_THROW(fs::ensure_dir(dir / "file" / "sub"), std::system_error);
}

TEST(FsHomeDir, ReadsHomeAtCallTimeAndFallsBackToPasswd) {
  velmora::test::EnvGuard env;
  env.set("HOME", "/some/where");
  EXPECT_EQ(fs::home_dir(), stdfs::path("/some/where"));
  env.unset("HOME");
  // The passwd entry differs per machine, so only the form of the path is checked.
  EXPECT_FALSE(fs::home_dir().empty());
  EXPECT_TRUE(fs::home_dir().is_absolute());
}

TEST(FsTempDir, RemovedWithContentsAndMovable) {
  stdfs::path where;
  {
    fs::TempDir a("velmora-test-");
    where = a.get();
    stdfs::create_directories(a / "x" / "y");
    // The move hands over ownership. Both b and the moved-from a are destroyed at the closing
    // brace, and the directory must be gone after that.
    fs::TempDir b(std::move(a));
    EXPECT_EQ(b.get(), where);
    EXPECT_TRUE(stdfs::exists(where));
  }
  EXPECT_FALSE(stdfs::exists(where));
}

}  // namespace

// The sv suffix keeps the full length of the name with an embedded NUL; as a plain C string it
// would end after the a and count as valid.
TEST(FsPlainComponent, OnlyNamesThatStayOneComponent) {
  using namespace std::string_view_literals;
  // A ref ("c:d") is no file name, yet one component all the same; a leading "-" (an option to the
  // program a name is handed to) and control characters are refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"notes", true}, {"a.b-c_d", true},  {"..hidden", true}, {"ünï", true},    {"c:d", true},      {"a-", true},
      {"", false},     {".", false},       {"..", false},      {"a/b", false},   {"/abs", false},    {"a\0b"sv, false},
      {"-rf", false},  {"--force", false}, {"a\nb", false},    {"tab\t", false}, {"del\x7f", false},
  };
  for (const auto& [name, plain] : cases)
    EXPECT_EQ(fs::is_plain_component(name), plain) << "name: " << std::string(name);
}
