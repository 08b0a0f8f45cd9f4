#include "graphd/function/catalog.h"

#include <cctype>

namespace velmora::graphd::catalog {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

#define SCALAR(n, e, lo, hi) \
  { n, static_cast<int>(Scalar::e), lo, hi, false }
#define AGG(n, e) \
  { n, static_cast<int>(Aggregate::e), 1, 1, true }

const FunctionInfo kFunctions[] = {
    SCALAR("coalesce", Coalesce, 1, -1),
    SCALAR("size", Size, 1, 1),
    SCALAR("length", Length, 1, 1),
    SCALAR("nodes", Nodes, 1, 1),
    SCALAR("relationships", Relationships, 1, 1),
    SCALAR("type", Type, 1, 1),
    SCALAR("labels", Labels, 1, 1),
    SCALAR("keys", Keys, 1, 1),
    SCALAR("properties", Properties, 1, 1),
    SCALAR("id", Id, 1, 1),
    SCALAR("elementId", ElementId, 1, 1),
    SCALAR("exists", Exists, 1, 1),
    SCALAR("toString", ToString, 1, 1),
    SCALAR("toInteger", ToInteger, 1, 1),
    SCALAR("toFloat", ToFloat, 1, 1),
    SCALAR("toBoolean", ToBoolean, 1, 1),
    SCALAR("toLower", ToLower, 1, 1),
    SCALAR("toUpper", ToUpper, 1, 1),
    SCALAR("lower", ToLower, 1, 1),
    SCALAR("upper", ToUpper, 1, 1),
    SCALAR("trim", Trim, 1, 1),
    SCALAR("ltrim", LTrim, 1, 1),
    SCALAR("rtrim", RTrim, 1, 1),
    SCALAR("replace", Replace, 3, 3),
    SCALAR("substring", Substring, 2, 3),
    SCALAR("split", Split, 2, 2),
    SCALAR("left", Left, 2, 2),
    SCALAR("right", Right, 2, 2),
    SCALAR("reverse", Reverse, 1, 1),
    SCALAR("head", Head, 1, 1),
    SCALAR("last", Last, 1, 1),
    SCALAR("tail", Tail, 1, 1),
    SCALAR("range", Range, 2, 3),
    SCALAR("abs", Abs, 1, 1),
    SCALAR("ceil", Ceil, 1, 1),
    SCALAR("floor", Floor, 1, 1),
    SCALAR("round", Round, 1, 2),
    SCALAR("sqrt", Sqrt, 1, 1),
    SCALAR("sign", Sign, 1, 1),
    SCALAR("rand", Rand, 0, 0),
    SCALAR("datetime", DateTime, 0, 1),
    SCALAR("date", Date, 0, 1),
    SCALAR("localdatetime", LocalDateTime, 0, 1),
    SCALAR("timestamp", Timestamp, 0, 0),
    SCALAR("startNode", StartNode, 1, 1),
    SCALAR("endNode", EndNode, 1, 1),
    SCALAR("isEmpty", IsEmpty, 1, 1),
    SCALAR("toStringOrNull", ToStringOrNull, 1, 1),
    SCALAR("toIntegerOrNull", ToIntegerOrNull, 1, 1),
    SCALAR("toFloatOrNull", ToFloatOrNull, 1, 1),
    SCALAR("randomUUID", RandomUuid, 0, 0),
    AGG("count", Count),
    AGG("collect", Collect),
    AGG("sum", Sum),
    AGG("avg", Avg),
    AGG("min", Min),
    AGG("max", Max),
};

}  // namespace

const FunctionInfo* find_function(std::string_view name) {
  for (const auto& f : kFunctions)
    if (iequals(f.name, name)) return &f;
  return nullptr;
}

bool is_known_unsupported_function(std::string_view name) {
  static const char* const kNames[] = {"duration",
                                       "time",
                                       "localtime",
                                       "point",
                                       "point.distance",
                                       "point.withinBBox",
                                       "distance",
                                       "stDev",
                                       "stDevP",
                                       "percentileCont",
                                       "percentileDisc",
                                       "sin",
                                       "cos",
                                       "tan",
                                       "asin",
                                       "acos",
                                       "atan",
                                       "atan2",
                                       "cot",
                                       "haversin",
                                       "degrees",
                                       "radians",
                                       "log",
                                       "log10",
                                       "exp",
                                       "e",
                                       "pi",
                                       "isNaN",
                                       "toBooleanList",
                                       "toIntegerList",
                                       "toFloatList",
                                       "toStringList",
                                       "toBooleanOrNull",
                                       "nullIf",
                                       "valueType",
                                       "char_length",
                                       "character_length",
                                       "normalize",
                                       "btrim",
                                       "isNormalized",
                                       "datetime.fromepoch",
                                       "datetime.fromepochmillis",
                                       "datetime.transaction",
                                       "datetime.statement",
                                       "datetime.realtime",
                                       "date.truncate",
                                       "datetime.truncate",
                                       "vector.similarity.cosine",
                                       "vector.similarity.euclidean",
                                       "graph.names",
                                       "graph.byName"};
  for (const char* n : kNames)
    if (iequals(n, name)) return true;
  return name.size() > 5 && iequals(name.substr(0, 5), "apoc.");
}

const ProcedureInfo* find_procedure(std::string_view name) {
  static const ProcedureInfo kProcedures[] = {
      {"db.labels", 0, 0, {"label"}, false},
      {"db.awaitIndexes", 0, 1, {}, false},
      {"db.awaitIndex", 1, 2, {}, false},
      {"apoc.merge.relationship", 5, 6, {"rel"}, true},
      {"apoc.export.cypher.all",
       1,
       2,
       {"file", "batches", "source", "format", "nodes", "relationships", "properties", "time", "rows", "batchSize",
        "cypherStatements", "nodeStatements", "relationshipStatements", "schemaStatements", "cleanupStatements"},
       false},
  };
  // Procedure names are case-sensitive in Neo4j.
  for (const auto& p : kProcedures)
    if (name == p.name) return &p;
  return nullptr;
}

}  // namespace velmora::graphd::catalog
