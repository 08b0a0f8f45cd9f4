// The statement shapes the dump exporter writes, checked on a statement's syntax tree. A dump
// is checked statement by statement in order: a node may be found again (MERGE, the MATCH of a
// relationship statement) only on a label and key that a uniqueness constraint of the same dump
// declared before, so that each such statement reaches one node per row.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "graphd/parser/ast.h"

namespace velmora::graphd::tools {

class DumpShapes {
 public:
  // Why `st` is none of the exporter's shapes; empty when it is one.
  std::string refusal(const ast::Statement& st);

 private:
  std::string schema(const ast::SchemaCommand& s);
  std::string unwind(const std::vector<ast::ClausePtr>& c) const;
  std::string match(const std::vector<ast::ClausePtr>& c) const;
  std::string merge(const std::vector<ast::ClausePtr>& c) const;
  bool unique(const std::string& label, const std::string& key) const { return unique_keys_.count({label, key}) > 0; }

  std::set<std::pair<std::string, std::string>> unique_keys_;  // (label, property) declared unique
};

}  // namespace velmora::graphd::tools
