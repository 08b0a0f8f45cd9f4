// `velmora web`: the real binary serves the dashboard, which a real headless Chromium loads and
// fills from the API; requests without the token or under a foreign Host are refused.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "export/report_fixture.h"
#include "platform/json.h"
#include "support/velmora_cli.h"

namespace velmora::test {
namespace {

class WebCommand : public ReportWorkspace {};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(WebCommand, ServesTheDashboardBehindItsToken) {
  load_discovery_graph();
  platform::process::ProcessSpec spec;
  spec.argv = {velmora_binary().string(), "web", "--ws", kName};
  spec.stdout_file = out("web.out");
  spec.stderr_file = out("web.err");
  const pid_t pid = platform::process::spawn_detached(spec);
  std::smatch m;
  std::string printed;
  const std::regex address(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{48}))");
  for (int i = 0; i < 600 && !std::regex_search(printed, m, address); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    printed = read_all(out("web.out"));
  }
  ASSERT_TRUE(std::regex_search(printed, m, address)) << printed << read_all(out("web.err"));
  const std::string url = m[0];
  const int port = std::stoi(m[1]);
  const std::string token = m[2];

  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/?token=" + token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(client.Get("/")->status, 401);
  EXPECT_EQ(client.Get(std::string("/workspace/") + kName + "/discoveries")->status, 401);
  EXPECT_EQ(client.Get("/?token=" + std::string(48, '0'))->status, 401);
  EXPECT_EQ(client.Get("/?token=" + token, {{"Host", "attacker.example:" + std::to_string(port)}})->status, 403);
  write_workspace("other", "database:\n  bolt_port: 1\n");
  EXPECT_EQ(client.Get("/workspace/other/discoveries?token=" + token)->status, 403);
  auto api = client.Get(std::string("/workspace/") + kName + "/discoveries?token=" + token);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_EQ(nlohmann::json::parse(api->body).size(), 2u);

  if (!platform::process::which("chromium")) {
    ::kill(pid, SIGTERM);
    GTEST_FAIL() << "chromium is not installed (scripts/setup installs it)";
  }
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

  browser.argv.back() = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto refused = platform::process::run(browser);
  EXPECT_NE(refused.out.find("Missing or invalid token"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("Lunar forcing"), std::string::npos);

  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && platform::process::pid_alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(platform::process::pid_alive(pid));
  EXPECT_NE(read_all(out("web.out")).find("Dashboard stopped"), std::string::npos);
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
