/*
 * Answers text prompts with models on this machine or on an Ollama server, through two backends
 * that share the base class's config, model and _initialized. OllamaBackend probes one server over
 * HTTP when it is built and then posts prompts to it. LocalLLMBackend picks a mode in its
 * constructor, trying llama.cpp, then Transformers, then the Ollama command line, and falls back
 * to canned replies; the chosen _backend_type decides where generate sends a prompt. In llama.cpp
 * mode it finds or downloads a model file, starts a server process on a loopback port and owns
 * that process until stop_llama_server ends it. Generation failures come back as responses with
 * error set, while a disallowed api_base makes construction throw.
 */
#include "velmora/sdk/llm/local.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"

namespace velmora::sdk::llm {

namespace fs = std::filesystem;
namespace http = velmora::platform::http;
namespace process = velmora::platform::process;

namespace {

std::shared_ptr<velmora::platform::log::Logger> module_log() {
  return velmora::platform::log::logger("velmora.sdk.llm.local");
}

// Settings and limits here are whole seconds, but the HTTP and process timeouts take milliseconds:
// seconds(5) gives 5000 ms.
std::chrono::milliseconds seconds(long long s) { return std::chrono::milliseconds(s * 1000); }

// How long a model may take to load into the llama.cpp server, and an `ollama pull` to finish.
constexpr long long MODEL_LOAD_LIMIT_S = 600;
constexpr long long OLLAMA_PULL_LIMIT_S = 3600;
// 6 * 3600 is 21600 seconds, which bounds the whole transfer of a model file of several gigabytes.
constexpr long long MODEL_DOWNLOAD_LIMIT_S = 6 * 3600;

// An empty model name counts as unset, so both an absent and a blank setting give the fallback.
std::string model_or(const LLMConfig& config, const char* fallback) {
  return config.model && !config.model->empty() ? *config.model : std::string(fallback);
}

// Without HOME this is an empty string, and paths built on it become relative to the working
// directory.
std::string home_dir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// The fallback covers three cases alike: extra is not an object, the key is absent, or the value
// is not a number. A wrongly typed setting is therefore ignored without an error.
long long int_setting(const Json& extra, const char* key, long long fallback) {
  if (extra.is_object() && extra.contains(key) && extra[key].is_number()) {
    return extra[key].get<long long>();
  }
  return fallback;
}

bool bool_setting(const Json& extra, const char* key, bool fallback) {
  if (extra.is_object() && extra.contains(key) && extra[key].is_boolean()) {
    return extra[key].get<bool>();
  }
  return fallback;
}

// An empty string is treated as absent, so callers can chain value_or to get their default for a
// blank setting too.
std::optional<std::string> text_setting(const Json& extra, const char* key) {
  if (extra.is_object() && extra.contains(key) && extra[key].is_string() && !extra[key].get<std::string>().empty()) {
    return extra[key].get<std::string>();
  }
  return std::nullopt;
}

// Text made up of blanks alone must return early, because find_first_not_of gives npos there.
// Otherwise both ends are found: for "  a b \n" the first kept index is 2 and the last is 4, so 4
// - 2 + 1 = 3 characters remain, "a b".
std::string trim(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// The part must not be empty: find would keep matching at the same place and the loop would not
// end. After an erase the search goes on from the same index, where the following text has moved
// up.
void remove_all(std::string& text, const std::string& part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
}

std::string fixed1(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Body of an Ollama /api/generate request.
Json ollama_body(const std::string& model, const std::string& prompt, const std::optional<std::string>& system,
                 double temperature, int max_tokens) {
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  // With streaming off the server sends one JSON object holding the whole reply, which is what the
  // callers parse.
  body["stream"] = false;
  body["options"] = Json::object({{"temperature", temperature}, {"num_predict", max_tokens}});
  // The key is left out for an empty system prompt, so the server applies whatever the model
  // itself defines.
  if (system && !system->empty()) body["system"] = *system;
  return body;
}

// A generation answered 404 names a model the server has not pulled; its body carries the
// server's own hint ({"error": "model 'x' not found, try pulling it first"}), which is logged
// with prefix so that the user learns what to do. Other error statuses stay silent.
void log_missing_model(const http::Response& response, const char* prefix) {
  if (response.status != 404) return;
  std::string hint = "model not found";
  try {
    Json body = platform::json::parse(response.body);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      hint = body["error"].get<std::string>();
    }
  } catch (const platform::json::ParseError&) {
    // A body without the hint still says the model is missing.
  }
  module_log()->error("{}{}", prefix, hint);
}

// Resolves the server address and enforces the address rule in one step, so a caller that gets a
// value back knows it passed the check. The address goes through redact before it enters the
// exception text, since that text may be logged.
std::string base_or_default(const LLMConfig& config, const char* fallback) {
  std::string base = config.api_base && !config.api_base->empty() ? *config.api_base : fallback;
  if (!http::allowed_base_url(base)) {
    throw std::invalid_argument(
        "api_base must be an https address (plain http only for "
        "loopback hosts): " +
        velmora::platform::log::redact(base));
  }
  return base;
}

// Formats names for a log line: a and b become ['a', 'b'], and an empty list becomes [].
std::string python_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += "'" + names[i] + "'";
  }
  return text + "]";
}

// A free port on the loopback interface for the llama.cpp server.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick an unused port; getsockname then reads back which one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  // The port arrives in network byte order and must be converted before it is put into a URL or an
  // argument. The socket is closed before returning so that the server can bind the same port.
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Returns the digest as 64 lower-case hex digits, or nullopt when the file cannot be opened or the
// digest cannot be set up or finished. Callers must treat nullopt as a failed check, not as a
// missing one.
std::optional<std::string> sha256_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet gcount still
    // tells how many bytes arrived. A file of 70000 bytes is hashed as 65536 and then 4464 bytes.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xA3 gives 'a' and then '3'.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string lower_ascii(std::string text) {
  // The cast to unsigned char is required, because std::tolower is undefined for negative values
  // other than EOF and plain char may be signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Guards the name that is handed to the ollama program as an argument. The first character must be
// a letter or digit, so a name such as "--help" cannot be read as an option, while "mistral:7b"
// passes. The length is tested first, which keeps the regex from running on very long input; an
// empty name fails the pattern.
bool valid_ollama_model_name(const std::string& name) {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._:/-]*$");
  return name.size() <= 200 && std::regex_match(name, pattern);
}

