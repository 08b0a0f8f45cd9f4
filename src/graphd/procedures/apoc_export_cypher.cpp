// apoc.export.cypher.all in its cypher-shell form: schema, nodes, relationships and clean-up
// as statements ended by ";" and grouped by ":begin"/":commit", so that running the script
// into an empty database gives back the same graph.
//
// Nodes are tied to their relationships through a temporary label and id property (with a
// constraint on them for the look-ups), removed again at the end. Nodes of a label with a
// uniqueness constraint are merged on that key instead, so a script can be applied to a
// database that already holds some of them.
#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/procedures/procedures.h"

namespace velmora::graphd::procedures {

namespace {

const char* kImportLabel = "`UNIQUE IMPORT LABEL`";
const char* kImportId = "`UNIQUE IMPORT ID`";

[[noreturn]] void fail(const std::string& why) {
  throw CypherError(codes::kProcedureCallFailed, "Failed to invoke procedure `apoc.export.cypher.all`: " + why);
}

struct Config {
  bool stream = false;
  bool unwind = false;
  int64_t unwind_batch = 20;
  int64_t batch_size = 20000;
  bool if_not_exists = false;  // schema statements with IF NOT EXISTS, when the caller asks
};

Config read_config(const std::vector<Value>& args) {
  Config c;
  if (args.size() < 2 || args[1].is_null()) return c;
  if (!args[1].is_map()) fail("the configuration must be a map");
  const Map& m = args[1].as_map();
  auto get = [&](const char* k) -> const Value* {
    auto it = m.find(k);
    return it == m.end() || it->second.is_null() ? nullptr : &it->second;
  };
  if (auto* v = get("stream")) c.stream = v->is_bool() && v->as_bool();
  if (auto* v = get("format")) {
    if (!v->is_string() || v->as_string() != "cypher-shell")
      throw CypherError(
          codes::kNotSupported,
          "apoc.export.cypher.all with a format other than 'cypher-shell' is not supported by velmora-graphd");
  }
  if (auto* v = get("batchSize"); v && v->is_int() && v->as_int() > 0) c.batch_size = v->as_int();
  if (auto* v = get("ifNotExists")) c.if_not_exists = v->is_bool() && v->as_bool();
  if (auto* v = get("useOptimizations")) {
    if (!v->is_map()) fail("useOptimizations must be a map");
    const Map& o = v->as_map();
    auto t = o.find("type");
    std::string type = t != o.end() && t->second.is_string() ? t->second.as_string() : "UNWIND_BATCH";
    if (type == "UNWIND_BATCH")
      c.unwind = true;
    else if (type != "NONE")
      throw CypherError(codes::kNotSupported,
                        "apoc.export.cypher.all optimization " + type + " is not supported by velmora-graphd");
    auto s = o.find("unwindBatchSize");
    if (s != o.end() && s->second.is_int() && s->second.as_int() > 0) c.unwind_batch = s->second.as_int();
  }
  return c;
}

std::string props_literal(const storage::Graph& g, const storage::PropertyList& props, uint32_t skip = UINT32_MAX) {
  std::map<std::string, Value> sorted;
  for (const auto& [k, v] : props)
    if (k != skip) sorted.emplace(g.keys.name(k), v);
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ", ";
    first = false;
    out += quote_name(k) + ":" + cypher_literal(v);
  }
  return out + "}";
}

std::string labels_text(const storage::Graph& g, const std::vector<uint32_t>& labels) {
  std::string out;
  for (uint32_t l : labels) out += ":" + always_quote_name(g.labels.name(l));
  return out;
}

// How a node is found again by the relationship statements.
struct NodeKey {
  bool merged = false;  // by a unique key of one of its labels
  uint32_t label = 0, key = 0;
  Value value;
};

class Exporter {
 public:
  Exporter(const storage::Graph& g, const Config& c) : g_(g), c_(c) {}

  std::string run() {
    collect_keys();
    schema();
    if (c_.unwind) {
      nodes_unwind();
      rels_unwind();
    } else {
      nodes_plain();
      rels_plain();
    }
    cleanup();
    return out_;
  }

  int64_t batches = 0, nodes = 0, rels = 0, properties = 0;
  // Where each :begin ... :commit block of the script starts.
  const std::vector<size_t>& block_starts() const { return block_starts_; }

 private:
  void begin() {
    block_starts_.push_back(out_.size());
    out_ += ":begin\n";
    ++batches;
  }
  void commit() { out_ += ":commit\n"; }

