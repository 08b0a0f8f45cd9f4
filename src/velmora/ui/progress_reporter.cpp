/*
 * Turns a run's typed events into coloured terminal lines, loader animations and forwarded
 * monitoring events. on_event picks a handler by event type; the handler reads payload values
 * through get with a default, formats them, writes to the terminal and hands a message to
 * _emit_redis. Iteration and phase events also set current_iteration and current_phase, which are
 * attached to each event forwarded afterwards. One loader at most is held in _current_loader, so
 * starting a new one goes through _stop_loader first. The quiet flag silences most terminal output
 * but not the forwarding.
 */
#include "velmora/ui/progress_reporter.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "platform/text.h"
#include "velmora/core/events.h"

namespace velmora::ui {

namespace {

namespace text = platform::text;

// Built once at start-up from 50 copies of U+2550, which takes three bytes in UTF-8, so the string
// is 50 columns wide but 150 bytes long.
const std::string RULE = [] {
  std::string s;
  for (int i = 0; i < 50; ++i) s += "\u2550";
  return s;
}();

// ---- payload values --------------------------------------------------------------------------

// The payload value under key, or `fallback` when the key is absent. A key that is present with a
// null value yields null, not the fallback. Records come as their dictionary form.
Json get(const EventMetadata& md, std::string_view key, Json fallback) {
  // The null test is on the pointer, not on the value, which is what keeps an absent key distinct
  // from a key that holds null.
  const sdk::agents::EventValue* v = md.find(key);
  return v ? v->to_json() : fallback;
}

// A value in its plain text form: a text unchanged, an integer in decimal, a float in the shortest
// form that reads back the same (1.0), anything else as Python's str() writes it.
std::string plain(const Json& v) {
  // Returned directly because a JSON dump would put quotes around the text.
  if (v.is_string()) return v.get<std::string>();
  return text::py_format("%s", {v});
}

// Booleans count as numbers, as in Python, so a payload of true passes for a count of 1 and false
// for 0.
bool is_number(const Json& v) { return v.is_number() || v.is_boolean(); }
// Call this only once is_number has accepted the value; on a text or null the typed read throws.
double number(const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }

// ".0%": the value times 100, rounded half to even, then "%". Confidences and qualities can come
// straight from a model's reply, so a value that is no number is shown by its text instead of
// ending the run.
std::string percent(const Json& v) { return is_number(v) ? text::percent(number(v)) : plain(v); }

// Python's truth value of a payload value.
bool truthy(const Json& v) {
  // Zero, the empty text, and an empty array or object are false. The text "0" is true because
  // only its length is looked at, not its content.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return number(v) != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

// Whether a count is greater than 0; a count that is no number cannot be compared.
bool positive(const Json& v, std::string_view key) {
  // The key is part of the message so that the failing payload field can be found from the
  // exception alone. Handlers call this inside their non-quiet branches, so a quiet run does not
  // reach the check.
  if (!is_number(v)) throw std::invalid_argument("'" + std::string(key) + "' is not a number: " + plain(v));
  return number(v) > 0.0;
}

// A value that is no number gives false here instead of throwing, unlike positive. The boolean
// false counts as zero.
bool equals_zero(const Json& v) { return is_number(v) && number(v) == 0.0; }

// The result refers to the text inside v and copies nothing, so it is valid only as long as v
// lives. A temporary may be passed only if the result is used up within the same full expression.
const std::string& need_text(const Json& v, std::string_view key) {
  if (!v.is_string()) throw std::invalid_argument("'" + std::string(key) + "' is not a text: " + plain(v));
  return v.get_ref<const std::string&>();
}

// Every letter that does not directly follow a letter upper-cased, every other lower-cased. A
// code point counts as a letter when it has case.
std::string title_case(std::string_view s) {
  // Walks the text one UTF-8 sequence at a time. Digits and punctuation have no case, so they
  // reset after_letter and the next letter is upper-cased: "web2print" becomes "Web2Print", and
  // "source search" becomes "Source Search".
  std::string out;
  bool after_letter = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. A stray continuation byte (0x80 to 0xBF) falls
    // through to 1, so the loop still moves forward on malformed text.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off at the end of the text is clamped to the bytes that are left, so i never
    // passes s.size().
    if (i + len > s.size()) len = s.size() - i;
    const std::string_view ch = s.substr(i, len);
    const std::string up = text::upper(ch), low = text::lower(ch);
    // Having case is detected by comparing both conversions: "a" gives "A" and "a", which differ,
    // while "7" gives "7" twice.
    const bool letter = up != low;
    out += letter ? (after_letter ? low : up) : std::string(ch);
    after_letter = letter;
    i += len;
  }
  return out;
}

std::string normalised_phase(std::string_view phase) {
  // Brings a phase name into the form of the PHASE_MESSAGES keys: "Extract-Findings" becomes
  // "extract_findings".
  std::string key = text::lower(phase);
  for (char& c : key) {
    if (c == '-') c = '_';
  }
  return key;
}

const std::string* phase_message(const std::string& key) {
  // A linear scan where the first match wins. The pointer leads into the static table, so it stays
  // valid after the call; null means the name has no label. The comparison is exact, so case and
  // hyphens matter unless the caller normalises first.
  for (const auto& [name, label] : PHASE_MESSAGES()) {
    if (name == key) return &label;
  }
  return nullptr;
}

bool is_data_event(const std::string& type) {
  // These types are only forwarded by on_event; they print nothing, and they leave a running
  // loader alone.
  return type == "finding_created" || type == "challenge_created" || type == "challenge_resolved" ||
         type == "challenge_updated" || type == "hypothesis_created";
}

}  // namespace

const ColorTable& COLORS() {
  // Built on the first call and kept for the life of the process. The constructor copies this
  // palette when it is given no table or an empty one, so changing a handler's colours does not
  // change the defaults.
  static const ColorTable table = {
      {"gold", "\x1b[38;2;201;162;39m"},
      {"dim_gold", "\x1b[38;2;140;113;27m"},
      {"green", "\x1b[92m"},
      {"blue", "\x1b[94m"},
      {"yellow", "\x1b[93m"},
      {"magenta", "\x1b[95m"},
      {"cyan", "\x1b[96m"},
      {"red", "\x1b[91m"},
      {"gray", "\x1b[90m"},
      {"reset", "\x1b[0m"},
  };
  return table;
}

const std::vector<std::pair<std::string, std::string>>& PHASE_MESSAGES() {
  // Several keys share one label, so the different names a phase goes by show the same text. New
  // keys must be lower case with underscores, because the loader lookup normalises the phase name
  // before it compares.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"analyze", "Analyzing input data"},
      {"analysis", "Analyzing input data"},
      {"extract", "Extracting findings"},
      {"extract_findings", "Extracting findings"},
      {"elaborate", "Creating detailed explanations"},
      {"elaborate_findings", "Creating detailed explanations"},
      {"extract_challenges", "Identifying challenges"},
      {"attempt_resolution", "Attempting resolutions"},
      {"resolution", "Attempting resolutions"},
      {"specify", "Specifying sub-challenges"},
      {"specify_challenges", "Specifying sub-challenges"},
      {"generate", "Generating critical questions"},
      {"generate_challenges", "Generating critical questions"},
      {"compare", "Comparing to research goals"},
      {"compare_goals", "Comparing to research goals"},
      {"evaluate", "Evaluating quality"},
      {"validation", "Validating results"},
      {"quality", "Assessing quality"},
      {"hypothesize", "Generating hypotheses"},
      {"elaborate_hypotheses", "Creating detailed hypothesis explanations"},
      {"store", "Saving to database"},
      {"save", "Saving to database"},
      {"saving", "Saving to database"},
      {"source_search", "Searching sources"},
      {"focus_resolution", "Focused challenge resolution"},
      {"focus_mode", "Focus mode - resolving challenges"},
  };
  return table;
}

