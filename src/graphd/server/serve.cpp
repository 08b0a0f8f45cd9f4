#include "graphd/server/serve.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "graphd/server/credentials.h"
#include "graphd/server/engine_backend.h"
#include "graphd/server/graph_server.h"
#include "graphd/tools/data_layout.h"

namespace velmora::graphd::server {

namespace fs = std::filesystem;
using tools::kLogFile;
using tools::kPidFile;

namespace {

void write_pid_file(const fs::path& file) {
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << ::getpid() << '\n';
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, file);
}

// Blocks the stop signals in every thread (threads started later inherit the mask), so that
// one thread can wait for them without a handler.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// How long the server may take to stop once asked: statements stop within milliseconds, so
// this is only for one that does not (a fault of the engine), which would keep the process,
// its port and its store.
constexpr std::chrono::seconds kShutdownGrace{5};

// Ends the process once kShutdownGrace has passed after start() without met(). What was
// committed is in the store already, so ending without closing it loses nothing acknowledged.
class ShutdownDeadline {
 public:
  ShutdownDeadline(std::shared_ptr<spdlog::logger> log, fs::path pid_file)
      : log_(std::move(log)), pid_file_(std::move(pid_file)) {}
  ~ShutdownDeadline() {
    met();
    if (watch_.joinable()) watch_.join();
  }
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

  void start() {
    watch_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, kShutdownGrace, [this] { return met_; })) return;
      log_->error("still stopping {} s after the stop signal: exiting without waiting for running statements",
                  kShutdownGrace.count());
      std::error_code ec;
      fs::remove(pid_file_, ec);
      std::_Exit(1);
    });
  }
  void met() {
    {
      std::lock_guard lock(mu_);
      met_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<spdlog::logger> log_;
  fs::path pid_file_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool met_ = false;
  std::thread watch_;
};

}  // namespace

std::size_t memory_max_for(std::size_t transaction_memory_max) {
  if (transaction_memory_max == 0) return 0;
  const std::size_t room = std::size_t{4} << 30;
  if (transaction_memory_max > (std::numeric_limits<std::size_t>::max() - room) / 2) return 0;
  return 2 * transaction_memory_max + room;
}

namespace {

// The backstop behind the statements' own accounting: past it the allocator fails, the
// statement that asked fails with it and the server goes on, and the host keeps its memory.
// Not under the address sanitizer, whose shadow memory the limit would count.
bool limit_memory(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return true;
#else
  if (bytes == 0) return true;
  const rlimit limit{bytes, bytes};
  return ::setrlimit(RLIMIT_DATA, &limit) == 0;
#endif
}

}  // namespace

int serve(const ServeOptions& o) {
  if (!limit_memory(o.memory_max.value_or(memory_max_for(o.transaction_memory_max)))) {
    std::cerr << "Cannot limit the server's memory: " << std::strerror(errno) << '\n';
    return 1;
  }
  Credentials credentials;
  try {
    credentials = load_credentials(o.auth_file);
  } catch (const CredentialsError& e) {
    std::cerr << e.what() << '\n';
    return 2;
  }
  std::shared_ptr<platform::bolt::TlsContext> tls;
  if (o.tls_certificate.has_value() != o.tls_key.has_value()) {
    std::cerr << "TLS needs both --tls-cert and --tls-key\n";
    return 2;
  }
  if (o.tls_certificate) {
    try {
      tls = platform::bolt::TlsContext::server(*o.tls_certificate, *o.tls_key);
    } catch (const platform::bolt::TlsError& e) {
      std::cerr << "Cannot serve TLS: " << e.what() << '\n';
      return 1;
    }
  }
  std::error_code ec;
  fs::create_directories(o.data_dir, ec);
  if (ec) {
    std::cerr << "Cannot create data directory " << o.data_dir.string() << ": " << ec.message() << '\n';
    return 1;
  }
  ::chmod(o.data_dir.c_str(), 0700);
  // A pid file left behind may name any live process by now: the store's exclusive lock, taken
  // when the engine opens, is what keeps a second server off this directory.

  std::shared_ptr<spdlog::logger> log;
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((o.data_dir / kLogFile).string());
    log = std::make_shared<spdlog::logger>("velmora.graphd.server", sink);
    log->set_level(spdlog::level::info);
    log->flush_on(spdlog::level::info);
  } catch (const std::exception& e) {
    std::cerr << "Cannot open log file: " << e.what() << '\n';
    return 1;
  }

  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::shared_ptr<Engine> engine;
  try {
    DatabaseOptions options;
    options.transaction_memory_max = o.transaction_memory_max;
    options.transaction_timeout = o.limits.transaction_timeout;
    engine = open_engine(o.data_dir, options);
  } catch (const std::exception& e) {
    log->error("cannot open database: {}", e.what());
    std::cerr << "Cannot open database in " << o.data_dir.string() << ": " << e.what() << '\n';
    return 1;
  }

  std::unique_ptr<GraphServer> server;
  ServerLimits limits = o.limits;
  limits.max_request_memory = o.transaction_memory_max;
  try {
    server = std::make_unique<GraphServer>(
        o.listen, o.port,
        [engine, credentials, log](const GraphServer::ClientGone& client_gone) {
          return make_backend(engine, credentials, log, client_gone);
        },
        log, limits, tls);
  } catch (const std::exception& e) {
    log->error("{}", e.what());
    std::cerr << e.what() << '\n';
    return 1;
  }
  const fs::path pid_file = o.data_dir / kPidFile;
  try {
    write_pid_file(pid_file);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  log->info("listening on {}:{}{} for database {}", o.listen, server->port(), tls ? " (TLS)" : "", o.data_dir.string());
  if (!server->loopback_only() && !tls) {
    const std::string warning = "listening on " + o.listen +
                                ", which is not a loopback address: Bolt runs without TLS here (see --tls-cert), so "
                                "passwords and data cross the network unencrypted";
    log->warn("{}", warning);
    std::cerr << "Warning: " << warning << '\n';
  }

  std::atomic<bool> done{false};
  ShutdownDeadline deadline(log, pid_file);
  std::thread waiter([&] {
    const timespec tick{0, 200'000'000};
    while (!done) {
      const int sig = ::sigtimedwait(&signals, nullptr, &tick);
      if (sig > 0) {
        log->info("signal {} received, stopping", sig);
        deadline.start();
        // Running statements stop first, so that their connections can end.
        shut_down(*engine);
        server->stop();
        return;
      }
    }
  });
  server->run();
  done = true;
  waiter.join();
  server.reset();
  // Every commit acknowledged to a client is already in the store; closing only releases it.
  engine.reset();
  fs::remove(pid_file, ec);
  log->info("stopped");
  deadline.met();
  return 0;
}

std::optional<std::size_t> parse_byte_size(std::string_view text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  auto [rest, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || rest == text.data()) return std::nullopt;
  std::string unit;
  for (const char* c = rest; c != end; ++c)
    if (*c != ' ') unit += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  static constexpr std::string_view prefixes = "kmgt";
  int power = 0;
  if (!unit.empty() && unit != "b") {
    const std::size_t at = prefixes.find(unit[0]);
    const std::string_view suffix = std::string_view(unit).substr(1);
    if (at == std::string_view::npos || !(suffix.empty() || suffix == "b" || suffix == "ib")) return std::nullopt;
    power = static_cast<int>(at) + 1;
  }
  for (int i = 0; i < power; ++i) {
    if (value > std::numeric_limits<std::size_t>::max() / 1024) return std::nullopt;
    value *= 1024;
  }
  return value;
}

}  // namespace velmora::graphd::server
