// A deterministic sentence encoder for the duplicate-detection tests: each text gets the vector
// the test assigned to it, or a hashed unit vector; every encode is counted.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velmora/sdk/dedup/embeddings.h"

namespace velmora::test {

struct FakeEncoder {
  std::map<std::string, std::vector<float>> vectors;
  int encodes = 0;
  int loads = 0;

  std::vector<float> vector_of(const std::string& text) const {
    auto it = vectors.find(text);
    if (it != vectors.end()) return it->second;
    std::vector<float> v(8, 0.0f);
    v[std::hash<std::string>{}(text) % 8] = 1.0f;
    return v;
  }
};

class FakeRuntime : public sdk::dedup::EmbeddingRuntime {
 public:
  explicit FakeRuntime(FakeEncoder* encoder) : encoder_(encoder) {}
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts) override {
    ++encoder_->encodes;
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(encoder_->vector_of(t));
    return out;
  }
  std::size_t dimension() const override { return 8; }

 private:
  FakeEncoder* encoder_;
};

// A loader that hands out FakeRuntime over `encoder` (which must outlive the generator's use).
inline sdk::dedup::EmbeddingRuntimeLoader fake_loader(FakeEncoder* encoder) {
  return [encoder](const sdk::dedup::EmbeddingRuntimeOptions&) {
    ++encoder->loads;
    sdk::dedup::EmbeddingRuntimeLoad load;
    load.status = sdk::dedup::EmbeddingRuntimeStatus::loaded;
    load.runtime = std::make_unique<FakeRuntime>(encoder);
    return load;
  };
}

// A loader that fetches the model first: it keeps the options it was handed in *handed, reports
// one file of 1 MiB begun and whole on their progress, then hands out FakeRuntime over `encoder`.
inline sdk::dedup::EmbeddingRuntimeLoader downloading_loader(FakeEncoder* encoder,
                                                             sdk::dedup::EmbeddingRuntimeOptions* handed) {
  return [encoder, handed](const sdk::dedup::EmbeddingRuntimeOptions& options) {
    *handed = options;
    if (options.progress) {
      options.progress("config.json", 0, 1u << 20);
      options.progress("config.json", 1u << 20, 1u << 20);
    }
    return fake_loader(encoder)(options);
  };
}

// The two lines of that file on a terminal, and the one elsewhere.
inline const std::string kTerminalProgress =
    "\rDownloading config.json: 0.0 MB / 1.0 MB\rDownloading config.json: 1.0 MB / 1.0 MB\n";
inline const std::string kPlainProgress = "Downloading config.json (1.0 MB)\n";

// A unit vector of dimension 8 at cosine similarity s to unit(0).
inline std::vector<float> at_similarity(double s) {
  std::vector<float> v(8, 0.0f);
  v[0] = static_cast<float>(s);
  v[1] = static_cast<float>(std::sqrt(1.0 - s * s));
  return v;
}
inline std::vector<float> unit(int i) {
  std::vector<float> v(8, 0.0f);
  v[static_cast<std::size_t>(i)] = 1.0f;
  return v;
}

}  // namespace velmora::test
