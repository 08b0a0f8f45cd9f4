// Mistral's chat-completions API with its web-search tool switched on, as a source: one request
// per search gives a written answer, the addresses the tool consulted and those the answer
// names, which become one "ai_synthesis" result followed by "citation" results. Independent of
// the Mistral language-model backend; the two share only MISTRAL_API_KEY.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/sdk/sources/perplexity.h"

namespace velmora::sdk::sources {

class MistralSource : public AnswerSource {
 public:
  static constexpr const char* SOURCE_NAME = "mistral";
  // The API root (path "/v1"); VELMORA_MISTRAL_URL replaces it.
  static constexpr const char* PUBLIC_BASE_URL = "https://api.mistral.ai/v1";
  static constexpr const char* SITE_URL = "https://mistral.ai";
  static constexpr const char* DEFAULT_SYSTEM_PROMPT =
      "You are a scientific research assistant. Search the web for accurate, well-cited information. "
      "Focus on peer-reviewed sources and established scientific findings. Always cite your sources with URLs.";

  explicit MistralSource(std::optional<std::string> api_key = std::nullopt, std::string model = "mistral-large-latest",
                         double rate_limit = 1.0, const ServiceSettings& settings = {});

  std::string source_name() const override { return SOURCE_NAME; }

  // Option "system_prompt" replaces the default system prompt. At most max_results (default 5)
  // records: the answer first, then the addresses of the web-search tool calls, then those
  // that only the answer text names.
  std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results = std::nullopt,
                                   const Options& options = Options::object()) override;
  // The answer to a question, with an optional context put before it; the web-search tool is
  // offered only when use_web_search. nullopt on failure.
  std::optional<std::string> ask(const std::string& question, const std::optional<std::string>& context = std::nullopt,
                                 bool use_web_search = true);

  // One POST of payload to <base>/<endpoint>; the parsed reply or nullopt.
  std::optional<Json> _make_request(const std::string& endpoint, const Json& payload);

  // The addresses a reply cites, in order: every "urls" entry of each web-search tool call
  // (duplicates kept), then each address in content not already listed.
  static Json _gather_addresses(const Json& message, const std::string& content);
};

}  // namespace velmora::sdk::sources
