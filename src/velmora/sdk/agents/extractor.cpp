/*
 * Asks the model for findings in a passage of text and turns the items of its reply into finding
 * records. The extract method does the work: it fills the prompt, walks the reply, has the local
 * helpers build each record with its source and audit data, and sends events as it goes. The
 * helpers take the agent as a parameter because the base addresses for links are its public
 * fields. A context plays no part in the prompt and only receives the finished records. Both
 * process and extract_with_filter go through extract, the latter without a context.
 */
#include "velmora/sdk/agents/extractor.h"

#include "platform/text.h"

namespace velmora::sdk::agents {

namespace ptext = velmora::platform::text;
using structures::Finding;
using structures::FindingFields;

namespace {

constexpr const char* MODULE = "velmora.sdk.agents.extractor";
constexpr std::size_t TEXT_LIMIT = 2000;
// Bounds the reply items looked at, not the findings made. The prompt asks for up to 5, so this
// only matters when the model ignores that.
constexpr std::size_t REPLY_ITEMS = 10;
constexpr std::size_t HINT_COUNT = 3;
constexpr double DISCOVERY_CONFIDENCE = 0.7;

// The JSON keys named here are the ones the helpers below look up in each item, so renaming a
// field means changing both places. The text and analysis_hints placeholders must likewise match
// the keys extract passes to format_prompt.
constexpr std::string_view PROMPT = R"TEMPLATE(
Extract SPECIFIC, DATA-DRIVEN research findings from this text.

TEXT TO ANALYZE:
{text}

{analysis_hints}

CRITICAL REQUIREMENTS:
1. Each finding MUST contain CONCRETE DATA (numbers, percentages, measurements)
2. Extract ALL citation/source information for auditability
3. Be SPECIFIC - vague statements are NOT findings
4. Quality over quantity - only extract substantive findings

BAD FINDINGS (DO NOT EXTRACT):
- "This may have health implications" (too vague, no specific data)
- "Further research is needed" (not a finding)
- "There could be a connection" (speculative)

IMPORTANT: A finding is a specific fact, data point, or discovery extracted from the TEXT TO ANALYZE above.
Do NOT create findings that merely restate the research question or describe what we are trying to investigate - those are objectives, not discoveries.

GOOD FINDINGS (specific with data):
- "Hydra exhibit negligible senescence with mortality rate of 0.6% per year (Martinez 1998)"
- "FOXO3 gene variants associated with 2.7-fold increased odds of longevity (Willcox 2008)"
- "Telomerase activity in stem cells prevents telomere shortening at rate of 50-200bp per division"

For EACH finding, extract ALL metadata for full auditability:

REQUIRED FIELDS:
- statement: The core finding with specific data (1-2 sentences, factual, quotable)
- confidence: Your certainty level (0.0-1.0) based on evidence strength
- category: Type of finding (discovery|fact|statistic|mechanism|relationship|observation)
- tags: Array of 5-10 key scientific concepts/terms (for indexing and connections)
- reasoning: CRITICAL - Step-by-step explanation of HOW you derived this finding from the text:
  * What specific text/data led to this conclusion
  * What logical steps connected the evidence to the finding
  * Why this interpretation is correct (not alternative interpretations)
  * This MUST be grounded in the source text, not invented

AUDIT/SOURCE FIELDS (extract everything available):
- evidence: Direct quote or paraphrase from source supporting this
- source_quote: The exact text passage this finding was extracted from
- source_location: Where in the text (beginning/middle/end, paragraph number if clear)
- authors: Array of author names if mentioned ["Martinez D", "Willcox B"]
- publication: Journal or publication name
- year: Publication year if mentioned
- doi: DOI if mentioned
- pmid: PubMed ID if mentioned
- study_type: Type of study (meta-analysis|RCT|cohort|case-control|review|in-vitro|animal|computational)
- sample_size: Sample size if mentioned (e.g., "n=42", "1,234 participants")

Output as JSON array:
[
    {{
        "statement": "Specific finding with concrete data...",
        "confidence": 0.85,
        "category": "mechanism",
        "tags": ["telomere", "senescence", "stem cells", "aging", "TERT"],
        "reasoning": "1. The text explicitly states that 'hydra mortality remained constant at 0.6%'. 2. This directly measures senescence, which typically shows increasing mortality with age. 3. A constant mortality rate indicates negligible senescence by definition. 4. The 4-year study duration (Martinez 1998) provides longitudinal evidence.",
        "evidence": "Direct supporting evidence from text...",
        "source_quote": "The exact passage this was extracted from...",
        "source_location": "middle",
        "authors": ["Martinez D"],
        "publication": "Experimental Gerontology",
        "year": 1998,
        "doi": null,
        "pmid": "9580123",
        "study_type": "longitudinal",
        "sample_size": "n=145"
    }}
]

Extract up to 5 high-quality findings. Return empty array [] if no specific data found.
Include null for any audit fields not found in the text - this is important for tracking data completeness.
The reasoning field is MANDATORY - it ensures auditability and prevents downstream hallucination.
)TEMPLATE";

constexpr const char* SYSTEM_PROMPT =
    "You are an expert at extracting key findings from scientific research.\n"
    "Your role is to identify concrete discoveries, facts, and observations,\n"
    "assess their reliability, and structure them clearly. Be precise and factual.";

// A list in the bracket form the hints show: ['first', 'second'].
std::string bracket_list(const Json& entries) {
  // Text entries are quoted and an inner quote is escaped, so Hill's comes out as 'Hill\'s'; other
  // entries go in unquoted through value_text.
  std::string out = "[";
  bool first = true;
  for (const Json& entry : entries) {
    if (!first) out += ", ";
    first = false;
    if (entry.is_string()) {
      out += "'" + ptext::replace_all(entry.get<std::string>(), "'", "\\'") + "'";
    } else {
      out += value_text(entry);
    }
  }
  return out + "]";
}

// Gives an empty text, which leaves the prompt's hint line blank, when the analysis is null or
// empty or its assertions are missing, not an array or empty. Otherwise the first three assertions
// are shown in their given order.
std::string analysis_hints(const Json& analysis) {
  const Json* assertions = member(analysis, "assertions");
  if (analysis.empty() || !assertions || !assertions->is_array() || assertions->empty()) return "";
  Json taken = Json::array();
  for (const Json& a : *assertions) {
    if (taken.size() == HINT_COUNT) break;
    taken.push_back(a);
  }
  return "Analysis hints: " + bracket_list(taken);
}

// A PubMed id wins over a DOI when both are given. "PMID: 12345" loses its prefix and spaces and
// becomes pubmed_base_url + "12345/". A DOI that already starts with "http" is returned as it is,
// and a bare one is appended to doi_base_url. Nothing adds a slash in between, so both base
// addresses must end with one.
std::string source_address(const Json& item, const ExtractorAgent& agent) {
  if (is_given(item, "pmid")) {
    std::string id = value_text(item["pmid"]);
    id = ptext::replace_all(id, "PMID:", "");
    id = ptext::replace_all(id, "pmid:", "");
    return agent.pubmed_base_url + ptext::strip(id) + "/";
  }
  if (is_given(item, "doi")) {
    std::string doi = ptext::strip(value_text(item["doi"]));
    if (ptext::starts_with(doi, "http")) return doi;
    return agent.doi_base_url + doi;
  }
  return "";
}

// Collects the citation fields, then copies over only those that are not null. The title and url
// can still be present as empty texts, so a reference always has members and its presence alone
// does not show that a source was named.
Json source_reference(const Json& item, const ExtractorAgent& agent) {
  Json ref = Json::object();
  ref["source_type"] = "extracted";
  ref["title"] = is_given(item, "publication") ? item["publication"] : Json("");
  ref["url"] = source_address(item, agent);
  ref["authors"] = member_or(item, "authors", Json::array());
  for (const char* key : {"year", "doi", "pmid", "study_type", "sample_size"}) {
    ref[key] = member_or(item, key);
  }
  Json kept = Json::object();
  for (auto it = ref.begin(); it != ref.end(); ++it) {
    if (!it.value().is_null()) kept[it.key()] = it.value();
  }
  return kept;
}

// Nulls are kept here, unlike in source_reference, so a reader can tell which audit fields the
// text did not give. The elaboration flag is set on every record, whatever the item contains.
Json audit_metadata(const Json& item) {
  Json metadata = Json::object();
  metadata["source_quote"] = member_or(item, "source_quote");
  metadata["source_location"] = member_or(item, "source_location");
  metadata["extraction_method"] = "llm_extraction";
  metadata["needs_elaboration"] = true;
  metadata["study_type"] = member_or(item, "study_type");
  metadata["sample_size"] = member_or(item, "sample_size");
  return metadata;
}

// Reads the statement without checking for it, so the caller must have made sure that it is given,
// as extract does.
FindingPtr finding_from_item(const Json& item, const ExtractorAgent& agent, const std::optional<std::string>& parent_id,
                             const std::optional<std::string>& parent_type) {
  Json ref = source_reference(item, agent);
  // Only a title or authors make a reference worth storing; an item with just a year, DOI or
  // PubMed id gets an empty source list. The contains checks are needed because null members were
  // dropped from the reference.
  bool has_reference = (ref.contains("title") && !is_empty_value(ref["title"])) ||
                       (ref.contains("authors") && !is_empty_value(ref["authors"]));
  std::vector<Json> sources;
  if (has_reference) sources.push_back(ref);

  // The record holds its category as text, so a null category keeps the record's default.
  std::string category = "finding";
  if (const Json* c = member(item, "category"); c && !c->is_null()) category = value_text(*c);

  // The publication names the source when given; otherwise the item's own "source" key is tried,
  // which the prompt does not ask for.
  std::optional<std::string> source =
      is_given(item, "publication") ? optional_text(item, "publication") : optional_text(item, "source");

  // The explanation is left unset, in line with the needs_elaboration flag in the metadata.
  // Designated initializers must follow the declaration order of FindingFields, so a new field has
  // to go in at its declared place.
  return std::make_shared<Finding>(FindingFields{
      .statement = value_text(item["statement"]),
      .confidence = confidence_of(item, "confidence", 0.5, MODULE),
      .explanation = std::nullopt,
      .reasoning = optional_text(item, "reasoning"),
      .tags = tags_of(item, "tags"),
      .evidence = optional_text(item, "evidence"),
      .source_context = optional_text(item, "source_quote"),
      .category = std::move(category),
      .source = std::move(source),
      .sources = std::move(sources),
      .parent_id = parent_id,
      .parent_type = parent_type,
      .metadata = audit_metadata(item),
  });
}

}  // namespace