// ---- construction and helpers ------------------------------------------------------------------

ProgressEventHandler::ProgressEventHandler(bool use_loaders_, OnEvent chain_, std::optional<ColorTable> colors_,
                                           bool quiet_, std::optional<std::string> workspace_, bool emit_to_redis_,
                                           std::string agent_name_)
    : use_loaders(use_loaders_),
      chain(std::move(chain_)),
      colors(colors_ && !colors_->empty() ? std::move(*colors_) : ColorTable(COLORS())),
      quiet(quiet_),
      emit_to_redis(emit_to_redis_),
      agent_name(std::move(agent_name_)),
      loader_factory([](std::string_view phase, std::string label) { return phase_loader(phase, std::move(label)); }) {
  // A non-empty argument wins, then the environment variable, then "default". An empty argument
  // counts as not given, whereas a variable that is set but empty is taken as it is, since only
  // its presence is tested.
  if (workspace_ && !workspace_->empty()) {
    workspace = std::move(*workspace_);
  } else if (const char* env = std::getenv("VELMORA_WORKSPACE")) {
    workspace = env;
  } else {
    workspace = "default";
  }
  // Failing to get the event system must not stop the reporter from being built. The pointer is
  // left null instead, and _emit_redis then returns at once for every event.
  if (emit_to_redis) {
    try {
      _event_system = core::events::_get_event_system();
    } catch (...) {
      _event_system = nullptr;
    }
  }
}

