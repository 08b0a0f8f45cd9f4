#include <gtest/gtest.h>

#include <thread>

#include "platform/redis.h"
#include "support/redis_server.h"

namespace velmora::platform::redis {
namespace {

class RedisTest : public testing::Test {
 protected:
  void SetUp() override {
    auto port = test::test_redis_port();
    if (!port) GTEST_SKIP() << "VELMORA_TEST_REDIS_PORT is not set";
    port_ = *port;
  }
  int port_ = 0;
};

TEST_F(RedisTest, ArgumentsTravelAsTheyAre) {
  Connection c("127.0.0.1", port_);
  EXPECT_TRUE(c.ping());
  // A key with blanks, quotes and a line break stays one argument.
  std::string key = "recent:my ws \"x\"\r\nFLUSHALL";
  c.command({"DEL", key});
  EXPECT_EQ(c.command({"LPUSH", key, "a b"}).integer, 1);
  Reply r = c.command({"LRANGE", key, "0", "-1"});
  ASSERT_EQ(r.type, Reply::Type::array);
  ASSERT_EQ(r.elements.size(), 1u);
  EXPECT_EQ(r.elements[0].str, "a b");
  EXPECT_EQ(c.command({"GET", "velmora:test:missing"}).type, Reply::Type::nil);
  EXPECT_TRUE(c.command({"INCRBY", key, "1"}).is_error());
  c.command({"DEL", key});
}

TEST_F(RedisTest, SubscriberReceivesAndTimesOut) {
  Subscriber sub("127.0.0.1", port_);
  sub.subscribe({"events:t1", "control:t1"});
  EXPECT_FALSE(sub.next(std::chrono::milliseconds(50)).has_value());
  Connection pub("127.0.0.1", port_);
  pub.command({"PUBLISH", "control:t1", "{\"command\":\"stop\"}"});
  auto m = sub.next(std::chrono::seconds(2));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->channel, "control:t1");
  EXPECT_EQ(m->data, "{\"command\":\"stop\"}");
}

TEST(RedisClosedPort, ConnectFailsClearly) {
  int port = test::free_port();
  try {
    Connection c("127.0.0.1", port, std::chrono::milliseconds(300));
    FAIL() << "connected to a closed port";
  } catch (const RedisError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot connect to Redis"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::platform::redis
