// The functions and procedures the engine knows, by name: what the binder needs to check a
// call (arity, aggregate or not, procedure outputs). The executor implements them by id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::graphd::catalog {

enum class Scalar {
  Coalesce,
  Size,
  Length,
  Nodes,
  Relationships,
  Type,
  Labels,
  Keys,
  Properties,
  Id,
  ElementId,
  Exists,
  ToString,
  ToInteger,
  ToFloat,
  ToBoolean,
  ToLower,
  ToUpper,
  Trim,
  LTrim,
  RTrim,
  Replace,
  Substring,
  Split,
  Left,
  Right,
  Reverse,
  Head,
  Last,
  Tail,
  Range,
  Abs,
  Ceil,
  Floor,
  Round,
  Sqrt,
  Sign,
  Rand,
  DateTime,
  Date,
  LocalDateTime,
  Timestamp,
  StartNode,
  EndNode,
  IsEmpty,
  ToStringOrNull,
  ToIntegerOrNull,
  ToFloatOrNull,
  RandomUuid,
};

enum class Aggregate { Count, Collect, Sum, Avg, Min, Max };

struct FunctionInfo {
  const char* name;
  int id;
  int min_args, max_args;  // max -1: any number
  bool aggregate;
};

// Case-insensitive look-up; nullptr when unknown.
const FunctionInfo* find_function(std::string_view name);
// A function Neo4j has that this engine does not run (so the error can say so).
bool is_known_unsupported_function(std::string_view name);

struct ProcedureInfo {
  const char* name;
  int min_args, max_args;
  std::vector<std::string> outputs;
  bool writes;
};

const ProcedureInfo* find_procedure(std::string_view name);

}  // namespace velmora::graphd::catalog
