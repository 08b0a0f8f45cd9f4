/*
 * Sends prompts to remote model services as JSON POST requests and turns the outcome into an
 * LLMResponse. A call first checks that there is a key, then waits out the minimum interval,
 * builds the body, posts it and reads the text from the decoded reply. Three services share one
 * class steered by a constant Profile, while Claude has its own headers, body and reply format.
 * Failures of the request or the reply become a response with bracketed text and error set, so
 * callers must look at error and not only at the content. Key and base address are taken from the
 * config at construction, and _last_call_time carries the pacing from one call to the next.
 */
#include "velmora/sdk/llm/remote.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"

namespace velmora::sdk::llm {

namespace http = velmora::platform::http;

namespace {

std::shared_ptr<velmora::platform::log::Logger> module_log() {
  return velmora::platform::log::logger("velmora.sdk.llm.remote");
}

// Seconds as a double, the unit in which _rate_limit() compares times and calls the sleeper.
double system_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A key in the config wins over the environment, and an empty key counts as missing. This must run
// before the base constructor, which copies the key out of the config.
LLMConfig with_env_key(LLMConfig config, const char* variable) {
  if (!config.api_key || config.api_key->empty()) config.api_key = env_value(variable);
  return config;
}

// An empty model name counts as missing too, so the fallback is used for both.
std::string model_or(const LLMConfig& config, const char* fallback) {
  return config.model && !config.model->empty() ? *config.model : std::string(fallback);
}

// An error text that is safe to log and to return: secrets in headers or query strings are
// hidden, and the key itself is cut out wherever a service echoed it back.
std::string scrub(std::string text, const std::optional<std::string>& key) {
  text = velmora::platform::log::redact(std::move(text));
  // The lower limit also keeps the loop finite. An empty key would match at the same place for
  // ever, whereas three stars in place of four or more characters shorten the text each time, so
  // the loop ends even if the stars happen to form a new match.
  if (key && key->size() >= 4) {
    for (size_t at = text.find(*key); at != std::string::npos; at = text.find(*key, at)) {
      text.replace(at, key->size(), "***");
    }
  }
  return text;
}

// One POST of a JSON body; returns the decoded reply or throws with a readable reason.
// rate_limit_error: status 429 fails with an error naming the retry-after header (Groq).
Json post_for_json(const std::string& url, const http::Headers& headers, const Json& body, int timeout_seconds,
                   bool rate_limit_error) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = body.dump();
  // The seconds are widened before the multiplication, because 3,000,000 * 1000 would already
  // overflow a 32-bit int.
  request.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds) * 1000);
  // Following a redirect could carry the key and the prompt to another address. A 3xx reply is
  // thus handled here: it passes the status checks below and its body goes to the JSON parser.
  request.follow_redirects = false;
  http::Response response = http::send(request);
  // Status 0 means that no HTTP reply came; the reason is then in response.error.
  if (response.status == 0) throw std::runtime_error(response.error);
  // Has to come before the general status check, which would otherwise report 429 as a plain HTTP
  // error. A header value of 7 gives "Retry after 7s", and a reply without the header gives 5.
  if (rate_limit_error && response.status == 429) {
    std::string after = response.header("retry-after").value_or("5");
    throw std::runtime_error("Rate limit hit. Retry after " + after + "s");
  }
  // At most 200 bytes of the body are quoted, which keeps an error page from flooding the log and
  // the reply text.
  if (response.status >= 400 && response.status <= 599) {
    std::string excerpt = response.body.substr(0, 200);
    throw std::runtime_error("HTTP " + std::to_string(response.status) + " error from " + url +
                             (excerpt.empty() ? "" : ": " + excerpt));
  }
  // Replaces the parser's error with one that names the address, so that the caller's catch block
  // has a readable reason to pass on.
  try {
    return platform::json::parse(response.body);
  } catch (const platform::json::ParseError&) {
    throw std::runtime_error("reply from " + url + " is not JSON");
  }
}

