// The progress reporter: the run-event handler that gives a research run its terminal face. For
// each event it picks one arm by the event type, prints the arm's coloured lines, starts or stops
// the animated loader of the running phase or source search, forwards the event to the event
// system for live monitoring and, last, passes the very same message and metadata on to the
// handler chained after it (normally the run recorder). It stores nothing itself.
//
//   velmora::ui::ProgressEventHandler reporter;
//   orchestrator.on_event = [&](const auto& m, const auto& md) { reporter.on_event(m, md); };
//   ...
//   reporter.stop();
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "velmora/sdk/agents/run_event.h"
#include "velmora/ui/loaders.h"

namespace velmora::core::events {
class EventSystem;
}

namespace velmora::ui {

using sdk::agents::EventMetadata;
using sdk::agents::OnEvent;

// Colour key to terminal escape sequence, in table order.
using ColorTable = std::vector<std::pair<std::string, std::string>>;

// The default colour table: gold and dim gold as 24-bit codes, the rest standard bright colours.
const ColorTable& COLORS();
// Loader label of each research phase name, in table order (several names share a label).
const std::vector<std::pair<std::string, std::string>>& PHASE_MESSAGES();

class ProgressEventHandler {
 public:
  // Makes the loader of a phase (or of a source search) with its label, not yet started.
  using LoaderFactory = std::function<std::unique_ptr<MarkLoader>(std::string_view phase, std::string label)>;

  // `colors`: a non-empty table replaces COLORS whole; none or empty keeps COLORS. `workspace`:
  // a non-empty name, else VELMORA_WORKSPACE, else "default". With emit_to_redis the shared
  // event system is looked up once; when that fails the reporter simply forwards nothing.
  explicit ProgressEventHandler(bool use_loaders = true, OnEvent chain = nullptr,
                                std::optional<ColorTable> colors = std::nullopt, bool quiet = false,
                                std::optional<std::string> workspace = std::nullopt, bool emit_to_redis = true,
                                std::string agent_name = "ResearchAgent");
  ProgressEventHandler(const ProgressEventHandler&) = delete;
  ProgressEventHandler& operator=(const ProgressEventHandler&) = delete;

  // Handles one run event. Errors of an arm or of the chained handler reach the caller; when an
  // arm fails the chained handler is not called. Forwarding never fails visibly.
  void on_event(const std::string& message, const EventMetadata& metadata);

  // Stops the running loader, if any; may be called any number of times.
  void stop();

  bool use_loaders;
  OnEvent chain;
  ColorTable colors;
  bool quiet;
  std::string workspace;
  bool emit_to_redis;
  std::string agent_name;
  // Where the reporter writes its lines: the terminal of the program that runs it, handed in by
  // that program. None: the reporter writes no line (its events are still forwarded).
  std::ostream* terminal = nullptr;
  Json current_iteration = 0;  // the last `iteration` payload seen, as given
  std::string current_phase;
  std::unique_ptr<MarkLoader> _current_loader;
  core::events::EventSystem* _event_system = nullptr;
  // How loaders are made; ui::phase_loader unless replaced.
  LoaderFactory loader_factory;

  void _start_phase_loader(const std::string& phase);
  void _stop_loader();
  void _print_tagged(const std::string& tag, const std::string& message, const std::string& color_key = "gray");
  void _print(const std::string& color_key, const std::string& message);
  // Forwards one event with the workspace, agent, iteration and phase, then `extra` (an object).
  // An extra field named like one of those (or type) makes the forwarding fail, silently.
  void _emit_redis(const std::string& message, const std::string& event_type, const Json& extra = Json::object());

 private:
  std::string color(std::string_view key) const;
  void write_line(const std::string& line) const;

  void iteration_started(const EventMetadata& md);
  void phase_started(const EventMetadata& md);
  void phase_completed(const EventMetadata& md);
  void iteration_completed(const EventMetadata& md);
  void source_search(const std::string& message, const EventMetadata& md);
  void sources_found(const EventMetadata& md);
  void source_rate_limit(const EventMetadata& md);
  void sources_filtered(const EventMetadata& md);
  void source_error(const EventMetadata& md);
  void challenge_cap_reached(const EventMetadata& md);
  void focus_mode_entered(const EventMetadata& md);
  void focus_challenge_selected(const EventMetadata& md);
  void focus_resolution_started(const std::string& message, const EventMetadata& md);
  void resolution_attempt(const EventMetadata& md);
  void attempt_timeout(const EventMetadata& md);
  void focus_resolution_result(const EventMetadata& md);
  void focus_retry_round(const EventMetadata& md);
  void focus_mode_complete();
  // The eleven resolution-step arms; false when `type` is none of them.
  bool resolution_step(const std::string& type, const std::string& message, const EventMetadata& md);
};

// Scoped use: stops the reporter's loader when the scope ends, also by an exception.
class ProgressScope {
 public:
  explicit ProgressScope(ProgressEventHandler& reporter) : reporter_(reporter) {}
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
  ProgressEventHandler& reporter() { return reporter_; }

 private:
  ProgressEventHandler& reporter_;
};

// A new reporter with these three options and every other at its default.
std::unique_ptr<ProgressEventHandler> create_progress_reporter(bool use_loaders = true, OnEvent chain = nullptr,
                                                               bool quiet = false);

}  // namespace velmora::ui
