// The standard types, the built-in definitions and the community standard's file handling.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/standards/base.h"
#include "velmora/standards/builtin.h"
#include "velmora/standards/community.h"
#include "velmora/standards/generic.h"

namespace velmora::standards {
namespace {

namespace fs = std::filesystem;

TEST(StandardIds, OnlyPlainNamesWithAtMostOneOwner) {
  struct Case {
    const char* id;
    bool valid;
  };
  const Case cases[] = {
      {"generic/v1", true}, {"my-org/genomics", true}, {"solo", true},   {"a.b_c-d/E.1", true},
      {"", false},          {"a/b/c", false},          {"/abs", false},  {"trailing/", false},
      {"../etc", false},    {"org/..", false},         {".", false},     {"a b", false},
      {"a?x=1", false},     {"a#frag", false},         {"a%2Fb", false}, {"a\\b", false},
      {"naïve", false},     {"org/name\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_standard_id(c.id), c.valid) << c.id;
    if (!c.valid) {
      EXPECT_THROW(require_valid_standard_id(c.id), std::invalid_argument) << c.id;
    }
  }
}

TEST(RelationshipSpec, PatternsQuoteOnlyWhatIsNotAPlainIdentifier) {
  EXPECT_EQ((RelationshipSpec{"AUTHORED", "Author", "Paper"}.to_cypher_pattern()), "(Author)-[:AUTHORED]->(Paper)");
  EXPECT_EQ((RelationshipSpec{"HAS PART", "Big Thing", "x`y"}.to_cypher_pattern()),
            "(`Big Thing`)-[:`HAS PART`]->(`x``y`)");
  EXPECT_EQ(cypher_identifier("_Meta1"), "_Meta1");
  EXPECT_EQ(cypher_identifier("1st"), "`1st`");
  EXPECT_EQ(cypher_identifier(""), "``");
}

StandardDefinition mixed_definition() {
  StandardDefinition d = MedicalResearchV1().get_default_definition();
  d.id = "my-org/mixed";
  d.expected_relationships.emplace_back(Json{{"type", "HAS_VARIANT"}, {"from", "Gene"}, {"to", "Variant"}});
  d.expected_relationships.emplace_back(std::string("Gene->Variant"));
  d.use_cases.push_back("yes");  // a text that YAML would read as a flag unless quoted
  return d;
}

TEST(StandardDefinition, AFileReadsBackToAnEqualDefinition) {
  platform::fs::TempDir dir;
  for (const auto& definition : {mixed_definition(), WorkspaceStandard().definition()}) {
    WorkspaceStandard writer;
    writer.set_definition(definition);
    writer.save_to_file(dir / "std.yaml");
    WorkspaceStandard reader(dir / "std.yaml");
    EXPECT_EQ(reader.definition(), definition) << platform::fs::read_file(dir / "std.yaml");
  }
}

TEST(StandardDefinition, ThePlainDataIsKeyedByFieldName) {
  Json data = mixed_definition().to_yaml();
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "author", "description", "expected_labels",
                                            "expected_relationships", "expected_properties", "use_cases", "extends"}));
  EXPECT_EQ(data["expected_relationships"][3], (Json{{"type", "REPORTS"},
                                                     {"from_label", "Paper"},
                                                     {"to_label", "Finding"},
                                                     {"properties", {"confidence_level"}},
                                                     {"description", "Paper reports a finding"}}));
  EXPECT_EQ(data["expected_relationships"][9], (Json{{"type", "HAS_VARIANT"}, {"from", "Gene"}, {"to", "Variant"}}));
  EXPECT_EQ(data["expected_relationships"][10], "Gene->Variant");
  EXPECT_EQ(data["extends"], "generic/v1");
  EXPECT_TRUE(WorkspaceStandard().definition().to_yaml()["extends"].is_null());
}

TEST(StandardDefinition, DataThatIsNoDefinitionIsRefused) {
  const char* cases[] = {
      "just text",
      "- a\n- b\n",
      "version: '1'\nauthor: a\ndescription: d\n",             // no id
      "id: ../up\nversion: '1'\nauthor: a\ndescription: d\n",  // an id that is a path
      "id: a/b\nauthor: a\ndescription: d\n",                  // no version
      "id: a/b\nversion: [1]\nauthor: a\ndescription: d\n",    // a list for a text
      "id: a/b\nversion: '1'\nauthor: a\ndescription: d\nexpected_labels: Paper\n",
      "id: a/b\nversion: '1'\nauthor: a\ndescription: d\nexpected_labels: [{x: 1}]\n",
      "id: a/b\nversion: '1'\nauthor: a\ndescription: d\nexpected_relationships: {a: b}\n",
      "id: a/b\nversion: '1'\nauthor: a\ndescription: d\nexpected_relationships: [7]\n",
      "id: a/b\nversion: '1'\nauthor: a\ndescription: d\nexpected_relationships: [{from_label: A}]\n",
      "id: a/b\nversion: '1'\nauthor: a\ndescription: d\nexpected_properties: [Paper]\n",
  };
  for (const char* yaml : cases)
    EXPECT_THROW(StandardDefinition::from_yaml(platform::yaml::load(yaml)), std::invalid_argument) << yaml;

  // The smallest definition: the lists may be left out; a number reads as its text.
  auto d = StandardDefinition::from_yaml(platform::yaml::load("id: a/b\nversion: 1.0\nauthor: a\ndescription: d\n"));
  EXPECT_EQ(d.version, "1.0");
  EXPECT_TRUE(d.expected_labels.empty() && d.expected_relationships.empty() && d.expected_properties.empty());
  EXPECT_FALSE(d.extends.has_value());
}

