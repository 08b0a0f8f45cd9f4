#include "velmora/ui/loaders.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <numbers>
#include <random>
#include <stdexcept>

#include "platform/cli.h"
#include "platform/log.h"

namespace velmora::ui {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kStopWaitSeconds = 0.5;
constexpr std::string_view kDot = "\xc2\xb7";

// The text split into its UTF-8 characters (a stray byte counts as one character).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    len = std::min(len, text.size() - i);
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = k;
        break;
      }
    }
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Title case as the phase fallback text wants it: a letter at the start or after a non-letter is
// upper case, every other letter lower case. Characters outside ASCII count as letters and keep
// their case.
std::string title_case(std::string_view text) {
  std::string out;
  bool after_letter = false;
  for (std::string_view ch : characters(text)) {
    if (ch.size() == 1 && is_ascii_letter(ch[0])) {
      const char c = ch[0];
      out += after_letter ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                          : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      after_letter = true;
    } else {
      out.append(ch);
      after_letter = static_cast<unsigned char>(ch[0]) >= 0x80;
    }
  }
  return out;
}

std::string cursor_up(int lines) { return "\x1b[" + std::to_string(lines) + "A"; }

// Dot i shows what dot 0 showed `delay` frames earlier; one full rise and fall per pass.
FrameList sine_frames(int period, const std::array<int, 4>& delays, bool shifted, double floor, double span) {
  FrameList frames;
  for (int f = 0; f < period; ++f) {
    Frame frame{};
    for (int i = 0; i < 4; ++i) {
      const int r = ((f - delays[i]) % period + period) % period;
      double a = static_cast<double>(r) / period * 2 * kPi;
      if (shifted) a -= kPi / 2;
      const double w = 0.5 + 0.5 * std::sin(a);
      frame[i] = floor + span * w;
    }
    frames.push_back(frame);
  }
  return frames;
}

Frame spot_frame(int p) {
  Frame frame{};
  for (int i = 0; i < 4; ++i) {
    const int d = std::abs(i - p);
    frame[i] = d == 0 ? 1.0 : (d == 1 ? 0.6 : 0.3);
  }
  return frame;
}

auto logger() { return platform::log::logger("velmora.ui.loaders"); }

}  // namespace

// ---- StopEvent -----------------------------------------------------------------------------------

void StopEvent::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

void StopEvent::clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}

bool StopEvent::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool StopEvent::wait_for(double seconds) const {
  std::unique_lock lock(mu_);
  const auto limit =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(std::max(seconds, 0.0)));
  cv_.wait_for(lock, limit, [&] { return set_; });
  return set_;
}

// ---- LoaderTerminal ------------------------------------------------------------------------------

bool LoaderTerminal::is_terminal() { return platform::cli::color_enabled(false); }

void LoaderTerminal::write(std::string_view bytes) {
  // terminal: the loader's terminal: the agent program's standard output
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    throw std::runtime_error("cannot write to standard output");
  }
}

void LoaderTerminal::flush() { std::fflush(stdout); }

bool LoaderTerminal::wait(const StopEvent& stop, double seconds) { return stop.wait_for(seconds); }

// ---- runs and process exit -------------------------------------------------------------------------

// One life of an animation thread.
struct MarkLoader::Run {
  StopEvent stop;
  StopEvent finished;
  std::thread thread;
};

// The loaders whose threads may be running. At process exit every one of them is stopped and
// its thread joined, so no drawing thread outlives the objects it reads.
class LiveLoaders {
 public:
  static LiveLoaders* get() {
    static LiveLoaders instance;
    return gone_ ? nullptr : &instance;
  }
  ~LiveLoaders() {
    std::vector<MarkLoader*> loaders;
    {
      std::lock_guard lock(mu_);
      loaders.swap(loaders_);
      gone_ = true;
    }
    for (MarkLoader* l : loaders) l->halt_at_exit();
  }
  void add(MarkLoader* l) {
    std::lock_guard lock(mu_);
    if (std::find(loaders_.begin(), loaders_.end(), l) == loaders_.end()) loaders_.push_back(l);
  }
  void remove(MarkLoader* l) {
    std::lock_guard lock(mu_);
    loaders_.erase(std::remove(loaders_.begin(), loaders_.end(), l), loaders_.end());
  }

