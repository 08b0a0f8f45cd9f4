// The capabilities an agent class can declare by deriving from them. Every operation is pure,
// so a class that leaves one unimplemented cannot be instantiated.
#pragma once

#include <string>
#include <vector>

#include "platform/json.h"

namespace velmora::core {

// An agent that queries a knowledge graph: runs Cypher and describes its graph.
class IQueryable {
 public:
  virtual ~IQueryable() = default;
  virtual std::vector<Json> query(const std::string& cypher) = 0;
  virtual Json schema() = 0;
};

// An agent that conducts research: investigates questions and validates findings.
class IResearchable {
 public:
  virtual ~IResearchable() = default;
  virtual Json research(const std::string& question) = 0;
  virtual double validate(const Json& finding) = 0;
};

// An agent that merges knowledge from several sources and resolves their conflicts.
class IMergeable {
 public:
  virtual ~IMergeable() = default;
  virtual Json merge(const std::vector<Json>& sources) = 0;
  virtual Json resolve_conflicts(const std::vector<Json>& conflicts) = 0;
};

// An agent that analyses data and summarises what it found.
class IAnalyzable {
 public:
  virtual ~IAnalyzable() = default;
  virtual Json analyze(const Json& data) = 0;
  virtual std::string summarize() = 0;
};

}  // namespace velmora::core