TEST(MedicalResearchV1, DefinitionAsPublished) {
  MedicalResearchV1 standard;
  EXPECT_EQ(standard.standard_id(), "medical-research/v1");
  EXPECT_EQ(standard.version(), "1.0.0");
  EXPECT_EQ(standard.author(), "velmora-community");
  EXPECT_EQ(standard.description(), "Structure for medical research workspaces");
  const auto& d = standard.definition();
  EXPECT_EQ(d.expected_labels, (std::vector<std::string>{"Paper", "Author", "Disease", "Treatment", "Finding",
                                                         "ClinicalTrial", "Patient", "Gene"}));
  ASSERT_EQ(d.expected_relationships.size(), 9u);
  const auto& cites = std::get<RelationshipSpec>(d.expected_relationships[4]);
  EXPECT_EQ(cites, (RelationshipSpec{"CITES", "Paper", "Paper", {}, "Paper cites another paper"}));
  EXPECT_EQ(std::get<RelationshipSpec>(d.expected_relationships[8]).properties,
            (std::vector<std::string>{"association_type", "p_value"}));
  EXPECT_EQ(*d.properties_of("Finding"), (std::vector<std::string>{"description", "significance", "p_value"}));
  EXPECT_EQ(d.use_cases.size(), 6u);
  EXPECT_EQ(d.extends, "generic/v1");

  // Each call builds a new record.
  StandardDefinition changed = standard.get_default_definition();
  changed.expected_labels.clear();
  EXPECT_EQ(standard.get_default_definition().expected_labels.size(), 8u);
}

TEST(GenericStandardV1, IdentityAndNoMigration) {
  GenericStandardV1 generic;
  EXPECT_EQ(generic.standard_id(), "generic/v1");
  EXPECT_EQ(generic.version(), "1.0.0");
  EXPECT_EQ(generic.description(), "Basic Velmora standard with minimal requirements");
  EXPECT_EQ(generic.author(), "velmora");  // what makes it a built-in in the listings
  EXPECT_FALSE(generic.get_migration_guide("generic/v1").has_value());
  EXPECT_FALSE(generic.get_migration_guide("medical-research/v1").has_value());
}

TEST(GenericStandardV1, ParseLabels) {
  struct Case {
    const char* output;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"labels\n[\"Paper\", \"Author\"]\n", {"Paper", "Author"}},
      {"labels\n[]\n", {}},
      {"no list here", {}},
      {"] before [", {}},
      {"[\"A\",, \"B\",]", {"A", "B"}},
      {"[\"\"]", {""}},
      {"[\" spaced \"]", {" spaced "}},
      {"[\"a,b\"]", {"a", "b"}},  // nothing is unescaped
  };
  for (const auto& c : cases) EXPECT_EQ(GenericStandardV1::_parse_labels(c.output), c.labels) << c.output;
}

TEST(CommunityStandard, NeedsItsFile) {
  platform::fs::TempDir dir;
  try {
    CommunityStandard missing(dir / "none.yaml");
    FAIL() << "a missing file was accepted";
  } catch (const StandardFileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Standard file not found: " + (dir / "none.yaml").string());
  }
  fs::create_directories(dir / "folder.yaml");
  EXPECT_THROW(CommunityStandard(dir / "folder.yaml"), std::exception);

  std::ofstream(dir / "ok.yaml") << "id: me/mine\nversion: '2.0'\nauthor: me\ndescription: Mine\nextends: generic/v1\n";
  CommunityStandard mine(dir / "ok.yaml");
  EXPECT_EQ(mine.standard_id(), "me/mine");
  EXPECT_EQ(mine.version(), "2.0");
  EXPECT_EQ(mine.definition().extends, "generic/v1");

  StandardDefinition placeholder = mine.get_default_definition();
  EXPECT_EQ(placeholder.id, "community/unknown");
  EXPECT_EQ(placeholder.author, "community");
  EXPECT_EQ(placeholder.description, "Community standard (file required)");
  EXPECT_FALSE(placeholder.extends.has_value());
}

TEST(WorkspaceStandard, DocumentationTellsWhatIsExpected) {
  std::string doc = MedicalResearchV1().get_documentation();
  for (const char* part :
       {"medical-research/v1 (v1.0.0)", "Extends: generic/v1", "  - Paper (properties: doi, title, year, journal)",
        "  - (Author)-[:AUTHORED]->(Paper): Author wrote the paper",
        "  - (Treatment)-[:TREATS]->(Disease): Treatment is used for disease (properties: efficacy, evidence_level)",
        "  - Gene-disease associations"})
    EXPECT_NE(doc.find(part), std::string::npos) << part << "\n" << doc;
}

}  // namespace
}  // namespace velmora::standards
