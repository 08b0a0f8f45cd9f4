// A writer killed in the middle of a stream of transactions: after reopening, every
// acknowledged transaction is there and none is there in part.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "graph_fixture.h"

namespace velmora::graphd {
namespace {

// A forked child commits transactions of three nodes without end and sends each number through a
// pipe once its commit has returned. The parent kills it after number 300, empties the pipe, waits
// for the child to be gone, and only then opens the same file to count what is stored.
TEST(GraphCrash, AcknowledgedTransactionsSurviveAKill) {
  auto dir = std::filesystem::temp_directory_path() / ("graphd-crash-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto file = dir / "graph.db";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    try {
      auto db = Database::open(file);
      for (int64_t seq = 0;; ++seq) {
        auto tx = db->begin();
        for (int part = 0; part < 3; ++part)
          tx->run("CREATE (:W {seq: $seq, part: $part, pad: $pad})",
                  {{"seq", seq}, {"part", part}, {"pad", std::string(200, 'x')}});
        tx->commit();
        // _exit leaves at once, so the child never runs on into the parent's half of the test.
        if (write(fds[1], &seq, sizeof seq) != sizeof seq) _exit(3);
      }
    } catch (...) {
      _exit(2);
    }
  }
  // While the parent held this end open, the read loop after the kill would never meet end of
  // file.
  close(fds[1]);
  int64_t acked = -1, seq;
  while (acked < 300 && read(fds[0], &seq, sizeof seq) == sizeof seq) acked = seq;
  kill(child, SIGKILL);
  while (read(fds[0], &seq, sizeof seq) == sizeof seq) acked = seq;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

  auto db = Database::open(file);
  auto r =
      db->run("MATCH (w:W) WITH w.seq AS seq, count(*) AS parts RETURN max(seq), min(parts), max(parts), count(seq)");
  ASSERT_EQ(r.rows.size(), 1u);
  int64_t max_seq = r.rows[0][0].as_int();
  EXPECT_GE(max_seq, acked);
  EXPECT_LE(max_seq, acked + 1);  // the one in flight may have committed before its acknowledgement
  EXPECT_EQ(r.rows[0][1], Value(3));
  EXPECT_EQ(r.rows[0][2], Value(3));
  // One group per seq from 0, so a maximum of 300 needs 301 groups: no gap.
  EXPECT_EQ(r.rows[0][3], Value(max_seq + 1));
  db.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::graphd
