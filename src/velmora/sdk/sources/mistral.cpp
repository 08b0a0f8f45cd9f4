#include "velmora/sdk/sources/mistral.h"

#include <algorithm>
#include <stdexcept>

#include "platform/json.h"
#include "platform/text.h"

namespace velmora::sdk::sources {

namespace {

const AnswerSource::Service& mistral_service() {
  static const AnswerSource::Service service{"Mistral", "MISTRAL_API_KEY", "velmora.sdk.sources.mistral", "Mistral AI",
                                             MistralSource::SITE_URL};
  return service;
}

// The length in bytes of the UTF-8 sequence that starts with lead (a stray byte counts as one).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Where an address in running text ends: white space, a closing bracket, a quote or an angle
// bracket.
bool ends_address(std::string_view code_point) {
  if (code_point.size() == 1 && std::string_view(")]}\"'<>").find(code_point[0]) != std::string_view::npos) return true;
  return platform::text::strip(code_point).empty();
}

// Every "http://..." or "https://..." run in text, left to right.
std::vector<std::string> addresses_in(const std::string& text) {
  std::vector<std::string> found;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = text.compare(i, 4, "http") == 0 ? i + 4 : std::string::npos;
    if (start != std::string::npos && start < text.size() && text[start] == 's') ++start;
    if (start == std::string::npos || text.compare(start, 3, "://") != 0) {
      ++i;
      continue;
    }
    start += 3;
    std::size_t end = start;
    while (end < text.size()) {
      const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
      if (ends_address(std::string_view(text).substr(end, len))) break;
      end += len;
    }
    if (end == start) {
      ++i;
      continue;
    }
    found.push_back(text.substr(i, end - i));
    i = end;
  }
  return found;
}

// The "urls" a web-search tool call reports; nothing when its arguments cannot be read.
Json tool_call_urls(const Json& call) {
  try {
    const Json function = get(call, "function", Json::object());
    const Json arguments = get(function, "arguments", "");
    if (!truthy(arguments) || !arguments.is_string()) return Json::array();
    const Json parsed = platform::json::parse(arguments.get<std::string>());
    if (!parsed.is_object()) return Json::array();
    Json urls = get(parsed, "urls");
    if (truthy(urls) && urls.is_array()) return urls;
  } catch (const std::exception&) {
    // Arguments the tool wrote in another form add no address.
  }
  return Json::array();
}

}  // namespace

MistralSource::MistralSource(std::optional<std::string> key, std::string model_name, double spacing,
                             const ServiceSettings& settings)
    : AnswerSource(mistral_service(), std::move(key), std::move(model_name), spacing, settings, "VELMORA_MISTRAL_URL",
                   PUBLIC_BASE_URL) {}

std::optional<Json> MistralSource::_make_request(const std::string& endpoint, const Json& payload) {
  return post(endpoint, payload);
}

Json MistralSource::_gather_addresses(const Json& message, const std::string& content) {
  Json addresses = Json::array();
  // The service writes null where no tool was called.
  const Json calls = get(message, "tool_calls", Json::array());
  if (!calls.is_null()) {
    if (!calls.is_array()) throw std::runtime_error("tool_calls is not a list");
    for (const Json& call : calls) {
      if (get(call, "type") != "web_search") continue;
      for (const Json& url : tool_call_urls(call)) addresses.push_back(url);
    }
  }
  for (const std::string& address : addresses_in(content)) {
    if (std::find(addresses.begin(), addresses.end(), Json(address)) == addresses.end()) addresses.push_back(address);
  }
  return addresses;
}

std::vector<SourceResult> MistralSource::search(const std::string& query, std::optional<int> max_results,
                                                const Options& options) {
  const Json prompt = options.is_object() ? options.value("system_prompt", Json()) : Json();
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array(
      {Json{{"role", "system"}, {"content", prompt.is_string() ? prompt.get<std::string>() : DEFAULT_SYSTEM_PROMPT}},
       Json{{"role", "user"}, {"content", query}}});
  body["tools"] = Json::array({Json{{"type", "web_search"}, {"web_search", Json{{"search_depth", "advanced"}}}}});
  body["tool_choice"] = "auto";
  const std::optional<Json> reply = _make_request("chat/completions", body);
  auto gather = [](const Json&, const Json& message, const std::string& content) {
    return _gather_addresses(message, content);
  };
  auto usable = [](const Json& entry) {
    return entry.is_string() && platform::text::starts_with(entry.get<std::string>(), "http");
  };
  return answer_results(query, max_results.value_or(5), reply, gather, usable);
}

std::optional<std::string> MistralSource::ask(const std::string& question, const std::optional<std::string>& context,
                                              bool use_web_search) {
  Json messages = Json::array();
  if (std::optional<Json> system = context_message(context)) messages.push_back(std::move(*system));
  messages.push_back(Json{{"role", "user"}, {"content", question}});
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  if (use_web_search) {
    body["tools"] = Json::array({Json{{"type", "web_search"}}});
    body["tool_choice"] = "auto";
  }
  return answer_text(_make_request("chat/completions", body));
}

}  // namespace velmora::sdk::sources
