#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/http.h"
#include "platform/process.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "support/http_fake.h"
#include "support/redis_server.h"
#include "support/temp_home.h"

using namespace velmora::test;
namespace proc = velmora::platform::process;
namespace http = velmora::platform::http;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(SupportTempHome, SetsHomeAndUtcThenRestores) {
  const auto home_before = env("HOME");
  std::filesystem::path where;
  {
    EnvGuard tz("TZ", std::string("Asia/Tokyo"));
    {
      TempHome home;
      where = home.path();
      EXPECT_EQ(env("HOME"), where.string());
      EXPECT_EQ(env("TZ"), "UTC");
      EXPECT_TRUE(std::filesystem::is_directory(where));
      std::time_t epoch = 0;
      std::tm local{};
      ::localtime_r(&epoch, &local);
      EXPECT_EQ(local.tm_hour, 0);
    }
    EXPECT_EQ(env("TZ"), "Asia/Tokyo");
  }
  EXPECT_EQ(env("HOME"), home_before);
  EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(SupportEnvGuard, RestoresSetAndUnsetVariables) {
  ::setenv("VELMORA_SELFTEST_A", "orig", 1);
  ::unsetenv("VELMORA_SELFTEST_B");
  {
    EnvGuard g;
    g.set("VELMORA_SELFTEST_A", "changed");
    g.set("VELMORA_SELFTEST_A", "twice");
    g.set("VELMORA_SELFTEST_B", "new");
    EXPECT_EQ(env("VELMORA_SELFTEST_A"), "twice");
    g.unset("VELMORA_SELFTEST_A");
    EXPECT_FALSE(env("VELMORA_SELFTEST_A"));
  }
  EXPECT_EQ(env("VELMORA_SELFTEST_A"), "orig");
  EXPECT_FALSE(env("VELMORA_SELFTEST_B"));
  ::unsetenv("VELMORA_SELFTEST_A");
}

TEST(SupportHttpFake, QueuedRepliesThenDefaultAndRecording) {
  HttpFake fake;
  EXPECT_EQ(fake.base_url().rfind("http://127.0.0.1:", 0), 0u);
  fake.reply("GET", "/a", 200, "first");
  fake.reply("GET", "/a", 500, "second", {{"Retry-After", "1"}});
  fake.set_default({418, "teapot", {{"Content-Type", "text/plain"}}});

  EXPECT_EQ(http::get(fake.base_url() + "/a?x=1").body, "first");
  auto second = http::get(fake.base_url() + "/a");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.header("Retry-After"), "1");
  auto third = http::get(fake.base_url() + "/a");
  EXPECT_EQ(third.status, 418);
  EXPECT_EQ(third.header("Content-Type"), "text/plain");

  http::post_json(fake.base_url() + "/b", R"({"k":1})", {{"X-Trace", "t1"}});
  auto all = fake.requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].query, "x=1");
  EXPECT_EQ(all[0].param("x"), "1");
  EXPECT_EQ(all[3].method, "POST");
  EXPECT_EQ(all[3].path, "/b");
  EXPECT_EQ(all[3].body, R"({"k":1})");
  EXPECT_EQ(all[3].header("x-trace"), "t1");
  fake.clear_requests();
  EXPECT_EQ(fake.count(), 0u);
}

TEST(SupportFakePrograms, RecordArgvAndPlayScript) {
  const auto path_before = env("PATH");
  {
    FakePrograms fakes;
    fakes.add("docker", "Server Version: 24\n", 0);
    fakes.add("failing", "", 3, "boom\n");
    EXPECT_EQ(proc::find_program("docker"), fakes.bin_dir() / "docker");

    proc::ProcessSpec spec;
    spec.argv = {"docker", "run", "--name", "a b", "it's"};
    auto r = proc::run(spec);
    EXPECT_EQ(r.out, "Server Version: 24\n");
    EXPECT_EQ(r.exit_code, 0);
    spec.argv = {"docker", "info"};
    proc::run(spec);

    EXPECT_EQ(fakes.log("docker"), "run --name a b it's\ninfo\n");
    const std::vector<std::vector<std::string>> expected = {{"run", "--name", "a b", "it's"}, {"info"}};
    EXPECT_EQ(fakes.calls("docker"), expected);

    spec.argv = {"failing"};
    r = proc::run(spec);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "boom\n");

    fakes.add_script("counter", "echo \"got $#\"");
    spec.argv = {"counter", "x", "y"};
    EXPECT_EQ(proc::run(spec).out, "got 2\n");
    fakes.clear_log("docker");
    EXPECT_TRUE(fakes.calls("docker").empty());
  }
  EXPECT_EQ(env("PATH"), path_before);
}

TEST(SupportRedisServer, AnswersPingAndStops) {
  if (!RedisServer::available()) GTEST_SKIP() << "redis-server not installed";
  int port = 0;
  {
    RedisServer redis;
    port = redis.port();
    EXPECT_GT(port, 0);
    EXPECT_EQ(redis.url(), "redis://127.0.0.1:" + std::to_string(port));
  }
  // After the destructor nothing listens there any more.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(SupportRedisServer, TestRedisPortFromEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<int>>> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},      {"6390", 6390},
      {"abc", std::nullopt},        {"70000", std::nullopt}, {"12x", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EnvGuard g("VELMORA_TEST_REDIS_PORT", value);
    EXPECT_EQ(test_redis_port(), expected) << value.value_or("<unset>");
  }
}

TEST(SupportBuildPaths, PointIntoTheBuildAndSourceTrees) {
  EXPECT_EQ(velmora_binary(), build_dir() / "bin" / "velmora");
  EXPECT_TRUE(std::filesystem::exists(build_dir() / "tests"));
  EXPECT_TRUE(std::filesystem::exists(source_dir() / "tests" / "support" / "build_paths.h"));
}

}  // namespace