  void collect_keys() {
    for (size_t id = 0; id < g_.node_slots(); ++id) {
      const storage::NodeRecord* n = g_.node(static_cast<int64_t>(id));
      if (!n) continue;
      NodeKey k;
      for (uint32_t l : n->labels) {
        for (const auto& r : g_.rules()) {
          if (!r.unique || r.label != l) continue;
          const std::string& name = g_.keys.name(r.key);
          if (name == "_id" || name == "properties") continue;
          if (const Value* v = storage::find_property(n->props, r.key)) {
            k = NodeKey{true, l, r.key, *v};
            break;
          }
        }
        if (k.merged) break;
      }
      if (!k.merged) uses_import_label_ = true;
      keys_.emplace(n->id, std::move(k));
    }
  }

  void schema() {
    std::string body;
    const char* if_not_exists = c_.if_not_exists ? " IF NOT EXISTS" : "";
    for (const auto& r : g_.rules()) {
      std::string label = always_quote_name(g_.labels.name(r.label)), key = always_quote_name(g_.keys.name(r.key));
      if (r.unique)
        body += "CREATE CONSTRAINT " + always_quote_name(r.name) + if_not_exists + " FOR (node:" + label +
                ") REQUIRE (node." + key + ") IS UNIQUE;\n";
      else
        body += "CREATE INDEX " + always_quote_name(r.name) + if_not_exists + " FOR (node:" + label + ") ON (node." +
                key + ");\n";
    }
    if (uses_import_label_)
      body += std::string("CREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:") + kImportLabel + ") REQUIRE (node." +
              kImportId + ") IS UNIQUE;\n";
    if (body.empty()) return;
    begin();
    out_ += body;
    commit();
    out_ += "CALL db.awaitIndexes(300);\n";
  }

  std::string key_ref(int64_t id) const {
    const NodeKey& k = keys_.at(id);
    if (k.merged) return "{" + quote_name(g_.keys.name(k.key)) + ":" + cypher_literal(k.value) + "}";
    return "{_id:" + std::to_string(id) + "}";
  }

  std::string key_match(const char* var, int64_t id) const {
    const NodeKey& k = keys_.at(id);
    std::string ref = std::string("row.") + var + ".";
    if (k.merged)
      return std::string("MATCH (") + var + ":" + always_quote_name(g_.labels.name(k.label)) + "{" +
             always_quote_name(g_.keys.name(k.key)) + ": " + ref + quote_name(g_.keys.name(k.key)) + "})";
    return std::string("MATCH (") + var + ":" + kImportLabel + "{" + kImportId + ": " + ref + "_id})";
  }

  void nodes_unwind() {
    // Group by label set and by how the node is keyed; one UNWIND statement per batch.
    std::map<std::pair<std::vector<uint32_t>, std::pair<int64_t, int64_t>>, std::vector<int64_t>> groups;
    for (size_t id = 0; id < g_.node_slots(); ++id) {
      const storage::NodeRecord* n = g_.node(static_cast<int64_t>(id));
      if (!n) continue;
      const NodeKey& k = keys_.at(n->id);
      std::pair<int64_t, int64_t> kind =
          k.merged ? std::pair<int64_t, int64_t>{k.label, k.key} : std::pair<int64_t, int64_t>{-1, -1};
      groups[{n->labels, kind}].push_back(n->id);
    }
    for (const auto& [group, ids] : groups) {
      for (size_t b = 0; b < ids.size(); b += static_cast<size_t>(c_.unwind_batch)) {
        size_t e = std::min(ids.size(), b + static_cast<size_t>(c_.unwind_batch));
        std::string rows;
        const NodeKey& first = keys_.at(ids[b]);
        for (size_t i = b; i < e; ++i) {
          const storage::NodeRecord* n = g_.node(ids[i]);
          const NodeKey& k = keys_.at(n->id);
          if (i > b) rows += ", ";
          if (k.merged)
            rows += "{" + quote_name(g_.keys.name(k.key)) + ":" + cypher_literal(k.value) +
                    ", properties:" + props_literal(g_, n->props, k.key) + "}";
          else
            rows += "{_id:" + std::to_string(n->id) + ", properties:" + props_literal(g_, n->props) + "}";
          ++nodes;
          properties += static_cast<int64_t>(n->props.size());
        }
        begin();
        out_ += "UNWIND [" + rows + "] AS row\n";
        std::vector<uint32_t> extra;
        if (first.merged) {
          for (uint32_t l : group.first)
            if (l != first.label) extra.push_back(l);
          std::string key = g_.keys.name(first.key);
          out_ += "MERGE (n:" + always_quote_name(g_.labels.name(first.label)) + "{" + always_quote_name(key) +
                  ": row." + quote_name(key) + "}) SET n += row.properties";
        } else {
          extra = group.first;
          out_ += std::string("CREATE (n:") + kImportLabel + "{" + kImportId + ": row._id}) SET n += row.properties";
        }
        if (!extra.empty()) out_ += " SET n" + labels_text(g_, extra);
        out_ += ";\n";
        commit();
      }
    }
  }