http::Headers bearer_headers(const std::string& key) {
  return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

Json message(const std::string& role, const std::string& content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

Json generate_messages(const std::string& prompt, const std::optional<std::string>& system) {
  Json messages = Json::array();
  // An empty system text is treated like none, so no blank system message is sent.
  if (system && !system->empty()) messages.push_back(message("system", *system));
  messages.push_back(message("user", prompt));
  return messages;
}

// The first choice's message content of a chat-completions reply.
const Json& first_choice(const Json& reply) {
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() || reply["choices"].empty()) {
    throw std::runtime_error("reply has no choices");
  }
  // The reference points into the caller's reply, which must outlive it.
  return reply["choices"][0];
}

// The text blocks of a content list, joined: the content blocks of an Anthropic reply, and the
// content chunks of a chat-completions reply (where a chunk without type is text). Thinking, tool
// use, references and images are left out.
std::string joined_text(const Json& blocks, bool untyped_is_text) {
  if (!blocks.is_array()) throw std::runtime_error("reply content is not a list");
  std::string text;
  for (const Json& block : blocks) {
    if (!block.is_object()) throw std::runtime_error("reply content block is not an object");
    // A missing type is read as "text" or as null, and null never equals "text". For the blocks
    // {type: thinking}, {type: text, text: "A"} and {text: "B"} the result is "AB" when
    // untyped_is_text is set and "A" when it is not.
    if (block.value("type", untyped_is_text ? Json("text") : Json()) != "text") continue;
    // A text block without a text member adds nothing, but one whose text is not a string fails
    // the whole reply. The pieces are joined without a separator.
    if (block.contains("text")) {
      if (!block["text"].is_string()) throw std::runtime_error("text block holds no text");
      text += block["text"].get<std::string>();
    }
  }
  return text;
}

// The answer of the first choice. Its content is text, or a list of chunks where a reasoning
// model answers; a refusal comes as null content beside the refusal's own text.
std::string choice_content(const Json& reply) {
  const Json& choice = first_choice(reply);
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) {
    throw std::runtime_error("reply has no choices[0].message");
  }
  const Json& message = choice["message"];
  // The null default makes absent content and null content the same case, so both can fall through
  // to the refusal.
  const Json content = message.value("content", Json());
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) return joined_text(content, true);
  if (content.is_null() && message.contains("refusal") && message["refusal"].is_string()) {
    return message["refusal"].get<std::string>();
  }
  // Reached by content of another type, such as a number, and by null content without a refusal
  // text.
  throw std::runtime_error("reply has no choices[0].message.content");
}

// Content, token count and finish reason of a chat-completions reply.
LLMResponse completion_reply(const Json& reply, const std::string& model, const std::string& provider) {
  // The text is read first, so a reply without a usable answer throws here, before the optional
  // fields are looked at. A missing token count or finish reason is no error and leaves the field
  // as LLMResponse starts it.
  LLMResponse out(choice_content(reply), model, provider);
  if (reply.contains("usage") && reply["usage"].is_object() && reply["usage"].contains("total_tokens") &&
      reply["usage"]["total_tokens"].is_number()) {
    out.tokens_used = reply["usage"]["total_tokens"].get<int>();
  }
  // choice_content() has already proved that this choice exists and is an object.
  const Json& choice = first_choice(reply);
  if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
    out.finish_reason = choice["finish_reason"].get<std::string>();
  }
  out.raw_response = reply;
  return out;
}

// The error must already be scrubbed, since it is logged and returned as it stands. With the
// prefix "Groq API error: " and the error "timeout", the content is "[Groq API error: timeout]"
// and the error field holds the same text without brackets.
LLMResponse failure(const std::string& prefix, const std::string& error, const std::string& model,
                    const std::string& provider) {
  module_log()->error("{}{}", prefix, error);
  LLMResponse out("[" + prefix + error + "]", model, provider);
  out.error = prefix + error;
  return out;
}

// The body of a chat-completions generate: model, messages, temperature, max_tokens[, top_p].
Json completion_body(const std::string& model, const std::string& prompt, const std::optional<std::string>& system,
                     double temperature, int max_tokens, std::optional<double> top_p) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = generate_messages(prompt, system);
  body["temperature"] = temperature;
  body["max_tokens"] = max_tokens;
  // Without a value the member is left out altogether, not sent as null.
  if (top_p) body["top_p"] = *top_p;
  return body;
}

// The body of a provider's own chat: the caller's messages unchanged, options as given.
Json chat_body(const std::string& model, const Messages& messages, const Options& options, const LLMConfig& config) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json(messages);
  // Options that are not an object count as none. Presence alone decides, so a temperature of 0
  // given by the caller is kept, and values go out unchecked. Options other than the two read here
  // are not sent.
  bool has_options = options.is_object();
  body["temperature"] =
      has_options && options.contains("temperature") ? options["temperature"] : Json(config.temperature);
  body["max_tokens"] = has_options && options.contains("max_tokens") ? options["max_tokens"] : Json(config.max_tokens);
  return body;
}