 private:
  std::mutex mu_;
  std::vector<MarkLoader*> loaders_;
  static inline std::atomic<bool> gone_{false};
};

// ---- MarkLoader ------------------------------------------------------------------------------------

MarkLoader::MarkLoader(std::string message, std::optional<std::string> color_code)
    : color(color_code && !color_code->empty() ? *color_code : std::string(GOLD)),
      message_(std::move(message)),
      terminal_(std::make_shared<LoaderTerminal>()) {}

MarkLoader::~MarkLoader() {
  if (auto* live = LiveLoaders::get()) live->remove(this);
  try {
    std::unique_lock lock(owner_mu_);
    const bool running = _thread != nullptr;
    lock.unlock();
    if (running) stop();
  } catch (...) {
    // The output is gone; the threads are still joined below.
  }
  std::lock_guard lock(owner_mu_);
  if (_thread) stragglers_.push_back(std::move(_thread));
  for (auto& run : stragglers_) {
    run->stop.set();
    if (run->thread.joinable()) run->thread.join();
  }
}

void MarkLoader::halt_at_exit() {
  std::lock_guard lock(owner_mu_);
  if (_thread) stragglers_.push_back(std::move(_thread));
  for (auto& run : stragglers_) {
    run->stop.set();
    if (!run->thread.joinable()) continue;
    // A thread stuck in a write cannot be waited for at exit.
    if (run->finished.wait_for(kStopWaitSeconds))
      run->thread.join();
    else
      run->thread.detach();
  }
  stragglers_.clear();
}

void MarkLoader::use_terminal(std::shared_ptr<LoaderTerminal> terminal) {
  std::lock_guard lock(owner_mu_);
  terminal_ = terminal ? std::move(terminal) : std::make_shared<LoaderTerminal>();
}

std::string MarkLoader::message() const {
  std::lock_guard lock(message_mu_);
  return message_;
}

void MarkLoader::update(std::string message) {
  std::lock_guard lock(message_mu_);
  message_ = std::move(message);
}

FrameList MarkLoader::_get_frames() const { return {Frame{1.0, 1.0, 1.0, 1.0}}; }

std::string MarkLoader::_color(double intensity) {
  const auto r = static_cast<long long>(80 + 140 * intensity);
  const auto g = static_cast<long long>(60 + 115 * intensity);
  const auto b = static_cast<long long>(15 + 30 * intensity);
  return "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) + "m";
}

std::string MarkLoader::_text_shimmer(std::string_view text, long long frame) {
  if (text.empty()) return "";
  const auto chars = characters(text);
  const double n = static_cast<double>(chars.size());
  const double shimmer_pos = std::fmod(static_cast<double>(frame) * 0.7, n + 6);
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const double dist = std::abs(static_cast<double>(i) - shimmer_pos);
    if (dist < 1)
      out += "\x1b[38;2;220;180;60m";
    else if (dist < 2.5)
      out += "\x1b[38;2;180;145;45m";
    else
      out += "\x1b[38;2;120;100;50m";
    out.append(chars[i]);
  }
  out += RESET;
  return out;
}

std::array<std::string, 2> MarkLoader::_render(const Frame& intensities) const {
  std::array<std::string, 4> dot;
  for (int i = 0; i < 4; ++i) dot[i] = _color(intensities[i]) + std::string(kDot) + std::string(RESET);
  const std::string text = _text_shimmer(message(), _frame_index.load());
  return {dot[0] + dot[1] + dot[2], " " + dot[3] + " " + text};
}

void MarkLoader::_animate(const StopEvent& stop_event) {
  draw_frames(stop_event, _get_frames(), interval(), terminal_);
}

