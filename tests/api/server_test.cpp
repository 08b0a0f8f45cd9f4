// The HTTP API's routes and statuses through a real HTTP client.
#include "velmora/api/server.h"

#include <httplib.h>

#include <thread>

#include <gtest/gtest.h>

#include "export/report_fixture.h"

namespace velmora::api::server {
namespace {

class Api : public test::ReportWorkspace {
 protected:
  void SetUp() override {
    ReportWorkspace::SetUp();
    if (IsSkipped()) return;
    add_routes(app_);
    port_ = app_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { app_.listen_after_bind(); });
  }
  void TearDown() override {
    app_.stop();
    if (thread_.joinable()) thread_.join();
    ReportWorkspace::TearDown();
  }
  std::pair<int, Json> get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get(path);
    if (!res) return {0, nullptr};
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return {res->status, Json::parse(res->body)};
  }
  std::string ws(const std::string& route) { return std::string("/workspace/") + kName + "/" + route; }

  httplib::Server app_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(Api, RoutesAndStatuses) {
  EXPECT_EQ(get(ws("discoveries")), (std::pair<int, Json>{200, Json::array()}));
  EXPECT_EQ(get(ws("branches")), (std::pair<int, Json>{200, Json::object()}));
  load_discovery_graph();
  auto [status, body] = get(ws("discoveries"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.size(), 2u);  // min_confidence 0.7 by default
  EXPECT_EQ(body[0]["id"], "d1");
  EXPECT_EQ(get(ws("discoveries?min_confidence=0")).second.size(), 3u);
  EXPECT_EQ(get(ws("discoveries?min_confidence=0.9")).second.size(), 1u);
  EXPECT_EQ(get(ws("discoveries?min_confidence=high")).first, 422);
  auto branches = get(ws("branches"));
  EXPECT_EQ(branches.first, 200);
  EXPECT_TRUE(branches.second.contains("b1") && branches.second.contains("b2"));

  EXPECT_EQ(get("/workspace/missing/discoveries"),
            (std::pair<int, Json>{404, Json{{"detail", "Workspace missing not found"}}}));
  auto missing = get("/workspace/missing/branches");
  EXPECT_EQ(missing.first, 500);
  EXPECT_NE(missing.second["detail"].get<std::string>().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(get("/workspace/%2E%2E/discoveries").first, 404);
}

TEST_F(Api, SubQuestionsAndAStoppedDatabase) {
  run("CREATE (:SubQuestion {text: 'a', parent: 'Q'}), (:SubQuestion {text: 'b', parent: 'Q'})");
  auto [status, body] = get(ws("branches"));
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body.contains("q0") && body.contains("q1"));
  server_->stop();
  for (const char* route : {"discoveries", "branches"}) {
    auto [s, b] = get(ws(route));
    EXPECT_EQ(s, 500) << route;
    EXPECT_FALSE(b["detail"].get<std::string>().empty());
    EXPECT_EQ(b["detail"].get<std::string>().find(test::GraphdServer::kPassword), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::api::server
