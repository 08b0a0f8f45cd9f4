#include "support/in_process.h"

#include <gtest/gtest.h>

#include <utility>

#include "velmora/command_core.h"

namespace velmora::test {

InProcessRun velmora_in_process(std::vector<std::string> args, utils::ContainerRuntime& runtime) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  InProcessRun r;
  r.status = command_core::run_command(std::move(args), {.runtime = &runtime});
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace velmora::test
