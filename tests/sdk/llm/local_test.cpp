#include "velmora/sdk/llm/local.h"

#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "support/http_fake.h"
#include "support/temp_home.h"

namespace velmora::sdk::llm {
namespace {

namespace fs = std::filesystem;
using velmora::sdk::llm::testing::LogCapture;
using velmora::test::EnvGuard;
using velmora::test::FakePrograms;
using velmora::test::HttpFake;
using velmora::test::TempHome;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

LLMConfig config_for(const std::string& provider, std::optional<std::string> model = {},
                     std::optional<std::string> api_base = {}) {
  LLMConfig c;
  c.provider = provider;
  c.model = std::move(model);
  c.api_base = std::move(api_base);
  return c;
}

// ---- Ollama backend -----------------------------------------------------------------------------

class OllamaServer : public ::testing::Test {
 protected:
  OllamaBackend make(std::optional<std::string> model = {}) {
    return OllamaBackend(config_for("ollama", std::move(model), fake.base_url()));
  }
  HttpFake fake;
};

TEST_F(OllamaServer, AvailabilityFollowsTheModelList) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> model;
    bool available;
    std::string log_line;  // expected, or "" for none
  };
  const std::vector<Case> cases = {
      {200, R"({"models":[{"name":"mistral:latest"}]})", std::nullopt, true, ""},
      {200, R"({"models":[{"name":"mistral:7b"},{"name":"llama3"}]})", "mistral:7b", true,
       "info Model mistral:7b not found. Available: ['mistral', 'llama3']"},
      {200, R"({})", "phi", true, "info Model phi not found. Available: []"},
      {404, "{}", std::nullopt, false, "warning Ollama server not responding correctly"},
      {200, "not json", std::nullopt, true, "warning Ollama not available: "},
  };
  for (const auto& c : cases) {
    LogCapture log("velmora.sdk.llm.local");
    fake.reply("GET", "/api/tags", c.status, c.body);
    OllamaBackend backend = make(c.model);
    EXPECT_EQ(backend.is_available(), c.available) << c.body;
    if (c.log_line.empty()) {
      EXPECT_TRUE(log.lines().empty()) << log.text();
    } else {
      EXPECT_TRUE(log.contains(c.log_line)) << log.text();
    }
  }
  EXPECT_EQ(make().model, "mistral");
}

TEST_F(OllamaServer, NoServerMeansUnavailableAndFailureReplies) {
  LogCapture log("velmora.sdk.llm.local");
  OllamaBackend backend(config_for("ollama", std::nullopt, std::string("http://127.0.0.1:1")));
  EXPECT_FALSE(backend.is_available());
  EXPECT_TRUE(log.contains("warning Ollama not available: "));
  LLMResponse reply = backend.generate("hi");
  EXPECT_EQ(reply.content, "[Ollama generation failed]");
  EXPECT_EQ(reply.provider, "ollama");
  EXPECT_TRUE(log.contains("error Ollama error: "));

  EXPECT_EQ(OllamaBackend(config_for("ollama", std::string(""), std::string(""))).base_url, "http://localhost:11434");
  EXPECT_THROW(OllamaBackend(config_for("ollama", {}, std::string("http://10.1.2.3:11434"))), std::invalid_argument);
}

TEST_F(OllamaServer, GenerateSendsOneRequestAndReadsTheReply) {
  fake.reply("GET", "/api/tags", 200, R"({"models":[]})");
  OllamaBackend backend = make();
  fake.reply("POST", "/api/generate", 200, R"({"response":"hi"})");
  LLMResponse reply = backend.generate("P", std::string(""), 0, 0.0, Json::object({{"x", 1}}));
  EXPECT_EQ(reply.content, "hi");
  EXPECT_EQ(reply.tokens_used, std::nullopt);
  EXPECT_EQ(reply.finish_reason, std::nullopt);
  EXPECT_EQ(*reply.raw_response, Json::parse(R"({"response":"hi"})"));
  EXPECT_EQ(fake.requests("POST", "/api/generate").back().body, R"({"model":"mistral","prompt":"P","stream":false,)"
                                                                R"("options":{"temperature":0.7,"num_predict":2000}})");

  fake.reply("POST", "/api/generate", 200, R"({"response":"x","eval_count":7})");
  EXPECT_EQ(backend.generate("P", std::string("S"), 9, 0.2).tokens_used, 7);
  EXPECT_EQ(fake.requests("POST", "/api/generate").back().body,
            R"({"model":"mistral","prompt":"P","stream":false,)"
            R"("options":{"temperature":0.2,"num_predict":9},"system":"S"})");

  fake.reply("POST", "/api/generate", 200, "{}");
  EXPECT_EQ(backend.generate("P").content, "");

  LogCapture log("velmora.sdk.llm.local");
  fake.reply("POST", "/api/generate", 500, "{}");
  EXPECT_EQ(backend.generate("P").content, "[Ollama generation failed]");
  EXPECT_TRUE(log.lines().empty()) << "an error status is not logged";

  // A model the server has not pulled: the server's own hint reaches the log.
  fake.reply("POST", "/api/generate", 404, R"({"error":"model 'mistral' not found, try pulling it first"})");
  EXPECT_EQ(backend.generate("P").content, "[Ollama generation failed]");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"error Ollama error: model 'mistral' not found, try pulling it first"}));
}