std::string ProgressEventHandler::color(std::string_view key) const {
  // An unknown key yields the empty string, so a custom table that lacks a colour gives plain text
  // rather than an error.
  for (const auto& [name, code] : colors) {
    if (name == key) return code;
  }
  return "";
}

void ProgressEventHandler::write_line(const std::string& line) const {
  // A null terminal discards the line. The flush makes each line visible at once rather than when
  // a buffer fills. quiet is not checked here; that is left to the callers, which is how some
  // lines can appear in quiet mode too.
  if (terminal) *terminal << line << '\n' << std::flush;
}

// The public way to end a loader from outside, used by ProgressScope. Calling it with no loader
// running does nothing.
void ProgressEventHandler::stop() { _stop_loader(); }

void ProgressEventHandler::_stop_loader() {
  if (!_current_loader) return;
  _current_loader->stop();  // when this throws the loader stays the current one
  _current_loader.reset();
}

void ProgressEventHandler::_start_phase_loader(const std::string& phase) {
  if (!use_loaders) return;
  // The old loader has to be stopped before its replacement is made, so that two never run at the
  // same time.
  _stop_loader();
  std::string label;
  // A known phase gets its fixed label. Any other is made readable from its own name:
  // "deep-dive_scan" turns into "deep dive scan" and then "Deep Dive Scan".
  if (const std::string* known = phase_message(normalised_phase(phase))) {
    label = *known;
  } else {
    std::string spaced = phase;
    for (char& c : spaced) {
      if (c == '_' || c == '-') c = ' ';
    }
    label = title_case(spaced);
  }
  // The loader is stored before it is started, so if start throws, a later _stop_loader still
  // finds it. The factory gets the phase as it was given, not the normalised key.
  _current_loader = loader_factory(phase, std::move(label));
  _current_loader->start();
}

void ProgressEventHandler::_print_tagged(const std::string& tag, const std::string& message,
                                         const std::string& color_key) {
  if (quiet) return;
  // Starts from the standard reset sequence, so a custom table without a "reset" entry still ends
  // the colour here.
  std::string reset = "\x1b[0m";
  for (const auto& [name, code] : colors) {
    if (name == "reset") reset = code;
  }
  std::string padded = tag;
  // Pads to 12 code points rather than bytes, so tags with non-ASCII characters line up as well.
  // "info" gets eight spaces; a tag of 12 or more is neither padded nor cut.
  for (std::size_t n = text::code_points(tag); n < 12; ++n) padded += ' ';
  write_line(color(color_key) + "[" + padded + "]" + reset + " " + message);
}

void ProgressEventHandler::_print(const std::string& color_key, const std::string& message) {
  if (quiet) return;
  std::string reset = "\x1b[0m";
  for (const auto& [name, code] : colors) {
    if (name == "reset") reset = code;
  }
  write_line(color(color_key) + message + reset);
}

void ProgressEventHandler::_emit_redis(const std::string& message, const std::string& event_type, const Json& extra) {
  if (_event_system == nullptr) return;
  try {
    // These five fields go with every forwarded event. Iteration and phase are whatever the latest
    // iteration_started and phase_started left behind, and finishing a phase does not clear them.
    Json fields = {{"type", event_type},
                   {"workspace", workspace},
                   {"agent", agent_name},
                   {"iteration", current_iteration},
                   {"phase", current_phase}};
    for (const auto& [key, value] : extra.items()) {
      // Keys within one JSON object are unique, so a clash can only be with the five fields above.
      // Handlers must therefore not use type, workspace, agent, iteration or phase as names in
      // extra.
      if (fields.contains(key)) return;  // a field given twice: the event is not forwarded
      fields[key] = value;
    }
    _event_system->emit(message, fields);
  } catch (...) {
    // Forwarding is for live monitoring only; it never disturbs the run.
  }
}

// ---- dispatch ----------------------------------------------------------------------------------

