// Tests of the knowledge commands on one velmora-graphd that the suite shares, emptied before
// each test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/graphd_server.h"

namespace velmora::test {

class GraphdFixture : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (GraphdServer::available()) suite_ = std::make_unique<GraphdSuite>("UTC");
  }
  static void TearDownTestSuite() { suite_.reset(); }
  // Derived fixtures call this first and return when IsSkipped().
  void SetUp() override {
    if (!suite_) GTEST_SKIP() << "velmora-graphd has not been built";
    suite_->clear();
  }
  // The first column of the first row: a count(...) query's answer.
  static std::int64_t count(const std::string& query) { return suite_->run(query).front()[0].as_int(); }

  static inline std::unique_ptr<GraphdSuite> suite_;
};

}  // namespace velmora::test