std::string_view ExtractorAgent::default_prompt_template() const { return PROMPT; }

std::string ExtractorAgent::_get_default_system_prompt() const { return SYSTEM_PROMPT; }

// Makes one model call on the shortened text and builds the records in a single pass. The parent
// id and type are not checked, just copied into each finding.
std::vector<FindingPtr> ExtractorAgent::extract(const std::string& text, ResearchContext* context, const Json& analysis,
                                                const std::optional<std::string>& parent_id,
                                                const std::optional<std::string>& parent_type) {
  std::string prompt =
      format_prompt({{"text", truncate_text(text, TEXT_LIMIT)}, {"analysis_hints", analysis_hints(analysis)}});
  Json items = extract_list(llm_generate(prompt));

  std::vector<FindingPtr> findings;
  std::size_t seen = 0;
  for (const Json& item : items) {
    // Skipped items use up the limit as well: with 12 items of which two among the first ten are
    // unusable, eight findings result and the last two items are never looked at.
    if (seen++ == REPLY_ITEMS) break;
    if (!item.is_object() || !is_given(item, "statement")) continue;
    FindingPtr finding = finding_from_item(item, *this, parent_id, parent_type);
    findings.push_back(finding);
    emit("Finding: " + first_chars(finding->statement, 100), "finding_created",
         {{"finding", finding},
          {"confidence", finding->confidence},
          {"tags_count", static_cast<int>(finding->tags.size())},
          {"has_source", !finding->sources.empty()},
          {"needs_elaboration", true}});
    // The bound is inclusive, so a finding at 0.7 sends both events and one at 0.69 only the
    // first.
    if (finding->confidence >= DISCOVERY_CONFIDENCE) {
      emit("Discovery: " + first_chars(finding->statement, 100), "discovery", {{"confidence", finding->confidence}});
    }
  }
  emit("Extracted " + std::to_string(findings.size()) + " findings", "findings_extracted",
       {{"findings_count", static_cast<int>(findings.size())}});
  // The buffer is filled last, so it does not yet hold these findings while their events are being
  // sent.
  if (context) {
    for (const FindingPtr& f : findings) context->add_finding(f);
  }
  return findings;
}

// Filters after the fact: the model call and the events cover the dropped findings too. The
// confidence bound is inclusive and categories must match exactly, including case. Absent
// categories mean no category filter, whereas a given but empty list matches nothing and drops
// every finding.
std::vector<FindingPtr> ExtractorAgent::extract_with_filter(const std::string& text, double min_confidence,
                                                            const std::optional<std::vector<std::string>>& categories) {
  std::vector<FindingPtr> kept;
  for (const FindingPtr& f : extract(text)) {
    if (f->confidence < min_confidence) continue;
    if (categories) {
      bool listed = false;
      for (const std::string& c : *categories) listed = listed || c == f->category;
      if (!listed) continue;
    }
    kept.push_back(f);
  }
  return kept;
}

// Passes neither an analysis nor a parent, so the prompt has no hints and the findings carry no
// parent link.
AgentOutput ExtractorAgent::process(const std::string& text, ResearchContext* context) {
  return extract(text, context);
}

}  // namespace velmora::sdk::agents
