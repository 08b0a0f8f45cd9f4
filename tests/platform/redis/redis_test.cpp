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

// Replies are read whole whether the caller waits asleep or looks for them awake first, also when
// they come after the awake spell (a BLPOP that times out), and a reply that never comes within
// the time-out is an error either way.
TEST_F(RedisTest, PipelinedRepliesArriveWhetherWaitedForAwakeOrAsleep) {
  using std::chrono::microseconds;
  for (microseconds awake : {microseconds(0), microseconds(2000)}) {
    SCOPED_TRACE(awake.count());
    Connection c("127.0.0.1", port_, std::chrono::milliseconds(500));
    const std::string key = "velmora:test:receive";
    Pipeline p;
    p.add({"DEL", key});
    for (int i = 0; i < 300; ++i) p.add({"RPUSH", key, std::string(200, 'x')});
    p.add({"BLPOP", "velmora:test:never", "0.05"});
    p.add({"LLEN", key});
    c.send(p);
    std::vector<Reply> replies;
    c.receive(p.size(), replies, awake);
    ASSERT_EQ(replies.size(), p.size());
    EXPECT_EQ(replies[300].integer, 300);
    EXPECT_EQ(replies[301].type, Reply::Type::nil);
    EXPECT_EQ(replies[302].integer, 300);

    Pipeline slow;
    slow.add({"BLPOP", "velmora:test:never", "2"});
    c.send(slow);
    try {
      c.receive(1, replies, awake);
      FAIL() << "a reply that came after the time-out was waited for";
    } catch (const RedisError& e) {
      EXPECT_NE(std::string(e.what()).find("no reply within 500 ms"), std::string::npos) << e.what();
    }
    Connection("127.0.0.1", port_).command({"DEL", key});
  }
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