void ProgressEventHandler::on_event(const std::string& message, const EventMetadata& metadata) {
  // Exactly one arm handles each event. Most arms forward under the incoming type, but some use
  // another name, such as "progress" for iteration and phase events, so a consumer has to match
  // the forwarded name.
  const std::string type = metadata.type();
  if (type == "iteration_started") {
    iteration_started(metadata);
  } else if (type == "phase_started") {
    phase_started(metadata);
  } else if (type == "phase_completed") {
    phase_completed(metadata);
  } else if (type == "iteration_completed") {
    iteration_completed(metadata);
  } else if (type == "discovery") {
    if (!quiet) write_line(color("yellow") + "\u2605" + color("reset") + " Discovery: " + message);
    _emit_redis(message, "discovery");
  } else if (type == "error") {
    // Errors are written even in quiet mode, unlike the discovery and warning lines around this
    // one.
    write_line(color("red") + "\u2717" + color("reset") + " Error: " + message);
    _emit_redis(message, "error");
  } else if (type == "warning") {
    if (!quiet) write_line(color("yellow") + "\u26a0" + color("reset") + " Warning: " + message);
    _emit_redis(message, "warning");
  } else if (type == "info") {
    _print_tagged("info", message, "blue");
    _emit_redis(message, "info");
  } else if (type == "source_search") {
    source_search(message, metadata);
  } else if (type == "sources_found") {
    sources_found(metadata);
  } else if (type == "source_rate_limit") {
    source_rate_limit(metadata);
  } else if (type == "sources_filtered") {
    sources_filtered(metadata);
  } else if (type == "source_error") {
    source_error(metadata);
  } else if (type == "challenge_cap_reached") {
    challenge_cap_reached(metadata);
  } else if (type == "focus_mode_entered") {
    focus_mode_entered(metadata);
  } else if (type == "focus_challenge_selected") {
    focus_challenge_selected(metadata);
  } else if (type == "focus_resolution_started") {
    focus_resolution_started(message, metadata);
  } else if (type == "resolution_attempt") {
    // The condition does the work itself: it renders and forwards the event when it knows the
    // type. On false it has printed and sent nothing, so the arms below can still be tried.
    resolution_attempt(metadata);
  } else if (resolution_step(type, message, metadata)) {
    // rendered by one of the resolution-step arms
  } else if (type == "attempt_timeout") {
    attempt_timeout(metadata);
  } else if (type == "focus_resolution_result") {
    focus_resolution_result(metadata);
  } else if (type == "focus_retry_round") {
    focus_retry_round(metadata);
  } else if (type == "focus_mode_complete") {
    focus_mode_complete();
  } else if (is_data_event(type)) {
    _emit_redis(message, type);
  } else {
    // A type that no arm knows is still shown, with its own name as the tag, so new event types
    // appear without a change here.
    _print_tagged(type, message);
    _emit_redis(message, type);
  }
  // Runs last and passes on the original message and metadata. An exception from a handler, for
  // example from need_text on a payload of the wrong kind, leaves on_event before this point, and
  // the chained callback is then not called.
  if (chain) chain(message, metadata);
}

// ---- run, iteration and phase events -------------------------------------------------------------

void ProgressEventHandler::iteration_started(const EventMetadata& md) {
  _stop_loader();
  // Set before _emit_redis runs, so the start event already carries the new number. It is kept as
  // JSON, so forwarding preserves the type it arrived with.
  current_iteration = get(md, "iteration", 0);
  const std::string it = plain(current_iteration);
  if (!quiet) {
    const std::string bar = color("gold") + RULE + color("reset");
    write_line("\n" + bar);
    write_line(color("gold") + "  Iteration " + it + color("reset"));
    write_line(bar);
  }
  _emit_redis("Starting iteration " + it, "progress");
}

void ProgressEventHandler::phase_started(const EventMetadata& md) {
  // Must be set before the event is forwarded below, since _emit_redis reads the phase from this
  // member.
  current_phase = plain(get(md, "phase", ""));
  _start_phase_loader(current_phase);
  const std::string* known = phase_message(current_phase);
  _emit_redis(known ? *known : current_phase, "progress");
}

