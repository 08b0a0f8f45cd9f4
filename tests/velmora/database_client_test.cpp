// The database client factory and the managed-database client against a loopback fake.
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/yaml.h"
#include "support/env_guard.h"
#include "support/http_fake.h"
#include "velmora/config.h"
#include "velmora/core/database.h"
#include "velmora/core/workspace.h"

namespace velmora {
namespace {

// The client of a workspace whose velmora.yaml holds `config`.
std::unique_ptr<core::DatabaseClient> client_for(const Json& config) {
  // The file has to be on disk before the workspace is opened and the factory runs. The TempDir is
  // local, so a returned client outlives it.
  platform::fs::TempDir dir;
  platform::fs::write_file_atomic(core::workspace_config_file(dir.get()), platform::yaml::dump(config));
  utils::MachineRuntimes runtimes{config::Config()};
  return core::get_database_client(core::Workspace::at(dir.get(), config::Config(), runtimes));
}

// Each entry breaks one step of the factory's checks, and the whole message is compared, not a
// part of it. "Local" is refused for its capital letter alone, so the type is matched by case.
TEST(DatabaseClients, FactoryRefusesWhatItCannotBuild) {
  struct Case {
    Json config;
    std::string message;
  } cases[] = {
      {Json::object(), "'database'"},
      {Json{{"database", Json::object()}}, "'type'"},
      {Json{{"database", Json{{"type", "Local"}}}}, "Unknown database type: Local"},
      {Json{{"database", Json{{"type", "external"}, {"auth", Json{{"username", "u"}, {"password", "p"}}}}}}, "'uri'"},
      {Json{{"database", Json{{"type", "managed"}, {"workspace_id", "w"}}}}, "'api_endpoint'"},
  };
  for (const auto& tc : cases) {
    try {
      client_for(tc.config);
      ADD_FAILURE() << tc.config.dump();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), tc.message) << tc.config.dump();
    }
  }
  // This managed config has each key the table asked for, which leaves the token as the one cause
  // of refusal. Unset and empty count the same.
  test::EnvGuard env;
  env.unset("VELMORA_API_TOKEN");
  Json managed{
      {"database", Json{{"type", "managed"}, {"workspace_id", "w"}, {"api_endpoint", "http://127.0.0.1:9/v1"}}}};
  EXPECT_THROW(client_for(managed), std::invalid_argument);
  env.set("VELMORA_API_TOKEN", "");
  EXPECT_THROW(client_for(managed), std::invalid_argument);
}

TEST(DatabaseClients, ManagedClientSpeaksTheApi) {
  test::HttpFake api;
  test::EnvGuard env("VELMORA_API_TOKEN", "tok-1");
  core::ManagedDatabaseClient client("lab", api.base_url() + "/v1");
  // Success in general is not enough: 204 reads as not connected, 200 as connected.
  api.reply("GET", "/v1/workspace/lab/status", 204, "");
  EXPECT_FALSE(client.is_connected());
  api.reply("GET", "/v1/workspace/lab/status", 200, "{}");
  EXPECT_TRUE(client.is_connected());
  api.reply("POST", "/v1/query", 200, R"({"results": [{"n": 1}, {"n": 2}]})");
  auto rows = client.query("MATCH (n) RETURN n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["n"], 2);
  // Read before the later queries, while exactly one request has been sent.
  auto sent = api.requests("POST", "/v1/query");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"workspace_id", "lab"}, {"query", "MATCH (n) RETURN n"}}));
  api.reply("POST", "/v1/query", 503, "down");
  EXPECT_THROW(client.query("RETURN 1"), std::runtime_error);
  // A 200 whose body lacks "results" is an error, not an empty result.
  api.reply("POST", "/v1/query", 200, R"({"rows": []})");
  EXPECT_THROW(client.query("RETURN 1"), std::runtime_error);
  // Plain http is accepted for the loopback fake above but refused for another host, already in
  // the constructor. The token is still set, so it cannot be the cause.
  EXPECT_THROW(core::ManagedDatabaseClient("lab", "http://example.com/v1"), std::invalid_argument);
}

}  // namespace
}  // namespace velmora
