#include "velmora/sdk/sources/perplexity.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "platform/http.h"
#include "platform/text.h"

namespace velmora::sdk::sources {

namespace {

namespace http = platform::http;
namespace text = platform::text;

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

ServiceSettings with_default_timeout(ServiceSettings settings, double seconds) {
  const char* env = std::getenv("VELMORA_SOURCES_TIMEOUT");
  if (!settings.timeout && (env == nullptr || *env == '\0')) settings.timeout = seconds;
  return settings;
}

// Failures of the client before any answer: these mean the service was never reached (name
// resolution, connecting, TLS set-up); the rest broke off an exchange that had begun.
bool never_reached(const std::string& error) {
  static const std::regex pattern(
      R"(^(Could not resolve|Couldn't resolve|Resolving timed out|Failed to connect|Couldn't connect|)"
      R"(Connection refused|Connection timed out|SSL|OpenSSL|TLS|schannel|Unsupported protocol|URL using bad|)"
      R"(URL rejected|Port number|Proxy)|certificate)");
  return std::regex_search(error, pattern);
}

// A remote error body goes to the terminal: control characters other than line breaks and tabs
// are dropped so that it cannot drive the terminal.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\r' && c != '\t') || u == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

// Reads an entry that must be a map; anything else is a reply of an unexpected shape.
const Json& as_map(const Json& value, const char* what) {
  if (!value.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
  return value;
}

// The first choice's message, or nullopt when the reply lists no choice.
std::optional<Json> first_message(const Json& reply) {
  const Json choices = get(as_map(reply, "reply"), "choices", Json::array());
  if (!truthy(choices)) return std::nullopt;
  if (!choices.is_array()) throw std::runtime_error("choices is not a list");
  return get(as_map(choices[0], "choice"), "message", Json::object());
}

// A reasoning model writes its reasoning first, between <think> and </think> (to the end when
// the block is cut off); the reasoning is no evidence and no part of the answer.
std::string without_reasoning(std::string content) {
  bool removed = false;
  for (std::size_t open = content.find("<think>"); open != std::string::npos; open = content.find("<think>", open)) {
    const std::size_t close = content.find("</think>", open);
    content.erase(open, close == std::string::npos ? std::string::npos : close + 8 - open);
    removed = true;
  }
  return removed ? text::strip(content) : content;
}

// The answer text of a message: the empty text when missing or null. The content is text, or a
// list of typed chunks where a reasoning model answers: the text chunks joined, the thinking
// and reference chunks left out.
std::string message_content(const Json& message) {
  const Json content = get(as_map(message, "message"), "content", "");
  if (content.is_null()) return {};
  if (!content.is_array()) return without_reasoning(text_of(content, "message content"));
  std::string joined;
  for (const Json& chunk : content) {
    if (get(as_map(chunk, "a content chunk"), "type", "text") != "text") continue;
    joined += text_of(get(chunk, "text", ""), "a text chunk");
  }
  return without_reasoning(std::move(joined));
}

}  // namespace

// ---- shared by the keyed web sources ------------------------------------------------------

std::optional<Json> exchange(const http::Request& request, const ServiceVoice& voice) {
  const std::string& tag = voice.print_tag;
  try {
    const http::Response response = http::send(request);
    if (response.status == 0) {
      const std::string why = response.error.empty() ? "no answer from the service" : response.error;
      if (never_reached(why)) {
        voice.url_error(why);
      } else {
        voice.request_failed(why);
      }
      return std::nullopt;
    }
    if (!response.ok()) {
      const std::string code = std::to_string(response.status) + ": " + reason_phrase(response.status);
      const std::string body = valid_utf8(response.body) ? printable(text::slice(response.body, 0, 200)) : "";
      voice.print("[" + tag + " ERROR] HTTP " + code + " - " + body);
      voice.log_error(voice.log_tag + " HTTP error " + code);
      return std::nullopt;
    }
    return platform::json::parse(response.body);
  } catch (const std::exception& e) {
    voice.request_failed(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> url_authority(std::string_view url) {
  // The scheme is whatever precedes the first ':' when it is a letter followed by letters,
  // digits, '+', '-' or '.'; the authority follows only when "//" comes next.
  std::string_view rest = url;
  if (std::size_t colon = url.find(':');
      colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    const bool scheme = std::all_of(url.begin(), url.begin() + colon, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (scheme) rest = url.substr(colon + 1);
  }
  if (rest.substr(0, 2) != "//") return std::string();
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const bool open = authority.find('[') != std::string_view::npos;
  const bool close = authority.find(']') != std::string_view::npos;
  if (open != close) return std::nullopt;
  return std::string(authority);
}

// ---- AnswerSource ---------------------------------------------------------------------------

AnswerSource::AnswerSource(const Service& svc, std::optional<std::string> key, std::string model_name, double spacing,
                           const ServiceSettings& settings, const char* url_variable, const char* public_base)
    : HttpDataSource(with_default_timeout(settings, 60.0), url_variable, public_base), service_(svc) {
  if (present(key)) {
    api_key = std::move(key);
  } else if (const char* env = std::getenv(svc.key_variable); env != nullptr) {
    api_key = env;
  }
  model = std::move(model_name);
  rate_limit = spacing;
  _last_request = 0.0;
}

bool AnswerSource::is_available() { return present(api_key); }

std::optional<SourceResult> AnswerSource::fetch(const std::string& identifier, const Options&) {
  std::vector<SourceResult> results = search(identifier, 1);
  if (results.empty()) return std::nullopt;
  return std::move(results.front());
}

void AnswerSource::_rate_limit_wait() {
  const double elapsed = now() - _last_request;
  if (elapsed < rate_limit) sleep(std::min(rate_limit - elapsed, rate_limit));
  _last_request = now();
}

ServiceVoice AnswerSource::voice() const {
  return ServiceVoice{service_.tag, service_.tag, service_.logger, api_key, terminal()};
}

std::optional<Json> AnswerSource::post(const std::string& endpoint, const Json& payload) {
  const std::string tag = service_.tag;
  if (!present(api_key)) {
    voice().print("[" + tag + " ERROR] No API key provided. Set " + service_.key_variable +
                  " or pass api_key parameter.");
    voice().log_error(tag + " API key not configured");
    return std::nullopt;
  }
  _rate_limit_wait();
  http::Request request;
  request.method = "POST";
  request.url = base_url() + "/" + endpoint;
  request.headers = {
      {"Authorization", "Bearer " + *api_key}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
  const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout() * 1000.0));
  request.timeout = limit;
  request.connect_timeout = limit;
  try {
    request.body = platform::json::dumps(payload);
  } catch (const std::exception& e) {
    voice().print("[" + tag + " ERROR] Request failed: " + e.what());
    voice().log_error(tag + " request failed: " + e.what());
    return std::nullopt;
  }
  return exchange(request, voice());
}

std::vector<SourceResult> AnswerSource::answer_results(const std::string& query, int max_results,
                                                       const std::optional<Json>& reply, const Gather& gather,
                                                       const Usable& usable) {
  if (!reply || !truthy(*reply)) return {};
  const std::string tag = service_.tag;
  try {
    const std::optional<Json> message = first_message(*reply);
    if (!message) return {};
    const std::string content = message_content(*message);
    const Json addresses = gather(*reply, *message, content);
    if (!addresses.is_array()) throw std::runtime_error("the cited addresses are not a list");

    std::vector<SourceResult> results;
    if (!content.empty()) {
      Json metadata = Json::object();
      metadata["type"] = "ai_synthesis";
      metadata["model"] = model;
      metadata["citations_count"] = addresses.size();
      metadata["query"] = query;
      results.push_back(SourceResult{std::string(service_.author) + ": " + text::slice(query, 0, 50) + "...",
                                     content,
                                     service_.site_url,
                                     source_name(),
                                     {service_.author},
                                     local_now(),
                                     std::move(metadata)});
    }
    const std::size_t cut = static_cast<std::size_t>(std::max(max_results - 1, 0));
    for (std::size_t i = 0; i < addresses.size() && i < cut; ++i) {
      const Json& entry = addresses[i];
      if (!usable(entry)) continue;
      const std::string address = entry.get<std::string>();
      const std::optional<std::string> authority = url_authority(address);
      Json metadata = Json::object();
      metadata["type"] = "citation";
      metadata["citation_index"] = i;
      metadata["query"] = query;
      results.push_back(SourceResult{authority ? "Source: " + *authority : "Citation " + std::to_string(i + 1),
                                     "Referenced in " + tag + " response for query: " + query,
                                     address,
                                     source_name(),
                                     {},
                                     local_now(),
                                     std::move(metadata)});
    }
    if (results.size() > static_cast<std::size_t>(std::max(max_results, 0))) results.resize(std::max(max_results, 0));
    voice().log_info(tag + " search '" + text::slice(query, 0, 50) + "' returned " + std::to_string(results.size()) +
                     " results");
    return results;
  } catch (const std::exception& e) {
    voice().print("[" + tag + " ERROR] Parse error: " + e.what());
    voice().log_error(tag + " parse error: " + e.what());
  }
  return {};
}

std::optional<std::string> AnswerSource::answer_text(const std::optional<Json>& reply) {
  if (!reply || !truthy(*reply)) return std::nullopt;
  try {
    const std::optional<Json> message = first_message(*reply);
    if (!message) return std::nullopt;
    return message_content(*message);
  } catch (const std::exception& e) {
    voice().log_error(std::string(service_.tag) + " ask error: " + e.what());
  }
  return std::nullopt;
}

std::optional<Json> AnswerSource::context_message(const std::optional<std::string>& context) {
  if (!present(context)) return std::nullopt;
  return Json{{"role", "system"}, {"content", "Context: " + *context + "\n\nProvide accurate, well-cited answers."}};
}

// ---- PerplexitySource -----------------------------------------------------------------------

namespace {

const AnswerSource::Service& perplexity_service();

}  // namespace

PerplexitySource::PerplexitySource(std::optional<std::string> key, std::string model_name, double spacing,
                                   const ServiceSettings& settings)
    : AnswerSource(perplexity_service(), std::move(key), std::move(model_name), spacing, settings,
                   "VELMORA_PERPLEXITY_URL", PUBLIC_BASE_URL) {}

std::optional<Json> PerplexitySource::_make_request(const Json& messages) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = messages;
  body["return_citations"] = true;
  body["return_related_questions"] = false;
  return post("chat/completions", body);
}

std::vector<SourceResult> PerplexitySource::search(const std::string& query, std::optional<int> max_results,
                                                   const Options& options) {
  const Json prompt = options.is_object() ? options.value("system_prompt", Json()) : Json();
  const Json messages = Json::array(
      {Json{{"role", "system"}, {"content", prompt.is_string() ? prompt.get<std::string>() : DEFAULT_SYSTEM_PROMPT}},
       Json{{"role", "user"}, {"content", query}}});
  const std::optional<Json> reply = _make_request(messages);
  // The cited addresses stand beside the choices, at the top of the reply: "citations", or the
  // "url" of each "search_results" entry where the service sends only those. An entry without an
  // address keeps its place, so that every citation keeps the number the answer gives it.
  auto gather = [](const Json& whole, const Json&, const std::string&) {
    if (whole.contains("citations")) return get(whole, "citations");
    const Json entries = get_or(whole, "search_results", Json::array());
    Json addresses = Json::array();
    for (const Json& entry : as_list(entries, "search_results")) {
      const Json url = entry.is_object() ? get(entry, "url") : Json();
      addresses.push_back(url.is_string() ? url : Json());
    }
    return addresses;
  };
  auto usable = [](const Json& entry) { return entry.is_string(); };
  return answer_results(query, max_results.value_or(5), reply, gather, usable);
}

std::optional<std::string> PerplexitySource::ask(const std::string& question,
                                                 const std::optional<std::string>& context) {
  Json messages = Json::array();
  if (std::optional<Json> system = context_message(context)) messages.push_back(std::move(*system));
  messages.push_back(Json{{"role", "user"}, {"content", question}});
  return answer_text(_make_request(messages));
}

namespace {

const AnswerSource::Service& perplexity_service() {
  static const AnswerSource::Service service{"Perplexity", "PERPLEXITY_API_KEY", "velmora.sdk.sources.perplexity",
                                             "Perplexity AI", PerplexitySource::SITE_URL};
  return service;
}

}  // namespace

}  // namespace velmora::sdk::sources
