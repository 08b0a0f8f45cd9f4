// Values between the engine and the wire: engine values out as Bolt values, query parameters
// in as engine values.
#pragma once

#include "graphd/value.h"
#include "platform/bolt/value.h"

namespace velmora::graphd::server {

platform::bolt::Value to_bolt(const Value& v);
// Throws platform::bolt::ServerFailure (a TypeError status) for a type the engine does not hold.
Value from_bolt(const platform::bolt::Value& v);
Map parameters_from_bolt(const platform::bolt::Map& m);

}  // namespace velmora::graphd::server
