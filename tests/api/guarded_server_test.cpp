// The guarded HTTP server against sockets that misbehave on purpose: held idle, trickled, sending
// heads and bodies far past the limits or body lengths that are none. Each is refused (or
// outlasted) with the limit named, and a real request made meanwhile is still answered at once.
#include "velmora/api/guarded_server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/raw_client.h"

namespace velmora::api {
namespace {

using test::parse_reply;
using test::RawConnection;
using Clock = std::chrono::steady_clock;

ConnectionLimits small_limits() {
  return {{1024, "limits.web.request_line_bytes"}, {4096, "limits.web.header_bytes"}, {20, "limits.web.header_lines"},
          {4096, "limits.web.body_bytes"},         {2, "limits.web.read_seconds"},    {2, "limits.web.write_seconds"},
          {5, "limits.web.idle_seconds"},          {512, "limits.web.connections"}};
}

class Guarded : public ::testing::Test {
 protected:
  void start(ConnectionLimits limits) {
    server_ = std::make_unique<GuardedServer>(std::move(limits));
    server_->Get("/ping",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    server_->Post("/ping",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    // Served until the test lets it go (at most five seconds).
    server_->Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      ++holding_;
      const auto until = Clock::now() + std::chrono::seconds(5);
      while (!release_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("held", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    release_ = true;
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // A real client's request; true when it was answered "pong" within a second.
  bool answered_at_once() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(1));
    client.set_read_timeout(std::chrono::seconds(1));
    const auto began = Clock::now();
    auto res = client.Get("/ping");
    return res && res->status == 200 && res->body == "pong" && Clock::now() - began < std::chrono::seconds(1);
  }

  // A raw request's reply, and whether it came before `within` was over.
  std::pair<test::RawReply, bool> raw_reply(const std::string& request, std::chrono::milliseconds within) {
    RawConnection c(port_);
    c.send(request);
    const auto began = Clock::now();
    const auto reply = parse_reply(c.receive(std::chrono::seconds(15)));
    return {reply, Clock::now() - began < within};
  }

  std::unique_ptr<GuardedServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> release_{false};
  std::atomic<int> holding_{0};  // requests that have reached the /hold handler

  // Waits (at most five seconds) until n requests are in the /hold handler: on a loaded machine
  // the server's threads may take a while to pick them up.
  bool holding(int n) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (holding_ < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return holding_ >= n;
  }
};

std::string detail(const test::RawReply& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("detail") ? j["detail"].get<std::string>() : r.body;
}

TEST_F(Guarded, IdleAndTricklingSocketsDoNotStarveARealRequest) {
  start(small_limits());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 200; ++i) held.push_back(std::make_unique<RawConnection>(port_));
  for (int i = 0; i < 50; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    held.back()->send("GET /ping HTTP/1.1\r\nHost: x\r\n");
  }
  EXPECT_TRUE(answered_at_once());

  // A request trickled a byte at a time is cut off once it has taken longer than allowed.
  RawConnection trickle(port_);
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'z');
  const auto began = Clock::now();
  for (std::size_t i = 0; i < request.size() && trickle.send(request.substr(i, 1)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto reply = parse_reply(trickle.receive());
  EXPECT_EQ(reply.status, 408);
  EXPECT_EQ(detail(reply), "the request took more than 2 seconds; the limit is set by limits.web.read_seconds");
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(answered_at_once());
}

TEST_F(Guarded, HeadsPastTheirLimitsAreRefusedBeforeTheyAreRead) {
  start(small_limits());
  struct Case {
    const char* label;
    std::string head;
    std::string rest;  // repeated until the server stops taking it
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"request line", "GET /", std::string(65536, 'a'), 414,
       "the request line is more than 1024 bytes (1 KiB); the limit is set by limits.web.request_line_bytes"},
      {"header lines", "GET /ping HTTP/1.1\r\nHost: x\r\n", "X: 1\r\n", 431,
       "the request has more than 20 header lines; the limit is set by limits.web.header_lines"},
      {"header bytes", "GET /ping HTTP/1.1\r\nX-Big: ", std::string(65536, 'b'), 431,
       "the request line and headers are more than 4096 bytes (4 KiB); the limit is set by limits.web.header_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [reply, sent] = test::flood(port_, c.head, c.rest);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(detail(reply), c.detail);
    // What the peer got in before the refusal is what the socket buffers hold, not the 256 MiB.
    EXPECT_LT(sent, 64u << 20);
  }
  EXPECT_TRUE(answered_at_once());
}

TEST_F(Guarded, BodiesPastTheLimitAreRefusedWithoutBeingReadWhole) {
  start(small_limits());
  const std::string chunk(65536, 'c');
  const std::vector<std::pair<const char*, std::string>> heads = {
      {"declared", "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n"},
      {"chunked", "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n"},
  };
  for (const auto& [label, head] : heads) {
    SCOPED_TRACE(label);
    const auto [reply, sent] = test::flood(port_, head, chunk);
    EXPECT_EQ(reply.status, 413);
    EXPECT_LT(sent, 64u << 20);
  }
  // A small body is fine.
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/ping", std::string(1000, 'd'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(Guarded, ConnectionsPastTheCapAreTurnedAwayAtOnceWhenEveryOneIsBeingServed) {
  ConnectionLimits limits = small_limits();
  limits.connections.max = 3;
  start(limits);
  std::vector<std::unique_ptr<RawConnection>> held;
  // One at a time: a connection whose request is still unread counts as waiting on its peer, and
  // the next newcomer may be given its place.
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    held.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(holding(i + 1));
  }
  RawConnection extra(port_);
  const auto reply = parse_reply(extra.receive(std::chrono::seconds(2)));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(detail(reply), "the server has more than 3 connections open; the limit is set by limits.web.connections");
  release_ = true;
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(answered_at_once());
}

// Idle and half-sent connections may hold half of the cap; past it, and at the cap, the one
// that has waited longest is closed for a newcomer, while connections being served stay.
TEST_F(Guarded, AnIdleOrHalfSentCrowdCannotTurnRealRequestsAway) {
  ConnectionLimits limits = small_limits();
  limits.connections.max = 16;
  limits.read_seconds.max = 30;  // the crowd would outlast the test
  limits.idle_seconds.max = 30;
  start(limits);
  const char* shapes[] = {"", "GET /ping HTTP/1.1\r\nHost: x\r\n",
                          "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"};
  std::vector<std::unique_ptr<RawConnection>> crowd;
  auto add_crowd = [&](int n) {
    for (int i = 0; i < n; ++i) {
      crowd.push_back(std::make_unique<RawConnection>(port_));
      crowd.back()->send(shapes[crowd.size() % 3]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // taken up by their threads
  };
  // A request being served when the crowd comes is not what gives way.
  auto held = std::async(std::launch::async, [&] {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(10));
    auto res = client.Get("/hold");
    return res ? res->body : std::string("no answer");
  });
  ASSERT_TRUE(holding(1));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    add_crowd(40);
    EXPECT_TRUE(answered_at_once());
  }
  release_ = true;
  EXPECT_EQ(held.get(), "held");
  // The first of the crowd was closed without an answer; the last is still left to wait.
  auto began = Clock::now();
  EXPECT_EQ(crowd.front()->receive(std::chrono::seconds(3)), "");
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));
  began = Clock::now();
  EXPECT_EQ(crowd.back()->receive(std::chrono::milliseconds(300)), "");
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(250));  // not closed: waited it out
}

// A body's length is checked from the parsed headers before the body is waited for: one that
// is no length is refused at once, not after the read time-out, and a request that declares
// no body is answered at once.
TEST_F(Guarded, BodyLengthsAreCheckedBeforeTheBodyIsAwaited) {
  ConnectionLimits limits = small_limits();
  limits.read_seconds.max = 10;
  start(limits);
  const std::string post = "POST /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string not_a_length = "the request's Content-Length is not a whole number of bytes";
  struct Case {
    const char* label;
    std::string request;
    int status;
    std::string detail;  // or the body of an answer
  };
  const std::vector<Case> cases = {
      {"past 64 bits", post + "Content-Length: 99999999999999999999\r\n\r\n", 400, not_a_length},
      {"negative", post + "Content-Length: -1\r\n\r\n", 400, not_a_length},
      {"signed", post + "Content-Length: +3\r\n\r\nabc", 400, not_a_length},
      {"hexadecimal", post + "Content-Length: 0x3\r\n\r\nabc", 400, not_a_length},
      {"two numbers", post + "Content-Length: 3 3\r\n\r\nabc", 400, not_a_length},
      {"two lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabc", 400,
       "the request's Content-Length headers differ"},
      {"declared past the limit", post + "Content-Length: 4097\r\n\r\n", 413,
       "the request body is more than 4096 bytes (4 KiB); the limit is set by limits.web.body_bytes"},
      {"another encoding", post + "Transfer-Encoding: gzip\r\n\r\n", 400,
       "the request's Transfer-Encoding is not chunked"},
      {"on a GET", "GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, not_a_length},
      {"no body declared", post + "\r\n", 200, "pong"},
      {"an empty body", post + "Content-Length: 0\r\n\r\n", 200, "pong"},
      {"a body", post + "Content-Length: 3\r\n\r\nabc", 200, "pong"},
      {"the same length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200, "pong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [reply, at_once] = raw_reply(c.request, std::chrono::seconds(3));
    EXPECT_TRUE(at_once);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(c.status == 200 ? reply.body : detail(reply), c.detail);
  }
  // A request without a body leaves its connection ready for the next one.
  RawConnection kept(port_);
  kept.send("POST /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string both = kept.receive(std::chrono::seconds(3));
  const auto second = both.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_EQ(parse_reply(both).status, 200);
  EXPECT_EQ(parse_reply(both.substr(second)).body, "pong");
}

}  // namespace
}  // namespace velmora::api