// ---- local backend ------------------------------------------------------------------------------

// A temporary HOME and PATH on which neither llama.cpp nor ollama exists unless a test adds it.
class LocalBackend : public ::testing::Test {
 protected:
  std::unique_ptr<LocalLLMBackend> make(LLMConfig config) {
    messages.clear();
    return std::make_unique<LocalLLMBackend>(std::move(config),
                                             [this](const std::string& m) { messages.push_back(m); });
  }
  LLMConfig local(std::optional<std::string> model = {}) { return config_for("local", model); }

  // Found before PATH is narrowed, for the fake llama.cpp server.
  std::string python3 = velmora::platform::process::find_program("python3").value_or("python3").string();
  TempHome home;
  FakePrograms programs;
  EnvGuard env{"PATH", programs.bin_dir().string() + ":/usr/bin:/bin"};
  std::vector<std::string> messages;
};

TEST_F(LocalBackend, WithoutRuntimesAnswersCannedButIsNotAvailable) {
  LogCapture log("velmora.sdk.llm.local");
  auto backend = make(local());
  EXPECT_EQ(messages, (std::vector<std::string>{"Initializing local LLM backend..."}));
  EXPECT_TRUE(log.contains("warning No local LLM available. Using mock responses."));
  EXPECT_EQ(backend->backend_type(), "mock");
  EXPECT_FALSE(backend->is_available()) << "canned replies must never pass for a model";
  EXPECT_FALSE(backend->get_info()["initialized"].get<bool>());

  struct Case {
    const char* prompt;
    const char* starts;
  };
  const std::vector<Case> cases = {
      {"Please EXTRACT each CHALLENGE", R"([{"statement": "Delivery mechanism unclear")"},
      {"extract this", R"([{"statement": "Mock finding for testing")"},
      {"challenge and finding", R"([{"statement": "Mock finding for testing")"},
      {"a hypothesis", R"([{"statement": "Test hypothesis")"},
      {"ANALYZE it", R"({"assertions": ["Test assertion"])"},
      {"a challenge alone", "Mock response for testing purposes."},
  };
  for (const auto& c : cases) {
    LLMResponse reply = backend->generate(c.prompt);
    EXPECT_EQ(reply.content.rfind(c.starts, 0), 0u) << c.prompt << " -> " << reply.content;
    EXPECT_EQ(reply.model, "mock");
    EXPECT_EQ(reply.provider, "mock");
  }
  EXPECT_EQ(backend->generate("a hypothesis").content,
            R"([{"statement": "Test hypothesis", "rationale": "Based on findings", "test": "Verify experimentally"}])");
}

TEST_F(LocalBackend, OllamaModeFromTheOllamaCommand) {
  HttpFake server;
  programs.add("ollama", "NAME                ID      SIZE\nmistral-nemo:latest abc 7 GB\n");
  LLMConfig config = local();
  config.api_base = server.base_url();
  auto backend = make(config);
  EXPECT_EQ(backend->backend_type(), "ollama");
  EXPECT_EQ(backend->model, "mistral");
  EXPECT_TRUE(backend->is_available());
  EXPECT_EQ(programs.calls("ollama"), (std::vector<std::vector<std::string>>{{"list"}}))
      << "mistral occurs in the listing, so nothing is pulled";
  EXPECT_EQ(messages.back(), "Using Ollama backend with mistral");

  server.reply("POST", "/api/generate", 200, R"({"response":"local answer","eval_count":3})");
  LLMResponse reply = backend->generate("P", std::string("S"));
  EXPECT_EQ(reply.content, "local answer");
  EXPECT_EQ(reply.provider, "ollama");
  EXPECT_EQ(reply.tokens_used, std::nullopt);
  EXPECT_EQ(Json::parse(server.requests().back().body)["system"], "S");
  server.reply("POST", "/api/generate", 503, "{}");
  EXPECT_EQ(backend->generate("P").content, "[Ollama generation failed]");

  LogCapture log("velmora.sdk.llm.local");
  server.reply("POST", "/api/generate", 404, R"({"error":"model 'mistral' not found, try pulling it first"})");
  EXPECT_EQ(backend->generate("P").content, "[Ollama generation failed]");
  EXPECT_TRUE(log.contains("error Ollama generation error: model 'mistral' not found, try pulling it first"));
}

