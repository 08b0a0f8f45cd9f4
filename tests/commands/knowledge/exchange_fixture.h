// The knowledge exchange as users run it: the real `velmora` in temporary homes, each with its own
// signed-in account and a workspace "lab", against the registry fake on loopback.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/yaml.h"
#include "support/env_guard.h"
#include "support/graphd_server.h"
#include "support/registry_fake.h"
#include "support/velmora_cli.h"
#include "velmora/registry/key_store.h"

namespace velmora::test {

namespace fs = std::filesystem;

// One user's home: the account, its token and the workspace "lab" on a Bolt port.
struct UserHome {
  fs::path home;
  std::string user, token;

  fs::path workspace() const { return home / ".velmora" / "workspaces" / "lab"; }
  fs::path cache(const std::string& repo) const { return home / ".velmora" / "cache" / repo; }
  fs::path commits(const std::string& inv) const {
    return workspace() / ".velmora" / "investigations" / inv / "commits";
  }
  fs::path inv_dir(const std::string& inv) const { return workspace() / ".velmora" / "investigations" / inv; }

  // Signs in and writes the workspace with one remote `origin` on agent ("account/repository").
  void set_up(int bolt_port, const std::string& agent, const std::string& api_base) const {
    EnvGuard env("HOME", home.string());
    Json store = Json::object();
    if (!user.empty()) store["auth"]["velmora_user"] = user;
    if (!token.empty()) store["auth"]["keys"]["velmora"] = token;
    registry::key_store::save_config(store);
    fs::create_directories(workspace());
    Json cfg = {
        {"database",
         {{"type", "local"},
          {"bolt_port", bolt_port},
          {"auth", {{"username", "neo4j"}, {"password", GraphdServer::kPassword}}}}},
        {"remotes", {{"origin", {{"url", "https://velmora.dev/" + agent}, {"agent", agent}, {"api_base", api_base}}}}}};
    platform::fs::write_file_atomic(workspace() / "velmora.yaml", platform::yaml::dump(cfg), 0600);
  }

  CliRun run(const std::vector<std::string>& args) const {
    EnvGuard env("HOME", home.string());
    return velmora_run(args);
  }

  // The *.vlmr files of a cache directory.
  std::vector<fs::path> cached(const std::string& repo) const {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(cache(repo), ec)) return out;
    for (const auto& e : fs::directory_iterator(cache(repo)))
      if (e.path().extension() == ".vlmr") out.push_back(e.path());
    return out;
  }

  Json meta(const std::string& inv, const std::string& hash) const {
    return platform::yaml::load_file(commits(inv) / (hash + ".meta"));
  }
  std::string head(const std::string& inv) const {
    return platform::fs::read_file(inv_dir(inv) / "HEAD").substr(0, 64);
  }
};

// Every request to the registry's API carried one of the tokens; the handed-out storage addresses
// saw no credentials at all.
inline void expect_tokens_only_at_api(const HttpFake& http, const std::vector<std::string>& tokens) {
  for (const RecordedRequest& r : http.requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    if (r.path.rfind("/knowledge/", 0) == 0) {
      const auto sent = r.header("Authorization");
      ASSERT_TRUE(sent.has_value());
      EXPECT_TRUE(std::find_if(tokens.begin(), tokens.end(),
                               [&](const std::string& t) { return *sent == "Bearer " + t; }) != tokens.end())
          << *sent;
    } else {
      EXPECT_FALSE(r.header("Authorization").has_value());
      EXPECT_FALSE(r.header("Cookie").has_value());
    }
  }
}

}  // namespace velmora::test
