// Finding the model in the model-hub cache and fetching it from a loopback stand-in for the hub.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/dedup/bert_model_writer.h"
#include "support/env_guard.h"
#include "support/http_fake.h"
#include "support/temp_home.h"
#include "velmora/sdk/dedup/embedding_runtime.h"

namespace velmora::sdk::dedup {
namespace {

namespace fs = std::filesystem;

// Forty hex digits, the form of a git commit id. It names the snapshot folder and is part of each
// file's download path.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kModelPath = "/sentence-transformers/all-MiniLM-L6-v2";
const std::string kListingPath = "/api/models/sentence-transformers/all-MiniLM-L6-v2/revision/main";
// The files a usable snapshot is made of. serve() offers them, and the download test expects each
// of them byte for byte in the cache.
const std::vector<std::string> kFiles = {
    "config.json",          "vocab.txt", "model.safetensors", "tokenizer_config.json", "sentence_bert_config.json",
    "1_Pooling/config.json"};

// Reads in binary so that digests and sizes match the bytes on disk. A file that cannot be opened
// gives an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lower-case hex of a digest, high half of each byte first: 0xA3 becomes "a3". EVP_Digest sets len
// to the digest's size, so SHA-1 gives 40 characters and SHA-256 gives 64.
std::string hex_digest(const std::string& bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static const char* d = "0123456789abcdef";
    hex += d[out[i] >> 4];
    hex += d[out[i] & 15];
  }
  return hex;
}

// Far above what the small model needs, named as a program's configuration names them.
const HubLimits kRoomyLimits{
    {1u << 20, "limits.reply_bytes"}, {1u << 20, "limits.download_bytes"}, {60, "limits.stall_seconds"}};

// A small model written once into a folder of its own, the hub's copy.
struct HubModel {
  // The process id keeps test programs running at the same time out of each other's folders.
  fs::path dir = fs::temp_directory_path() / ("embed-hub-" + std::to_string(::getpid()));
  HubModel() {
    // Eight vocabulary entries, hidden size 8, one layer, two heads, feed-forward 12, eight
    // positions, two token types. The first number has to match the eight tokens listed below.
    const test::BertShape shape{8, 8, 1, 2, 12, 8, 2};
    test::write_bert_model(dir, shape, test::random_bert_tensors(shape, 3, 0.5f),
                           {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "a", "b"}, 8);
  }
  ~HubModel() { fs::remove_all(dir); }
  std::string bytes(const std::string& file) const { return read_all(dir / file); }
};

// Fixture that joins a temporary home, which holds the model cache, with a fake hub. A test calls
// serve() to register the listing and the files, loads with options(), then inspects the cache
// folder, the requests the hub received and the recorded progress.
class ModelCache : public ::testing::Test {
 protected:
  // The cache names a model's folder "models--" followed by its id, with the slash written as two
  // dashes.
  fs::path cache_root() const {
    return home_ / ".cache/huggingface/hub/models--sentence-transformers--all-MiniLM-L6-v2";
  }

  // The hub's listing of the model: sizes, and a SHA-256 for the large file and git blob ids
  // for the others, as the hub gives them. tweak may change an entry before it is served.
  void serve(const std::function<void(nlohmann::json&)>& tweak = {}) {
    // The README is listed but has no route on the fake hub. A loader that fetched everything
    // listed would fail here.
    nlohmann::json siblings = nlohmann::json::array({{{"rfilename", "README.md"}, {"size", 10}}});
    for (const std::string& f : kFiles) {
      const std::string body = hub().bytes(f);
      nlohmann::json entry = {{"rfilename", f}, {"size", body.size()}};
      // A git blob id is the SHA-1 of "blob ", the size in decimal, a zero byte and the content,
      // so a 12-byte file is hashed behind "blob 12" and the zero. That byte is added as a
      // one-character string because a plain "\0" literal would append nothing.
      if (f == "model.safetensors")
        entry["lfs"] = {{"sha256", hex_digest(body, EVP_sha256())}, {"size", body.size()}};
      else
        entry["blobId"] = hex_digest("blob " + std::to_string(body.size()) + std::string(1, '\0') + body, EVP_sha1());
      siblings.push_back(entry);
      // Files are served under the commit, not under "main", so the loader has to take the
      // revision from the listing before it can fetch any of them.
      fake_.always("GET", kModelPath + "/resolve/" + kCommit + "/" + f, {200, body, {}, {}});
    }
    nlohmann::json listing = {
        {"id", "sentence-transformers/all-MiniLM-L6-v2"}, {"sha", kCommit}, {"siblings", siblings}};
    // The tweak changes the listing only. The file bodies registered above stay as they were, so
    // an altered size or checksum no longer agrees with what is served.
    if (tweak) tweak(listing);
    fake_.always("GET", kListingPath, {200, listing.dump(), {}, {}});
  }

