// `velmora web`: the real binary serves the dashboard, which a real headless Chromium loads and
// fills from the API; requests without the token or under a foreign Host are refused, and sockets
// held idle or sending past the limits cannot tie it up.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "export/report_fixture.h"
#include "platform/json.h"
#include "support/raw_client.h"
#include "support/velmora_cli.h"

namespace velmora::test {
namespace {

// Gives an empty string when the file cannot be opened, so launch() can poll web.out before it
// holds anything.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WebCommand : public ReportWorkspace {
 protected:
  // Starts `velmora web` and waits for the address it prints; empty url when none came.
  struct Launch {
    pid_t pid = -1;
    std::string url;
    int port = 0;
    std::string token;
  };
  // No port is passed: both the port and the token are learned from the address the server prints,
  // so output must go to a file that can be read while the process runs detached.
  Launch launch() {
    platform::process::ProcessSpec spec;
    spec.argv = {velmora_binary().string(), "web", "--ws", kName};
    spec.stdout_file = out("web.out");
    spec.stderr_file = out("web.err");
    Launch l;
    l.pid = platform::process::spawn_detached(spec);
    std::smatch m;
    std::string printed;
    // Group 0 is the whole address for the browser, 1 the port, 2 the token. Text caught
    // half-written does not match, since the port must be followed by the token and the token
    // needs 48 digits.
    const std::regex address(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{48}))");
    // Up to 600 waits of 100 ms, about a minute. The file is read again from its start each time,
    // so a line that was incomplete at one poll can match at the next.
    for (int i = 0; i < 600 && !std::regex_search(printed, m, address); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      printed = read_all(out("web.out"));
    }
    // The search is repeated because the loop may end on its count with the last text read but not
    // yet searched. The matches also point into printed, which must stay unchanged until they are
    // copied below.
    if (!std::regex_search(printed, m, address)) return l;
    l.url = m[0];
    l.port = std::stoi(m[1]);
    l.token = m[2];
    return l;
  }
  void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    // Waits up to about 10 seconds for the process to go; one that ignores SIGTERM for longer
    // fails the test.
    for (int i = 0; i < 100 && platform::process::pid_alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(platform::process::pid_alive(pid));
  }
};

