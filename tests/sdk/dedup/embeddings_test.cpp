// The embedding generator: one process-wide instance, lazy loading, the cache check and its
// banners, and a "missing" result that is remembered.
#include "velmora/sdk/dedup/embeddings.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>
#include <sstream>
#include <fstream>

#include "dedup_fakes.h"
#include "platform/fs.h"

namespace dd = velmora::sdk::dedup;
using velmora::test::FakeEncoder;

namespace {

class EmbeddingsTest : public ::testing::Test {
 protected:
  void TearDown() override { dd::EmbeddingGenerator::_reset(); }
  // Resets the generator over the fake encoder, its banners handed to notices_.
  void reset_to_fake() {
    dd::EmbeddingGenerator::_reset(velmora::test::fake_loader(&encoder_), cache_.get());
    dd::EmbeddingGenerator::set_notices(&notices_, false);
  }
  // What the generator wrote on its notices since the last call.
  std::string noticed() { return std::exchange(notices_, std::ostringstream()).str(); }
  std::filesystem::path snapshots() const { return cache_.get() / dd::MODEL_CACHE_FOLDER / "snapshots"; }
  velmora::platform::fs::TempDir cache_;
  FakeEncoder encoder_;
  std::ostringstream notices_;
};

const std::string kRule(60, '=');
const std::string kDownload =
    "\n" + kRule + "\n  Downloading deduplication model (~90MB)\n  This is a one-time process...\n" + kRule + "\n\n";
const std::string kDone =
    "\n" + kRule + "\n  Model downloaded successfully!\n  Future runs will be instant.\n" + kRule + "\n\n";

}  // namespace

TEST_F(EmbeddingsTest, OneInstanceLoadedLazilyOnce) {
  reset_to_fake();
  EXPECT_EQ(&dd::get_embedding_generator(), &dd::EmbeddingGenerator::instance());
  EXPECT_EQ(dd::HUGGINGFACE_CACHE_DIR.filename(), "hub");
  EXPECT_EQ(encoder_.loads, 0);

  EXPECT_TRUE(dd::get_embedding_generator().generate_batch({}).empty());
  EXPECT_EQ(noticed(), "");
  EXPECT_EQ(encoder_.loads, 0);

  encoder_.vectors["a"] = velmora::test::unit(3);
  auto batch = dd::get_embedding_generator().generate_batch({"a", "b", "a"});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], velmora::test::unit(3));
  EXPECT_EQ(batch[2], batch[0]);
  EXPECT_EQ(batch[1].size(), dd::get_embedding_generator().dimension());
  EXPECT_EQ(encoder_.encodes, 1);  // one call for the whole batch
  EXPECT_EQ(dd::get_embedding_generator().generate("a"), velmora::test::unit(3));
  EXPECT_EQ(encoder_.loads, 1);
}

TEST_F(EmbeddingsTest, BannersFollowTheCacheCheck) {
  std::filesystem::create_directories(snapshots());  // an empty snapshots folder is no cache
  EXPECT_FALSE(dd::EmbeddingGenerator::is_model_cached());
  reset_to_fake();
  EXPECT_FALSE(dd::EmbeddingGenerator::is_model_cached());

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  dd::get_embedding_generator().generate("x");
  EXPECT_EQ(noticed(), kDownload + kDone);
  // Only on the stream handed in: the library writes nothing to the process's own streams.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  dd::get_embedding_generator().generate("y");  // loaded: nothing more
  EXPECT_EQ(noticed(), "");

  std::filesystem::create_directories(snapshots() / "abc123");
  EXPECT_TRUE(dd::EmbeddingGenerator::is_model_cached());
  reset_to_fake();
  dd::get_embedding_generator().generate("x");
  EXPECT_EQ(noticed(), "");
}

TEST_F(EmbeddingsTest, ADownloadReportsOnTheNoticesAndIsBoundByTheLimitsHandedIn) {
  struct Case {
    const char* name;
    bool terminal;
    std::string progress;
  };
  const std::vector<Case> cases = {
      {"terminal", true, velmora::test::kTerminalProgress},
      {"not a terminal", false, velmora::test::kPlainProgress},
  };
  const dd::HubLimits limits{{4096, "limits.reply_bytes"}, {100, "limits.download_bytes"}, {7, "limits.stall_seconds"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dd::EmbeddingRuntimeOptions handed;
    dd::EmbeddingGenerator::_reset(velmora::test::downloading_loader(&encoder_, &handed), cache_.get());
    dd::EmbeddingGenerator::set_notices(&notices_, c.terminal);
    dd::EmbeddingGenerator::set_hub_limits(limits);
    testing::internal::CaptureStderr();
    dd::get_embedding_generator().generate("x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(noticed(), kDownload + c.progress + kDone);
    ASSERT_TRUE(handed.hub_limits.has_value());
    EXPECT_EQ(handed.hub_limits->reply_bytes.max, 4096u);
    EXPECT_EQ(handed.hub_limits->file_bytes.max, 100u);
    EXPECT_EQ(handed.hub_limits->stall_seconds.max, 7u);
  }
  // Without notices or limits: no progress, and nothing to download with.
  dd::EmbeddingRuntimeOptions handed;
  dd::EmbeddingGenerator::_reset(velmora::test::downloading_loader(&encoder_, &handed), cache_.get());
  dd::get_embedding_generator().generate("x");
  EXPECT_FALSE(handed.progress);
  EXPECT_FALSE(handed.hub_limits.has_value());
}

TEST_F(EmbeddingsTest, MissingModelIsRememberedAndRaisedEveryTime) {
  int asked = 0;
  dd::EmbeddingGenerator::_reset(
      [&](const dd::EmbeddingRuntimeOptions& options) {
        ++asked;
        EXPECT_EQ(options.model_id, dd::MODEL_NAME);
        EXPECT_EQ(options.cache_dir, cache_.get().string());
        dd::EmbeddingRuntimeLoad load;
        load.status = dd::EmbeddingRuntimeStatus::missing;
        load.message = "no network";
        load.install_hint = "Put the model files in the cache.";
        return load;
      },
      cache_.get());
  dd::EmbeddingGenerator::set_notices(&notices_, false);
  for (int i = 0; i < 3; ++i) {
    try {
      dd::get_embedding_generator().generate("x");
      ADD_FAILURE() << "no error";
    } catch (const dd::EmbeddingRuntimeMissingError& e) {
      EXPECT_EQ(std::string(e.what()),
                "sentence-transformers is required for deduplication. Put the model files in the cache.");
    }
  }
  EXPECT_EQ(noticed(), kDownload);  // the banner once, no completion
  EXPECT_EQ(asked, 1);              // the hub is not asked again
}

TEST_F(EmbeddingsTest, WithoutTheRuntimeModuleEveryRequestIsMissing) {
  // The real loading road (the runtime module when it is built beside the others), over an
  // empty cache and a hub that refuses: no model can be had.
  dd::EmbeddingGenerator::_reset({}, cache_.get());
  ::setenv("VELMORA_HF_ENDPOINT", "http://127.0.0.1:9", 1);
  testing::internal::CaptureStderr();
  EXPECT_THROW(dd::get_embedding_generator().generate("x"), dd::EmbeddingRuntimeMissingError);
  EXPECT_THROW(dd::get_embedding_generator().dimension(), dd::EmbeddingRuntimeMissingError);
  testing::internal::GetCapturedStderr();
  ::unsetenv("VELMORA_HF_ENDPOINT");
}