// The text of an Anthropic messages reply; none without content.
std::string claude_text(const Json& reply) {
  // A reply without content gives an empty text and no error; content that is there but is not a
  // list makes joined_text() throw.
  if (!reply.is_object() || !reply.contains("content")) return "";
  return joined_text(reply["content"], false);
}

http::Headers claude_headers(const std::string& key) {
  return {{"x-api-key", key}, {"anthropic-version", ClaudeBackend::API_VERSION}, {"Content-Type", "application/json"}};
}

}  // namespace

// Writes the shortest digits that read back as the same double and adds ".0" where the text would
// look like an integer: 2.0 gives "2" and then "2.0", while 0.5 stays as it is. The searched
// characters also occur in exponents, "inf" and "nan", which therefore get no suffix.
std::string float_repr(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eninf") == std::string::npos) text += ".0";
  return text;
}

// ---- the remote base ----------------------------------------------------------------------------

RemoteLLMBackend::RemoteLLMBackend(LLMConfig cfg, const char* key_variable)
    : LLMBackend(std::move(cfg)),
      api_key(config.api_key),
      api_base(config.api_base),
      clock_(system_seconds),
      sleeper_(real_sleep) {
  // Throws during construction, so no object exists that could send a key to a refused address. An
  // empty api_base counts as not set. The address is redacted in the message because it may itself
  // hold a secret.
  if (api_base && !api_base->empty() && !http::allowed_base_url(*api_base)) {
    throw std::invalid_argument(
        "api_base must be an https address (plain http only for "
        "loopback hosts): " +
        velmora::platform::log::redact(*api_base));
  }
  // A missing key only warns: the object is still built, and its calls then answer that the key is
  // not configured.
  if (!has_key()) {
    module_log()->warn("No API key provided for {}. Set {} environment variable.", provider, key_variable);
  }
}

// With an interval of 2.5 s and the last call 1.0 s ago, it sleeps 1.5 s. The clock is read again
// afterwards so that the stored time includes the sleep. As this runs before the request, the
// interval counts from start to start, not from the end of the previous reply.
void RemoteLLMBackend::_rate_limit() {
  double elapsed = clock_() - _last_call_time.load();
  if (elapsed < _min_call_interval) sleeper_(_min_call_interval - elapsed);
  _last_call_time.store(clock_());
}

// Callers append a path that begins with a slash, so a configured base should be given without one
// at its end.
std::string RemoteLLMBackend::base_url(const char* public_base) const {
  return api_base && !api_base->empty() ? *api_base : std::string(public_base);
}

void RemoteLLMBackend::log_retry(int attempt, const std::string& error, double wait) const {
  module_log()->warn("Attempt {} failed: {}. Retrying in {}s...", attempt, error, float_repr(wait));
}

// ---- the chat-completions providers: Groq, OpenAI, Mistral --------------------------------------

namespace {

// An interval of 2.5 s allows at most 60 / 2.5 = 24 paced calls a minute. The retries flag
// switches on both the repeated attempts and the separate error for status 429, and it affects
// generate() only.
const ChatCompletionsBackend::Profile GROQ{.class_name = "GroqBackend",
                                           .word = "groq",
                                           .name = "Groq",
                                           .key_variable = "GROQ_API_KEY",
                                           .default_model = "llama-3.3-70b-versatile",
                                           .api_base = GroqBackend::API_BASE,
                                           .min_call_interval = 2.5,
                                           .sends_top_p = true,
                                           .retries = true,
                                           .own_chat = true};
// With own_chat off, chat() goes to the base class and does not post the message history itself;
// top_p is not sent.
const ChatCompletionsBackend::Profile OPENAI{.class_name = "OpenAIBackend",
                                             .word = "openai",
                                             .name = "OpenAI",
                                             .key_variable = "OPENAI_API_KEY",
                                             .default_model = "gpt-4o",
                                             .api_base = OpenAIBackend::API_BASE,
                                             .min_call_interval = 0.1,
                                             .sends_top_p = false,
                                             .retries = false,
                                             .own_chat = false};
// Sends top_p and posts its own chat like Groq, but generate() makes a single attempt.
const ChatCompletionsBackend::Profile MISTRAL{.class_name = "MistralBackend",
                                              .word = "mistral",
                                              .name = "Mistral",
                                              .key_variable = "MISTRAL_API_KEY",
                                              .default_model = "mistral-large-latest",
                                              .api_base = MistralBackend::API_BASE,
                                              .min_call_interval = 0.1,
                                              .sends_top_p = true,
                                              .retries = false,
                                              .own_chat = true};

}  // namespace