  void rels_unwind() {
    std::map<std::tuple<uint32_t, bool, int64_t, bool, int64_t>, std::vector<int64_t>> groups;
    for (size_t id = 0; id < g_.rel_slots(); ++id) {
      const storage::RelRecord* r = g_.rel(static_cast<int64_t>(id));
      if (!r) continue;
      const NodeKey &s = keys_.at(r->start), &e = keys_.at(r->end);
      groups[{r->type, s.merged, s.merged ? (int64_t{s.label} << 32 | s.key) : -1, e.merged,
              e.merged ? (int64_t{e.label} << 32 | e.key) : -1}]
          .push_back(r->id);
    }
    for (const auto& [group, ids] : groups) {
      for (size_t b = 0; b < ids.size(); b += static_cast<size_t>(c_.unwind_batch)) {
        size_t e = std::min(ids.size(), b + static_cast<size_t>(c_.unwind_batch));
        std::string rows;
        for (size_t i = b; i < e; ++i) {
          const storage::RelRecord* r = g_.rel(ids[i]);
          if (i > b) rows += ", ";
          rows += "{start: " + key_ref(r->start) + ", end: " + key_ref(r->end) +
                  ", properties:" + props_literal(g_, r->props) + "}";
          ++rels;
          properties += static_cast<int64_t>(r->props.size());
        }
        const storage::RelRecord* first = g_.rel(ids[b]);
        begin();
        out_ += "UNWIND [" + rows + "] AS row\n";
        out_ += key_match("start", first->start) + "\n" + key_match("end", first->end) + "\n";
        out_ += "CREATE (start)-[r:" + always_quote_name(g_.types.name(first->type)) +
                "]->(end) SET r += row.properties;\n";
        commit();
      }
    }
  }

  void statement_batch(std::vector<std::string>& statements) {
    for (size_t b = 0; b < statements.size(); b += static_cast<size_t>(c_.batch_size)) {
      begin();
      for (size_t i = b; i < std::min(statements.size(), b + static_cast<size_t>(c_.batch_size)); ++i)
        out_ += statements[i];
      commit();
    }
  }

  void nodes_plain() {
    std::vector<std::string> statements;
    for (size_t id = 0; id < g_.node_slots(); ++id) {
      const storage::NodeRecord* n = g_.node(static_cast<int64_t>(id));
      if (!n) continue;
      const NodeKey& k = keys_.at(n->id);
      ++nodes;
      properties += static_cast<int64_t>(n->props.size());
      if (k.merged) {
        std::string key = g_.keys.name(k.key);
        std::vector<uint32_t> extra;
        for (uint32_t l : n->labels)
          if (l != k.label) extra.push_back(l);
        std::string s = "MERGE (n:" + always_quote_name(g_.labels.name(k.label)) + "{" + always_quote_name(key) + ":" +
                        cypher_literal(k.value) + "}) SET n += " + props_literal(g_, n->props, k.key);
        if (!extra.empty()) s += " SET n" + labels_text(g_, extra);
        statements.push_back(s + ";\n");
      } else {
        std::string props = props_literal(g_, n->props);
        props.pop_back();
        props += std::string(props.size() > 1 ? ", " : "") + kImportId + ":" + std::to_string(n->id) + "}";
        statements.push_back("CREATE (" + labels_text(g_, n->labels) + ":" + kImportLabel + " " + props + ");\n");
      }
    }
    statement_batch(statements);
  }

  std::string plain_match(const char* var, int64_t id) const {
    const NodeKey& k = keys_.at(id);
    if (k.merged)
      return std::string("(") + var + ":" + always_quote_name(g_.labels.name(k.label)) + "{" +
             always_quote_name(g_.keys.name(k.key)) + ":" + cypher_literal(k.value) + "})";
    return std::string("(") + var + ":" + kImportLabel + "{" + kImportId + ":" + std::to_string(id) + "})";
  }

  void rels_plain() {
    std::vector<std::string> statements;
    for (size_t id = 0; id < g_.rel_slots(); ++id) {
      const storage::RelRecord* r = g_.rel(static_cast<int64_t>(id));
      if (!r) continue;
      ++rels;
      properties += static_cast<int64_t>(r->props.size());
      std::string s = "MATCH " + plain_match("n1", r->start) + ", " + plain_match("n2", r->end) +
                      " CREATE (n1)-[r:" + always_quote_name(g_.types.name(r->type));
      if (!r->props.empty()) s += " " + props_literal(g_, r->props);
      statements.push_back(s + "]->(n2);\n");
    }
    statement_batch(statements);
  }

