// The values a query sends and receives: the Bolt value types, under the driver's names.
#pragma once

#include "platform/bolt/value.h"

namespace velmora::platform::neo4j {

using Value = bolt::Value;
using List = bolt::List;
using Map = bolt::Map;
using Bytes = bolt::Bytes;
using Node = bolt::Node;
using Relationship = bolt::Relationship;
using Path = bolt::Path;
using Date = bolt::Date;
using Time = bolt::Time;
using LocalTime = bolt::LocalTime;
using LocalDateTime = bolt::LocalDateTime;
using DateTime = bolt::DateTime;
using Duration = bolt::Duration;
using Point = bolt::Point;
using TypeError = bolt::TypeError;

}  // namespace velmora::platform::neo4j