// ---- Ollama backend -----------------------------------------------------------------------------

OllamaBackend::OllamaBackend(LLMConfig cfg) : LLMBackend(std::move(cfg)) {
  // The constructor reads config, the base class member, because cfg has already been moved from.
  // The address must be set before _check_ollama uses it.
  model = model_or(config, "mistral");
  base_url = base_or_default(config, LocalLLMBackend::DEFAULT_OLLAMA_URL);
  _check_ollama();
}

// Probes the server by asking for its model list. Trouble is logged rather than thrown, so a
// backend can be built while the server is down; it then just does not mark itself initialized.
void OllamaBackend::_check_ollama() {
  try {
    http::Response response = http::get(base_url + "/api/tags", {}, seconds(5));
    // Status 0 stands for a request that got no HTTP answer, with the reason in error. Throwing
    // sends it to the same warning as a malformed body.
    if (response.status == 0) throw std::runtime_error(response.error);
    if (response.status != 200) {
      module_log()->warn("Ollama server not responding correctly");
      return;
    }
    // Set as soon as the server answers 200, before the list is read. A list that cannot be parsed
    // therefore logs a warning but leaves the backend initialized.
    _initialized = true;
    Json body = platform::json::parse(response.body);
    if (!body.is_object()) throw std::runtime_error("model list is not an object");
    std::vector<std::string> names;
    Json models = body.contains("models") ? body["models"] : Json::array();
    if (!models.is_array()) throw std::runtime_error("model list has no array of models");
    for (const Json& entry : models) {
      if (!entry.is_object()) throw std::runtime_error("model entry is not an object");
      std::string name = entry.value("name", std::string());
      // Drops the tag, so "mistral:latest" is listed as "mistral". Without a colon find gives npos
      // and substr keeps the whole name.
      names.push_back(name.substr(0, name.find(':')));
    }
    if (std::find(names.begin(), names.end(), model) == names.end()) {
      // A missing model is only reported here; nothing is pulled, and a later generate would get
      // the server's 404.
      module_log()->info("Model {} not found. Available: {}", model, python_list(names));
    }
  } catch (const std::exception& error) {
    module_log()->warn("Ollama not available: {}", error.what());
  }
}

