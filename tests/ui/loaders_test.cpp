#include "velmora/ui/loaders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace ui = velmora::ui;

namespace {

const std::string kDot = "\xc2\xb7";
const std::string kBright = "\x1b[38;2;220;180;60m";
const std::string kMiddle = "\x1b[38;2;180;145;45m";
const std::string kDim = "\x1b[38;2;120;100;50m";
const std::string kUp2 = "\x1b[2A";

std::string s(std::string_view v) { return std::string(v); }

// A terminal that records what is written and paces frames by the test's hand instead of a clock:
// the pause after frame n calls on_wait(n); from pause `block_at` on, it waits on the stop flag
// (which stop() sets) so the test decides how many frames a threaded run draws.
class FakeTerminal : public ui::LoaderTerminal {
 public:
  bool terminal = true;
  int block_at = 1 << 30;
  std::function<void(int)> on_wait;

  bool is_terminal() override { return terminal; }
  void write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    out_ += bytes;
  }
  void flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
  }
  bool wait(const ui::StopEvent& stop, double seconds) override {
    int n;
    {
      std::lock_guard lock(mu_);
      pauses_.push_back(seconds);
      n = static_cast<int>(pauses_.size());
    }
    cv_.notify_all();
    if (on_wait) on_wait(n);
    if (n >= block_at) return stop.wait_for(10.0);
    return stop.is_set();
  }

  // Blocks until the drawing thread has reached pause n.
  void await_pause(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return static_cast<int>(pauses_.size()) >= n; }));
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::vector<double> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    out_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::vector<double> pauses_;
  int flushes_ = 0;
};

std::string dot(double intensity) { return ui::MarkLoader::_color(intensity) + kDot + s(ui::RESET); }

// The bytes of one frame of a loader at `intensities`, with the message shimmered at `shimmer`.
std::string frame_bytes(const ui::Frame& f, const std::string& message, long long shimmer) {
  return s(ui::CLEAR_LINE) + dot(f[0]) + dot(f[1]) + dot(f[2]) + "\n" + s(ui::CLEAR_LINE) + " " + dot(f[3]) + " " +
         ui::MarkLoader::_text_shimmer(message, shimmer) + "\n";
}

const std::string kBlank = kUp2 + s(ui::CLEAR_LINE) + "\n" + s(ui::CLEAR_LINE) + "\n" + kUp2;

// b, m, d per character of a shimmered text.
std::string shimmer_pattern(const std::string& shimmered) {
  std::string p;
  for (std::size_t i = 0; i < shimmered.size();) {
    if (shimmered.compare(i, kBright.size(), kBright) == 0)
      p += 'b', i += kBright.size();
    else if (shimmered.compare(i, kMiddle.size(), kMiddle) == 0)
      p += 'm', i += kMiddle.size();
    else if (shimmered.compare(i, kDim.size(), kDim) == 0)
      p += 'd', i += kDim.size();
    else
      ++i;
  }
  return p;
}

struct EmptyLoader : ui::MarkLoader {
  using MarkLoader::MarkLoader;
  ui::FrameList _get_frames() const override { return {}; }
};

}  // namespace

TEST(LoaderDrawing, DotColourIsCutNotRounded) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "\x1b[38;2;80;60;15m"},
      {1.0, "\x1b[38;2;220;175;45m"},
      {0.35, "\x1b[38;2;129;100;25m"},
      {0.6, "\x1b[38;2;164;129;33m"},
  };
  for (const auto& [intensity, code] : cases) EXPECT_EQ(ui::MarkLoader::_color(intensity), code) << intensity;
}

TEST(LoaderDrawing, ShimmerMovesAcrossTheTextAndWraps) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {1, "bbmmddddd"},                                         // position 0.7
      {10, "dddddmmbm"},                                        // position 7.0: distance exactly 1 is middle
      {20, "ddddddddd"}, {21, "ddddddddd"}, {22, "bbmdddddd"},  // position 0.4 after the wrap
  };
  for (const auto& [frame, pattern] : cases) {
    const std::string out = ui::MarkLoader::_text_shimmer("Analyzing", frame);
    EXPECT_EQ(shimmer_pattern(out), pattern) << "frame " << frame;
    EXPECT_TRUE(out.ends_with(s(ui::RESET)));
  }
  EXPECT_EQ(ui::MarkLoader::_text_shimmer("", 3), "");
  // Characters, not bytes: a two-byte character gets one code.
  EXPECT_EQ(shimmer_pattern(ui::MarkLoader::_text_shimmer("\xc3\xa9t\xc3\xa9", 0)), "bmm");
}

