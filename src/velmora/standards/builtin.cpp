#include "velmora/standards/builtin.h"

namespace velmora::standards {

StandardDefinition MedicalResearchV1::get_default_definition() const {
  StandardDefinition d;
  d.id = "medical-research/v1";
  d.version = "1.0.0";
  d.author = "velmora-community";
  d.description = "Structure for medical research workspaces";
  d.expected_labels = {"Paper", "Author", "Disease", "Treatment", "Finding", "ClinicalTrial", "Patient", "Gene"};
  d.expected_relationships = {
      RelationshipSpec{"AUTHORED", "Author", "Paper", {}, "Author wrote the paper"},
      RelationshipSpec{"STUDIES", "Paper", "Disease", {}, "Paper studies a disease"},
      RelationshipSpec{"EVALUATES", "Paper", "Treatment", {}, "Paper evaluates a treatment"},
      RelationshipSpec{"REPORTS", "Paper", "Finding", {"confidence_level"}, "Paper reports a finding"},
      RelationshipSpec{"CITES", "Paper", "Paper", {}, "Paper cites another paper"},
      RelationshipSpec{
          "TREATS", "Treatment", "Disease", {"efficacy", "evidence_level"}, "Treatment is used for disease"},
      RelationshipSpec{
          "PARTICIPATED_IN", "Patient", "ClinicalTrial", {"enrollment_date", "arm"}, "Patient participated in trial"},
      RelationshipSpec{"TARGETS", "Treatment", "Gene", {}, "Treatment targets specific gene"},
      RelationshipSpec{
          "ASSOCIATED_WITH", "Gene", "Disease", {"association_type", "p_value"}, "Gene is associated with disease"},
  };
  d.expected_properties = {
      {"Paper", {"doi", "title", "year", "journal"}},
      {"Author", {"name", "orcid", "affiliation"}},
      {"Disease", {"name", "icd_code"}},
      {"Treatment", {"name", "type", "drug_class"}},
      {"Finding", {"description", "significance", "p_value"}},
      {"ClinicalTrial", {"trial_id", "phase", "status"}},
      {"Patient", {"patient_id", "age", "sex"}},
      {"Gene", {"symbol", "entrez_id", "chromosome"}},
  };
  d.use_cases = {"Medical literature analysis", "Clinical trial tracking",   "Treatment effectiveness research",
                 "Disease-treatment mapping",   "Gene-disease associations", "Research collaboration networks"};
  d.extends = "generic/v1";
  return d;
}

}  // namespace velmora::standards
