// A loopback stand-in for the hosted knowledge registry, on HttpFake: the look-up and the three
// steps of a commit publication under /knowledge/, and the download and upload addresses it hands
// out under /storage/ of the same server. What a push confirms can be fetched back. Scripted
// replies queued on http() for a path take precedence over the registry's own answers.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_fake.h"

namespace velmora::test {

class RegistryFake {
 public:
  RegistryFake();
  RegistryFake(const RegistryFake&) = delete;
  RegistryFake& operator=(const RegistryFake&) = delete;

  // The registry base address (VELMORA_API_URL, a remote's api_base).
  std::string base_url() const { return http_.base_url(); }
  HttpFake& http() { return http_; }

  // Makes `snapshot` the newest published commit of repo ("owner/repo/investigation").
  void publish(const std::string& repo, const std::string& commit_hash, const std::string& snapshot);
  // The commits of repo in the order they were confirmed.
  std::vector<std::string> confirmed(const std::string& repo) const;
  // The prepare bodies received for repo, in order, as JSON text.
  std::vector<std::string> prepared(const std::string& repo) const;
  // The bytes stored for a commit (by upload or publish).
  std::optional<std::string> stored(const std::string& commit_hash) const;

  // The address under which a commit's snapshot is handed out for download.
  std::string download_path(const std::string& commit_hash) const { return "/storage/" + commit_hash + ".vlmr"; }
  std::string upload_path(const std::string& commit_hash) const { return "/storage/upload/" + commit_hash; }

 private:
  std::optional<FakeReply> on_get(const RecordedRequest& r);
  std::optional<FakeReply> on_post(const RecordedRequest& r);
  std::optional<FakeReply> on_put(const RecordedRequest& r);

  HttpFake http_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> confirmed_;  // repo -> commits, oldest first
  std::map<std::string, std::vector<std::string>> prepared_;
  std::map<std::string, std::string> stored_;  // commit -> bytes
};

}  // namespace velmora::test
