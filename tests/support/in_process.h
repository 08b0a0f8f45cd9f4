// A command line run through the velmora boundary inside the test's own process, with a runtime of
// the test's: what it printed (the boundary hands it its output; colour removed) and the status it
// ended with. A question it asks is refused, as at a closed standard input.
#pragma once

#include <string>
#include <vector>

#include "velmora/utils/container_runtime.h"

namespace velmora::test {

struct InProcessRun {
  int status = -1;
  std::string out, err;
};

// args: the command line without the program name.
InProcessRun velmora_in_process(std::vector<std::string> args, utils::ContainerRuntime& runtime);

}  // namespace velmora::test