TEST(LoaderDrawing, FirstFrameOfANewLoaderAndTheFrameAfterIt) {
  ui::MarkLoader loader("Working");
  auto term = std::make_shared<FakeTerminal>();
  ui::StopEvent stop;
  term->on_wait = [&](int n) {
    if (n == 2) stop.set();
  };
  loader.use_terminal(term);
  loader._animate(stop);

  const ui::Frame full{1.0, 1.0, 1.0, 1.0};
  const std::string first = frame_bytes(full, "Working", 1);
  EXPECT_EQ(shimmer_pattern(ui::MarkLoader::_text_shimmer("Working", 1)), "bbmmddd");
  EXPECT_EQ(term->out(), s(ui::HIDE_CURSOR) + first + kUp2 + frame_bytes(full, "Working", 2) + s(ui::SHOW_CURSOR));
  EXPECT_EQ(term->pauses(), (std::vector<double>{0.1, 0.1}));
  EXPECT_EQ(loader.frame_index(), 2);
  EXPECT_EQ(loader.lines_printed(), 2);
}

TEST(LoaderDrawing, UpdateShowsFromTheNextFrameAndEmptyTextEndsAfterTheBlank) {
  ui::ThinkingLoader loader("A much longer text");
  auto term = std::make_shared<FakeTerminal>();
  ui::StopEvent stop;
  term->on_wait = [&](int n) {
    if (n == 1) loader.update("");
    if (n == 2) stop.set();
  };
  loader.use_terminal(term);
  loader._animate(stop);
  const auto frames = loader._get_frames();
  const std::string second = s(ui::CLEAR_LINE) + dot(frames[1][0]) + dot(frames[1][1]) + dot(frames[1][2]) + "\n" +
                             s(ui::CLEAR_LINE) + " " + dot(frames[1][3]) + " \n";
  EXPECT_EQ(term->out(),
            s(ui::HIDE_CURSOR) + frame_bytes(frames[0], "A much longer text", 1) + kUp2 + second + s(ui::SHOW_CURSOR));
  EXPECT_EQ(term->pauses(), (std::vector<double>{0.14, 0.14}));
}

TEST(LoaderRun, StartStopOnAThreadBlanksTheLinesAndRestartGoesOn) {
  ui::MarkLoader loader("Go");
  auto term = std::make_shared<FakeTerminal>();
  term->block_at = 2;
  loader.use_terminal(term);

  EXPECT_EQ(&loader.start(), &loader);
  EXPECT_EQ(&loader.start(), &loader);  // a second start changes nothing
  term->await_pause(2);
  loader.stop();
  const ui::Frame full{1.0, 1.0, 1.0, 1.0};
  EXPECT_EQ(term->out(), s(ui::HIDE_CURSOR) + frame_bytes(full, "Go", 1) + kUp2 + frame_bytes(full, "Go", 2) +
                             s(ui::SHOW_CURSOR) + kBlank + s(ui::SHOW_CURSOR));

  // A new run draws from where the cursor stands and the shimmer continues from frame 3.
  term->clear();
  term->block_at = 3;
  loader.start();
  term->await_pause(3);
  loader.stop();
  EXPECT_EQ(term->out(),
            s(ui::HIDE_CURSOR) + frame_bytes(full, "Go", 3) + s(ui::SHOW_CURSOR) + kBlank + s(ui::SHOW_CURSOR));
  // A second stop has nothing left to blank.
  term->clear();
  loader.stop();
  EXPECT_EQ(term->out(), s(ui::SHOW_CURSOR));
}

