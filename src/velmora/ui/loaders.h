// Velmora Terminal Loaders: minimalistic logo-mark loading indicators for command-line research
// agents. A loader keeps a mark of four gold dots and a shimmering message on two terminal lines
// and redraws them from a background thread until it is stopped:
//
//   auto loader = velmora::ui::breathing("Analyzing");
//   {
//     velmora::ui::LoaderScope scope(*loader);
//     analyze();
//   }
//
// When standard output is not a terminal (an agent's log file, a pipe) a loader draws nothing at
// all, so logs never fill up with frames and cursor codes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::ui {

// ---- escape codes and glyphs -------------------------------------------------------------------

inline constexpr std::string_view GOLD = "\x1b[38;2;201;162;39m";
inline constexpr std::string_view DIM_GOLD = "\x1b[38;2;140;113;27m";
inline constexpr std::string_view RESET = "\x1b[0m";
inline constexpr std::string_view GREEN = "\x1b[92m";
inline constexpr std::string_view CLEAR_LINE = "\x1b[2K";
inline constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
inline constexpr std::array<std::string_view, 3> DOTS = {"\xc2\xb7", "\xc2\xb7", "\xc2\xb7"};
inline constexpr int MARK_SIZE = 4;

// Intensities of dots 0 to 3, from 0.0 (dimmest) to 1.0 (brightest).
using Frame = std::array<double, 4>;
using FrameList = std::vector<Frame>;

// A flag that can be set, cleared, tested and waited on with a time limit.
class StopEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `seconds` have passed; answers whether it is set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Where a loader draws and how it waits between frames: standard output and the wall clock,
// unless a test hands a loader one of its own.
class LoaderTerminal {
 public:
  virtual ~LoaderTerminal() = default;
  // Whether drawing is wanted at all: standard output is a terminal that takes colour.
  virtual bool is_terminal();
  virtual void write(std::string_view bytes);
  virtual void flush();
  // The pause between frames: waits at most `seconds`, ending at once when `stop` is set.
  // Answers whether `stop` is set.
  virtual bool wait(const StopEvent& stop, double seconds);
};

// ---- the logo-mark loader ------------------------------------------------------------------------

// Shows a steady mark at full brightness with a moving shimmer; the styles below replace its
// frames and its pause between frames. Owned by one thread, which calls start, update and stop;
// the drawing runs on a thread of the loader's own, which the loader always joins.
class MarkLoader {
 public:
  explicit MarkLoader(std::string message = "", std::optional<std::string> color = std::nullopt);
  virtual ~MarkLoader();
  MarkLoader(const MarkLoader&) = delete;
  MarkLoader& operator=(const MarkLoader&) = delete;

  // Seconds between two frames.
  virtual double interval() const { return 0.1; }

  // Begins drawing in the background and returns at once; does nothing while a run is on.
  MarkLoader& start();
  // Ends the run, blanks the loader's lines, leaves the cursor at the start of the first of them
  // and shows it. The final message is accepted and not shown.
  void stop(std::optional<std::string> final_message = std::nullopt);
  // The next frame shows the new text.
  void update(std::string message);
  std::string message() const;

  // The loader's colour code, kept for its users; drawing takes colours from the intensities.
  std::string color;

  // Draws on `terminal` from the next start on, in place of standard output and the wall clock.
  void use_terminal(std::shared_ptr<LoaderTerminal> terminal);

  // The drawing steps, public so that they can be checked one by one.
  virtual FrameList _get_frames() const;
  static std::string _color(double intensity);
  static std::string _text_shimmer(std::string_view text, long long frame);
  std::array<std::string, 2> _render(const Frame& intensities) const;
  // One animation run, from hiding the cursor to showing it again; ends when the stop flag is set.
  void _animate(const StopEvent& stop_event);

  long long frame_index() const { return _frame_index.load(); }
  int lines_printed() const { return _lines_printed.load(); }

 private:
  struct Run;
  friend class LiveLoaders;
  void halt_at_exit();
  void draw_frames(const StopEvent& stop_event, const FrameList& frames, double pause,
                   const std::shared_ptr<LoaderTerminal>& terminal);

  mutable std::mutex message_mu_;
  std::string message_;
  std::shared_ptr<LoaderTerminal> terminal_;

  std::mutex owner_mu_;                           // start, stop, the destructor and process exit
  std::shared_ptr<Run> _thread;                   // the current run, or none
  std::vector<std::shared_ptr<Run>> stragglers_;  // runs that stop gave up waiting for
  bool live_ = false;                             // whether the last start drew on a terminal
  std::atomic<long long> _frame_index{0};
  std::atomic<int> _lines_printed{0};
};

// Starts a loader for a scope and stops it when the scope ends, also by an exception, which goes
// on to the caller unchanged.
class LoaderScope {
 public:
  explicit LoaderScope(MarkLoader& loader) : loader_(loader.start()) {}
  ~LoaderScope();
  LoaderScope(const LoaderScope&) = delete;
  LoaderScope& operator=(const LoaderScope&) = delete;
  MarkLoader& loader() { return loader_; }

 private:
  MarkLoader& loader_;
};

// ---- styles ------------------------------------------------------------------------------------

// Gentle pulse.
class BreathingLoader : public MarkLoader {
 public:
  using MarkLoader::MarkLoader;
  double interval() const override { return 0.1; }
  FrameList _get_frames() const override;
};

// Wave motion.
class WaveLoader : public MarkLoader {
 public:
  using MarkLoader::MarkLoader;
  double interval() const override { return 0.1; }
  FrameList _get_frames() const override;
};