void MarkLoader::draw_frames(const StopEvent& stop_event, const FrameList& frames, double pause,
                             const std::shared_ptr<LoaderTerminal>& terminal) {
  LoaderTerminal& term = *terminal;
  try {
    term.write(HIDE_CURSOR);
    term.flush();
    bool first = true;
    while (!stop_event.is_set()) {
      if (frames.empty()) throw std::runtime_error("loader has no frames");
      const long long index = _frame_index.fetch_add(1);
      const Frame& frame = frames[static_cast<std::size_t>(index % static_cast<long long>(frames.size()))];
      const auto lines = _render(frame);
      const int printed = _lines_printed.load();
      if (!first && printed > 0) term.write(cursor_up(printed));
      for (const auto& line : lines) term.write(std::string(CLEAR_LINE) + line + "\n");
      term.flush();
      _lines_printed.store(static_cast<int>(lines.size()));
      first = false;
      term.wait(stop_event, pause);
    }
  } catch (const std::exception& e) {
    logger()->warn("Loader animation ended: {}", e.what());
  } catch (...) {
    logger()->warn("Loader animation ended");
  }
  try {
    term.write(SHOW_CURSOR);
    term.flush();
  } catch (...) {
  }
}

MarkLoader& MarkLoader::start() {
  std::lock_guard lock(owner_mu_);
  if (_thread) return *this;
  auto run = std::make_shared<Run>();
  live_ = terminal_->is_terminal();
  // The frames and the pause are taken here, on the owner's thread, so that the drawing thread
  // calls nothing virtual while the loader may be going away.
  std::optional<FrameList> frames;
  if (live_) {
    try {
      frames = _get_frames();
    } catch (const std::exception& e) {
      logger()->warn("Loader animation ended: {}", e.what());
    }
  }
  if (frames) {
    if (auto* live = LiveLoaders::get()) live->add(this);
    run->thread = std::thread([this, run, frames = std::move(*frames), pause = interval(), terminal = terminal_] {
      draw_frames(run->stop, frames, pause, terminal);
      run->finished.set();
    });
  } else {
    // Off a terminal nothing is drawn, and a style without frames draws nothing either: the
    // run only marks the loader as started.
    run->finished.set();
  }
  _thread = std::move(run);
  return *this;
}

void MarkLoader::stop(std::optional<std::string> /*final_message*/) {
  std::lock_guard lock(owner_mu_);
  const bool started = _thread != nullptr;
  if (_thread) {
    _thread->stop.set();
    if (_thread->finished.wait_for(kStopWaitSeconds)) {
      if (_thread->thread.joinable()) _thread->thread.join();
    } else {
      stragglers_.push_back(_thread);
    }
    _thread.reset();
  }
  // Stragglers that have ended since are joined here so they do not pile up.
  std::erase_if(stragglers_, [](const std::shared_ptr<Run>& r) {
    if (!r->finished.is_set()) return false;
    if (r->thread.joinable()) r->thread.join();
    return true;
  });
  if (stragglers_.empty()) {
    if (auto* live = LiveLoaders::get()) live->remove(this);
  }

  const bool draw = started ? live_ : terminal_->is_terminal();
  if (!draw) return;
  LoaderTerminal& term = *terminal_;
  const int n = _lines_printed.load();
  if (n > 0) {
    std::string blank = cursor_up(n);
    for (int i = 0; i < n; ++i) blank += std::string(CLEAR_LINE) + "\n";
    blank += cursor_up(n);
    term.write(blank);
    // The lines are blank now; a second stop must not move up over someone else's output.
    _lines_printed.store(0);
  }
  term.write(SHOW_CURSOR);
  term.flush();
}

LoaderScope::~LoaderScope() {
  try {
    loader_.stop();
  } catch (...) {
    // An output error while unwinding must not end the process.
  }
}

// ---- styles --------------------------------------------------------------------------------------

FrameList BreathingLoader::_get_frames() const { return sine_frames(14, {0, 1, 2, 3}, true, 0.35, 0.65); }

FrameList WaveLoader::_get_frames() const { return sine_frames(10, {0, 2, 4, 6}, true, 0.3, 0.7); }

FrameList TwinkleLoader::_get_frames() const { return sine_frames(12, {0, 2, 1, 3}, false, 0.3, 0.7); }

FrameList PulseLoader::_get_frames() const { return sine_frames(10, {0, 1, 2, 3}, true, 0.35, 0.65); }

FrameList DanceLoader::_get_frames() const { return sine_frames(10, {0, 2, 1, 3}, false, 0.35, 0.65); }