  EmbeddingRuntimeOptions options() {
    EmbeddingRuntimeOptions o;
    o.hub_endpoint = fake_.base_url();
    o.threads = 1;
    // Without limits nothing is downloaded, so they are set here and a test that wants none takes
    // them away.
    o.hub_limits = kRoomyLimits;
    // Each report is kept as "file done/total", for instance "vocab.txt 10/40", so a test can
    // search for a plain string.
    o.progress = [this](const std::string& file, std::uint64_t done, std::uint64_t total) {
      progress_.push_back(file + " " + std::to_string(done) + "/" + std::to_string(total));
    };
    return o;
  }

  // Nothing but the lock-free leftovers a failed attempt may leave: no snapshot, no staging.
  void expect_nothing_in_place() {
    // If the model's folder was never created, the iterator starts with an error and the loop does
    // not run, which counts as nothing left behind. Otherwise only the empty directory skeleton is
    // accepted, and a single regular file fails the check.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(cache_root(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      EXPECT_TRUE(it->is_directory() &&
                  (name == "snapshots" || name == "models--sentence-transformers--all-MiniLM-L6-v2"))
          << "left behind: " << it->path();
    }
  }

  test::TempHome home_;
  test::HttpFake fake_;
  // Written on first use and shared by the tests of the process, since they only read it. The
  // folder is removed when the program ends.
  static const HubModel& hub() {
    static const HubModel model;
    return model;
  }
  std::vector<std::string> progress_;
};

TEST_F(ModelCache, DownloadsOnceIntoTheHubCacheLayout) {
  serve();
  // The endpoint reaches the loader through the environment here, and the field in the options is
  // emptied so that the variable is used.
  test::EnvGuard env("VELMORA_HF_ENDPOINT", fake_.base_url());
  EmbeddingRuntimeOptions o = options();
  o.hub_endpoint.clear();  // taken from the environment
  EmbeddingRuntimeLoad r = load_embedding_runtime(o);
  ASSERT_EQ(r.status, EmbeddingRuntimeStatus::loaded) << r.message;

  const fs::path snapshot = cache_root() / "snapshots" / kCommit;
  EXPECT_EQ(r.model_path, snapshot.string());
  for (const std::string& f : kFiles) EXPECT_EQ(read_all(snapshot / f), hub().bytes(f)) << f;
  EXPECT_FALSE(fs::exists(snapshot / "README.md"));
  // The ref is what ties "main" to the snapshot folder, so that a later lookup can find the
  // revision without asking the hub.
  EXPECT_EQ(read_all(cache_root() / "refs" / "main"), kCommit);
  for (const auto& entry : fs::directory_iterator(cache_root()))
    EXPECT_NE(entry.path().filename().string().rfind(".download", 0), 0u) << entry.path();
  // A finished file ends with a report in which the bytes done equal the total.
  const std::string size = std::to_string(hub().bytes("model.safetensors").size());
  EXPECT_NE(std::find(progress_.begin(), progress_.end(), "model.safetensors " + size + "/" + size), progress_.end());
  const auto listing = fake_.requests("GET", kListingPath);
  ASSERT_EQ(listing.size(), 1u);
  // The listing must be asked for with blobs=true, because the hub adds sizes and checksums to the
  // entries only then.
  EXPECT_EQ(listing[0].param("blobs"), "true");

  // The same vectors as the hub's copy read in place; the next load asks the hub nothing.
  EmbeddingRuntimeOptions direct;
  // With model_dir set the files are read where they lie. Both copies hold the same bytes, so the
  // vectors are compared exactly, without a tolerance.
  direct.model_dir = hub().dir.string();
  const auto expected = load_embedding_runtime(direct).runtime->encode({"hello world"});
  EXPECT_EQ(r.runtime->encode({"hello world"}), expected);
  // Counted before the second load, so an unchanged count shows that the cached snapshot was used
  // without any request.
  const std::size_t requests = fake_.count();
  EXPECT_EQ(load_embedding_runtime(o).status, EmbeddingRuntimeStatus::loaded);
  EXPECT_EQ(fake_.count(), requests);
  EXPECT_EQ(find_cached_embedding_model(o), snapshot.string());
}

