// The key store and the auth commands through the real program; the hosted service is a
// loopback fake.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/build_paths.h"
#include "support/velmora_cli.h"
#include "support/env_guard.h"
#include "support/http_fake.h"
#include "support/temp_home.h"
#include "velmora/commands/auth.h"
#include "velmora/registry/key_store.h"

namespace velmora {
namespace {

using test::CliRun;
using test::velmora_run;

namespace fs = std::filesystem;

TEST(AuthKeys, AddUseListAndTokenLookup) {
  test::TempHome home;
  EXPECT_EQ(registry::key_store::load_config(), Json::object());
  EXPECT_FALSE(registry::key_store::get_github_token().has_value());

  auto added = velmora_run({"auth", "addkey", "work"}, "ghp_secret_one\n");
  EXPECT_NE(added.out.find("✓ Added key 'work'"), std::string::npos) << added.out << added.err;
  velmora_run({"auth", "addkey", "home"}, "ghp_secret_two\n");
  EXPECT_EQ(registry::key_store::get_github_token(), "ghp_secret_one");  // the first key became current
  EXPECT_EQ(registry::key_store::get_github_token(std::string("home")), "ghp_secret_two");
  EXPECT_FALSE(registry::key_store::get_github_token(std::string("nope")).has_value());

  EXPECT_EQ(velmora_run({"auth", "usekey", "home"}).out, "✓ Now using key 'home'\n");
  EXPECT_EQ(registry::key_store::get_github_token(), "ghp_secret_two");
  auto missing = velmora_run({"auth", "usekey", "nope"});
  EXPECT_EQ(missing.err, "Error: Key 'nope' not found\n");

  auto listed = velmora_run({"auth", "listkeys"});
  EXPECT_EQ(listed.out, "○ work\n● home (current)\n");
  EXPECT_EQ(listed.out.find("ghp_"), std::string::npos);

  struct stat st {};
  ::stat((home / ".velmora" / "auth.yaml").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(velmora_run({"auth", "addkey", "../x"}, "t\n").err.find("Invalid key name"), std::string::npos);
}

TEST(AuthLogin, VerifiesWithTheServiceBeforeStoring) {
  test::TempHome home;
  test::HttpFake api;
  test::EnvGuard env("VELMORA_API_URL", api.base_url());
  api.reply("GET", "/auth/verify", 401, R"({"detail":"bad token"})");
  auto refused = velmora_run({"auth", "login", "--user", "alice"}, "wrong-token\n");
  EXPECT_EQ(refused.err, "Error: Login failed: the token was refused\n");
  EXPECT_EQ(registry::key_store::load_config(), Json::object());

  api.reply("GET", "/auth/verify", 200, R"({"username":"alice"})");
  auto ok = velmora_run({"auth", "login", "--user", "alice"}, "tok-123\n");
  EXPECT_NE(ok.out.find("✓ Logged in as alice"), std::string::npos) << ok.err;
  EXPECT_EQ(ok.out.find("tok-123"), std::string::npos);
  Json store = registry::key_store::load_config();
  EXPECT_EQ(store["auth"]["velmora_user"], "alice");
  EXPECT_EQ(store["auth"]["keys"]["velmora"], "tok-123");
  auto reqs = api.requests("GET", "/auth/verify");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs.back().header("Authorization"), "Bearer tok-123");
}

// With no environment variable naming them, the service's address and the limit on its answer are
// the global configuration's.
TEST(AuthLogin, TheConfiguredAddressAndLimitReachTheRequest) {
  test::TempHome home;
  test::HttpFake api;
  test::EnvGuard env("VELMORA_API_URL", std::nullopt);
  fs::create_directories(home / ".velmora");
  platform::fs::write_file_atomic(home / ".velmora" / "config.yaml",
                                  "api_url: " + api.base_url() + "/\nlimits:\n  reply_bytes: 64\n");
  api.reply("GET", "/auth/verify", 200, R"({"username":"alice","pad":")" + std::string(100, 'p') + "\"}");
  const CliRun large = velmora_run({"auth", "login", "--user", "alice"}, "tok-123\n");
  EXPECT_EQ(large.err.rfind("Error: Login failed: the answer holds more than 64 bytes", 0), 0u) << large.err;
  EXPECT_NE(large.err.find("limits.reply_bytes"), std::string::npos) << large.err;

