// Core's name for the investigation graph's vocabulary, which lives below the storage layer so that
// its writers use the same names.
#pragma once

#include "velmora/types/graph_vocabulary.h"

namespace velmora::core {

namespace graph_vocabulary = types::graph_vocabulary;

}  // namespace velmora::core