LLMResponse OllamaBackend::generate(const std::string& prompt, const std::optional<std::string>& system,
                                    std::optional<int> max_tokens, std::optional<double> temperature, const Options&) {
  Json body = ollama_body(model, prompt, system, effective_temperature(temperature, config.temperature),
                          effective_max_tokens(max_tokens, config.max_tokens));
  // The failure reply is prepared up front so that the error paths below differ only in the error
  // text they set. The _initialized flag is not consulted, so a server that was started after
  // construction is still reached.
  LLMResponse failed("[Ollama generation failed]", model, "ollama");
  failed.error = "Ollama generation failed";
  try {
    http::Response response = http::post_json(base_url + "/api/generate", body.dump(), {}, seconds(config.timeout));
    if (response.status == 0) throw std::runtime_error(response.error);
    if (response.status != 200) {
      log_missing_model(response, "Ollama error: ");
      failed.error = "Ollama error: HTTP " + std::to_string(response.status);
      return failed;
    }
    Json reply = platform::json::parse(response.body);
    if (!reply.is_object()) throw std::runtime_error("reply is not an object");
    // A reply object without "response" yields empty text and not a failure.
    LLMResponse out(reply.value("response", std::string()), model, "ollama");
    if (reply.contains("eval_count") && reply["eval_count"].is_number()) {
      // Ollama's eval_count covers the generated tokens, not those of the prompt.
      out.tokens_used = reply["eval_count"].get<int>();
    }
    out.raw_response = reply;
    return out;
  } catch (const std::exception& error) {
    module_log()->error("Ollama error: {}", error.what());
    failed.error = std::string("Ollama error: ") + error.what();
    return failed;
  }
}

// ---- local backend: model files -----------------------------------------------------------------

const std::vector<std::pair<std::string, LocalLLMBackend::ModelSource>>& LocalLLMBackend::MODEL_URLS() {
  // Built once on the first call and shared afterwards, so references to its rows stay valid. The
  // key of a row is the model name without ".gguf"; the row gives the file name, the repository
  // and an optional SHA-256 digest.
  static const std::vector<std::pair<std::string, ModelSource>> table = {
      {"mistral-7b-instruct-v0.2.Q4_K_M",
       {"mistral-7b-instruct-v0.2.Q4_K_M.gguf", "Mistral-7B-Instruct-v0.2-GGUF", std::nullopt}},
      {"llama-2-7b-chat.Q4_K_M", {"llama-2-7b-chat.Q4_K_M.gguf", "Llama-2-7B-Chat-GGUF", std::nullopt}},
      {"phi-2.Q4_K_M", {"phi-2.Q4_K_M.gguf", "phi-2-GGUF", std::nullopt}},
  };
  return table;
}

std::string LocalLLMBackend::model_name() const { return model_or(config, DEFAULT_MODEL); }

