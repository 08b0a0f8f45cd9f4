#include "velmora/export/local_models.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"

namespace velmora::export_::local_models {

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

RunResult from(const process::ProcessResult& r) {
  RunResult result;
  result.exit_code = r.exit_code;
  result.out = r.out;
  if (r.not_found)
    result.outcome = Outcome::not_found;
  else if (r.timed_out)
    result.outcome = Outcome::timed_out;
  else
    result.outcome = r.exit_code == 0 ? Outcome::ok : Outcome::failed;
  return result;
}

std::optional<std::string> file_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  platform::digest::Sha256 sha;
  std::string block(1 << 16, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    sha.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  return sha.hex_digest();
}

}  // namespace

RunResult ollama(const std::vector<std::string>& args, std::optional<std::chrono::seconds> timeout) {
  process::ProcessSpec spec;
  spec.argv = {"ollama"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  if (timeout) spec.timeout = *timeout;
  return from(process::run(spec));
}

fs::path models_dir() { return platform::fs::home_dir() / ".velmora" / "models"; }

std::string hub_url() {
  std::string url = env("VELMORA_MODEL_HUB_URL").value_or("https://huggingface.co");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<fs::path> llama_program() {
  return process::find_program(env("VELMORA_LLAMA_CLI").value_or("llama-cli"));
}

LlamaModel LlamaModel::open(fs::path program, fs::path model, int n_ctx, int n_threads, int n_gpu_layers) {
  std::ifstream in(model, std::ios::binary);
  char magic[4] = {};
  if (!in || !in.read(magic, 4) || std::string_view(magic, 4) != "GGUF")
    throw std::runtime_error("not a GGUF model file: " + model.string());
  LlamaModel m;
  m.program_ = std::move(program);
  m.model_ = std::move(model);
  m.n_ctx_ = n_ctx;
  m.n_threads_ = n_threads;
  m.n_gpu_layers_ = n_gpu_layers;
  return m;
}

std::string LlamaModel::complete(const std::string& prompt, const GenerationParams& params) const {
  process::ProcessSpec spec;
  spec.argv = {program_.string(),
               "-m",
               model_.string(),
               "-c",
               std::to_string(n_ctx_),
               "-t",
               std::to_string(n_threads_),
               "-ngl",
               std::to_string(n_gpu_layers_),
               "-n",
               std::to_string(params.max_tokens),
               "--temp",
               platform::text::fixed(params.temperature, 2),
               "--no-display-prompt",
               "-no-cnv",
               "-p",
               prompt};
  const RunResult r = from(process::run(spec));
  if (r.outcome == Outcome::not_found) throw std::runtime_error("the llama.cpp program is missing");
  if (!r.ok()) throw std::runtime_error("the llama.cpp program exited with code " + std::to_string(r.exit_code));
  std::string out = r.out;
  // The program knows no stop sequences outside its interactive mode: the text ends at the first.
  for (const auto& stop : params.stop)
    if (auto at = out.find(stop); !stop.empty() && at != std::string::npos) out.erase(at);
  return platform::text::strip(out);
}

std::optional<Pin> pinned(const std::string& file_name) {
  const auto pins_file = env("VELMORA_MODEL_PINS");
  if (!pins_file) return std::nullopt;
  const Json pins = platform::json::parse(platform::fs::read_file(*pins_file));
  auto it = pins.find(file_name);
  if (it == pins.end() || !it->is_object()) return std::nullopt;
  Pin pin;
  pin.size = it->at("size").get<std::uint64_t>();
  pin.sha256 = platform::text::lower(it->at("sha256").get<std::string>());
  return pin;
}

void download_model(const std::string& url, const fs::path& dest) {
  if (!platform::http::allowed_base_url(url)) throw std::runtime_error("refusing a download that is not https: " + url);
  const std::string name = dest.filename().string();
  const std::optional<Pin> pin = pinned(name);
  // An unpinned file could be anything the host serves; it is never fetched.
  if (!pin) throw std::runtime_error("no pinned size and SHA-256 for " + name + " (VELMORA_MODEL_PINS)");
  const fs::path part = dest.string() + ".part";
  auto fail = [&](const std::string& why) {
    std::error_code ec;
    fs::remove(part, ec);
    throw std::runtime_error(why);
  };
  platform::http::Request request;
  request.url = url;
  request.timeout = std::chrono::hours(6);
  const auto response = platform::http::download(request, part);
  if (response.status == 0) fail(response.error.empty() ? "download failed" : response.error);
  if (!response.ok()) fail("HTTP " + std::to_string(response.status) + " from " + url);
  std::error_code ec;
  const auto size = fs::file_size(part, ec);
  if (ec) fail("the downloaded file is missing");
  if (size != pin->size)
    fail("size mismatch for " + name + ": " + std::to_string(size) + " bytes, expected " + std::to_string(pin->size));
  if (file_sha256(part) != pin->sha256) fail("SHA-256 mismatch for " + name);
  fs::rename(part, dest, ec);
  if (ec) fail("cannot move the model into place: " + ec.message());
}

}  // namespace velmora::export_::local_models
