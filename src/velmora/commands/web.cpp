/*
 * Serves a local web dashboard for one workspace until Ctrl+C or SIGTERM arrives. Each launch
 * makes a fresh token, and a handler that runs before routing checks host, token and workspace, so
 * the page, its assets and the API routes share one gate. The port is bound before the address is
 * printed, and listening starts last. A watcher thread turns the flag set by the signal handler
 * into a server stop, after which the earlier signal handling is restored.
 */
#include "velmora/commands/web.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/cli.h"
#include "platform/digest.h"
#include "velmora/api/guarded_server.h"
#include "velmora/api/server.h"
#include "velmora/commands/web_page.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::web {

namespace cli = platform::cli;

namespace {

std::atomic<bool> stop_requested{false};
// Only sets a flag, because stopping the server is not something a signal handler may do; the
// watcher thread in web() does that.
extern "C" void on_stop_signal(int) { stop_requested.store(true); }

// 24 bytes from the system's random source: the token of one launch.
std::string random_token() { return platform::digest::random_hex(24); }

bool same_token(const std::string& given, const std::string& token) {
  // The lengths must match first, since CRYPTO_memcmp reads token.size() bytes from both. Its
  // running time does not depend on where the bytes differ.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

void deny(httplib::Response& res, int status, const std::string& detail) {
  res.status = status;
  res.set_content(api::server::json_text(Json{{"detail", detail}}), "application/json");
}

// Catches Ctrl+C and SIGTERM while serving and puts the previous handling back afterwards.
class StopSignals {
 public:
  StopSignals() {
    // Cleared before the handlers go in, so a signal arriving right after installation is not
    // wiped out.
    stop_requested.store(false);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  // A copy would restore the old signal handling twice.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_ {
  }, old_term_{};
};

}  // namespace

void web(const core::CommandContext& ctx) {
  const std::string& workspace = ctx.workspace_name();
  cli::Console& console = ctx.console();
  // Its refusals end the command normally, with status 0.
  api::ConnectionLimits limits;
  try {
    limits = api::connection_limits(ctx.global());
  } catch (const std::runtime_error& e) {
    throw cli::CommandError(e.what(), "", 0);
  }
  const std::string token = random_token();
  api::GuardedServer server(std::move(limits));
  // Captured by reference below and filled in after binding, before any request is handled.
  int port = 0;
  // Only this machine, only by its own names (a page elsewhere cannot rebind a name of its own to
  // 127.0.0.1 and read the API), and only with this launch's token.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const std::string p = ":" + std::to_string(port);
    // The match is exact and includes the port: with port 8123, "localhost:8123" passes while
    // plain "localhost" gets 403.
    if (host != "127.0.0.1" + p && host != "localhost" + p) {
      deny(res, 403, "Host not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!same_token(req.get_param_value("token"), token)) {
      deny(res, 401, "Missing or invalid token");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string prefix = "/workspace/";
    // The trailing slash is part of the comparison. For workspace "demo", "/workspace/demo/x"
    // passes, but "/workspace/demo2/x" and a bare "/workspace/demo" are refused.
    if (req.path.rfind(prefix, 0) == 0 && req.path.compare(prefix.size(), workspace.size() + 1, workspace + "/") != 0) {
      deny(res, 403, "This dashboard serves workspace " + workspace + " only");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    // The token travels in the query string, so it must not leak through the Referer header.
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
  });
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    // Inline scripts and styles are blocked, so page code has to come from /dashboard.js and
    // /dashboard.css.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self'; "
                   "frame-ancestors 'none'");
    res.set_content(dashboard_html(workspace, token), "text/html; charset=utf-8");
  });
  server.Get("/dashboard.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(dashboard_js(), "text/javascript; charset=utf-8");
  });
  server.Get("/dashboard.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(dashboard_css(), "text/css; charset=utf-8");
  });
  api::server::add_routes(server, {ctx.global(), ctx.runtimes()});

  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw cli::CommandError("Cannot listen on 127.0.0.1");
  console.echo("✓ Web dashboard of workspace '" + workspace + "':");
  console.echo("  http://127.0.0.1:" + std::to_string(port) + "/?token=" + token);
  console.echo(cli::style("Press Ctrl+C to stop.", cli::Color::bright_black));

  StopSignals signals;
  std::thread watcher([&] {
    while (!stop_requested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
  });
  server.listen_after_bind();
  // If listening ends without a signal, the watcher is still polling; setting the flag lets join()
  // return.
  stop_requested.store(true);
  watcher.join();
  console.echo("Dashboard stopped");
}

}  // namespace velmora::commands::web

VELMORA_COMMAND(web) { velmora::commands::web::web(context); }
