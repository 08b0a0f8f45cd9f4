/*
 * Finds, reads and checks a model folder's files for the encoder and the hub code. JSON reading
 * builds on whole-file reading, so both report trouble as EmbeddingModelError. The presence tests
 * build on one file test that answers false on a file-system error.
 */
#include "velmora/sdk/dedup/embedding_runtime/model_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/json.h"
#include "platform/log.h"
#include "velmora/sdk/dedup/embedding_runtime.h"

namespace velmora::sdk::dedup::detail {

namespace stdfs = std::filesystem;
using nlohmann::json;

std::shared_ptr<velmora::platform::log::Logger> logger() {
  return platform::log::logger("velmora.sdk.dedup.embedding_runtime");
}

std::string read_text_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw EmbeddingModelError("cannot read " + p.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json read_json_file(const stdfs::path& p) {
  const std::string text = read_text_file(p);
  // Text that does not parse becomes a null value, so the object test below refuses it too.
  json j = platform::json::try_parse<json>(text).value_or(json());
  if (!j.is_object()) throw EmbeddingModelError(p.string() + " is not a JSON object");
  return j;
}

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool has_model_files(const stdfs::path& dir) {
  return is_file(dir / kConfigFile) && is_file(dir / kWeightsFile) &&
         (is_file(dir / kVocabFile) || is_file(dir / kTokenizerFile));
}

}  // namespace velmora::sdk::dedup::detail
