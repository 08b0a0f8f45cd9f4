// Values as the shell's plain output writes them: strings in double quotes, TRUE/FALSE/NULL,
// lists "[1, 2]", maps "{a: 1}", nodes "(:Label {p: 1})".
#pragma once

#include <string>

#include "platform/neo4j/types.h"

namespace velmora::graphd::tools {

std::string plain_text(const platform::neo4j::Value& v);

}  // namespace velmora::graphd::tools