TEST_F(ModelCache, AFailedDownloadLeavesNothingUnderTheFinalNames) {
  // Each case spoils one thing: tweak alters the listing, hub replaces an answer of the fake, and
  // error is a part of the message that must come back.
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> tweak;
    std::function<void(test::HttpFake&)> hub;
    std::string error;
  };
  // A second fake on another loopback address counts as another origin. It must receive no
  // request, which is checked after the loop.
  test::HttpFake elsewhere("127.0.0.2");
  // Returns a reference, hence the written-out return type: a copy would leave the listing
  // unchanged. A misspelt file name throws, so a case cannot pass without having altered anything.
  auto entry = [](nlohmann::json& listing, const std::string& file) -> nlohmann::json& {
    for (auto& s : listing["siblings"])
      if (s["rfilename"] == file) return s;
    throw std::runtime_error("no " + file);
  };
  // The checksum and blob id cases keep the right length with wrong digits, so the comparison has
  // to fail and not the format. The listed revision becomes a folder name and part of a download
  // path, which is why a value that is not a commit id is turned down.
  const std::vector<Case> cases = {
      {"checksum",
       [&](nlohmann::json& l) { entry(l, "model.safetensors")["lfs"]["sha256"] = std::string(64, '0'); },
       {},
       "model.safetensors does not match the checksum"},
      {"blob id",
       [&](nlohmann::json& l) { entry(l, "vocab.txt")["blobId"] = std::string(40, 'a'); },
       {},
       "vocab.txt does not match the checksum"},
      {"size", [&](nlohmann::json& l) { entry(l, "config.json")["size"] = 1; }, {}, "config.json has"},
      {"no checksum",
       [&](nlohmann::json& l) { entry(l, "config.json").erase("blobId"); },
       {},
       "no size or checksum for config.json"},
      {"no weights",
       [&](nlohmann::json& l) {
         auto& s = l["siblings"];
         for (auto it = s.begin(); it != s.end(); ++it)
           if ((*it)["rfilename"] == "model.safetensors") {
             // Erasing invalidates the iterator, so the loop has to stop right after it.
             s.erase(it);
             break;
           }
       },
       {},
       "lists no model.safetensors"},
      {"bad revision", [](nlohmann::json& l) { l["sha"] = "../../etc"; }, {}, "names no revision"},
      {"file gone",
       {},
       [](test::HttpFake& f) {
         f.always("GET", kModelPath + "/resolve/" + kCommit + "/model.safetensors", {404, "", {}, {}});
       },
       "downloading model.safetensors failed: HTTP 404"},
      {"file sent on to plain http",
       {},
       [](test::HttpFake& f) {
         f.always("GET", kModelPath + "/resolve/" + kCommit + "/model.safetensors",
                  {302, "", {{"Location", "http://198.51.100.7/model.safetensors"}}, {}});
       },
       "downloading model.safetensors failed: the hub sent it on to an address that is not https"},
      {"listing moved to another host",
       {},
       [&](test::HttpFake& f) {
         f.always("GET", kListingPath, {302, "", {{"Location", elsewhere.base_url() + kListingPath}}, {}});
       },
       "redirected the listing of sentence-transformers/all-MiniLM-L6-v2 to another origin"},
      {"listing refused",
       {},
       [](test::HttpFake& f) {
         f.always("GET", kListingPath, {500, "{}", {}, {}});
       },
       "answered 500"},
  };
  for (const Case& c : cases) {
    // serve() registers each route anew and so undoes the previous case. The hub change must come
    // after it, or the good answer would replace the bad one.
    serve(c.tweak);
    if (c.hub) c.hub(fake_);
    EmbeddingRuntimeLoad r = load_embedding_runtime(options());
    // A failed download is reported as missing, not as failed, because no model is in place and
    // the install hint still applies.
    EXPECT_EQ(r.status, EmbeddingRuntimeStatus::missing) << c.name;
    EXPECT_EQ(r.runtime, nullptr) << c.name;
    EXPECT_NE(r.message.find(c.error), std::string::npos) << c.name << ": " << r.message;
    EXPECT_NE(r.install_hint.find((cache_root() / "snapshots").string()), std::string::npos) << r.install_hint;
    expect_nothing_in_place();
    // This also keeps the cases independent: a snapshot left by one of them would be found by the
    // next load, and the hub would not be asked.
    EXPECT_EQ(find_cached_embedding_model(options()), "") << c.name;
  }
  EXPECT_EQ(elsewhere.count(), 0u);
}