FrameList HeartbeatLoader::_get_frames() const {
  static constexpr std::array<double, 11> levels = {0.4, 0.4, 1.0, 1.0, 0.6, 0.4, 0.85, 0.85, 0.55, 0.4, 0.4};
  FrameList frames;
  for (double v : levels) frames.push_back(Frame{v, v, v, v});
  return frames;
}

FrameList FlowLoader::_get_frames() const {
  FrameList frames;
  for (int p = 0; p <= 4; ++p) frames.push_back(spot_frame(p));
  frames.push_back(Frame{0.4, 0.4, 0.4, 0.4});
  return frames;
}

FrameList RippleLoader::_get_frames() const {
  static constexpr std::array<double, 4> dist = {1, 0, 1, 2};
  FrameList frames;
  for (int f = 0; f < 8; ++f) {
    const double radius = static_cast<double>(f) / 8 * 3;
    Frame frame{};
    for (int i = 0; i < 4; ++i) {
      const double d = std::abs(dist[i] - radius);
      frame[i] = d < 0.6 ? 1.0 : (d < 1.2 ? 0.6 : 0.3);
    }
    frames.push_back(frame);
  }
  return frames;
}

FrameList ThinkingLoader::_get_frames() const {
  FrameList frames;
  for (int p = 0; p < 4; ++p) frames.push_back(spot_frame(p));
  return frames;
}

FrameList ConstellationLoader::_get_frames() const {
  static constexpr std::array<double, 4> freq = {1.0, 0.8, 1.1, 0.9};
  static constexpr std::array<double, 4> phase = {0, 1.5, 0.8, 2.2};
  FrameList frames;
  for (int f = 0; f < 20; ++f) {
    Frame frame{};
    for (int i = 0; i < 4; ++i) {
      const double a = static_cast<double>(f) / 20 * 2 * kPi * freq[i] + phase[i];
      frame[i] = 0.3 + 0.7 * (0.5 + 0.5 * std::sin(a));
    }
    frames.push_back(frame);
  }
  return frames;
}

std::unique_ptr<BreathingLoader> breathing(std::string message) {
  return std::make_unique<BreathingLoader>(std::move(message));
}
std::unique_ptr<WaveLoader> wave(std::string message) { return std::make_unique<WaveLoader>(std::move(message)); }
std::unique_ptr<TwinkleLoader> twinkle(std::string message) {
  return std::make_unique<TwinkleLoader>(std::move(message));
}
std::unique_ptr<HeartbeatLoader> heartbeat(std::string message) {
  return std::make_unique<HeartbeatLoader>(std::move(message));
}
std::unique_ptr<FlowLoader> flow(std::string message) { return std::make_unique<FlowLoader>(std::move(message)); }
std::unique_ptr<RippleLoader> ripple(std::string message) { return std::make_unique<RippleLoader>(std::move(message)); }
std::unique_ptr<PulseLoader> pulse(std::string message) { return std::make_unique<PulseLoader>(std::move(message)); }
std::unique_ptr<ThinkingLoader> thinking(std::string message) {
  return std::make_unique<ThinkingLoader>(std::move(message));
}
std::unique_ptr<ConstellationLoader> constellation(std::string message) {
  return std::make_unique<ConstellationLoader>(std::move(message));
}
std::unique_ptr<DanceLoader> dance(std::string message) { return std::make_unique<DanceLoader>(std::move(message)); }
std::unique_ptr<ThinkingLoader> dots(std::string message) {
  return std::make_unique<ThinkingLoader>(std::move(message));
}

// ---- registry ----------------------------------------------------------------------------------

std::unique_ptr<MarkLoader> phase_loader(std::string_view phase, std::optional<std::string> message) {
  std::string key;
  for (char c : phase) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += c == '-' ? '_' : c;
  }
  const LoaderClass* cls = &BREATHING;
  for (const auto& [name, entry] : PHASE_LOADERS) {
    if (name == key) {
      cls = entry;
      break;
    }
  }
  std::string text;
  if (message && !message->empty()) {
    text = *message;
  } else {
    std::string spaced(phase);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    text = title_case(spaced);
  }
  return cls->create(std::move(text));
}

std::unique_ptr<MarkLoader> random(std::string message) {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, ALL_LOADERS.size() - 1);
  return ALL_LOADERS[pick(gen)]->create(std::move(message));
}

}  // namespace velmora::ui
