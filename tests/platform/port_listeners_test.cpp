// The listeners of a loopback port, asked of the kernel both ways: over netlink and from the /proc
// tables. Real sockets of this process stand in for a stranger.
#include "platform/port_listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/port_squatter.h"
#include "support/redis_server.h"

namespace velmora::platform::port_listeners {
namespace {

using Inodes = std::vector<std::uint64_t>;

struct Road {
  const char* name;
  std::function<std::optional<Inodes>(int)> ask;
};

const Road kRoads[] = {
    {"tables", [](int port) { return std::optional<Inodes>(loopback_listeners_by_tables(port)); }},
    {"netlink", [](int port) { return loopback_listeners_by_netlink(port); }},
};

Inodes sorted(Inodes v) {
  std::sort(v.begin(), v.end());
  return v;
}

// No socket has this inode.
constexpr std::uint64_t kNoSocket = std::numeric_limits<std::uint64_t>::max();

// A listener on the loopback address of either family, or on the wildcard address, takes the
// port; one on another address of the loopback network, or on another port, does not.
TEST(PortListeners, BothRoadsFindTheSocketsThatTakeLoopbackConnections) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    if (!road.ask(test::free_port())) GTEST_SKIP() << "netlink socket diagnostics are refused here";
    for (const std::string address : {"127.0.0.1", "::1", "0.0.0.0", "::"}) {
      SCOPED_TRACE(address);
      const int port = test::free_port();
      EXPECT_EQ(road.ask(port), Inodes{}) << "nothing listens yet";
      test::PortSquatter squatter(port, address), other_port(test::free_port(), address);
      ASSERT_TRUE(squatter.listening() && other_port.listening());
      EXPECT_EQ(road.ask(port), Inodes{squatter.inode()});
    }
    const int port = test::free_port();
    test::PortSquatter v4(port, "127.0.0.1"), v6(port, "::1"), elsewhere(port, "127.0.0.2");
    ASSERT_TRUE(v4.listening() && v6.listening() && elsewhere.listening());
    EXPECT_EQ(sorted(road.ask(port).value_or(Inodes{})), sorted({v4.inode(), v6.inode()}));
  }
}

// Connections to a listener are sockets on its port too, but not listening ones.
TEST(PortListeners, ConnectedSocketsAreNotListeners) {
  const int port = test::free_port();
  test::PortSquatter squatter(port);
  ASSERT_TRUE(squatter.listening());
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(loopback_listeners_by_tables(port), Inodes{squatter.inode()});
  if (auto by_netlink = loopback_listeners_by_netlink(port)) {
    EXPECT_EQ(*by_netlink, Inodes{squatter.inode()});
  }
  const Listeners found = loopback_listeners(port);
  EXPECT_EQ(found.inodes, Inodes{squatter.inode()});
  EXPECT_EQ(found.from_tables, !loopback_listeners_by_netlink(port).has_value());
  ::close(client);
}

TEST(PortListeners, TheHolderOfASocket) {
  const int port = test::free_port();
  test::PortSquatter a(port, "127.0.0.1"), b(port, "::1");
  ASSERT_TRUE(a.listening() && b.listening());
  EXPECT_TRUE(holds_all(::getpid(), {a.inode(), b.inode()}));
  EXPECT_FALSE(holds_all(::getpid(), {a.inode(), kNoSocket}));
  EXPECT_FALSE(holds_all(::getppid(), {a.inode()}));
  EXPECT_EQ(holder_of(a.inode()), ::getpid());
  EXPECT_EQ(holder_of(kNoSocket), std::nullopt);
  EXPECT_EQ(sorted(loopback_listeners(port).inodes), sorted({a.inode(), b.inode()}));
}

}  // namespace
}  // namespace velmora::platform::port_listeners