// Twinkling.
class TwinkleLoader : public MarkLoader {
 public:
  using MarkLoader::MarkLoader;
  double interval() const override { return 0.12; }
  FrameList _get_frames() const override;
};

// Double-beat pulse.
class HeartbeatLoader : public MarkLoader {
 public:
  using MarkLoader::MarkLoader;
  double interval() const override { return 0.09; }
  FrameList _get_frames() const override;
};

// Flow through.
class FlowLoader : public MarkLoader {
 public:
  using MarkLoader::MarkLoader;
  double interval() const override { return 0.12; }
  FrameList _get_frames() const override;
};

// Ripple out.
class RippleLoader : public MarkLoader {
 public:
  using MarkLoader::MarkLoader;
  double interval() const override { return 0.12; }
  FrameList _get_frames() const override;
};

// Sequential pulse.
class PulseLoader : public MarkLoader {
 public:
  using MarkLoader::MarkLoader;
  double interval() const override { return 0.1; }
  FrameList _get_frames() const override;
};

// Sweep.
class ThinkingLoader : public MarkLoader {
 public:
  using MarkLoader::MarkLoader;
  double interval() const override { return 0.14; }
  FrameList _get_frames() const override;
};

// Dreamy glow.
class ConstellationLoader : public MarkLoader {
 public:
  using MarkLoader::MarkLoader;
  double interval() const override { return 0.12; }
  FrameList _get_frames() const override;
};

// Float.
class DanceLoader : public MarkLoader {
 public:
  using MarkLoader::MarkLoader;
  double interval() const override { return 0.11; }
  FrameList _get_frames() const override;
};

using Loader = MarkLoader;
using DotsLoader = ThinkingLoader;

// Factories: a new loader with the message and the default colour, not yet running.
std::unique_ptr<BreathingLoader> breathing(std::string message = "");
std::unique_ptr<WaveLoader> wave(std::string message = "");
std::unique_ptr<TwinkleLoader> twinkle(std::string message = "");
std::unique_ptr<HeartbeatLoader> heartbeat(std::string message = "");
std::unique_ptr<FlowLoader> flow(std::string message = "");
std::unique_ptr<RippleLoader> ripple(std::string message = "");
std::unique_ptr<PulseLoader> pulse(std::string message = "");
std::unique_ptr<ThinkingLoader> thinking(std::string message = "");
std::unique_ptr<ConstellationLoader> constellation(std::string message = "");
std::unique_ptr<DanceLoader> dance(std::string message = "");
std::unique_ptr<ThinkingLoader> dots(std::string message = "");

// ---- registry ----------------------------------------------------------------------------------

// A loader class as a value: its name and how to make one with a message and no colour.
struct LoaderClass {
  std::string_view name;
  std::unique_ptr<MarkLoader> (*create)(std::string message);
};

namespace detail {
template <class T>
std::unique_ptr<MarkLoader> make_loader(std::string message) {
  return std::make_unique<T>(std::move(message));
}
}  // namespace detail

inline constexpr LoaderClass BREATHING{"BreathingLoader", &detail::make_loader<BreathingLoader>};
inline constexpr LoaderClass WAVE{"WaveLoader", &detail::make_loader<WaveLoader>};
inline constexpr LoaderClass TWINKLE{"TwinkleLoader", &detail::make_loader<TwinkleLoader>};
inline constexpr LoaderClass HEARTBEAT{"HeartbeatLoader", &detail::make_loader<HeartbeatLoader>};
inline constexpr LoaderClass FLOW{"FlowLoader", &detail::make_loader<FlowLoader>};
inline constexpr LoaderClass RIPPLE{"RippleLoader", &detail::make_loader<RippleLoader>};
inline constexpr LoaderClass PULSE{"PulseLoader", &detail::make_loader<PulseLoader>};
inline constexpr LoaderClass THINKING{"ThinkingLoader", &detail::make_loader<ThinkingLoader>};
inline constexpr LoaderClass CONSTELLATION{"ConstellationLoader", &detail::make_loader<ConstellationLoader>};
inline constexpr LoaderClass DANCE{"DanceLoader", &detail::make_loader<DanceLoader>};

// The ten styles.
inline constexpr std::array<const LoaderClass*, 10> ALL_LOADERS = {
    &BREATHING, &WAVE, &TWINKLE, &HEARTBEAT, &FLOW, &RIPPLE, &PULSE, &THINKING, &CONSTELLATION, &DANCE};

// Research-phase name (lower case, words joined by "_") to loader class, in table order.
inline constexpr std::array<std::pair<std::string_view, const LoaderClass*>, 22> PHASE_LOADERS = {{
    {"analyze", &THINKING},          {"analysis", &THINKING},       {"extract", &FLOW},
    {"extract_findings", &FLOW},     {"extract_challenges", &FLOW}, {"resolve", &PULSE},
    {"attempt_resolution", &PULSE},  {"resolution", &PULSE},        {"specify", &WAVE},
    {"specify_challenges", &WAVE},   {"generate", &TWINKLE},        {"generate_challenges", &TWINKLE},
    {"hypothesize", &CONSTELLATION}, {"evaluate", &HEARTBEAT},      {"validation", &HEARTBEAT},
    {"quality", &HEARTBEAT},         {"store", &BREATHING},         {"save", &BREATHING},
    {"saving", &BREATHING},          {"compare", &RIPPLE},          {"compare_goals", &RIPPLE},
    {"default", &BREATHING},
}};

// Get loader for a research phase.
std::unique_ptr<MarkLoader> phase_loader(std::string_view phase, std::optional<std::string> message = std::nullopt);

// A new loader of one of the ten styles, each equally likely, not yet running.
std::unique_ptr<MarkLoader> random(std::string message = "");

}  // namespace velmora::ui
