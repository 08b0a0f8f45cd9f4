// Who listens on a local TCP port: the sockets that would take a connection to the loopback
// address (127.0.0.1 or ::1) at that port, and the processes that hold them.
//
// The kernel is asked through netlink socket diagnostics, for listening sockets of that one port
// only; where netlink is refused (a sandbox, a kernel without the diagnostics module) the
// /proc/net/tcp and /proc/net/tcp6 tables are read whole instead, which costs the kernel a walk of
// its whole connection table each time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::platform::port_listeners {

// The socket inodes of the listeners (sorted, each once), whichever way they were found.
struct Listeners {
  std::vector<std::uint64_t> inodes;
  bool from_tables = false;  // netlink was refused: the /proc tables answered
};

// The listening TCP sockets, of either address family, bound to `port` at an address that takes
// connections to 127.0.0.1 or ::1: the loopback address itself, the wildcard address, or
// 127.0.0.1 as an IPv4-mapped IPv6 address.
Listeners loopback_listeners(int port);

// The same through netlink alone; nullopt when netlink is refused.
std::optional<std::vector<std::uint64_t>> loopback_listeners_by_netlink(int port);
// The same through the /proc tables alone.
std::vector<std::uint64_t> loopback_listeners_by_tables(int port);

// True when process `pid` holds every one of the sockets among its open files (false when this
// process may not see its files).
bool holds_all(long pid, const std::vector<std::uint64_t>& inodes);

// A process, among those this one may see, that holds the socket; nullopt when none does.
std::optional<long> holder_of(std::uint64_t inode);

}  // namespace velmora::platform::port_listeners
