// The canned backend of the provider word "mock": immediate, deterministic research replies
// chosen by words in the prompt, or replies taught by keyword or handler.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/sdk/llm/backend.h"

namespace velmora::sdk::llm {

class MockLLMBackend : public LLMBackend {
 public:
  // A handler sees the prompt as the caller wrote it and answers, or gives nullopt to pass.
  using Handler = std::function<std::optional<std::string>(const std::string& prompt)>;

  MockLLMBackend();
  explicit MockLLMBackend(LLMConfig config);

  // Stores `response` under the lower-cased keyword; a known keyword keeps its place.
  void add_response(const std::string& keyword, const std::string& response);
  void add_handler(Handler handler);

  LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system = std::nullopt,
                       std::optional<int> max_tokens = std::nullopt, std::optional<double> temperature = std::nullopt,
                       const Options& options = Options::object()) override;

  // Answers the last message whose role is exactly "user".
  LLMResponse chat(const Messages& messages, const Options& options = Options::object()) override;

  std::string class_name() const override { return "MockLLMBackend"; }

  // The canned reply for a lower-cased prompt.
  static const std::string& _get_contextual_response(const std::string& lowered_prompt);

 private:
  std::vector<std::pair<std::string, std::string>> _custom_responses;
  std::vector<Handler> _response_handlers;
};

}  // namespace velmora::sdk::llm
