#include "platform/log.h"

#include <link.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace vlog = velmora::platform::log;

namespace {

TEST(Log, OneLoggerPerNameFromAnyThread) {
  std::vector<std::shared_ptr<vlog::Logger>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = vlog::logger("velmora.test.shared_name"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0]->name(), "velmora.test.shared_name");
  EXPECT_NE(vlog::logger("velmora.test.other"), got[0]);
}

TEST(Log, WarningsAndAboveGoToStderrUntilLevelChanges) {
  auto lg = vlog::logger("velmora.test.levels");
  testing::internal::CaptureStderr();
  lg->info("quiet info");
  lg->warn("loud {}", "warning");
  lg->error("an error");
  lg->flush();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("quiet info"), std::string::npos) << err;
  EXPECT_NE(err.find("loud warning"), std::string::npos) << err;
  EXPECT_NE(err.find("velmora.test.levels"), std::string::npos) << err;
  EXPECT_NE(err.find("an error"), std::string::npos) << err;

  const auto before = vlog::level();
  vlog::set_level(vlog::Level::debug);
  EXPECT_TRUE(lg->should_log(vlog::Level::debug));
  EXPECT_TRUE(vlog::logger("velmora.test.created_later")->should_log(vlog::Level::debug));
  vlog::set_level(before);
  EXPECT_FALSE(lg->should_log(vlog::Level::info));
}

bool spdlog_loaded() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               return std::string(info->dlpi_name).find("libspdlog") != std::string::npos ? 1 : 0;
             },
             nullptr) != 0;
}

// A process that writes no message never loads the writer: messages below the level are dropped
// before anything is formatted or loaded.
TEST(Log, TheWriterIsLoadedWithTheFirstMessageWritten) {
  auto lg = vlog::logger("velmora.test.lazy");
  lg->debug("below the level {}", 1);
  lg->info("below the level too");
  EXPECT_FALSE(spdlog_loaded());
  testing::internal::CaptureStderr();
  lg->warn("written {}", 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(spdlog_loaded());
  EXPECT_NE(err.find(" warning velmora.test.lazy: written 2"), std::string::npos) << err;
}

TEST(Log, RedactHidesSecrets) {
  struct Case {
    std::string in, hidden, kept;
  };
  const std::vector<Case> cases = {
      {"GET https://x.org/a?key=abc123&q=cats", "abc123", "q=cats"},
      {"https://x.org/a?q=1&api_key=SEKRIT", "SEKRIT", "q=1"},
      {"https://x.org/a?API_KEY=SEKRIT#frag", "SEKRIT", "#frag"},
      {"url https://x.org/?apikey=S1&token=S2&access_token=S3 failed", "S1", "failed"},
      {"?token=S2", "S2", "?token="},
      {"Authorization: Bearer sk-live-123\nnext line", "sk-live-123", "next line"},
      {"authorization: Basic dXNlcjpwYXNz", "dXNlcjpwYXNz", "authorization"},
      {"x-api-key: k-999", "k-999", "x-api-key"},
      {"sent Bearer abc.def-ghi to server", "abc.def-ghi", "to server"},
      {"https://user:hunter2@host/path", "hunter2", "host/path"},
  };
  for (const auto& c : cases) {
    const std::string out = vlog::redact(c.in);
    EXPECT_EQ(out.find(c.hidden), std::string::npos) << c.in << " -> " << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.in << " -> " << out;
  }
  // Ordinary text and keys that merely end in "key" stay as they are.
  for (const std::string plain : {"no secrets here", "monkey=banana", "https://x.org/search?q=token"})
    EXPECT_EQ(vlog::redact(plain), plain);
}

}  // namespace