TEST(LoaderRun, StopWithoutStartOnlyShowsTheCursor) {
  ui::BreathingLoader loader("x");
  auto term = std::make_shared<FakeTerminal>();
  loader.use_terminal(term);
  loader.stop();
  EXPECT_EQ(term->out(), s(ui::SHOW_CURSOR));
  EXPECT_TRUE(term->pauses().empty());
}

TEST(LoaderRun, OffATerminalNothingIsWrittenAtAll) {
  auto loader = ui::phase_loader("analyze");
  auto term = std::make_shared<FakeTerminal>();
  term->terminal = false;
  loader->use_terminal(term);
  loader->start();
  loader->update("still nothing");
  loader->stop();
  loader->stop();
  EXPECT_EQ(term->out(), "");
  EXPECT_TRUE(term->pauses().empty());
}

TEST(LoaderRun, ScopeStopsTheLoaderWhenAnErrorLeavesIt) {
  ui::PulseLoader loader("Resolving");
  auto term = std::make_shared<FakeTerminal>();
  term->block_at = 1;
  loader.use_terminal(term);
  EXPECT_THROW(
      {
        ui::LoaderScope scope(loader);
        term->await_pause(1);
        throw std::logic_error("boom");
      },
      std::logic_error);
  const std::string out = term->out();
  EXPECT_TRUE(out.ends_with(s(ui::SHOW_CURSOR) + kBlank + s(ui::SHOW_CURSOR))) << out;
}

TEST(LoaderRun, FramesThatCannotBeDrawnEndOnlyTheThread) {
  EmptyLoader loader("x");
  auto term = std::make_shared<FakeTerminal>();
  loader.use_terminal(term);
  loader.start();
  loader.start();  // the ended run still counts until stop
  loader.stop();
  EXPECT_EQ(term->out(), s(ui::HIDE_CURSOR) + s(ui::SHOW_CURSOR) + s(ui::SHOW_CURSOR));
}

TEST(LoaderRun, DestroyingARunningLoaderJoinsItsThread) {
  auto term = std::make_shared<FakeTerminal>();
  term->block_at = 1;
  {
    auto loader = ui::heartbeat("Evaluating");
    loader->use_terminal(term);
    loader->start();
    term->await_pause(1);
  }
  EXPECT_TRUE(term->out().ends_with(kBlank + s(ui::SHOW_CURSOR)));
  EXPECT_EQ(term->pauses(), std::vector<double>{0.09});
}

TEST(LoaderRun, ColourGivenToTheConstructorIsKeptAndChangesNoOutput) {
  ui::MarkLoader plain("Working");
  ui::MarkLoader red("Working", "\x1b[31m");
  ui::MarkLoader empty("Working", "");
  EXPECT_EQ(plain.color, s(ui::GOLD));
  EXPECT_EQ(red.color, "\x1b[31m");
  EXPECT_EQ(empty.color, s(ui::GOLD));
  EXPECT_EQ(plain._render({1, 1, 1, 1}), red._render({1, 1, 1, 1}));
}

// ---- styles ---------------------------------------------------------------------------------------

namespace {

struct StyleCase {
  std::unique_ptr<ui::MarkLoader> loader;
  std::size_t frames;
  double interval;
  ui::Frame first;
};

std::vector<StyleCase> style_cases() {
  std::vector<StyleCase> c;
  c.push_back({ui::breathing(), 14, 0.1, {0.3500, 0.3822, 0.4724, 0.6027}});
  c.push_back({ui::wave(), 10, 0.1, {0.3000, 0.5418, 0.9332, 0.9332}});
  c.push_back({ui::twinkle(), 12, 0.12, {0.6500, 0.3469, 0.4750, 0.3000}});
  c.push_back({ui::heartbeat(), 11, 0.09, {0.4, 0.4, 0.4, 0.4}});
  c.push_back({ui::flow(), 6, 0.12, {1.0, 0.6, 0.3, 0.3}});
  c.push_back({ui::ripple(), 8, 0.12, {0.6, 1.0, 0.6, 0.3}});
  c.push_back({ui::pulse(), 10, 0.1, {0.3500, 0.4121, 0.5746, 0.7754}});
  c.push_back({ui::thinking(), 4, 0.14, {1.0, 0.6, 0.3, 0.3}});
  c.push_back({ui::constellation(), 20, 0.12, {0.6500, 0.9991, 0.9011, 0.9330}});
  c.push_back({ui::dance(), 10, 0.11, {0.6750, 0.3659, 0.4840, 0.3659}});
  return c;
}

void expect_frame_near(const ui::Frame& got, const ui::Frame& want, const std::string& what) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 5e-5) << what << " dot " << i;
}

}  // namespace