TEST_F(ModelCache, TheListingAndTheFilesStayWithinTheLimitsHandedIn) {
  struct Case {
    std::string name;
    std::function<void(HubLimits&)> limit;
    std::function<void(nlohmann::json&)> tweak;
    std::string error;
  };
  // The first case pads the listing with 5000 characters to pass a limit of 4096 bytes. The second
  // leaves the listing alone and allows 100 bytes per file, less than the size listed for
  // config.json.
  const std::vector<Case> cases = {
      {"listing", [](HubLimits& l) { l.reply_bytes.max = 4096; },
       [](nlohmann::json& l) { l["pad"] = std::string(5000, 'p'); },
       "is refused: the answer holds more than 4096 bytes (4 KiB); the limit is set by limits.reply_bytes"},
      {"file",
       [](HubLimits& l) { l.file_bytes.max = 100; },
       {},
       "lists config.json with " + std::to_string(hub().bytes("config.json").size()) +
           " bytes, more than 100 bytes; the limit is set by limits.download_bytes"},
  };
  // A configuration file saying otherwise is not read: only the bounds handed in count.
  fs::create_directories(home_ / ".velmora");
  // With one byte allowed, each download would be refused if this file were read. The successful
  // load at the end of the test shows that it is not.
  std::ofstream(home_ / ".velmora" / "config.yaml") << "limits:\n  reply_bytes: 1\n  download_bytes: 1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.tweak);
    EmbeddingRuntimeOptions o = options();
    c.limit(*o.hub_limits);
    const EmbeddingRuntimeLoad r = load_embedding_runtime(o);
    EXPECT_EQ(r.status, EmbeddingRuntimeStatus::missing);
    EXPECT_NE(r.message.find(c.error), std::string::npos) << r.message;
    expect_nothing_in_place();
    // The limits act before the weights are requested: the listing is cut off while it is read,
    // and a file's size is judged by its listed value.
    EXPECT_EQ(fake_.requests("GET", kModelPath + "/resolve/" + kCommit + "/model.safetensors").size(), 0u);
  }
  serve();
  EXPECT_EQ(load_embedding_runtime(options()).status, EmbeddingRuntimeStatus::loaded);
}

TEST_F(ModelCache, WithoutFilesOrHubTheModelIsMissingWithAnInstallHint) {
  struct Case {
    std::string name, endpoint;
    bool allow_download;
    std::optional<HubLimits> limits;
    std::string error;
  };
  // The "downloads off" case has the same dead endpoint as the first, yet its message speaks of
  // the cache, so no connection was tried. In the last case the hub is reachable and downloads are
  // allowed, and only the absent limits hold the loader back.
  const std::vector<Case> cases = {
      {"unreachable", "http://127.0.0.1:1", true, kRoomyLimits, "cannot be reached"},
      {"plain http", "http://hub.example.invalid", true, kRoomyLimits, "is not https"},
      {"downloads off", "http://127.0.0.1:1", false, kRoomyLimits, "is not in the model cache"},
      {"no limits handed", fake_.base_url(), true, std::nullopt, "is not in the model cache"},
  };
  for (const Case& c : cases) {
    EmbeddingRuntimeOptions o = options();
    o.hub_endpoint = c.endpoint;
    o.allow_download = c.allow_download;
    o.hub_limits = c.limits;
    EmbeddingRuntimeLoad r = load_embedding_runtime(o);
    EXPECT_EQ(r.status, EmbeddingRuntimeStatus::missing) << c.name;
    EXPECT_NE(r.message.find(c.error), std::string::npos) << c.name << ": " << r.message;
    EXPECT_NE(r.install_hint.find("config.json, vocab.txt, model.safetensors"), std::string::npos);
    EXPECT_NE(r.install_hint.find("VELMORA_HF_ENDPOINT"), std::string::npos);
    expect_nothing_in_place();
  }
  EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(ModelCache, FindsSnapshotsPutInPlaceByHand) {
  // Copies the complete model into a snapshot folder of the given name, the way a user would do it
  // by hand, with no ref written.
  auto place = [&](const std::string& folder) {
    fs::path d = cache_root() / "snapshots" / folder;
    fs::create_directories(d);
    fs::copy(hub().dir, d, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return d;
  };
  EmbeddingRuntimeOptions o = options();
  o.allow_download = false;

  const fs::path partial = place("partial");
  fs::remove(partial / "model.safetensors");
  EXPECT_EQ(find_cached_embedding_model(o), "");  // incomplete snapshots do not count

  const fs::path handmade = place("handmade");
  // The partial folder still lies next to this one and must be passed over.
  EXPECT_EQ(find_cached_embedding_model(o), handmade.string());
  EmbeddingRuntimeLoad r = load_embedding_runtime(o);
  ASSERT_EQ(r.status, EmbeddingRuntimeStatus::loaded) << r.message;
  EXPECT_EQ(r.model_path, handmade.string());

  // The revision's ref wins over any other complete snapshot.
  const fs::path pinned = place(kCommit);
  // Made an hour older than the other snapshot, so picking the newest folder would give the wrong
  // one and only the ref can explain the result.
  fs::last_write_time(pinned, fs::last_write_time(handmade) - std::chrono::hours(1));
  fs::create_directories(cache_root() / "refs");
  // The ref ends in a newline here, while the one written by a download has none. Both forms must
  // lead to the same folder.
  std::ofstream(cache_root() / "refs" / "main") << kCommit << "\n";
  EXPECT_EQ(find_cached_embedding_model(o), pinned.string());
  EXPECT_EQ(fake_.count(), 0u);
}

}  // namespace
}  // namespace velmora::sdk::dedup