void ProgressEventHandler::phase_completed(const EventMetadata& md) {
  _stop_loader();
  const std::string phase = plain(get(md, "phase", ""));
  const Json count = get(md, "count", 0);
  const Json quality = get(md, "quality", nullptr);
  const std::string mark = color("green") + "\u2713" + color("reset") + " ";
  // The order of the tests decides what is shown: failure first, then quality, then a non-zero
  // count, then the bare text. With count 5 and no quality, "extract" gives "extract complete (5
  // items)"; with count 0 it gives "extract complete".
  if (truthy(get(md, "failed", false))) {
    const std::string text = phase + " failed";
    if (!quiet) write_line(color("red") + "\u2717" + color("reset") + " " + text);
    _emit_redis(text, "progress");
  } else if (!quality.is_null()) {
    const std::string text = phase + " complete (" + percent(quality) + " quality)";
    if (!quiet) write_line(mark + text);
    _emit_redis(text, "progress", {{"count", count}});
  } else if (truthy(count)) {
    const std::string text = phase + " complete (" + plain(count) + " items)";
    if (!quiet) write_line(mark + text);
    _emit_redis(text, "progress", {{"count", count}});
  } else {
    const std::string text = phase + " complete";
    if (!quiet) write_line(mark + text);
    _emit_redis(text, "progress");
  }
}

void ProgressEventHandler::iteration_completed(const EventMetadata& md) {
  _stop_loader();
  // Taken from this event's payload, not from current_iteration, so the text names the iteration
  // that the sender says has finished.
  const Json iteration = get(md, "iteration", 0);
  const Json quality = get(md, "quality", 0);
  const Json decision = get(md, "decision", "continue");
  const std::string q = percent(quality);
  if (!quiet) {
    write_line("\n" + color("blue") + "\u2192" + color("reset") + " Iteration " + plain(iteration) + ": " + q +
               " quality, decision: " + plain(decision));
  }
  // The message carries the rounded percentage, while the extra fields keep the unrounded quality
  // for consumers that calculate with it.
  _emit_redis("Iteration " + plain(iteration) + " complete: " + q + " quality, " + plain(decision), "progress",
              {{"quality", quality}, {"decision", decision}});
}

// ---- source events -----------------------------------------------------------------------------

void ProgressEventHandler::source_search(const std::string& message, const EventMetadata& md) {
  const Json source = get(md, "source", "external");
  const Json query = get(md, "query", "");
  _stop_loader();
  // Underscores become spaces before the casing, so "web_search" is shown as "Web Search". A
  // source that is not a text throws here, after the previous loader has been stopped and before a
  // new one starts.
  const std::string display_name = title_case(text::replace_all(need_text(source, "source"), "_", " "));
  _current_loader = loader_factory("source_search", "Searching " + display_name);
  _current_loader->start();
  // An empty or null query prints no line. The query's type is checked only when it is printed, so
  // need_text does not run on it in quiet mode.
  if (!quiet && truthy(query)) {
    write_line(color("cyan") + "\U0001F50E [" + display_name + "]" + color("reset") + " " +
               text::truncate(need_text(query, "query"), 60));
  }
  _emit_redis("Searching " + display_name + ": " + message, "source_search", {{"source", source}, {"query", query}});
}

void ProgressEventHandler::sources_found(const EventMetadata& md) {
  _stop_loader();
  const Json count = get(md, "count", 0);
  const Json source = get(md, "source", "");
  // An empty or null source leaves the " from ..." part out; otherwise it has to be a text.
  const std::string source_info = truthy(source) ? " from " + title_case(need_text(source, "source")) : "";
  const std::string text = "Found " + plain(count) + " documents" + source_info;
  if (!quiet) write_line(color("cyan") + "\U0001F4DA" + color("reset") + " " + text);
  _emit_redis(text, "sources_found", {{"count", count}, {"source", source}});
}

void ProgressEventHandler::source_rate_limit(const EventMetadata& md) {
  // The default is a float, so a missing value is shown as "1.0s" and not "1s".
  const Json wait = get(md, "wait_seconds", 1.0);
  if (!quiet) write_line(color("gray") + "\u23f3 Rate limiting: waiting " + plain(wait) + "s..." + color("reset"));
  _emit_redis("Rate limiting: " + plain(wait) + "s", "source_rate_limit", {{"wait_seconds", wait}});
}

void ProgressEventHandler::sources_filtered(const EventMetadata& md) {
  const Json relevant = get(md, "relevant", 0);
  const Json skipped = get(md, "skipped", 0);
  if (!quiet) {
    // With 5 skipped and 0 relevant, both lines appear; with 0 skipped, neither does, even when
    // nothing was relevant. A skipped count that is no number throws here, but only when not
    // quiet.
    if (positive(skipped, "skipped")) {
      write_line(color("yellow") + "\U0001F50D Filtered:" + color("reset") + " " + plain(skipped) +
                 " irrelevant sources skipped, " + plain(relevant) + " relevant to analyze");
    }
    if (equals_zero(relevant) && positive(skipped, "skipped")) {
      write_line(color("gray") + "    (will try context-based resolution instead)" + color("reset"));
    }
  }
  _emit_redis("Filtered: " + plain(skipped) + " skipped, " + plain(relevant) + " relevant", "sources_filtered",
              {{"relevant", relevant}, {"skipped", skipped}});
}

