// The vector artifact research.rva: one concept per finding of the workspace graph (at most 100)
// with its text, its confidence and a fixed vector of 384 values 0.1; no embedding is computed.
#include <cstdlib>

#include "platform/fs.h"
#include "velmora/core/finding_queries.h"
#include "velmora/core/graph_vocabulary.h"
#include "velmora/export/ascii_json.h"
#include "velmora/export/report_entry.h"
#include "platform/neo4j/value_json.h"

namespace velmora::export_::vector_artifact {

namespace {

// A finding's text through the finding queries' one fallback.
std::string findings_query() {
  namespace names = core::graph_vocabulary;
  return std::string("MATCH (f:") + names::kFinding + ")\nRETURN " + core::finding_queries::kFindingText +
         " as text, " + names::property("f", names::kConfidence) + " as conf\nLIMIT 100";
}

// A number as itself, a numeric text as the number it spells; anything else (a finding without a
// confidence, a word) as null, so that one finding does not cost the whole artifact.
Json confidence_value(const Json& conf) {
  if (conf.is_number()) return conf.get<double>();
  if (conf.is_string()) {
    const std::string text = conf.get<std::string>();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (!text.empty() && end && *end == '\0') return v;
  }
  return nullptr;
}

}  // namespace

class RVAGenerator {
 public:
  std::string generate(const core::Workspace& workspace, const std::string& output_path) const {
    auto graph = core::finding_queries::workspace_connection(workspace);
    Json doc = Json::object();
    doc["version"] = "1.0";
    doc["workspace"] = workspace.name();
    doc["concepts"] = Json::array();
    {
      auto session = graph->session();
      for (const auto& row : session->run(findings_query(), {})) {
        Json concept_record = Json::object();
        concept_record["text"] = platform::neo4j::to_json(row["text"]);
        concept_record["confidence"] = confidence_value(platform::neo4j::to_json(row["conf"]));
        concept_record["vector"] = Json::array();
        for (int i = 0; i < 384; ++i) concept_record["vector"].push_back(0.1);
        doc["concepts"].push_back(concept_record);
      }
      platform::fs::write_file_atomic(output_path, ascii_json(doc));
    }
    graph->close();
    return output_path;
  }
};

}  // namespace velmora::export_::vector_artifact

extern "C" void velmora_export_vector_artifact_generate(const velmora::core::Workspace& workspace,
                                                        const std::string& output_path,
                                                        velmora::platform::cli::Console& /*console*/,
                                                        std::string& result) {
  result = velmora::export_::vector_artifact::RVAGenerator().generate(workspace, output_path);
}