// The key is filled in from the environment before the base constructor runs, because that one
// copies it and warns if it is missing. The body reads config, as cfg has been moved from by then.
ChatCompletionsBackend::ChatCompletionsBackend(LLMConfig cfg, const Profile& profile)
    : RemoteLLMBackend(with_env_key(std::move(cfg), profile.key_variable), profile.key_variable), profile_(profile) {
  model = model_or(config, profile.default_model);
  _min_call_interval = profile.min_call_interval;
  // Says only that a key is present; no request is made to test it.
  _initialized = has_key();
}

GroqBackend::GroqBackend(LLMConfig cfg) : ChatCompletionsBackend(std::move(cfg), GROQ) {}
OpenAIBackend::OpenAIBackend(LLMConfig cfg) : ChatCompletionsBackend(std::move(cfg), OPENAI) {}
MistralBackend::MistralBackend(LLMConfig cfg) : ChatCompletionsBackend(std::move(cfg), MISTRAL) {}

// Has the same shape as failure(), with bracketed content and a plain error, but logs nothing,
// since the constructor has already warned.
LLMResponse ChatCompletionsBackend::not_configured() const {
  LLMResponse out("[" + std::string(profile_.name) + " API key not configured]", model, profile_.word);
  out.error = std::string(profile_.name) + " API key not configured";
  return out;
}

LLMResponse ChatCompletionsBackend::generate(const std::string& prompt, const std::optional<std::string>& system,
                                             std::optional<int> max_tokens, std::optional<double> temperature,
                                             const Options&) {
  // Comes before the pacing, so a backend without a key answers at once, and it is what makes
  // reading *api_key below valid.
  if (!has_key()) return not_configured();
  _rate_limit();
  Json body = completion_body(model, prompt, system, effective_temperature(temperature, config.temperature),
                              effective_max_tokens(max_tokens, config.max_tokens),
                              profile_.sends_top_p ? std::optional<double>(config.top_p) : std::nullopt);
  const std::string url = base_url(profile_.api_base) + "/chat/completions";
  const http::Headers headers = bearer_headers(*api_key);
  try {
    // Each attempt posts the same body. The pacing above ran once for the whole call, so it does
    // not space out the attempts.
    auto make_request = [&] { return post_for_json(url, headers, body, config.timeout, profile_.retries); };
    std::optional<Json> reply;
    if (profile_.retries) {
      reply = _retry_with_backoff(make_request);
      // An empty result is turned into an error here, so the catch block reports it like other
      // failures.
      if (!reply) throw std::runtime_error("no request was made (retry_attempts is 0)");
    } else {
      reply = make_request();
    }
    // Reading the reply lies inside the try but outside the retry: JSON without choices ends as an
    // error response and is not requested again, whereas a body that is not JSON already throws
    // inside make_request.
    return completion_reply(*reply, model, profile_.word);
  } catch (const std::exception& error) {
    return failure(std::string(profile_.name) + " API error: ", scrub(error.what(), api_key), model, profile_.word);
  }
}

LLMResponse ChatCompletionsBackend::chat(const Messages& messages, const Options& options) {
  if (!profile_.own_chat) return LLMBackend::chat(messages, options);
  if (!has_key()) return not_configured();
  _rate_limit();
  Json body = chat_body(model, messages, options, config);
  const std::string url = base_url(profile_.api_base) + "/chat/completions";
  try {
    // One attempt only, and with the flag off a 429 is reported as an ordinary HTTP error with its
    // body excerpt.
    Json reply = post_for_json(url, bearer_headers(*api_key), body, config.timeout, false);
    // Only the text is taken over; token count and finish reason, if the service sent them, can be
    // found in raw_response.
    LLMResponse out(choice_content(reply), model, profile_.word);
    out.raw_response = reply;
    return out;
  } catch (const std::exception& error) {
    return failure(std::string(profile_.name) + " chat error: ", scrub(error.what(), api_key), model, profile_.word);
  }
}

// ---- Claude -------------------------------------------------------------------------------------

namespace {

LLMResponse claude_not_configured(const std::string& model) {
  LLMResponse out("[Anthropic API key not configured]", model, "claude");
  out.error = "Anthropic API key not configured";
  return out;
}

}  // namespace