void ProgressEventHandler::source_error(const EventMetadata& md) {
  _stop_loader();
  const Json source = get(md, "source", "unknown");
  const Json error = get(md, "error", "Unknown error");
  // Only the terminal gets the shortened error; the forwarded message and field carry the full
  // text. The type check on the error runs in quiet mode too, while the one on the source runs
  // only for printing.
  const std::string error_display = text::truncate(need_text(error, "error"), 80);
  if (!quiet) {
    write_line(color("red") + "\u26a0 [" + title_case(need_text(source, "source")) + "]" + color("reset") +
               " Search failed: " + error_display);
  }
  _emit_redis("Source error: " + plain(source) + " - " + plain(error), "source_error",
              {{"source", source}, {"error", error}});
}

// ---- focus-mode events -------------------------------------------------------------------------

void ProgressEventHandler::challenge_cap_reached(const EventMetadata& md) {
  _stop_loader();
  const Json count = get(md, "count", 0);
  if (!quiet) {
    write_line("\n" + color("gold") + "\u26a1 Challenge cap reached (" + plain(count) +
               ") - switching to resolution mode" + color("reset"));
  }
  _emit_redis("Challenge cap reached: " + plain(count), "challenge_cap_reached", {{"count", count}});
}

void ProgressEventHandler::focus_mode_entered(const EventMetadata& md) {
  _stop_loader();
  const Json challenge_count = get(md, "challenge_count", 0);
  // The cap appears only in the banner and is not forwarded.
  const Json cap = get(md, "cap", 20);
  if (!quiet) {
    const std::string gold = color("gold"), reset = color("reset");
    write_line("\n" + gold + RULE + reset);
    write_line(gold + "  \U0001F3AF FOCUS MODE ACTIVATED" + reset);
    write_line(gold + "  " + plain(challenge_count) + " challenges (cap: " + plain(cap) + ")" + reset);
    write_line(gold + "  Switching to intensive resolution..." + reset);
    write_line(gold + RULE + reset + "\n");
  }
  _emit_redis("Focus mode: " + plain(challenge_count) + " challenges", "focus_mode_entered",
              {{"challenge_count", challenge_count}});
}

void ProgressEventHandler::focus_challenge_selected(const EventMetadata& md) {
  // plain accepts a challenge of any JSON kind, so nothing throws over its type. The dots on the
  // terminal line are added even when the text was shorter than 80.
  const std::string challenge = text::slice(plain(get(md, "challenge", "")), 0, 80);
  const Json remaining = get(md, "remaining_challenges", 0);
  if (!quiet) {
    const std::string magenta = color("magenta"), reset = color("reset");
    write_line("\n" + magenta + "\U0001F50D FOCUSING ON:" + reset + " " + challenge + "...");
    write_line(magenta + "   (" + plain(remaining) + " challenges remaining)" + reset);
  }
  _stop_loader();
  // Both names change on the way out: the event goes as "focus_challenge", and
  // remaining_challenges is sent as "remaining".
  _emit_redis("Focusing on: " + challenge, "focus_challenge", {{"remaining", remaining}});
}

void ProgressEventHandler::focus_resolution_started(const std::string& message, const EventMetadata& md) {
  const Json max_attempts = get(md, "max_attempts", 10);
  if (!quiet) {
    write_line(color("blue") + "  Starting intensive resolution (max " + plain(max_attempts) + " attempts)..." +
               color("reset"));
  }
  // Forwards the sender's own message; the attempt limit is only printed.
  _emit_redis(message, "focus_resolution_started");
}

void ProgressEventHandler::resolution_attempt(const EventMetadata& md) {
  _stop_loader();
  const Json attempt = get(md, "attempt", 0);
  const Json max_attempts = get(md, "max_attempts", 10);
  if (!quiet) {
    write_line("\n" + color("blue") + "  \u21bb Resolution attempt " + plain(attempt) + "/" + plain(max_attempts) +
               color("reset"));
  }
  _emit_redis("Attempt " + plain(attempt) + "/" + plain(max_attempts), "resolution_attempt", {{"attempt", attempt}});
}