TEST_F(WebCommand, ServesTheDashboardBehindItsToken) {
  load_discovery_graph();
  const Launch web = launch();
  ASSERT_FALSE(web.url.empty()) << read_all(out("web.out")) << read_all(out("web.err"));
  const std::string url = web.url;
  const int port = web.port;
  const std::string token = web.token;
  const pid_t pid = web.pid;

  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/?token=" + token);
  // A result holds no response when the request itself failed, so this is asserted before the
  // status is read.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(client.Get("/")->status, 401);
  EXPECT_EQ(client.Get(std::string("/workspace/") + kName + "/discoveries")->status, 401);
  EXPECT_EQ(client.Get("/?token=" + std::string(48, '0'))->status, 401);
  // The token is the right one here, so the 403 can come only from the Host header.
  EXPECT_EQ(client.Get("/?token=" + token, {{"Host", "attacker.example:" + std::to_string(port)}})->status, 403);
  // The second workspace really exists, so the 403 shows that this server is bound to the one it
  // was started for and not that the name is unknown.
  write_workspace("other", "database:\n  bolt_port: 1\n");
  EXPECT_EQ(client.Get("/workspace/other/discoveries?token=" + token)->status, 403);
  auto api = client.Get(std::string("/workspace/") + kName + "/discoveries?token=" + token);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  // The same two discoveries must appear in the rendered page below as "2 entries".
  EXPECT_EQ(nlohmann::json::parse(api->body).size(), 2u);

  // The server is signalled first because GTEST_FAIL returns from the test, and stop() at its end
  // would not be reached.
  if (!platform::process::which("chromium")) {
    ::kill(pid, SIGTERM);
    GTEST_FAIL() << "chromium is not installed (scripts/setup installs it)";
  }
  // --dump-dom prints the document after its scripts have run, and the virtual time budget gives
  // them room to fetch from the API first. Without that the dump could lack the discoveries.
  platform::process::ProcessSpec browser;
  browser.argv = {"chromium",
                  "--headless",
                  "--no-sandbox",
                  "--disable-gpu",
                  "--disable-dev-shm-usage",
                  "--user-data-dir=" + out("chromium").string(),
                  "--virtual-time-budget=15000",
                  "--dump-dom",
                  url};
  browser.timeout = std::chrono::seconds(180);
  auto dom = platform::process::run(browser);
  EXPECT_EQ(dom.exit_code, 0) << dom.err;
  EXPECT_NE(dom.out.find("Lunar forcing drives Estuary mixing"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("92.0%"), std::string::npos);
  EXPECT_NE(dom.out.find("sediment transport"), std::string::npos);
  EXPECT_NE(dom.out.find("2 entries"), std::string::npos);

  // The address is the last argument, so replacing it repeats the same run without the token. The
  // profile folder is also the same, so a visit that had the token must not open the dashboard to
  // a later one without it.
  browser.argv.back() = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto refused = platform::process::run(browser);
  EXPECT_NE(refused.out.find("Missing or invalid token"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("Lunar forcing"), std::string::npos);

  stop(pid);
  EXPECT_NE(read_all(out("web.out")).find("Dashboard stopped"), std::string::npos);
}

// Sockets held open or sending far past the limits, without the token and with it: each is
// refused or outlasted, and the dashboard's own requests are answered meanwhile.
TEST_F(WebCommand, SlowAndOversizedRequestsCannotTieItUp) {
  load_discovery_graph();
  const Launch web = launch();
  ASSERT_FALSE(web.url.empty()) << read_all(out("web.out")) << read_all(out("web.err"));
  const std::string api = std::string("/workspace/") + kName + "/discoveries?token=" + web.token;
  // The elapsed time is checked as well as the read time-out, because the time-out bounds each
  // wait for data and not the whole exchange.
  auto answered_at_once = [&] {
    httplib::Client client("127.0.0.1", web.port);
    client.set_read_timeout(std::chrono::seconds(2));
    const auto began = std::chrono::steady_clock::now();
    auto res = client.Get(api);
    return res && res->status == 200 && std::chrono::steady_clock::now() - began < std::chrono::seconds(2);
  };

  // More idle and half-sent sockets than the server has connections (512): the ones that have
  // waited longest give way, and a real request is still answered.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<RawConnection>(web.port));
    // Odd sockets send a request line without the blank line that ends the headers, even ones send
    // nothing, so 300 of each kind are waiting.
    if (i % 2 == 1) idle.back()->send("GET / HTTP/1.1\r\n");
  }
  EXPECT_TRUE(answered_at_once());

  // head is sent once; the reply must carry status and name setting in its body, so that a user
  // learns which limit was met.
  struct Case {
    const char* label;
    std::string head;
    std::string rest;  // repeated until the server stops taking it
    int status;
    const char* setting;
  };
  // The right Host keeps these cases from being refused for a foreign host before their limit is
  // tested.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(web.port) + "\r\n";
  const std::vector<Case> cases = {
      {"request line", "GET /", std::string(1 << 16, 'a'), 414, "limits.web.request_line_bytes"},
      {"header lines", "GET / HTTP/1.1\r\n" + host, "X: 1\r\n", 431, "limits.web.header_lines"},
      {"body with the token", "POST " + api + " HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n",
       std::string(1 << 16, 'b'), 413, "limits.web.body_bytes"},
      // Answered at once, not after the read time-out.
      {"a length that is none", "POST " + api + " HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "", 400,
       "Content-Length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [reply, sent] = flood(web.port, c.head, c.rest);
    // 64u << 20 is 67108864 bytes. The body case announces 1073741824, so staying below this bound
    // means the server stopped taking data long before the announced end.
    EXPECT_LT(sent, 64u << 20);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find(c.setting), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(answered_at_once());
  // Held until here so that the floods and the second timed request also run against the idle
  // sockets.
  idle.clear();
  stop(web.pid);
}

TEST_F(WebCommand, UnknownOrMissingWorkspace) {
  auto r = velmora_run({"web", "--ws", "nowhere"});
  EXPECT_NE(r.err.find("Error: Workspace 'nowhere' not found"), std::string::npos) << r.err;
  auto none = velmora_run({"web"});
  EXPECT_NE(none.err.find("Error: No workspace given"), std::string::npos) << none.err;
  auto help = velmora_run({"web", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--ws"), std::string::npos);
}

}  // namespace
}  // namespace velmora::test
