// What the source tests share: the lines a module logger writes, the lines printed to standard
// output, a clock that only the recorded sleeps move on, and a fixture holding a loopback
// stand-in for the service beside that clock.
#pragma once

#include "support/http_fake.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "velmora/sdk/sources/base.h"

namespace velmora::sdk::sources::testing {

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline ServiceSettings settings(std::optional<std::string> base_url, std::optional<double> timeout = std::nullopt) {
  ServiceSettings s;
  s.base_url = std::move(base_url);
  s.timeout = timeout;
  return s;
}

// "<level> <message>" per line, e.g. "error PubMed HTTP error 429: Too Many Requests".
using velmora::test::LogCapture;

// Hands each source it is given a terminal of its own and collects the lines written there; the
// sources are left without a terminal again when it goes, so it must not outlive them.
class TerminalCapture {
 public:
  TerminalCapture() = default;
  explicit TerminalCapture(DataSource& source) { hand(source); }
  template <class Source>
  explicit TerminalCapture(const std::unique_ptr<Source>& source) : TerminalCapture(*source) {}
  template <class Source>
  explicit TerminalCapture(const std::shared_ptr<Source>& source) : TerminalCapture(*source) {}
  TerminalCapture(const TerminalCapture&) = delete;
  TerminalCapture& operator=(const TerminalCapture&) = delete;
  ~TerminalCapture() {
    for (DataSource* source : sources_) source->set_terminal(nullptr);
  }

  void hand(DataSource& source) {
    source.set_terminal(&stream_);
    sources_.push_back(&source);
  }
  std::vector<std::string> lines() const { return split_lines(stream_.str()); }

 private:
  std::ostringstream stream_;
  std::vector<DataSource*> sources_;
};

// Starts far from 0, as the wall clock does; every sleep is recorded and moves the clock on.
struct FakeTime {
  double now = 1.7e9;
  std::vector<double> sleeps;

  template <class Source>
  void install(Source& source) {
    source.set_clock([this] { return now; });
    source.set_sleeper([this](double s) {
      sleeps.push_back(s);
      now += s;
    });
  }
};

// Whether lines holds exactly one line and it starts with prefix: how a source reports one failure.
inline ::testing::AssertionResult one_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  if (lines.size() != 1)
    return ::testing::AssertionFailure() << lines.size() << " lines where one starting \"" << prefix << "\" was due";
  if (lines[0].rfind(prefix, 0) != 0)
    return ::testing::AssertionFailure() << "\"" << lines[0] << "\" does not start with \"" << prefix << "\"";
  return ::testing::AssertionSuccess();
}

// A loopback stand-in for the service and the fake clock; `installed` gives a source built
// against the stand-in back with the clock put in.
struct ServiceFixture : ::testing::Test {
  velmora::test::HttpFake fake;
  FakeTime time;

  template <class Source>
  std::unique_ptr<Source> installed(std::unique_ptr<Source> source) {
    time.install(*source);
    return source;
  }
};

}  // namespace velmora::sdk::sources::testing
