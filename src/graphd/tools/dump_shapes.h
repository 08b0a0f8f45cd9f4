// The statement shapes the dump exporter writes, checked on a statement's syntax tree. A dump
// is checked statement by statement in order. A node is found again (MERGE, the MATCH of a
// relationship statement) only by the import label and id, after the dump declared its own
// uniqueness constraint on them: each such statement reaches one node the dump itself made, never
// one the database held before. So the only constraint a dump may declare is that one; a
// constraint on any other label would outlive the dump and refuse the writes of whoever writes
// that label next.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "graphd/parser/ast.h"
#include "graphd/tools/dump_check.h"

namespace velmora::graphd::tools {

// What the runner of a dump is to know of the statement admitted last.
struct Admitted {
  // The import label's clean-up (its REMOVE, the DROP of its constraint), which the runner does
  // itself, whole, once every other statement ran: until then every node the dump made carries
  // the import label, so a dump that stops part-way is taken back by that label alone.
  bool clean_up = false;
  // A node made whole: its variable, to carry the import label too, and whether it is made by
  // MERGE (which then puts the label on only when it makes the node, never on one it finds).
  std::string whole_node;
  bool merged = false;
  DumpNodes made;
};

class DumpShapes {
 public:
  // Why `st` is none of the exporter's shapes; empty when it is one.
  std::string refusal(const ast::Statement& st);
  const Admitted& admitted() const { return admitted_; }
  DumpNodes take_made() { return std::move(admitted_.made); }

 private:
  std::string schema(const ast::SchemaCommand& s);
  std::string unwind(const std::vector<ast::ClausePtr>& c);
  std::string match(const std::vector<ast::ClausePtr>& c);
  std::string merge(const std::vector<ast::ClausePtr>& c);
  // Whether a node may be found again by this label and key: the import label and id, declared.
  bool found_again_by(const std::string& label, const std::string& key) const;

  bool import_key_declared_ = false;
  Admitted admitted_;
};

}  // namespace velmora::graphd::tools