TEST(LoaderStyles, FrameCountsTemposFirstFramesAndRange) {
  auto cases = style_cases();
  ASSERT_EQ(cases.size(), ui::ALL_LOADERS.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    const std::string name(ui::ALL_LOADERS[k]->name);
    const auto frames = c.loader->_get_frames();
    EXPECT_EQ(frames.size(), c.frames) << name;
    EXPECT_DOUBLE_EQ(c.loader->interval(), c.interval) << name;
    expect_frame_near(frames.at(0), c.first, name);
    for (const auto& f : frames)
      for (double v : f) {
        EXPECT_GE(v, 0.3 - 1e-12) << name;
        EXPECT_LE(v, 1.0 + 1e-12) << name;
      }
    EXPECT_EQ(frames, c.loader->_get_frames()) << name;
    EXPECT_EQ(c.loader->message(), "") << name;
    EXPECT_EQ(c.loader->color, s(ui::GOLD)) << name;
  }
}

TEST(LoaderStyles, RulesAtTheirTellingFrames) {
  const auto breathing = ui::breathing()->_get_frames();
  EXPECT_EQ(breathing[3][3], breathing[0][0]);
  EXPECT_EQ(breathing[0][3], breathing[11][0]);
  EXPECT_DOUBLE_EQ(breathing[7][0], 1.0);

  const auto ripple = ui::ripple()->_get_frames();
  EXPECT_EQ(ripple[0], ripple[1]);
  EXPECT_EQ(ripple[7], (ui::Frame{0.3, 0.3, 0.3, 0.6}));
  EXPECT_EQ(ripple[4], (ui::Frame{1.0, 0.3, 1.0, 1.0}));

  const auto flow = ui::flow()->_get_frames();
  EXPECT_EQ(flow[4], (ui::Frame{0.3, 0.3, 0.3, 0.6}));
  EXPECT_EQ(flow[5], (ui::Frame{0.4, 0.4, 0.4, 0.4}));

  const auto beat = ui::heartbeat()->_get_frames();
  EXPECT_EQ(beat[2], (ui::Frame{1.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(beat[6], (ui::Frame{0.85, 0.85, 0.85, 0.85}));

  double lo = 1, hi = 0;
  for (const auto& f : ui::dance()->_get_frames())
    for (double v : f) lo = std::min(lo, v), hi = std::max(hi, v);
  EXPECT_NEAR(lo, 0.3659, 5e-5);
  EXPECT_NEAR(hi, 0.9841, 5e-5);

  const auto constellation = ui::constellation()->_get_frames();
  EXPECT_NEAR(constellation[19][1], 0.6472, 5e-5);
  EXPECT_NEAR(constellation[5][0], 1.0, 1e-12);
  EXPECT_NEAR(constellation[15][0], 0.3, 1e-12);
}

TEST(LoaderStyles, AliasesAndDotsAreThinking) {
  static_assert(std::is_same_v<ui::Loader, ui::MarkLoader>);
  static_assert(std::is_same_v<ui::DotsLoader, ui::ThinkingLoader>);
  auto d = ui::dots("x");
  EXPECT_EQ(d->_get_frames().size(), 4u);
  EXPECT_DOUBLE_EQ(d->interval(), 0.14);
}

// ---- registry ------------------------------------------------------------------------------------

TEST(LoaderRegistry, PhaseLoaderChoosesClassAndText) {
  struct Case {
    std::string phase;
    std::optional<std::string> message;
    std::type_index cls;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"analyze", std::nullopt, typeid(ui::ThinkingLoader), "Analyze"},
      {"Extract-Challenges", std::nullopt, typeid(ui::FlowLoader), "Extract-Challenges"},
      {"QUALITY", "", typeid(ui::HeartbeatLoader), "Quality"},
      {"attempt_resolution", "Resolving", typeid(ui::PulseLoader), "Resolving"},
      {"phase2x_run", std::nullopt, typeid(ui::BreathingLoader), "Phase2X Run"},
      {"extract findings", std::nullopt, typeid(ui::BreathingLoader), "Extract Findings"},
      {"ANALYSIS", std::nullopt, typeid(ui::ThinkingLoader), "Analysis"},
      {"Extract-Findings", std::nullopt, typeid(ui::FlowLoader), "Extract-Findings"},
      {"COMPARE-GOALS", std::nullopt, typeid(ui::RippleLoader), "Compare-Goals"},
      {"compare-goals", std::nullopt, typeid(ui::RippleLoader), "Compare-Goals"},
      {" analyze", std::nullopt, typeid(ui::BreathingLoader), " Analyze"},
      {"analyze ", std::nullopt, typeid(ui::BreathingLoader), "Analyze "},
      {"elaborate_findings", std::nullopt, typeid(ui::BreathingLoader), "Elaborate Findings"},
      {"synthesize_challenges", std::nullopt, typeid(ui::BreathingLoader), "Synthesize Challenges"},
      {"source_search", "Searching literature", typeid(ui::BreathingLoader), "Searching literature"},
      {"default", std::nullopt, typeid(ui::BreathingLoader), "Default"},
      {"", std::nullopt, typeid(ui::BreathingLoader), ""},
      {"hypothesize", std::nullopt, typeid(ui::ConstellationLoader), "Hypothesize"},
      {"specify_challenges", std::nullopt, typeid(ui::WaveLoader), "Specify Challenges"},
      {"generate", std::nullopt, typeid(ui::TwinkleLoader), "Generate"},
      {"saving", std::nullopt, typeid(ui::BreathingLoader), "Saving"},
  };
  for (const auto& c : cases) {
    auto loader = ui::phase_loader(c.phase, c.message);
    auto& l = *loader;
    EXPECT_EQ(std::type_index(typeid(l)), c.cls) << "'" << c.phase << "'";
    EXPECT_EQ(loader->message(), c.text) << "'" << c.phase << "'";
    EXPECT_EQ(loader->color, s(ui::GOLD));
  }
  EXPECT_NE(ui::phase_loader("analyze"), ui::phase_loader("analyze"));
}

TEST(LoaderRegistry, TablesAndRandomCoverOnlyTheTenStyles) {
  std::set<std::type_index> styles;
  for (const auto* cls : ui::ALL_LOADERS) {
    auto l = cls->create("m");
    auto& ref = *l;
    styles.insert(typeid(ref));
  }
  ASSERT_EQ(styles.size(), 10u);
  EXPECT_EQ(styles.count(typeid(ui::MarkLoader)), 0u);

  for (const auto& [name, cls] : ui::PHASE_LOADERS) EXPECT_NE(cls, &ui::DANCE) << name;
  EXPECT_EQ(ui::PHASE_LOADERS.size(), 22u);

  std::set<std::type_index> drawn;
  for (int i = 0; i < 1000 && drawn.size() < 10; ++i) {
    auto l = ui::random();
    auto& ref = *l;
    EXPECT_EQ(l->message(), "");
    EXPECT_EQ(styles.count(typeid(ref)), 1u);
    drawn.insert(typeid(ref));
  }
  EXPECT_EQ(drawn, styles);
}

// Copies what the loader writes to standard error, where the death test can see it.
class EchoingTerminal : public FakeTerminal {
 public:
  void write(std::string_view bytes) override {
    FakeTerminal::write(bytes);
    if (bytes == ui::SHOW_CURSOR) std::fputs("cursor shown\n", stderr);
  }
};

TEST(LoaderRunDeathTest, ExitWhileALoaderRunsEndsItsRunFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto term = std::make_shared<EchoingTerminal>();
        term->block_at = 1;
        // Never destroyed, as a loader its owner forgot; held by a static so that it stays reachable
        // at exit, as such a loader would be, instead of counting as a leak of this test.
        static ui::WaveLoader* loader = new ui::WaveLoader("left running");
        loader->use_terminal(term);
        loader->start();
        term->await_pause(1);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "cursor shown");
}