void ProgressEventHandler::attempt_timeout(const EventMetadata& md) {
  const Json attempt = get(md, "attempt", 0);
  const Json timeout = get(md, "timeout_seconds", 180);
  if (!quiet) {
    write_line("\n" + color("yellow") + "\u23f1  Attempt " + plain(attempt) + " timed out after " + plain(timeout) +
               "s - moving to next attempt" + color("reset"));
  }
  _emit_redis("Attempt " + plain(attempt) + " timed out", "attempt_timeout", {{"attempt", attempt}});
}

void ProgressEventHandler::focus_resolution_result(const EventMetadata& md) {
  _stop_loader();
  const Json resolved = get(md, "resolved", false);
  const Json confidence = get(md, "confidence", 0);
  const Json sources_used = get(md, "sources_used", 0);
  const std::string pct = percent(confidence);
  // Neither outcome line checks quiet, so the result of a resolution is shown even in a quiet run.
  // The number of sources is printed only on success. The event is forwarded as
  // "resolution_result".
  if (truthy(resolved)) {
    write_line(color("green") + "  \u2713 RESOLVED (" + pct + " confidence, " + plain(sources_used) + " sources)" +
               color("reset"));
  } else {
    write_line(color("red") + "  \u2717 Unresolved (" + pct + " confidence)" + color("reset"));
  }
  _emit_redis(std::string(truthy(resolved) ? "Resolved" : "Unresolved") + " (" + pct + ")", "resolution_result",
              {{"resolved", resolved}, {"confidence", confidence}});
}

void ProgressEventHandler::focus_retry_round(const EventMetadata& md) {
  _stop_loader();
  const Json round = get(md, "round", 1);
  const Json paused = get(md, "paused_count", 0);
  if (!quiet) {
    const std::string gold = color("gold"), yellow = color("yellow"), reset = color("reset");
    write_line("\n" + gold + RULE + reset);
    write_line(yellow + "  \U0001F504 RETRY ROUND " + plain(round) + reset);
    write_line(yellow + "  Retrying " + plain(paused) + " blocked challenges with new context" + reset);
    write_line(gold + RULE + reset + "\n");
  }
  // The round and the number of challenges travel only inside the message text; no extra fields
  // are sent.
  _emit_redis("Retry round " + plain(round) + ": " + plain(paused) + " challenges", "focus_retry_round");
}

void ProgressEventHandler::focus_mode_complete() {
  _stop_loader();
  if (!quiet) {
    const std::string gold = color("gold"), reset = color("reset");
    write_line("\n" + gold + RULE + reset);
    write_line(gold + "  \u2713 FOCUS MODE COMPLETE" + reset);
    write_line(gold + RULE + reset + "\n");
  }
  _emit_redis("Focus mode complete", "focus_mode_complete");
}

// ---- resolution-step events --------------------------------------------------------------------

