// The HTTP API's routes and statuses through a real HTTP client.
#include "velmora/api/server.h"

#include <httplib.h>

#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "export/report_fixture.h"
#include "platform/fs.h"
#include "velmora/config.h"
#include "velmora/constants.h"

namespace velmora::api::server {
namespace {

class Api : public test::ReportWorkspace {
 protected:
  void SetUp() override {
    ReportWorkspace::SetUp();
    if (IsSkipped()) return;
    serve("");
  }
  void TearDown() override {
    stop_serving();
    ReportWorkspace::TearDown();
  }
  // Serves the routes afresh, handed a configuration of `yaml` kept apart from the global file.
  void serve(const std::string& yaml) {
    stop_serving();
    platform::fs::write_file_atomic(out("handed.yaml"), yaml);
    handed_.emplace(out("handed.yaml"));
    app_ = std::make_unique<httplib::Server>();
    add_routes(*app_, {*handed_, runtimes_});
    port_ = app_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { app_->listen_after_bind(); });
  }
  void stop_serving() {
    if (app_) app_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::pair<int, Json> get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get(path);
    if (!res) return {0, nullptr};
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return {res->status, Json::parse(res->body)};
  }
  std::string ws(const std::string& route) { return std::string("/workspace/") + kName + "/" + route; }

  std::optional<config::Config> handed_;
  std::unique_ptr<httplib::Server> app_;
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

// An answer holds at most the records asked for, never more than the cap of the configuration the
// routes were handed (the global file's says nothing), and the answers being sent hold at most
// its bytes: past that the route answers 503.
TEST_F(Api, DiscoveriesAnswersAreBounded) {
  run("UNWIND range(1, 30) AS i CREATE (:Discovery {id: 'd' + toString(i), statement: 'Tides move silt', "
      "confidence_score: 0.5 + i / 100.0})");
  const std::pair<std::string, std::size_t> sizes[] = {
      {"discoveries?min_confidence=0&limit=5", 5}, {"discoveries?min_confidence=0", 30}, {"discoveries?limit=3", 3}};
  for (const auto& [route, size] : sizes) EXPECT_EQ(get(ws(route)).second.size(), size) << route;
  EXPECT_EQ(get(ws("discoveries?limit=3")).second[0]["id"], "d30");  // the most confident first
  for (const char* bad : {"0", "-2", "many", "1.5"})
    EXPECT_EQ(get(ws(std::string("discoveries?limit=") + bad)).first, 422) << bad;

  platform::fs::ensure_dir(constants::CONFIG_FILE().parent_path());
  platform::fs::write_file_atomic(constants::CONFIG_FILE(), "limits:\n  web:\n    discoveries: 4\n");
  EXPECT_EQ(get(ws("discoveries?min_confidence=0")).second.size(), 30u);
  serve("limits:\n  web:\n    discoveries: 10\n");
  EXPECT_EQ(get(ws("discoveries?min_confidence=0")).second.size(), 10u);
  EXPECT_EQ(get(ws("discoveries?min_confidence=0&limit=50")).second.size(), 10u);

  const auto first = httplib::Client("127.0.0.1", port_).Get(ws("discoveries?limit=1"));
  ASSERT_TRUE(first);
  const std::size_t one = first->body.size();
  serve("limits:\n  web:\n    answer_bytes: " + std::to_string(one + 10) + "\n");
  // Each answer gives its bytes back once it is sent: one after another, every one fits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(ws("discoveries?limit=1")).first, 200) << i;
  const auto [status, body] = get(ws("discoveries?limit=2"));
  EXPECT_EQ(status, 503);
  EXPECT_NE(body["detail"].get<std::string>().find("limits.web.answer_bytes"), std::string::npos) << body;
  // The branches route answers within the same bound.
  serve("limits:\n  web:\n    answer_bytes: 1\n");
  EXPECT_EQ(get(ws("branches")).first, 503);
}

}  // namespace
}  // namespace velmora::api::server
