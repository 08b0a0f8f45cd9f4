// Extract structured findings from research text: each finding with the quote it came from,
// its place in the text and whatever citation data the text gives, ready for elaboration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/sdk/agents/base.h"

namespace velmora::sdk::agents {

class ExtractorAgent : public BaseSwarmAgent {
 public:
  using BaseSwarmAgent::BaseSwarmAgent;

  SwarmRole role() const override { return SwarmRole::EXTRACTOR; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // Findings built from one model reply, in reply order. Each is announced as it is built; with
  // a context they are appended to its findings buffer after the closing event. `analysis` is
  // the analyzer's mapping or null.
  std::vector<FindingPtr> extract(const std::string& text, ResearchContext* context = nullptr,
                                  const Json& analysis = Json(),
                                  const std::optional<std::string>& parent_id = std::nullopt,
                                  const std::optional<std::string>& parent_type = std::nullopt);

  // The findings of extract(text) of at least min_confidence and, when categories is given,
  // of one of those categories. Nothing is added to a context.
  std::vector<FindingPtr> extract_with_filter(const std::string& text, double min_confidence = 0.5,
                                              const std::optional<std::vector<std::string>>& categories = std::nullopt);

  // extract(text, context).
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;

  // Where a PubMed id and a DOI of an extracted source point.
  std::string pubmed_base_url = "https://pubmed.ncbi.nlm.nih.gov/";
  std::string doi_base_url = "https://doi.org/";
};

}  // namespace velmora::sdk::agents
