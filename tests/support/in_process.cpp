#include "support/in_process.h"

#include <utility>

#include "velmora/command_core.h"

namespace velmora::test {

InProcessRun velmora_in_process(std::vector<std::string> args, utils::ContainerRuntime& runtime) {
  platform::cli::Outcome outcome;
  command_core::run_command(std::move(args), {.runtime = &runtime, .output = &outcome});
  return {outcome.status, outcome.out, outcome.err};
}

}  // namespace velmora::test
