// gzip reading through a bound: the text comes back whole, in chunks or by lines; a small file
// that unpacks past the bound is refused with the setting named; broken files are errors.
#include "platform/gzip.h"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace velmora::platform::gzip {
namespace {

namespace stdfs = std::filesystem;

const Bound kMiB{1 << 20, "limits.dump_expanded_bytes"};

class Gzip : public ::testing::Test {
 protected:
  stdfs::path gz(const std::string& name, const std::string& text) {
    stdfs::path p = dir_ / name;
    write_file(p, text);
    return p;
  }
  stdfs::path raw(const std::string& name, const std::string& bytes) {
    stdfs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::TempDir dir_;
};

TEST_F(Gzip, LinesAndChunksGiveTheTextBack) {
  // Lines longer than the reader's internal chunk, a CR kept, empty lines and a last line
  // without its newline.
  const std::string big(200000, 'x');
  const std::vector<std::string> lines = {"CREATE (:A);\r", "", big, "MATCH (n) RETURN n", "", "last"};
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  const auto p = gz("dump.cypher.gz", text);

  BoundedReader by_line(p, kMiB);
  std::vector<std::string> got;
  for (std::string line; by_line.getline(line);) got.push_back(line);
  EXPECT_EQ(got, lines);
  EXPECT_EQ(by_line.position(), text.size());

  BoundedReader by_chunk(p, kMiB);
  std::string joined;
  char buf[7777];
  while (size_t n = by_chunk.read(buf, sizeof buf)) joined.append(buf, n);
  EXPECT_EQ(joined, text);
  EXPECT_EQ(read_file(p, kMiB), text);
  EXPECT_EQ(read_prefix(p, 6), "CREATE");

  std::string line;
  BoundedReader ends_in_newline(gz("nl.gz", "a\n"), kMiB);
  EXPECT_TRUE(ends_in_newline.getline(line));
  EXPECT_EQ(line, "a");
  EXPECT_FALSE(ends_in_newline.getline(line));
  EXPECT_EQ(line, "");
}

TEST_F(Gzip, MembersOneAfterAnotherReadAsOneText) {
  const std::string both = fs::read_file(gz("a.gz", "first\n")) + fs::read_file(gz("b.gz", "second\n"));
  EXPECT_EQ(read_file(raw("ab.gz", both), kMiB), "first\nsecond\n");
}

TEST_F(Gzip, ABombIsRefusedAtItsBoundWithTheSettingNamed) {
  // 8 MiB of zeros pack into a few kilobytes.
  const auto bomb = gz("bomb.cypher.gz", std::string(8 << 20, '\0'));
  ASSERT_LT(stdfs::file_size(bomb), 64u << 10);

  auto refuses = [&](auto&& read_all) {
    try {
      read_all();
      ADD_FAILURE() << "the bomb was unpacked";
    } catch (const BoundExceeded& e) {
      EXPECT_NE(std::string(e.what()).find("more than 1048576 bytes (1 MiB)"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("limits.dump_expanded_bytes"), std::string::npos) << e.what();
    }
  };
  refuses([&] { read_file(bomb, kMiB); });
  refuses([&] {
    BoundedReader r(bomb, kMiB);
    for (std::string line; r.getline(line);) {
    }
  });
  // A look at the start unpacks only that much; the bound itself is not yet too much.
  EXPECT_EQ(read_prefix(bomb, 4), std::string(4, '\0'));
  EXPECT_EQ(read_file(gz("exact.gz", std::string(1 << 20, 'y')), kMiB).size(), 1u << 20);
}

TEST_F(Gzip, BrokenFilesAreErrors) {
  const std::string good = fs::read_file(gz("good.gz", "CREATE (:A);\n"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "CREATE (:A);\n"},
      {"one byte", "\x1f"},
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 5)},
      {"trailing garbage", good + "CREATE (:B);\n"},
      {"flipped byte", good.substr(0, 12) + static_cast<char>(good[12] ^ 0x55) + good.substr(13)},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_THROW(read_file(raw("case.gz", bytes), kMiB), std::runtime_error) << name;
  }
  EXPECT_THROW(BoundedReader(dir_ / "missing.gz", kMiB), std::system_error);
}

}  // namespace
}  // namespace velmora::platform::gzip