bool ProgressEventHandler::resolution_step(const std::string& type, const std::string& message,
                                           const EventMetadata& md) {
  const std::string reset = color("reset");
  // Checks quiet once for the arms below, which can therefore call it without a test of their own.
  // No arm here touches the loader, so one that is running keeps running through these steps.
  auto line = [&](std::string_view color_key, const std::string& body) {
    if (!quiet) write_line(color(color_key) + body + reset);
  };
  if (type == "generating_queries") {
    line("cyan", "    \u2192 Generating search queries...");
    _emit_redis(message, "generating_queries");
  } else if (type == "queries_generated") {
    const Json count = get(md, "count", 0);
    line("cyan", "    \u2713 Generated " + plain(count) + " queries");
    _emit_redis("Generated " + plain(count) + " queries", "queries_generated", {{"count", count}});
  } else if (type == "analyzing_source") {
    const std::string index = plain(get(md, "source_index", 0));
    const std::string total = plain(get(md, "total_sources", 0));
    // need_text returns a reference into the temporary from get. That temporary lives until the
    // end of this statement, and the sliced text is stored in title before then. Splitting the
    // expression with a reference would leave it dangling.
    const std::string title = text::slice(need_text(get(md, "source_title", ""), "source_title"), 0, 40);
    line("gray", "    \U0001F4C4 Analyzing source " + index + "/" + total + ": " + title + "...");
    _emit_redis("Analyzing source " + index + "/" + total, "analyzing_source");
  } else if (type == "synthesizing_resolution") {
    const std::string findings = plain(get(md, "findings_count", 0));
    const std::string solutions = plain(get(md, "solutions_count", 0));
    line("cyan", "    \U0001F52C Synthesizing resolution (" + findings + " findings, " + solutions + " solutions)...");
    _emit_redis("Synthesizing from " + findings + " findings", "synthesizing_resolution");
  } else if (type == "context_analysis_started") {
    const std::string count = plain(get(md, "count", 0));
    line("cyan", "    \U0001F4CB Context analysis: checking " + count + " existing findings...");
    _emit_redis("Context analysis: " + count + " findings", "context_analysis");
  } else if (type == "context_analysis_complete") {
    const Json insights = get(md, "insights_count", 0);
    // line already respects quiet, so this outer test is there for positive: in quiet mode a count
    // that is no number is not checked and does not throw.
    if (!quiet) {
      if (positive(insights, "insights_count")) {
        line("green", "    \u2713 Context analysis: " + plain(insights) + " relevant insights found");
      } else {
        line("gray", "    \u25cb Context analysis: no direct insights");
      }
    }
    _emit_redis("Context insights: " + plain(insights), "context_analysis_complete");
  } else if (type == "combined_analysis_started") {
    line("blue", "    \U0001F517 Combined analysis: cross-referencing sources and context...");
    _emit_redis("Combined source+context analysis", "combined_analysis");
  } else if (type == "combined_analysis_complete") {
    const Json insights = get(md, "insights_count", 0);
    const Json solutions = get(md, "solutions_count", 0);
    if (!quiet) {
      // Either count is enough. Because of the short circuit, solutions is checked for being a
      // number only when insights is not above zero.
      if (positive(insights, "insights_count") || positive(solutions, "solutions_count")) {
        line("green",
             "    \u2713 Combined analysis: " + plain(insights) + " insights, " + plain(solutions) + " solutions");
      } else {
        line("gray", "    \u25cb Combined analysis: no new connections");
      }
    }
    _emit_redis("Combined: " + plain(insights) + " insights", "combined_analysis_complete");
  } else if (type == "intelligent_reasoning_started") {
    line("magenta", "    \U0001F9E0 Intelligent reasoning: synthesizing findings and generating hypotheses...");
    _emit_redis("Intelligent reasoning started", "intelligent_reasoning");
  } else if (type == "intelligent_reasoning_complete") {
    const Json insights = get(md, "insights_count", 0);
    const Json gaps = get(md, "gaps_count", 0);
    const Json hypotheses = get(md, "hypotheses_count", 0);
    const Json can_resolve = get(md, "can_resolve", false);
    const Json confidence = get(md, "confidence", 0.0);
    // The count lines are independent, and one verdict line always follows them. With 3 insights,
    // 0 hypotheses, 2 gaps and can_resolve false, three lines appear: the insights, the gaps and
    // the call for more evidence.
    if (!quiet) {
      if (positive(insights, "insights_count"))
        line("green", "    \u2713 Reasoned insights: " + plain(insights) + " (derived from verified evidence)");
      if (positive(hypotheses, "hypotheses_count"))
        line("cyan", "    \u25ca Hypotheses: " + plain(hypotheses) + " generated (require verification)");
      if (positive(gaps, "gaps_count"))
        line("gray", "    \u25cb Knowledge gaps: " + plain(gaps) + " areas need more evidence");
      if (truthy(can_resolve)) {
        line("green", "    \u2713 Resolution possible (confidence: " + percent(confidence) + ")");
      } else {
        line("gray", "    \u25cb More evidence needed for resolution");
      }
    }
    _emit_redis("Reasoning: " + plain(insights) + " insights, " + plain(hypotheses) + " hypotheses",
                "intelligent_reasoning_complete");
  } else if (type == "using_context_findings") {
    const std::string count = plain(get(md, "count", 0));
    line("yellow", "    \u26a1 Leveraging " + count + " existing findings (no external sources)");
    _emit_redis("Using " + count + " context findings", "using_context");
  } else {
    // Tells on_event that the type is not a resolution step, so that it goes on to its remaining
    // arms.
    return false;
  }
  return true;
}

// ---- scoped use and factory ----------------------------------------------------------------------

ProgressScope::~ProgressScope() {
  // Stops the loader when the scope ends, also when an exception is passing through. Letting a
  // second exception out of a destructor at that moment would terminate the program.
  try {
    reporter_.stop();
  } catch (...) {
    // A destructor cannot pass the error on; the loader's own destructor still joins its thread.
  }
}

std::unique_ptr<ProgressEventHandler> create_progress_reporter(bool use_loaders, OnEvent chain, bool quiet) {
  // The missing colour table selects the built-in palette. The arguments not given here keep the
  // constructor's declared defaults.
  return std::make_unique<ProgressEventHandler>(use_loaders, std::move(chain), std::nullopt, quiet);
}

}  // namespace velmora::ui
