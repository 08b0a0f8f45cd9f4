/*
 * Answers the registry's requests from three maps guarded by one mutex: bytes by commit, and
 * prepared bodies and confirmed commits by repo. A push prepares, uploads to the address it was
 * given, then confirms; only the confirm makes the commit visible to look-ups. A look-up in turn
 * hands out a download address that on_get serves from the stored bytes. Handlers return nullopt
 * for paths they do not own.
 */
#include "support/registry_fake.h"

#include "platform/json.h"

namespace velmora::test {

namespace {

constexpr const char* kKnowledge = "/knowledge/";

FakeReply json_reply(int status, const Json& body) { return {status, platform::json::dumps(body), {}, {}}; }
FakeReply detail(int status, const std::string& text) { return json_reply(status, Json{{"detail", text}}); }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "owner/repo/investigation" of /knowledge/<owner>/<repo>/<investigation><tail>, or nothing.
std::optional<std::string> repo_of(const std::string& path, const std::string& tail) {
  // With tail "/commits/prepare", "/knowledge/a/b/c/commits/prepare" gives "a/b/c". An empty tail
  // accepts any path under the prefix and returns all that follows it.
  if (path.rfind(kKnowledge, 0) != 0 || !ends_with(path, tail)) return std::nullopt;
  return path.substr(std::string(kKnowledge).size(), path.size() - std::string(kKnowledge).size() - tail.size());
}

}  // namespace

RegistryFake::RegistryFake() {
  // The handlers capture this object's address, so it must not be copied.
  http_.handle("GET", [this](const RecordedRequest& r) { return on_get(r); });
  http_.handle("POST", [this](const RecordedRequest& r) { return on_post(r); });
  http_.handle("PUT", [this](const RecordedRequest& r) { return on_put(r); });
}

// Does in one step what upload and confirm do in two. Both maps change under one lock, so a
// look-up never finds a commit whose bytes are not there yet.
void RegistryFake::publish(const std::string& repo, const std::string& commit_hash, const std::string& snapshot) {
  std::lock_guard<std::mutex> lock(mu_);
  stored_[commit_hash] = snapshot;
  confirmed_[repo].push_back(commit_hash);
}

std::vector<std::string> RegistryFake::confirmed(const std::string& repo) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = confirmed_.find(repo);
  return it == confirmed_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> RegistryFake::prepared(const std::string& repo) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = prepared_.find(repo);
  return it == prepared_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::string> RegistryFake::stored(const std::string& commit_hash) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stored_.find(commit_hash);
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeReply> RegistryFake::on_get(const RecordedRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (r.path.rfind("/storage/", 0) == 0 && ends_with(r.path, ".vlmr")) {
    // 9 is the length of "/storage/" and 5 that of ".vlmr": "/storage/abc.vlmr" has 17 characters,
    // which leaves 3, "abc".
    const std::string commit = r.path.substr(9, r.path.size() - 9 - 5);
    auto it = stored_.find(commit);
    if (it == stored_.end()) return std::nullopt;
    return FakeReply{200, it->second, {{"Content-Type", "application/octet-stream"}}, {}};
  }
  auto repo = repo_of(r.path, "");
  if (!repo) return std::nullopt;
  auto commits = confirmed_.find(*repo);
  if (commits == confirmed_.end() || commits->second.empty()) return detail(404, "Investigation not found");
  // A request without a version is treated as one for the latest, the commit confirmed last.
  const std::string version = r.param("version").value_or("latest");
  std::optional<std::string> chosen;
  if (version == "latest") chosen = commits->second.back();
  // Other versions match as a prefix of the hash, oldest commit first: with a1b2 and then a1c3
  // confirmed, "a1" chooses a1b2.
  for (const std::string& c : commits->second)
    if (!chosen && c.rfind(version, 0) == 0) chosen = c;
  if (!chosen) return detail(404, "Version not found");
  return json_reply(200, Json{{"commit_hash", *chosen}, {"download_url", base_url() + download_path(*chosen)}});
}

std::optional<FakeReply> RegistryFake::on_post(const RecordedRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  auto body = platform::json::try_parse(r.body);
  // The body is checked before the path, so a POST without a commit hash gets 422 whatever its
  // address.
  if (!body || !body->is_object() || !body->contains("commit_hash") || !(*body)["commit_hash"].is_string())
    return detail(422, "commit_hash is required");
  const std::string commit = (*body)["commit_hash"].get<std::string>();
  if (auto repo = repo_of(r.path, "/commits/prepare")) {
    // The body is kept as received, so tests can inspect the exact text. Nothing is confirmed at
    // this step.
    prepared_[*repo].push_back(r.body);
    return json_reply(201, Json{{"upload_url", base_url() + upload_path(commit)}});
  }
  if (auto repo = repo_of(r.path, "/commits/confirm")) {
    // A confirm needs earlier bytes of exactly the stated size: after a 10-byte upload, a
    // size_bytes of 9 or none at all gets 409 and the commit stays unlisted.
    auto it = stored_.find(commit);
    if (it == stored_.end()) return detail(409, "Nothing uploaded for " + commit);
    if (!body->contains("size_bytes") || (*body)["size_bytes"] != Json(it->second.size()))
      return detail(409, "Size does not match the upload");
    // Confirming the same commit again appends it again, which also makes it the latest.
    confirmed_[*repo].push_back(commit);
    return json_reply(200, Json{{"status", "confirmed"}});
  }
  return std::nullopt;
}

std::optional<FakeReply> RegistryFake::on_put(const RecordedRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string prefix = "/storage/upload/";
  if (r.path.rfind(prefix, 0) != 0) return std::nullopt;
  // The key is the rest of the path, the hash that upload_path() put there. A second upload
  // replaces the first, and no prepare is required.
  stored_[r.path.substr(prefix.size())] = r.body;
  return json_reply(200, Json::object());
}

}  // namespace velmora::test
