#include "platform/port_listeners.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::platform::port_listeners {

namespace fs = std::filesystem;

namespace {

using Address = std::array<unsigned char, 16>;  // an IPv4 address takes the first four bytes

// Whether a socket bound to `address` of `family` takes connections to 127.0.0.1 or ::1.
bool takes_loopback(int family, const Address& address) {
  if (family == AF_INET) {
    const in_addr_t a = [&] {
      in_addr_t v = 0;
      std::memcpy(&v, address.data(), sizeof v);
      return v;
    }();
    return a == htonl(INADDR_LOOPBACK) || a == htonl(INADDR_ANY);
  }
  static const Address kMappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return std::memcmp(address.data(), &in6addr_loopback, address.size()) == 0 ||
         std::memcmp(address.data(), &in6addr_any, address.size()) == 0 || address == kMappedLoopback;
}

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel answers a port's listeners in a message or two; a dump that goes on past this many
// reads is not the answer asked for.
constexpr int kMaxReads = 64;

// Sends the request for the listening TCP sockets of `family` at `port`.
bool ask_kernel(int fd, int family, int port, std::uint32_t sequence) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1U << TCP_LISTEN;
  request.body.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(sizeof request);
}

// One socket of the kernel's answer, kept when it listens on `port` where loopback connections go.
void keep_listener(const inet_diag_msg& m, int port, std::vector<std::uint64_t>& inodes) {
  if (m.idiag_state != TCP_LISTEN || ntohs(m.id.idiag_sport) != port) return;
  Address address{};
  std::memcpy(address.data(), m.id.idiag_src, address.size());
  if (takes_loopback(m.idiag_family, address)) inodes.push_back(m.idiag_inode);
}

// Reads the answer to request `sequence` up to its end; false when the kernel refused it or the
// answer broke off.
bool read_answer(int fd, int port, std::uint32_t sequence, std::vector<std::uint64_t>& inodes) {
  alignas(nlmsghdr) std::array<char, 16384> buffer{};
  for (int reads = 0; reads < kMaxReads; ++reads) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    auto left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        keep_listener(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), port, inodes);
    }
  }
  return false;
}

// A /proc/net/tcp* address ("0100007F", four such words for IPv6): each word is the kernel's
// 32-bit value printed in hexadecimal, so its bytes in memory are the address's bytes in order.
std::optional<Address> table_address(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  Address address{};
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    std::uint32_t value = 0;
    const char* first = hex.data() + word * 8;
    const auto [end, ec] = std::from_chars(first, first + 8, value, 16);
    if (ec != std::errc() || end != first + 8) return std::nullopt;
    std::memcpy(address.data() + word * 4, &value, sizeof value);
  }
  return address;
}

// One line of a table: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode".
void keep_table_line(const std::string& line, int family, int port, std::vector<std::uint64_t>& inodes) {
  std::istringstream in(line);
  std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
  if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) return;
  const auto colon = local.find(':');
  if (state != "0A" || colon == std::string::npos) return;
  unsigned local_port = 0;
  const std::string_view port_hex = std::string_view(local).substr(colon + 1);
  if (std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16).ec != std::errc() ||
      local_port != static_cast<unsigned>(port))
    return;
  const auto address = table_address(std::string_view(local).substr(0, colon));
  std::uint64_t number = 0;
  if (!address || !takes_loopback(family, *address) ||
      std::from_chars(inode.data(), inode.data() + inode.size(), number).ec != std::errc())
    return;
  inodes.push_back(number);
}

// The inode of a descriptor's link ("socket:[12345]"), nullopt for anything but a socket.
std::optional<std::uint64_t> socket_inode(const fs::path& fd_link) {
  std::error_code ec;
  const std::string target = fs::read_symlink(fd_link, ec).string();
  constexpr std::string_view kPrefix = "socket:[";
  if (ec || target.size() <= kPrefix.size() + 1 || target.compare(0, kPrefix.size(), kPrefix) != 0 ||
      target.back() != ']')
    return std::nullopt;
  std::uint64_t inode = 0;
  const char* first = target.data() + kPrefix.size();
  const char* last = target.data() + target.size() - 1;
  const auto [end, err] = std::from_chars(first, last, inode);
  if (err != std::errc() || end != last) return std::nullopt;
  return inode;
}

std::set<std::uint64_t> sockets_of(const fs::path& process_dir) {
  std::set<std::uint64_t> held;
  std::error_code ec;
  for (fs::directory_iterator fd(process_dir / "fd", ec), end; !ec && fd != end; fd.increment(ec))
    if (auto inode = socket_inode(fd->path())) held.insert(*inode);
  return held;
}

// Sorted, each once: a table read while sockets come and go may list one twice.
std::vector<std::uint64_t> each_once(std::vector<std::uint64_t> inodes) {
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  return inodes;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> loopback_listeners_by_netlink(int port) {
  const Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  // The kernel answers at once; a reply that does not come within a second never will.
  const timeval wait{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<std::uint64_t> inodes;
  std::uint32_t sequence = 0;
  for (const int family : {AF_INET, AF_INET6}) {
    ++sequence;
    if (!ask_kernel(fd.get(), family, port, sequence) || !read_answer(fd.get(), port, sequence, inodes))
      return std::nullopt;
  }
  return each_once(std::move(inodes));
}

std::vector<std::uint64_t> loopback_listeners_by_tables(int port) {
  std::vector<std::uint64_t> inodes;
  for (const auto& [table, family] : {std::pair{"/proc/net/tcp", AF_INET}, std::pair{"/proc/net/tcp6", AF_INET6}}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) keep_table_line(line, family, port, inodes);
  }
  return each_once(std::move(inodes));
}

Listeners loopback_listeners(int port) {
  if (auto found = loopback_listeners_by_netlink(port)) return {std::move(*found), false};
  return {loopback_listeners_by_tables(port), true};
}

bool holds_all(long pid, const std::vector<std::uint64_t>& inodes) {
  const std::set<std::uint64_t> held = sockets_of("/proc/" + std::to_string(pid));
  return std::all_of(inodes.begin(), inodes.end(), [&](std::uint64_t i) { return held.count(i) != 0; });
}

std::optional<long> holder_of(std::uint64_t inode) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (sockets_of(it->path()).count(inode) != 0) return std::stol(name);
  }
  return std::nullopt;
}

}  // namespace velmora::platform::port_listeners