// Returns the first candidate that exists, so the order is the priority: the model_path setting,
// then two cache folders under the home directory, then /models. A model_path that does not exist
// is no error; the search moves on to the other places.
std::optional<fs::path> LocalLLMBackend::_get_model_path() {
  const std::string name = model_name();
  std::vector<fs::path> candidates;
  if (auto option = text_setting(config.extra, "model_path")) candidates.emplace_back(*option);
  const fs::path home = home_dir();
  candidates.push_back(home / ".cache" / "llm_models" / (name + ".gguf"));
  candidates.push_back(home / ".cache" / "huggingface" / "hub" / (name + ".gguf"));
  candidates.push_back(fs::path("/models") / (name + ".gguf"));
  for (const auto& candidate : candidates) {
    // With an error_code, a folder that may not be read counts as not found instead of throwing
    // and ending the search.
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      _emit("Found model at: " + candidate.string());
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> LocalLLMBackend::_download_model() {
  const std::string name = model_name();
  const auto& table = MODEL_URLS();
  // The name must match a table key exactly. Other names can still be used if their file is
  // already on disk, but they are not downloaded.
  auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.first == name; });
  if (row == table.end()) {
    module_log()->error("Unknown model: {}", name);
    return std::nullopt;
  }
  const ModelSource& source = row->second;
  const fs::path dir = fs::path(home_dir()) / ".cache" / "llm_models";
  fs::create_directories(dir);
  const fs::path target = dir / (name + ".gguf");
  if (fs::exists(target)) return target;

  _emit("Downloading " + name + "...");
  _emit("This is a one-time download (~4GB)...");

  std::string hub = text_setting(config.extra, "model_hub_url").value_or(DEFAULT_HUB_URL);
  std::string account = text_setting(config.extra, "model_hub_account").value_or(DEFAULT_HUB_ACCOUNT);
  const std::string url = hub + "/" + account + "/" + source.repository + "/resolve/main/" + source.file_name;
  // A digest from the settings takes precedence over the one in the table. With neither, the hash
  // step is skipped and the size comparison remains.
  std::optional<std::string> digest = text_setting(config.extra, "model_sha256");
  if (!digest) digest = source.sha256;

  // The file is streamed to "<file>.part", checked, and only then given its final name, so a
  // broken download is never found as a model on a later run.
  const fs::path part = dir / (source.file_name + ".part");
  // Removes the partial file, logs the reason and returns nullopt, so that each error path can be
  // a single return statement. The removal ignores its own error to keep the original reason, and
  // the reason is redacted because it may contain the URL.
  auto fail = [&](const std::string& why) -> std::optional<fs::path> {
    std::error_code ec;
    fs::remove(part, ec);
    module_log()->error("Failed to download model: {}", velmora::platform::log::redact(why));
    return std::nullopt;
  };
  // Checked on the finished URL, since the hub part may come from the settings.
  if (!http::allowed_base_url(url)) return fail("refusing a plain http address: " + url);

  http::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = seconds(MODEL_DOWNLOAD_LIMIT_S);
  // Stays -1 until the download reports a total. The callback keeps the latest value, which the
  // size check needs after the transfer.
  std::int64_t announced = -1;
  try {
    http::Response response =
        http::download(request, part, [&](std::uint64_t blocks, std::uint64_t block_size, std::int64_t total) {
          announced = total;
          progress_hook(static_cast<std::int64_t>(blocks), static_cast<std::int64_t>(block_size), total);
          return true;
        });
    if (response.status == 0) return fail(response.error.empty() ? "download failed" : response.error);
    if (!response.ok()) return fail("HTTP " + std::to_string(response.status) + " from " + url);
    std::error_code ec;
    auto size = fs::file_size(part, ec);
    if (ec) return fail("downloaded file is missing: " + ec.message());
    // Only a positive total can be compared. If 1000 bytes were announced and 900 arrived, the
    // file is rejected as truncated.
    if (announced > 0 && size != static_cast<std::uintmax_t>(announced)) {
      return fail("size mismatch: got " + std::to_string(size) + " bytes, expected " + std::to_string(announced));
    }
    if (digest) {
      auto actual = sha256_file(part);
      // A digest that could not be computed fails just like a different one. The expected value is
      // lowered first because sha256_file writes lower-case digits, so a setting in capitals also
      // matches.
      if (!actual || *actual != lower_ascii(*digest)) {
        return fail("SHA-256 mismatch for " + source.file_name);
      }
    }
    // Both names lie in the same folder, so the rename moves no data and the final name appears in
    // one step.
    fs::rename(part, target);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  _emit("Model downloaded to " + target.string());
  return target;
}

// Turns a block count into a progress line. With 100 blocks of 1048576 bytes and a total of
// 419430400 it reports 25.0% (100.0/400.0 MB). The last block is usually not full, so blocks times
// size can exceed the total; the percentage is capped at 100 for that reason. An unknown total
// gives 0.0 for both percentage and size, which also avoids dividing by zero.
void LocalLLMBackend::progress_hook(std::int64_t block_num, std::int64_t block_size, std::int64_t total_size) {
  const double downloaded = static_cast<double>(block_num) * static_cast<double>(block_size);
  const double percent = total_size > 0 ? std::min(100.0, downloaded / static_cast<double>(total_size) * 100.0) : 0.0;
  const double mb = 1048576.0;
  const double total_mb = total_size > 0 ? static_cast<double>(total_size) / mb : 0.0;
  _emit("Download: " + fixed1(percent) + "% (" + fixed1(downloaded / mb) + "/" + fixed1(total_mb) + " MB)");
}

// ---- local backend: detection -------------------------------------------------------------------

LocalLLMBackend::LocalLLMBackend(LLMConfig cfg, ProgressCallback callback) : LLMBackend(std::move(cfg)) {
  // An empty callback is replaced by one that does nothing, because _emit calls on_progress
  // without checking it. This has to happen before _initialize, which emits messages.
  on_progress = callback ? std::move(callback) : [](const std::string&) {};
  // Called just for its exception: the returned address is dropped, and ollama_url later reads
  // api_base again without checking it.
  if (config.api_base && !config.api_base->empty()) base_or_default(config, DEFAULT_OLLAMA_URL);
  try {
    _initialize();
  } catch (...) {
    // A destructor does not run for an object whose constructor threw, so a server started during
    // _initialize would otherwise be left running.
    stop_llama_server();
    throw;
  }
}

LocalLLMBackend::~LocalLLMBackend() { stop_llama_server(); }

void LocalLLMBackend::_emit(const std::string& message) {
  module_log()->info("{}", message);
  on_progress(message);
}

// Picks the first mode that works and records it. The order matters because the attempts have
// effects: the llama.cpp one may download a file and start a process, and the Ollama one may pull
// a model and sets the model name shown in its message.
void LocalLLMBackend::_initialize() {
  _emit("Initializing local LLM backend...");
  if (_try_llamacpp()) {
    _backend_type = "llamacpp";
    _emit("Using llama.cpp backend with " + model);
    _initialized = true;
  } else if (_try_transformers()) {
    _backend_type = "transformers";
    _emit("Using Transformers backend with " + model);
    _initialized = true;
  } else if (_try_ollama()) {
    _backend_type = "ollama";
    _emit("Using Ollama backend with " + model);
    _initialized = true;
  } else {
    module_log()->warn("No local LLM available. Using mock responses.");
    _backend_type = "mock";
    // Canned replies are not a model: the backend answers, but does not call itself
    // available, so callers never mistake canned text for real output.
    _initialized = false;
  }
}

bool LocalLLMBackend::_try_llamacpp() {
  // The runtime is the llama.cpp server program, named by the setting "llama_server" or found
  // on PATH; without it the mode is simply not present.
  std::optional<fs::path> program =
      process::find_program(text_setting(config.extra, "llama_server").value_or("llama-server"));
  // The regular-file test is needed besides the permission test, since a directory can also pass
  // X_OK. The error_code form makes a failed lookup count as no program.
  std::error_code ec;
  if (!program || !fs::is_regular_file(*program, ec) || ::access(program->c_str(), X_OK) != 0) {
    return false;
  }

  std::optional<fs::path> path = _get_model_path();
  // Reached only once the server program is known to exist, so a machine without it does not fetch
  // gigabytes it could not use.
  if (!path) path = _download_model();
  if (!path) return false;

  try {
    _emit("Loading model from " + path->string() + "...");
    _emit("This may take 1-3 minutes on first load...");
    const unsigned cores = std::thread::hardware_concurrency();
    // Uses at most 8 threads by default: 16 cores give 8 and 6 cores give 6. hardware_concurrency
    // may return 0 when the count is unknown, and then 4 is used. The n_threads setting overrides
    // this without the cap.
    const long long threads = std::min<long long>(8, cores == 0 ? 4 : cores);
    const int port = free_loopback_port();
    process::ProcessSpec spec;
    spec.argv = {program->string(),
                 "-m",
                 path->string(),
                 "-c",
                 std::to_string(int_setting(config.extra, "n_ctx", 4096)),
                 "-t",
                 std::to_string(int_setting(config.extra, "n_threads", threads)),
                 "-ngl",
                 std::to_string(int_setting(config.extra, "n_gpu_layers", 0)),
                 "--seed",
                 std::to_string(int_setting(config.extra, "seed", -1)),
                 "--host",
                 "127.0.0.1",
                 "--port",
                 std::to_string(port)};
    if (bool_setting(config.extra, "verbose", false)) spec.argv.push_back("--verbose");
    // The pid is stored before the waiting starts, so that the catch below, the constructor and
    // the destructor can stop the process whatever fails next.
    _server_pid = process::spawn_detached(spec);
    _server_url = "http://127.0.0.1:" + std::to_string(port);

    // A steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + seconds(MODEL_LOAD_LIMIT_S);
    for (;;) {
      // The server answers its health address with 200 only when the model is loaded, so other
      // statuses and failed connections just mean another round.
      http::Response health = http::get(_server_url + "/health", {}, seconds(5));
      if (health.status == 200) break;
      // Notices a server that died, for example on an unusable model file, at once instead of
      // after the 600 second limit.
      if (!process::pid_alive(_server_pid)) {
        throw std::runtime_error("llama.cpp server exited while loading the model");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("llama.cpp server did not load the model in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    _emit("Running test inference...");
    // A five-token completion shows that the model can really generate, which a healthy status
    // alone does not prove.
    Json probe = Json::object({{"prompt", "Hello"}, {"max_tokens", 5}, {"temperature", 0.1}});
    http::Response response = http::post_json(_server_url + "/v1/completions", probe.dump(), {}, seconds(120));
    if (response.status == 0) throw std::runtime_error(response.error);
    // Any status but 200 leaves a null value, which fails the object test below and leads to the
    // server being stopped.
    Json result = response.status == 200 ? platform::json::parse(response.body) : Json();
    if (result.is_object() && !result.empty() && result.contains("choices")) {
      _emit("Model loaded successfully!");
      return true;
    }
    stop_llama_server();
    return false;
  } catch (const std::exception& error) {
    module_log()->error("Failed to load llama.cpp model: {}", error.what());
    stop_llama_server();
    return false;
  }
}

// No transformer runtime exists for this build: the mode is never present.
bool LocalLLMBackend::_try_transformers() { return false; }

// Needs the ollama program on this machine, unlike OllamaBackend, which only needs HTTP. Anything
// thrown here means the mode is absent.
bool LocalLLMBackend::_try_ollama() {
  try {
    process::ProcessSpec list;
    list.argv = {"ollama", "list"};
    list.timeout = seconds(5);
    process::ProcessResult listed = process::run(list);
    if (listed.not_found || listed.timed_out || listed.exit_code != 0) return false;

    const std::string name = model_or(config, "mistral");
    if (!valid_ollama_model_name(name)) {
      module_log()->warn("Ignoring Ollama model name that is not a plain model name: {}",
                         velmora::platform::log::redact(name));
      return false;
    }
    if (listed.out.find(name) == std::string::npos) {
      _emit("Pulling " + name + " model for Ollama...");
      process::ProcessSpec pull;
      pull.argv = {"ollama", "pull", name};
      pull.timeout = seconds(OLLAMA_PULL_LIMIT_S);
      process::run(pull);
    }
    // Set only on success, so that requests carry the same name that was checked against the list.
    model = name;
    return true;
  } catch (...) {
    return false;
  }
}

// Asks the process to end, waits up to 50 * 100 ms = 5 seconds while checking whether it is gone,
// and kills it if it is not. It may be called repeatedly.
void LocalLLMBackend::stop_llama_server() {
  // More than a shortcut: kill with pid 0 signals the whole process group and with -1 nearly all
  // processes the user may signal, so neither value may reach it.
  if (_server_pid <= 0) return;
  ::kill(_server_pid, SIGTERM);
  for (int i = 0; i < 50 && process::pid_alive(_server_pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (process::pid_alive(_server_pid)) ::kill(_server_pid, SIGKILL);
  // Marks the process as gone, so that a later call from the destructor does not signal a pid the
  // system may have reused.
  _server_pid = -1;
}

std::string LocalLLMBackend::ollama_url() const {
  return config.api_base && !config.api_base->empty() ? *config.api_base : DEFAULT_OLLAMA_URL;
}

// ---- local backend: generation ------------------------------------------------------------------

LLMResponse LocalLLMBackend::generate(const std::string& prompt, const std::optional<std::string>& system,
                                      std::optional<int> max_tokens, std::optional<double> temperature,
                                      const Options& options) {
  // Per-call values and configured defaults are merged here once, so the mode functions receive
  // final numbers.
  const int limit = effective_max_tokens(max_tokens, config.max_tokens);
  const double temp = effective_temperature(temperature, config.temperature);
  const std::string mode = _backend_type.value_or("");
  if (mode == "llamacpp") return _generate_llamacpp(prompt, system, limit, temp, options);
  if (mode == "ollama") return _generate_ollama(prompt, system, limit, temp);
  // Takes the mock mode as well as a _backend_type that is not set.
  return _generate_mock(prompt);
}

LLMResponse LocalLLMBackend::_generate_llamacpp(const std::string& prompt, const std::optional<std::string>& system,
                                                int max_tokens, double temperature, const Options& options) {
  try {
    // The system text has no field of its own in this request, so it goes in front of the prompt
    // inside the instruction markers: system S and prompt P become "[INST] S", a blank line, then
    // "P [/INST]".
    std::string text = system && !system->empty() ? "[INST] " + *system + "\n\n" + prompt + " [/INST]"
                                                  : "[INST] " + prompt + " [/INST]";
    const bool has = options.is_object();
    Json body = Json::object();
    body["prompt"] = text;
    body["max_tokens"] = max_tokens;
    body["temperature"] = temperature;
    body["top_p"] = config.top_p;
    body["top_k"] = has && options.contains("top_k") ? options["top_k"] : Json(40);
    body["repeat_penalty"] = has && options.contains("repeat_penalty") ? options["repeat_penalty"] : Json(1.1);
    // Stop strings from the caller replace the default list; they are not added to it.
    body["stop"] = has && options.contains("stop") ? options["stop"] : Json::array({"[INST]", "</s>", "\n\n\n"});
    http::Response response =
        http::post_json(_server_url + "/v1/completions", body.dump(), {}, seconds(config.timeout));
    if (response.status == 0) throw std::runtime_error(response.error);
    if (response.status != 200) {
      throw std::runtime_error("llama.cpp server answered HTTP " + std::to_string(response.status));
    }
    Json result = platform::json::parse(response.body);
    // The at calls throw on a missing key or an empty list, which the catch turns into a failure
    // reply. choice refers into result, so result must stay unchanged while choice is in use.
    const Json& choice = result.at("choices").at(0);
    std::string content = trim(choice.at("text").get<std::string>());
    // Models may echo the instruction markers. Removing them can expose blanks, hence the second
    // trim: "[INST] hi" becomes " hi" and then "hi".
    remove_all(content, "[INST]");
    remove_all(content, "[/INST]");
    LLMResponse out(trim(content), model, "llamacpp");
    if (result.contains("usage") && result["usage"].is_object() && result["usage"].contains("total_tokens") &&
        result["usage"]["total_tokens"].is_number()) {
      out.tokens_used = result["usage"]["total_tokens"].get<int>();
    }
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
      out.finish_reason = choice["finish_reason"].get<std::string>();
    }
    out.raw_response = result;
    return out;
  } catch (const std::exception& error) {
    module_log()->error("llama.cpp generation error: {}", error.what());
    // The reason goes into the visible text as well as into error, so callers should test error
    // and not the content.
    LLMResponse out("[Generation failed: " + std::string(error.what()) + "]", model, "llamacpp");
    out.error = std::string("Generation failed: ") + error.what();
    return out;
  }
}

// Posts the same request as OllamaBackend::generate, but to the address from ollama_url and
// without filling in tokens_used.
LLMResponse LocalLLMBackend::_generate_ollama(const std::string& prompt, const std::optional<std::string>& system,
                                              int max_tokens, double temperature) {
  LLMResponse failed("[Ollama generation failed]", model, "ollama");
  failed.error = "Ollama generation failed";
  try {
    Json body = ollama_body(model, prompt, system, temperature, max_tokens);
    http::Response response = http::post_json(ollama_url() + "/api/generate", body.dump(), {}, seconds(config.timeout));
    if (response.status == 0) throw std::runtime_error(response.error);
    if (response.status != 200) {
      log_missing_model(response, "Ollama generation error: ");
      failed.error = "Ollama generation error: HTTP " + std::to_string(response.status);
      return failed;
    }
    Json reply = platform::json::parse(response.body);
    if (!reply.is_object()) throw std::runtime_error("reply is not an object");
    LLMResponse out(reply.value("response", std::string()), model, "ollama");
    out.raw_response = reply;
    return out;
  } catch (const std::exception& error) {
    module_log()->error("Ollama generation error: {}", error.what());
    failed.error = std::string("Ollama generation error: ") + error.what();
    return failed;
  }
}

// Chooses a canned reply by words in the lower-cased prompt, so the same prompt gives the same
// text. All branches but the last return JSON text.
LLMResponse LocalLLMBackend::_generate_mock(const std::string& prompt) {
  const std::string p = lower_text(prompt);
  auto has = [&](const char* word) { return p.find(word) != std::string::npos; };
  const char* content;
  // The tests run from narrow to broad, and the first match wins. This one must precede the next,
  // which also accepts "extract" alone. Likewise "Analyze the findings" contains "finding" and
  // gets the finding reply, not the analysis.
  if (has("challenge") && has("extract")) {
    content = R"([{"statement": "Delivery mechanism unclear", "type": "technical", "priority": "high"}])";
  } else if (has("finding") || has("extract")) {
    content = R"([{"statement": "Mock finding for testing", "confidence": 0.75, "evidence": "Test data"}])";
  } else if (has("hypothesis")) {
    content =
        R"([{"statement": "Test hypothesis", "rationale": "Based on findings", "test": "Verify experimentally"}])";
  } else if (has("analyze")) {
    content = R"({"assertions": ["Test assertion"], "assumptions": ["Test assumption"], "quality": 0.7})";
  } else {
    content = "Mock response for testing purposes.";
  }
  return LLMResponse(content, "mock", "mock");
}

}  // namespace velmora::sdk::llm

// Creates a backend by class name through an unmangled C symbol. Both pointers must be non-null,
// since they are used unchecked. The caller owns the returned object and must delete it; an
// unknown name gives nullptr. Exceptions from the constructors, such as the one for a disallowed
// api_base, pass through to the caller.
extern "C" velmora::sdk::llm::LLMBackend* velmora_sdk_llm_local_create_backend(const char* class_name,
                                                                               velmora::sdk::llm::LLMConfig* config) {
  using namespace velmora::sdk::llm;
  std::string name(class_name);
  if (name == "LocalLLMBackend") return new LocalLLMBackend(*config);
  if (name == "OllamaBackend") return new OllamaBackend(*config);
  return nullptr;
}
