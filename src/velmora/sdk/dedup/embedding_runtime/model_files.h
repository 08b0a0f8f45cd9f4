// What the encoder's parts share about the model's files: their names, and reading them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include "platform/log.h"

namespace velmora::sdk::dedup::detail {

inline constexpr const char* kConfigFile = "config.json";
inline constexpr const char* kWeightsFile = "model.safetensors";
inline constexpr const char* kVocabFile = "vocab.txt";
inline constexpr const char* kTokenizerFile = "tokenizer.json";
inline constexpr const char* kTokenizerConfigFile = "tokenizer_config.json";
inline constexpr const char* kSentenceConfigFile = "sentence_bert_config.json";
inline constexpr const char* kPoolingConfigFile = "1_Pooling/config.json";

std::shared_ptr<velmora::platform::log::Logger> logger();

// The whole file; throws EmbeddingModelError when it cannot be read.
std::string read_text_file(const std::filesystem::path& p);
// A file holding one JSON object; throws EmbeddingModelError otherwise.
nlohmann::json read_json_file(const std::filesystem::path& p);
// A regular file, through symbolic links (the hub cache's snapshots are links).
bool is_file(const std::filesystem::path& p);
// The folder holds the files a model cannot do without.
bool has_model_files(const std::filesystem::path& dir);

}  // namespace velmora::sdk::dedup::detail
