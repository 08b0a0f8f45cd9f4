// The BERT encoder: reads a model folder and runs the transformer, mean pooling and L2
// normalisation.
#pragma once

#include <filesystem>
#include <memory>

#include "velmora/sdk/dedup/embedding_runtime.h"

namespace velmora::sdk::dedup::detail {

// The encoder of the model in dir; throws EmbeddingModelError when its files cannot be used.
std::unique_ptr<EmbeddingRuntime> load_model_dir(const std::filesystem::path& dir,
                                                 const EmbeddingRuntimeOptions& options);

}  // namespace velmora::sdk::dedup::detail
