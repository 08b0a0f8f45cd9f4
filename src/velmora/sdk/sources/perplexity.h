// Perplexity, an answer service that searches the web itself: one chat-completions request per
// search gives a written answer and the addresses it cites, which become one "ai_synthesis"
// result followed by "citation" results. AnswerSource holds what the answer sources share (the
// Mistral web-search source builds on it too): the key, the capped pause, the POST exchange with
// its failure lines, and the reading of a chat reply into results.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "velmora/sdk/sources/base.h"

namespace velmora::sdk::sources {

// ---- what the keyed web services' sources share (the answer sources, Google Custom Search) ----

// Sends one request and gives the reply parsed as JSON. Failures are printed and logged in
// three classes and give nullopt: an error status ("HTTP {code}: {reason} - {first 200
// characters of the body}"), a service never reached ("URL error: ..."), and any other failure
// ("Request failed: ...": a broken or timed-out exchange, a body that is not UTF-8 or JSON).
std::optional<Json> exchange(const platform::http::Request& request, const ServiceVoice& voice);

// ---- the answer sources ------------------------------------------------------------------------

class AnswerSource : public HttpDataSource {
 public:
  // The words an answer source's lines, records and environment use.
  struct Service {
    const char* tag;           // "Perplexity": "[Perplexity ERROR] ...", "Perplexity search ..."
    const char* key_variable;  // "PERPLEXITY_API_KEY"
    const char* logger;        // "velmora.sdk.sources.perplexity"
    const char* author;        // "Perplexity AI": the answer's author and its title's start
    const char* site_url;      // the url of the answer result
  };

  // The service key, sent as a bearer token; never printed or logged.
  std::optional<std::string> api_key;
  // The model name sent with every request, unchanged.
  std::string model;

  // True when a non-empty key is held; sends nothing.
  bool is_available() override;
  // The answer for the identifier used as a query: a search for one result, options unused.
  std::optional<SourceResult> fetch(const std::string& identifier, const Options& options = Options::object()) override;

  // Sleeps for what is left of rate_limit since the last request started, never longer than
  // rate_limit (a clock set back must not stretch it), then stamps the start.
  void _rate_limit_wait();

 protected:
  // The key is the argument when it is non-empty text, else the service's environment variable.
  // Requests take 60 seconds at most unless the settings (or VELMORA_SOURCES_TIMEOUT) say else.
  AnswerSource(const Service& service, std::optional<std::string> key, std::string model_name, double spacing,
               const ServiceSettings& settings, const char* url_variable, const char* public_base);

  // Without a key: prints and logs why and gives nullopt, with no pause. Else pauses and POSTs
  // payload to <base>/<endpoint>; the parsed reply, or nullopt after a printed and logged failure.
  std::optional<Json> post(const std::string& endpoint, const Json& payload);

  // Gathers the cited addresses of a reply from its first message and that message's content.
  using Gather = std::function<Json(const Json& reply, const Json& message, const std::string& content)>;
  // Whether a gathered entry makes a citation result.
  using Usable = std::function<bool(const Json& entry)>;

  // The records of one search reply: the answer (when the service wrote one), then a citation
  // per usable address among the first max_results - 1. A reply of an unexpected shape is
  // printed and logged as a parse error and gives an empty list.
  std::vector<SourceResult> answer_results(const std::string& query, int max_results, const std::optional<Json>& reply,
                                           const Gather& gather, const Usable& usable);
  // The answer text of an ask reply, or nullopt; a reply of an unexpected shape is logged.
  std::optional<std::string> answer_text(const std::optional<Json>& reply);
  // The system message that puts a non-empty context before a question; nothing without one.
  static std::optional<Json> context_message(const std::optional<std::string>& context);

  const Service& service() const { return service_; }

 private:
  ServiceVoice voice() const;

  const Service& service_;
};

// "Source: <authority>" names a citation: the host with any port and user information, empty
// when the address has no "//" host part. nullopt when the address cannot be parsed (an
// unbalanced "[" or "]" in its host part).
std::optional<std::string> url_authority(std::string_view url);

class PerplexitySource : public AnswerSource {
 public:
  static constexpr const char* SOURCE_NAME = "perplexity";
  // The API root; VELMORA_PERPLEXITY_URL replaces it.
  static constexpr const char* PUBLIC_BASE_URL = "https://api.perplexity.ai";
  static constexpr const char* SITE_URL = "https://www.perplexity.ai";
  static constexpr const char* DEFAULT_SYSTEM_PROMPT =
      "You are a scientific research assistant. Provide accurate, well-cited information. Focus on "
      "peer-reviewed sources and established scientific findings. Always cite your sources.";

  // model: "sonar", "sonar-pro" or "sonar-reasoning" (any other name is sent as it is).
  explicit PerplexitySource(std::optional<std::string> api_key = std::nullopt, std::string model = "sonar",
                            double rate_limit = 1.0, const ServiceSettings& settings = {});

  std::string source_name() const override { return SOURCE_NAME; }

  // Option "system_prompt" replaces the default system prompt. At most max_results (default 5)
  // records: the answer first, then the cited addresses in the reply's order.
  std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results = std::nullopt,
                                   const Options& options = Options::object()) override;
  // The answer to a question, with an optional context put before it; nullopt on failure.
  std::optional<std::string> ask(const std::string& question, const std::optional<std::string>& context = std::nullopt);

  // One chat-completions request around the messages (citations asked for, related questions not).
  std::optional<Json> _make_request(const Json& messages);
};

}  // namespace velmora::sdk::sources