TEST_F(LocalBackend, OllamaPullsMissingModelAndRefusesOptionLikeNames) {
  programs.add_script("ollama", "if [ \"$1\" = list ]; then echo 'NAME ID'; exit 0; fi\nexit 1");
  auto pulled = make(local("llama3:8b"));
  EXPECT_EQ(pulled->backend_type(), "ollama") << "a failed pull still selects the mode";
  EXPECT_EQ(pulled->model, "llama3:8b");
  EXPECT_EQ(programs.calls("ollama"), (std::vector<std::vector<std::string>>{{"list"}, {"pull", "llama3:8b"}}));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Pulling llama3:8b model for Ollama..."), messages.end());

  programs.clear_log("ollama");
  auto refused = make(local("--insecure"));
  EXPECT_EQ(refused->backend_type(), "mock");
  EXPECT_EQ(programs.calls("ollama"), (std::vector<std::vector<std::string>>{{"list"}}));

  programs.add("ollama", "", 1);
  EXPECT_EQ(make(local())->backend_type(), "mock") << "ollama list failing: mode not used";
  EXPECT_TRUE(valid_ollama_model_name("library/mistral:7b-instruct_v0.2"));
  EXPECT_FALSE(valid_ollama_model_name("-x"));
  EXPECT_FALSE(valid_ollama_model_name("a b"));
  EXPECT_FALSE(valid_ollama_model_name(""));
}

// A stand-in llama.cpp server: serves /health and /v1/completions on the --port it is given,
// logs each completion request body and answers reply<N>.json (or reply.json).
const char* const FAKE_LLAMA_SERVER = R"(exec "$PYTHON3" - "$@" <<'PY'
import http.server, json, os, sys
args = sys.argv[1:]
port = int(args[args.index('--port') + 1])
d = os.environ['FAKE_LLAMA_DIR']
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def answer(self, status, data):
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.answer(200 if self.path == '/health' else 404, b'{"status":"ok"}')
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        log = os.path.join(d, 'requests.log')
        with open(log, 'ab') as f:
            f.write(body.replace(b'\n', b'\\n') + b'\n')
        n = sum(1 for _ in open(log, 'rb'))
        path = os.path.join(d, 'reply%d.json' % n)
        if not os.path.exists(path):
            path = os.path.join(d, 'reply.json')
        self.answer(200, open(path, 'rb').read())
http.server.HTTPServer(('127.0.0.1', port), Handler).serve_forever()
PY)";

class LlamaCpp : public LocalBackend {
 protected:
  void SetUp() override {
    programs.add_script("llama-server", std::string("PYTHON3='") + python3 + "'\n" + FAKE_LLAMA_SERVER);
    dir = home.path() / "llama";
    fs::create_directories(dir);
    env.set("FAKE_LLAMA_DIR", dir.string());
    model_file = home.path() / "models" / "custom.bin";
    write_file(model_file, "GGUF");
  }
  LLMConfig with_model_file() {
    LLMConfig config = local();
    config.extra["model_path"] = model_file.string();
    return config;
  }
  fs::path dir, model_file;
};