// Follows the same order as the chat-completions constructor, but leaves _min_call_interval at the
// base class's value.
ClaudeBackend::ClaudeBackend(LLMConfig cfg)
    : RemoteLLMBackend(with_env_key(std::move(cfg), "ANTHROPIC_API_KEY"), "ANTHROPIC_API_KEY") {
  model = model_or(config, "claude-3-5-sonnet-20241022");
  _initialized = has_key();
}

LLMResponse ClaudeBackend::generate(const std::string& prompt, const std::optional<std::string>& system,
                                    std::optional<int> max_tokens, std::optional<double> temperature, const Options&) {
  if (!has_key()) return claude_not_configured(model);
  _rate_limit();
  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = effective_max_tokens(max_tokens, config.max_tokens);
  body["messages"] = Json::array({message("user", prompt)});
  // The Anthropic API takes the system text as a member of the body, not as a message with its own
  // role.
  if (system && !system->empty()) body["system"] = *system;
  body["temperature"] = effective_temperature(temperature, config.temperature);
  std::string url = base_url(API_BASE) + "/messages";
  try {
    Json reply = post_for_json(url, claude_headers(*api_key), body, config.timeout, false);
    LLMResponse out(claude_text(reply), model, "claude");
    // A missing or malformed usage becomes an empty object, so that count() gives 0 and the answer
    // is still returned.
    Json usage = reply.contains("usage") && reply["usage"].is_object() ? reply["usage"] : Json::object();
    auto count = [&](const char* name) {
      return usage.contains(name) && usage[name].is_number() ? usage[name].get<int>() : 0;
    };
    // Input and output are reported separately and are added here: 12 and 30 give 42.
    out.tokens_used = count("input_tokens") + count("output_tokens");
    if (reply.contains("stop_reason") && reply["stop_reason"].is_string()) {
      out.finish_reason = reply["stop_reason"].get<std::string>();
    }
    out.raw_response = reply;
    return out;
  } catch (const std::exception& error) {
    return failure("Claude API error: ", scrub(error.what(), api_key), model, "claude");
  }
}

LLMResponse ClaudeBackend::chat(const Messages& messages, const Options& options) {
  if (!has_key()) return claude_not_configured(model);
  _rate_limit();
  // A malformed history is the caller's error and is not turned into reply text.
  std::optional<std::string> system;
  Json wire = Json::array();
  for (const Message& m : messages) {
    const std::string role = m.at("role").get<std::string>();
    const std::string content = m.at("content").get<std::string>();
    // System messages are taken out of the list wherever they stand. The last one wins, so after
    // "A" and "B" only "B" is sent, and if the last one is empty no system text is sent.
    if (role == "system") {
      system = content;
    } else {
      // The message is rebuilt from role and content, so other members of the caller's message are
      // not sent.
      wire.push_back(message(role, content));
    }
  }
  Json body = Json::object();
  body["model"] = model;
  // The Anthropic API requires max_tokens, so the config's value stands in when the options have
  // none.
  body["max_tokens"] =
      options.is_object() && options.contains("max_tokens") ? options["max_tokens"] : Json(config.max_tokens);
  body["messages"] = wire;
  if (system && !system->empty()) body["system"] = *system;
  std::string url = base_url(API_BASE) + "/messages";
  try {
    Json reply = post_for_json(url, claude_headers(*api_key), body, config.timeout, false);
    LLMResponse out(claude_text(reply), model, "claude");
    out.raw_response = reply;
    return out;
  } catch (const std::exception& error) {
    return failure("Claude chat error: ", scrub(error.what(), api_key), model, "claude");
  }
}

}  // namespace velmora::sdk::llm

// The caller owns the returned object, and null means an unknown class name. The config is copied,
// so it stays the caller's. A refused api_base makes the constructor throw std::invalid_argument,
// which passes through to the caller.
extern "C" velmora::sdk::llm::LLMBackend* velmora_sdk_llm_remote_create_backend(const char* class_name,
                                                                                velmora::sdk::llm::LLMConfig* config) {
  using namespace velmora::sdk::llm;
  std::string name(class_name);
  if (name == "GroqBackend") return new GroqBackend(*config);
  if (name == "OpenAIBackend") return new OpenAIBackend(*config);
  if (name == "MistralBackend") return new MistralBackend(*config);
  if (name == "ClaudeBackend") return new ClaudeBackend(*config);
  return nullptr;
}
