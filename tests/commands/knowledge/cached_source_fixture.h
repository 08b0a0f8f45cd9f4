// Import and merge as a user runs them: a temporary HOME signed in as alice, its workspace "lab" on
// the suite's velmora-graphd, and a snapshot cache for quennet/corals/inv_src that holds version
// c0ffee12 (commit c0ffee12).
#pragma once

#include <filesystem>
#include <string>

#include "graphd_fixture.h"
#include "platform/fs.h"
#include "platform/yaml.h"
#include "support/temp_home.h"
#include "velmora/registry/key_store.h"

namespace velmora::test {

// The source the fixture's cache holds, as import and merge name it.
inline constexpr const char* kCachedSource = "quennet/corals/inv_src";

class CachedSourceFixture : public GraphdFixture {
 protected:
  void SetUp() override {
    GraphdFixture::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(ws_);
    Json cfg = {{"database",
                 {{"type", "local"},
                  {"bolt_port", suite_->server().port()},
                  {"auth", {{"username", "neo4j"}, {"password", GraphdServer::kPassword}}}}}};
    platform::fs::write_file_atomic(ws_ / "velmora.yaml", platform::yaml::dump(cfg), 0600);
    registry::key_store::save_config(Json{{"auth", {{"velmora_user", "alice"}}}});
    std::filesystem::create_directories(cache_);
  }
  void cache_source(const std::string& snapshot) const {
    platform::fs::write_file_atomic(cache_ / "c0ffee12.vlmr", snapshot);
    platform::fs::write_file_atomic(cache_ / "c0ffee12.meta", "commit_hash: c0ffee12\n");
  }
  std::filesystem::path inv_dir(const std::string& id) const { return ws_ / ".velmora" / "investigations" / id; }

  TempHome home_;
  std::filesystem::path ws_ = home_ / ".velmora" / "workspaces" / "lab";
  std::filesystem::path cache_ = home_ / ".velmora" / "cache" / "quennet" / "corals" / "inv_src";
};

}  // namespace velmora::test