  api.reply("GET", "/auth/verify", 200, R"({"username":"alice"})");
  const CliRun ok = velmora_run({"auth", "login", "--user", "alice"}, "tok-123\n");
  EXPECT_NE(ok.out.find("✓ Logged in as alice"), std::string::npos) << ok.err;
  EXPECT_EQ(api.requests("GET", "/auth/verify").size(), 2u);
}

// The reader's refusal of text that is no JSON, as login reports it.
std::string not_json(const std::string& body) {
  try {
    platform::json::parse(body);
  } catch (const platform::json::ParseError& e) {
    return "Error: Login failed: the service's answer is " + std::string(e.what()) + "\n";
  }
  return "parsed";
}

TEST(AuthLogin, OnlyTheServicesOwnAnswerProvesTheToken) {
  test::TempHome home;
  test::HttpFake api;
  test::HttpFake elsewhere("127.0.0.2");
  elsewhere.set_default({200, R"({"username":"alice"})"});
  test::EnvGuard env("VELMORA_API_URL", api.base_url());
  struct Case {
    const char* name;
    test::FakeReply reply;
    std::string err;
  };
  const Case cases[] = {
      {"redirect to another host",
       {302, "", {{"Location", elsewhere.base_url() + "/auth/verify"}}},
       "Error: Login failed: the service answered 302\n"},
      {"redirect within the service",
       {307, "", {{"Location", "/auth/verify2"}}},
       "Error: Login failed: the service answered 307\n"},
      {"an endless answer",
       {200, R"({"username":"alice","pad":")" + std::string(17u << 20, 'p') + "\"}"},
       "Error: Login failed: the answer holds more than 16777216 bytes (16 MiB); the limit is set by limits.reply_bytes\n"},
      // A captive portal or any other server in the way answers 2xx as well.
      {"an empty answer", {200, ""}, not_json("")},
      {"no content", {204, ""}, not_json("")},
      {"a portal's page",
       {200, "<html><body>Sign in to the network</body></html>", {{"Content-Type", "text/html"}}},
       not_json("<html>")},
      {"JSON naming no account",
       {200, R"({"ok": true})"},
       "Error: Login failed: the service's answer names no account\n"},
      {"an account that is no text",
       {200, R"({"username": 7})"},
       "Error: Login failed: the service's answer names no account\n"},
      {"an empty account",
       {200, R"({"username": ""})"},
       "Error: Login failed: the service's answer names no account\n"},
      {"an array", {200, R"([{"username": "alice"}])"}, "Error: Login failed: the service's answer names no account\n"},
      {"another account",
       {200, R"({"username": "mallory"})"},
       "Error: Login failed: the token belongs to another account\n"},
      {"a number past a double",
       {200, R"({"username": "alice", "n": )" + std::string(100000, '9') + ".5}"},
       "Error: Login failed: the service's answer is invalid JSON: a number is out of range (100002 characters)\n"},
      {"an integer past 64 bits",
       {200, R"({"username": "alice", "n": 18446744073709551615})"},
       "Error: Login failed: the service's answer is invalid JSON: an integer is out of range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.reply("GET", "/auth/verify", c.reply);
    const CliRun r = velmora_run({"auth", "login", "--user", "alice"}, "tok-123\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(registry::key_store::load_config(), Json::object());
  }
  EXPECT_EQ(elsewhere.count(), 0u);
  EXPECT_EQ(api.requests("GET", "/auth/verify2").size(), 0u);
}

}  // namespace
}  // namespace velmora
