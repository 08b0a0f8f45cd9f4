// The research-tree file: a workspace's sub-questions (at most 20) as the nodes of a tree for
// visualising, version "1.0", type "research_tree", plain ASCII.
#include "velmora/export/report_entry.h"

#include "platform/fs.h"
#include "velmora/core/finding_queries.h"
#include "velmora/export/ascii_json.h"
#include "platform/neo4j/value_json.h"

namespace velmora::export_::vlmr_format {

std::string generate_vlmr_file(const core::Workspace& workspace, const std::string& output_path) {
  auto graph = core::finding_queries::workspace_connection(workspace);
  Json doc = Json::object();
  doc["version"] = "1.0";
  doc["type"] = "research_tree";
  doc["nodes"] = Json::array();
  doc["edges"] = Json::array();
  {
    auto session = graph->session();
    int position = 0;
    for (const auto& row : session->run("MATCH (q:SubQuestion)\nRETURN q.text as text\nLIMIT 20", {})) {
      Json node = Json::object();
      node["id"] = "node_" + std::to_string(position++);
      node["label"] = platform::neo4j::to_json(row["text"]);
      node["type"] = "question";
      doc["nodes"].push_back(node);
    }
  }
  // Written only once every row is read, so a failed query leaves no file.
  platform::fs::write_file_atomic(output_path, ascii_json(doc));
  graph->close();
  return output_path;
}

}  // namespace velmora::export_::vlmr_format

extern "C" void velmora_export_vlmr_format_generate(const velmora::core::Workspace& workspace,
                                                    const std::string& output_path,
                                                    velmora::platform::cli::Console& /*console*/, std::string& result) {
  result = velmora::export_::vlmr_format::generate_vlmr_file(workspace, output_path);
}