TEST_F(LlamaCpp, LoadsTheModelOnceAndGeneratesThroughTheServer) {
  write_file(dir / "reply1.json", R"({"choices":[{"text":"Hi","finish_reason":"length"}]})");
  write_file(dir / "reply.json", R"({"choices":[{"text":"  [INST] word [/INST] \n","finish_reason":"stop"}],)"
                                 R"("usage":{"total_tokens":9}})");
  auto backend = make(with_model_file());
  const std::string path = model_file.string();
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Initializing local LLM backend...", "Found model at: " + path, "Loading model from " + path + "...",
                "This may take 1-3 minutes on first load...", "Running test inference...", "Model loaded successfully!",
                "Using llama.cpp backend with mistral-7b-instruct-v0.2.Q4_K_M"}));
  EXPECT_EQ(backend->backend_type(), "llamacpp");
  EXPECT_TRUE(backend->is_available());
  auto calls = programs.calls("llama-server");
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> head(calls[0].begin(), calls[0].begin() + 12);
  EXPECT_EQ(head, (std::vector<std::string>{"-m", path, "-c", "4096", "-t", calls[0][5], "-ngl", "0", "--seed", "-1",
                                            "--host", "127.0.0.1"}));
  EXPECT_LE(std::stoi(calls[0][5]), 8);

  LLMResponse reply = backend->generate("P", std::string("S"));
  EXPECT_EQ(reply.content, "word");
  EXPECT_EQ(reply.provider, "llamacpp");
  EXPECT_EQ(reply.tokens_used, 9);
  EXPECT_EQ(reply.finish_reason, "stop");
  Json sent = Json::parse(read_lines(dir / "requests.log").at(1));
  EXPECT_EQ(sent.dump(), R"({"prompt":"[INST] S\n\nP [/INST]","max_tokens":2000,"temperature":0.7,"top_p":0.95,)"
                         R"("top_k":40,"repeat_penalty":1.1,"stop":["[INST]","</s>","\n\n\n"]})");

  backend->generate("P", std::string(""), 0, 0.0, Json::object({{"stop", Json::array({"x"})}}));
  sent = Json::parse(read_lines(dir / "requests.log").at(2));
  EXPECT_EQ(sent["prompt"], "[INST] P [/INST]");
  EXPECT_EQ(sent["stop"], Json::array({"x"}));
  EXPECT_EQ(calls.size(), 1u) << "no reload per generation";
}

TEST_F(LlamaCpp, ProbeWithoutChoicesGivesUpTheMode) {
  write_file(dir / "reply.json", R"({"id":"x"})");
  auto backend = make(with_model_file());
  EXPECT_EQ(backend->backend_type(), "mock");
}

TEST_F(LlamaCpp, ConfiguredServerProgramReplacesPathLookup) {
  write_file(dir / "reply.json", R"({"choices":[{"text":"ok"}]})");
  LLMConfig missing = with_model_file();
  missing.extra["llama_server"] = (home.path() / "no-such-server").string();
  EXPECT_EQ(make(missing)->backend_type(), "mock");
  EXPECT_TRUE(programs.calls("llama-server").empty());

  LLMConfig named = with_model_file();
  named.extra["llama_server"] = (programs.bin_dir() / "llama-server").string();
  named.extra["n_ctx"] = 512;
  named.extra["n_threads"] = 2;
  EXPECT_EQ(make(named)->backend_type(), "llamacpp");
  auto calls = programs.calls("llama-server");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][3], "512");
  EXPECT_EQ(calls[0][5], "2");
}

// ---- model files --------------------------------------------------------------------------------

TEST_F(LocalBackend, ModelPathCandidatesInOrder) {
  auto backend = make(local());
  EXPECT_EQ(backend->_get_model_path(), std::nullopt);
  EXPECT_EQ(messages.size(), 1u) << "nothing found, nothing said";

  const fs::path cached = home / ".cache/llm_models/mistral-7b-instruct-v0.2.Q4_K_M.gguf";
  const fs::path hub = home / ".cache/huggingface/hub/mistral-7b-instruct-v0.2.Q4_K_M.gguf";
  fs::create_directories(hub);  // a directory counts as found
  EXPECT_EQ(backend->_get_model_path(), hub);
  EXPECT_EQ(messages.back(), "Found model at: " + hub.string());
  write_file(cached, "x");
  EXPECT_EQ(backend->_get_model_path(), cached);

  LLMConfig option = local();
  option.extra["model_path"] = (home / "nowhere.gguf").string();
  EXPECT_EQ(make(option)->_get_model_path(), cached) << "a missing option is skipped";
  const fs::path own = home / "weights.any";
  write_file(own, "x");
  option.extra["model_path"] = own.string();
  EXPECT_EQ(make(option)->_get_model_path(), own);
}

class ModelDownload : public LocalBackend {
 protected:
  LLMConfig hub_config(const std::string& model) {
    LLMConfig config = local(model);
    config.extra["model_hub_url"] = hub.base_url();
    config.extra["model_hub_account"] = "acct";
    return config;
  }
  fs::path cache() const { return home / ".cache/llm_models"; }
  HttpFake hub;
};

