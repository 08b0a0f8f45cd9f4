// What an archive may unpack to: members and bytes are bounded by what the headers declare (before
// anything is written) and by what really comes out (while it is written), in zip and tar.gz alike;
// a refused unpacking leaves no folder behind.
#include "platform/archive.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/archive_builder.h"

namespace velmora::platform::archive {
namespace {

namespace stdfs = std::filesystem;
using test::ArchiveEntry;
using test::ArchiveFormat;
using test::make_archive;

const Limits kSmall{{1 << 20, "limits.archive_bytes"}, {50, "limits.archive_members"}};
const Limits kRoomy{{1ull << 30, "limits.archive_bytes"}, {20000, "limits.archive_members"}};

// A few kilobytes that stand for 4 MiB: one file of zeros beside an ordinary one.
std::vector<ArchiveEntry> bomb() {
  return {{"pkg/Agent.py", "print(1)\n"}, {"pkg/zeros.bin", std::string(4 << 20, '\0')}};
}

// More members than the small limit allows, each of them empty.
std::vector<ArchiveEntry> swarm(int n) {
  std::vector<ArchiveEntry> e;
  for (int i = 0; i < n; ++i) e.push_back({"pkg/f" + std::to_string(i), ""});
  return e;
}

std::string refusal(const std::function<void()>& unpack) {
  try {
    unpack();
  } catch (const BoundExceeded& e) {
    return e.what();
  }
  return "(nothing refused)";
}

TEST(ArchiveBounds, BombsAreRefusedByTheirHeadersBeforeAnythingIsWritten) {
  struct Case {
    const char* label;
    std::vector<ArchiveEntry> entries;
    ArchiveFormat format;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"zip bytes", bomb(), ArchiveFormat::zip,
       "the archive unpacks to more than 1048576 bytes (1 MiB); the limit is set by limits.archive_bytes"},
      {"tar.gz bytes", bomb(), ArchiveFormat::tar_gz,
       "the archive unpacks to more than 1048576 bytes (1 MiB); the limit is set by limits.archive_bytes"},
      {"zip members", swarm(51), ArchiveFormat::zip,
       "the archive holds more than 50 members; the limit is set by limits.archive_members"},
      {"tar.gz members", swarm(51), ArchiveFormat::tar_gz,
       "the archive holds more than 50 members; the limit is set by limits.archive_members"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = make_archive(c.entries, c.format);
    ASSERT_LT(bytes.size(), 64u << 10);
    EXPECT_EQ(refusal([&] { scan(bytes, kSmall); }), c.refusal);
    EXPECT_EQ(scan(bytes, kRoomy).size(), c.entries.size());
  }
  // At the limits themselves, nothing is too much.
  EXPECT_EQ(scan(make_archive(swarm(50), ArchiveFormat::tar_gz), kSmall).size(), 50u);
  EXPECT_EQ(scan(make_archive({{"one", std::string(1 << 20, 'x')}}), kSmall).size(), 1u);
}

TEST(ArchiveBounds, WritingCountsTheBytesThatComeOutAndRemovesAHalfUnpackedFolder) {
  // Members passed by a roomier scan stand for headers that understate their files: the bytes
  // written are counted all the same.
  for (ArchiveFormat format : {ArchiveFormat::zip, ArchiveFormat::tar_gz}) {
    const std::string bytes = make_archive(bomb(), format);
    const auto members = scan(bytes, kRoomy);
    fs::TempDir dir;
    const stdfs::path root = dir / "unpacked";
    EXPECT_EQ(refusal([&] { extract(bytes, root, members, kSmall); }),
              "the archive unpacks to more than 1048576 bytes (1 MiB); the limit is set by limits.archive_bytes");
    EXPECT_FALSE(stdfs::exists(root));
    EXPECT_TRUE(stdfs::is_empty(dir.get()));

    const auto many = make_archive(swarm(51), format);
    EXPECT_EQ(refusal([&] { extract(many, root, scan(many, kRoomy), kSmall); }),
              "the archive holds more than 50 members; the limit is set by limits.archive_members");
    EXPECT_FALSE(stdfs::exists(root));

    extract(bytes, root, members, kRoomy);
    EXPECT_EQ(stdfs::file_size(root / "pkg" / "zeros.bin"), 4u << 20);
  }
}

}  // namespace
}  // namespace velmora::platform::archive
