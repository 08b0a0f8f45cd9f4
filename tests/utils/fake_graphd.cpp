// A stand-in for velmora-graphd with the same program name and command line, for tests of the
// local runtime:
// `serve` listens on 127.0.0.1:--port until SIGTERM (with $FAKE_GRAPHD_OUTLIVE_STOP set, the
// first SIGTERM leaves a copy of the server serving under another pid, as a server that is
// still there after it was stopped); `shell` and `admin` answer at once (`admin
// dump` writes "DUMP" to its --to file). Every
// call appends one line to $FAKE_GRAPHD_LOG: the arguments, the credentials it was given
// through the environment, and the standard input of `shell`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// serve takes its credentials as the server does, shell and admin as cypher-shell does.
void record(int argc, char** argv, const std::string& input) {
  const bool server = std::strcmp(argv[1], "serve") == 0;
  const char* log = std::getenv("FAKE_GRAPHD_LOG");
  if (!log) return;
  std::ofstream out(log, std::ios::app);
  out << "args=";
  for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
  out << "|user=" << env_or(server ? "VELMORA_GRAPHD_USER" : "NEO4J_USERNAME", "-")
      << "|password=" << env_or(server ? "VELMORA_GRAPHD_PASSWORD" : "NEO4J_PASSWORD", "-") << "|stdin=" << input
      << "\n";
}

int serve(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  record(argc, argv, "");
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::cerr << "cannot listen on " << port << "\n";
    return 1;
  }
  bool outlive = std::getenv("FAKE_GRAPHD_OUTLIVE_STOP") != nullptr;
  for (;;) {
    if (g_stop && outlive) {
      outlive = false;
      if (::fork() != 0) return 0;  // the copy serves on
      g_stop = 0;
    }
    if (g_stop) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string sub = argv[1];
  if (sub == "serve") return serve(argc, argv);
  if (sub == "shell") {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    record(argc, argv, input);
    std::cout << "1\n1\n";
    return 0;
  }
  if (sub == "admin") {
    record(argc, argv, "");
    // A dump writes its file, as the real one does.
    for (int i = 2; i + 1 < argc; ++i)
      if (std::strcmp(argv[i], "--to") == 0) std::ofstream(argv[i + 1]) << "DUMP";
    return 0;
  }
  return 2;
}