  void cleanup() {
    if (!uses_import_label_) return;
    int64_t imported = 0;
    for (const auto& [id, k] : keys_) imported += k.merged ? 0 : 1;
    for (int64_t done = 0; done < imported; done += 20000) {
      begin();
      out_ += std::string("MATCH (n:") + kImportLabel + ")  WITH n LIMIT 20000 REMOVE n:" + kImportLabel +
              " REMOVE n." + kImportId + ";\n";
      commit();
    }
    begin();
    out_ += "DROP CONSTRAINT UNIQUE_IMPORT_NAME;\n";
    commit();
  }

  const storage::Graph& g_;
  const Config& c_;
  std::string out_;
  std::map<int64_t, NodeKey> keys_;
  bool uses_import_label_ = false;
  std::vector<size_t> block_starts_;
};

// The streamed script, in rows of whole :begin ... :commit blocks, each row of about
// batchSize statements (a block is never split).
std::vector<std::string> script_rows(const std::string& script, const std::vector<size_t>& starts, int64_t batch_size) {
  std::vector<std::string> rows;
  std::string row;
  int64_t statements = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t begin = i == 0 ? 0 : starts[i];
    size_t end = i + 1 < starts.size() ? starts[i + 1] : script.size();
    std::string_view block(script.data() + begin, end - begin);
    for (size_t at = block.find(";\n"); at != std::string_view::npos; at = block.find(";\n", at + 2)) ++statements;
    row += block;
    if (statements >= batch_size || i + 1 == starts.size()) {
      rows.push_back(std::move(row));
      row.clear();
      statements = 0;
    }
  }
  if (!row.empty() || (rows.empty() && !script.empty())) rows.push_back(row.empty() ? script : row);
  return rows;
}

// Export files go below the import directory only; the container path the system names
// ("/var/lib/neo4j/import/...") maps onto it.
std::filesystem::path export_target(const std::filesystem::path& import_dir, const std::string& name) {
  if (import_dir.empty())
    fail("Export to files not enabled, please set apoc.export.file.enabled=true in your apoc.conf");
  std::string rel = name;
  for (const char* prefix : {"file:///var/lib/neo4j/import/", "/var/lib/neo4j/import/", "file://"})
    if (rel.rfind(prefix, 0) == 0) rel = rel.substr(std::string(prefix).size());
  std::filesystem::path p(rel);
  if (rel.empty() || p.is_absolute()) fail("the file must lie in the import directory: " + name);
  for (const auto& part : p)
    if (part == "..") fail("the file must lie in the import directory: " + name);
  return import_dir / p;
}

void write_whole(const std::filesystem::path& target, const std::string& text) {
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    fail("cannot write " + target.string());
  }
}

}  // namespace

Records apoc_export_cypher_all(const std::vector<Value>& args, exec::ExecContext& ctx) {
  auto started = std::chrono::steady_clock::now();
  Config cfg = read_config(args);
  std::string file = !args.empty() && args[0].is_string() ? args[0].as_string() : "";
  if (!cfg.stream && file.empty()) fail("a file name is needed unless {stream: true} is given");
  std::filesystem::path target;
  if (!cfg.stream) target = export_target(ctx.import_dir, file);
  Exporter ex(ctx.g, cfg);
  std::string script = ex.run();
  if (!cfg.stream) write_whole(target, script);
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::string source = "database: nodes(" + std::to_string(ex.nodes) + "), rels(" + std::to_string(ex.rels) + ")";
  auto record = [&](Value statements) {
    return std::vector<Value>{cfg.stream ? Value() : Value(file),
                              Value(ex.batches),
                              Value(source),
                              Value("cypher"),
                              Value(ex.nodes),
                              Value(ex.rels),
                              Value(ex.properties),
                              Value(ms),
                              Value(ex.nodes + ex.rels),
                              Value(cfg.batch_size),
                              std::move(statements),
                              Value(),
                              Value(),
                              Value(),
                              Value()};
  };
  if (!cfg.stream) return {record(Value())};
  Records out;
  for (auto& part : script_rows(script, ex.block_starts(), cfg.batch_size))
    out.push_back(record(Value(std::move(part))));
  if (out.empty()) out.push_back(record(Value(std::string())));
  return out;
}

}  // namespace velmora::graphd::procedures