TEST_F(ModelDownload, StreamsChecksAndRenames) {
  const std::string body(20000, 'g');
  hub.reply("GET", "/acct/phi-2-GGUF/resolve/main/phi-2.Q4_K_M.gguf", 200, body,
            {{"Content-Type", "application/octet-stream"}});
  auto backend = make(hub_config("phi-2.Q4_K_M"));
  messages.clear();
  auto path = backend->_download_model();
  const fs::path target = cache() / "phi-2.Q4_K_M.gguf";
  ASSERT_EQ(path, target);
  EXPECT_EQ(fs::file_size(target), body.size());
  EXPECT_FALSE(fs::exists(cache() / "phi-2.Q4_K_M.gguf.part"));
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Downloading phi-2.Q4_K_M...");
  EXPECT_EQ(messages[1], "This is a one-time download (~4GB)...");
  EXPECT_EQ(messages[2].rfind("Download: ", 0), 0u);
  EXPECT_EQ(messages[messages.size() - 2], "Download: 100.0% (0.0/0.0 MB)");
  EXPECT_EQ(messages.back(), "Model downloaded to " + target.string());

  messages.clear();
  EXPECT_EQ(backend->_download_model(), target);
  EXPECT_TRUE(messages.empty()) << "an existing file is returned silently";
  EXPECT_EQ(hub.count(), 1u);
}

TEST_F(ModelDownload, FailuresLeaveNothingUnderTheFinalName) {
  LogCapture log("velmora.sdk.llm.local");
  const std::string file_path = "/acct/phi-2-GGUF/resolve/main/phi-2.Q4_K_M.gguf";
  hub.reply("GET", file_path, 404, "missing");
  auto backend = make(hub_config("phi-2.Q4_K_M"));
  EXPECT_EQ(backend->_download_model(), std::nullopt);
  EXPECT_TRUE(log.contains("error Failed to download model: HTTP 404"));

  hub.reply("GET", file_path, 200, "tampered", {{"Content-Type", "application/octet-stream"}});
  LLMConfig pinned = hub_config("phi-2.Q4_K_M");
  pinned.extra["model_sha256"] = std::string(64, 'a');
  EXPECT_EQ(make(pinned)->_download_model(), std::nullopt);
  EXPECT_TRUE(log.contains("SHA-256 mismatch"));
  EXPECT_FALSE(fs::exists(cache() / "phi-2.Q4_K_M.gguf"));
  EXPECT_TRUE(fs::is_empty(cache())) << "no partial file is left behind";

  hub.reply("GET", file_path, 200, "abc", {{"Content-Type", "application/octet-stream"}});
  pinned.extra["model_sha256"] =
      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";  // SHA-256 of "abc"
  EXPECT_EQ(make(pinned)->_download_model(), cache() / "phi-2.Q4_K_M.gguf");
}

TEST_F(ModelDownload, UnknownModelCreatesNothing) {
  LogCapture log("velmora.sdk.llm.local");
  auto backend = make(hub_config("my-own-model"));
  EXPECT_EQ(backend->_download_model(), std::nullopt);
  EXPECT_TRUE(log.contains("error Unknown model: my-own-model"));
  EXPECT_FALSE(fs::exists(cache()));
  write_file(cache() / "my-own-model.gguf", "x");
  EXPECT_EQ(backend->_get_model_path(), cache() / "my-own-model.gguf") << "finding needs no table entry";
  EXPECT_EQ(hub.count(), 0u);
}

TEST_F(LocalBackend, ProgressLines) {
  auto backend = make(local());
  struct Case {
    std::int64_t blocks, size, total;
    const char* line;
  };
  const std::vector<Case> cases = {
      {2, 1048576, 0, "Download: 0.0% (2.0/0.0 MB)"},         {2, 1048576, -1, "Download: 0.0% (2.0/0.0 MB)"},
      {0, 8192, 8388608, "Download: 0.0% (0.0/8.0 MB)"},      {512, 8192, 8388608, "Download: 50.0% (4.0/8.0 MB)"},
      {1100, 8192, 8388608, "Download: 100.0% (8.6/8.0 MB)"},
  };
  for (const auto& c : cases) {
    backend->progress_hook(c.blocks, c.size, c.total);
    EXPECT_EQ(messages.back(), c.line);
  }
}

}  // namespace
}  // namespace velmora::sdk::llm
