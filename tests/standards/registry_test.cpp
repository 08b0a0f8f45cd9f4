// The standards registry: built-in and community standards, the hierarchy, creation, and
// installation from a loopback stand-in for the hosted standards registry.
#include "velmora/standards/registry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"
#include "velmora/config.h"
#include "support/env_guard.h"
#include "support/http_fake.h"
#include "support/temp_home.h"

namespace velmora::standards {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using test::FakeReply;

// The lines of the registry's load, each ended as a console shows it.
std::string report(const StandardRegistry& registry) {
  std::string text;
  for (const auto& line : registry.load_report()) text += line + "\n";
  return text;
}

std::string definition(const std::string& id, const std::string& extends = "", const std::string& author = "someone") {
  std::string text = "id: " + id + "\nversion: '1.2'\nauthor: " + author + "\ndescription: About " + id +
                     "\nexpected_labels: [Gene]\n";
  if (!extends.empty()) text += "extends: " + extends + "\n";
  return text;
}

class Registry : public testing::Test {
 protected:
  fs::path folder() const { return home_ / ".velmora" / "standards"; }
  void place(const std::string& file, const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(folder() / file) << text;
  }
  test::TempHome home_;
  const config::Config global_;  // of the temporary home, which holds no configuration file
};

TEST_F(Registry, AFreshHomeHoldsTheBuiltInStandards) {
  StandardRegistry registry(global_);
  EXPECT_EQ(report(registry), "");
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(registry.list_all(), (Strings{"generic/v1", "medical-research/v1"}));
  EXPECT_EQ(registry.get_parent("medical-research/v1"), "generic/v1");
  EXPECT_FALSE(registry.get_parent("generic/v1"));
  EXPECT_EQ(registry.get_children("generic/v1"), (Strings{"medical-research/v1"}));
  EXPECT_TRUE(registry.get_children("medical-research/v1").empty());
  EXPECT_EQ(registry.get("nothing/here"), nullptr);

  auto summaries = registry.list_standards();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].type, "builtin");
  EXPECT_EQ(summaries[0].author, "velmora");
  EXPECT_FALSE(summaries[0].extends);
  EXPECT_EQ(summaries[1].type, "community");
  EXPECT_EQ(summaries[1].author, "velmora-community");
  EXPECT_EQ(summaries[1].extends, "generic/v1");
}

TEST_F(Registry, CommunityFiles) {
  place("b_grand.yaml", definition("b/grand", "medical-research/v1"));
  place("broken.yaml", "id: [not, text]\n");
  place("ignored.yml", definition("x/yml"));
  place("IGNORED.YAML", definition("x/caps"));
  place("generic.yaml", definition("generic/v1", "", "velmora"));
  place("medical.yaml", definition("medical-research/v1"));
  place("loop_a.yaml", definition("loop/a", "loop/b"));
  place("loop_b.yaml", definition("loop/b", "loop/a"));
  fs::create_directories(folder() / "sub");
  std::ofstream(folder() / "sub" / "deep.yaml") << definition("x/deep");

  StandardRegistry registry(global_);
  const std::string printed = report(registry);
  for (const char* id : {"b/grand", "generic/v1", "medical-research/v1", "loop/a", "loop/b"})
    EXPECT_NE(printed.find(std::string("Loaded community standard: ") + id + "\n"), std::string::npos) << id;
  EXPECT_NE(printed.find("Warning: Failed to load " + (folder() / "broken.yaml").string() + ": "), std::string::npos)
      << printed;

  // Community files replace built-ins in their place; the others follow in listing order.
  auto ids = registry.list_all();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(Strings(ids.begin(), ids.begin() + 2), (Strings{"generic/v1", "medical-research/v1"}));
  EXPECT_EQ(registry.get("generic/v1")->description(), "About generic/v1");
  EXPECT_EQ(registry.get("x/yml"), nullptr);
  EXPECT_EQ(registry.get("x/caps"), nullptr);
  EXPECT_EQ(registry.get("x/deep"), nullptr);
  // Filed again without a parent, medical-research keeps the one recorded for the built-in.
  EXPECT_EQ(registry.get_parent("medical-research/v1"), "generic/v1");

  EXPECT_TRUE(registry.is_compatible({"b/grand"}, "generic/v1"));  // two generations up
  EXPECT_TRUE(registry.is_compatible({"medical-research/v1"}, "generic/v1"));
  EXPECT_FALSE(registry.is_compatible({"generic/v1"}, "medical-research/v1"));
  EXPECT_FALSE(registry.is_compatible({}, "generic/v1"));
  EXPECT_TRUE(registry.is_compatible({"not/registered"}, "not/registered"));
  EXPECT_FALSE(registry.is_compatible({"loop/a"}, "generic/v1"));  // a circle of parents ends
  EXPECT_TRUE(registry.is_compatible({"loop/a"}, "loop/b"));
}

TEST_F(Registry, CreateWritesAndFilesACommunityStandard) {
  StandardRegistry registry(global_);
  fs::path path = registry.create_standard("my-org/genomics", "Genomics research");
  EXPECT_EQ(path, folder() / "my-org_genomics.yaml");
  EXPECT_EQ(registry.list_all().back(), "my-org/genomics");
  const auto* s = registry.get("my-org/genomics");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->version(), "1.0.0");
  EXPECT_EQ(s->author(), "community");
  EXPECT_TRUE(s->definition().expected_labels.empty());
  EXPECT_FALSE(registry.get_parent("my-org/genomics"));
  EXPECT_EQ(registry.list_standards().back().type, "community");

  registry.create_standard(
      "my-org/clinical", "Clinical", Strings{"Gene", ""},
      std::vector<RelationshipEntry>{Json{{"type", "HAS"}, {"from", "Gene"}, {"to", "Variant"}}, std::string("odd")},
      "medical-research/v1");
  EXPECT_EQ(registry.get_children("medical-research/v1"), (Strings{"my-org/clinical"}));
  EXPECT_TRUE(registry.is_compatible({"my-org/clinical"}, "generic/v1"));
  // What was written reads back in a new process's registry.
  StandardRegistry again(global_);
  EXPECT_EQ(again.get("my-org/clinical")->definition(), registry.get("my-org/clinical")->definition());

  registry.create_standard("my-org/empty-parent", "x", std::nullopt, std::nullopt, "");
  EXPECT_EQ(registry.get("my-org/empty-parent")->definition().extends, "");
  EXPECT_FALSE(registry.get_parent("my-org/empty-parent"));
}

TEST_F(Registry, CreateRefusals) {
  StandardRegistry registry(global_);
  registry.create_standard("a/b", "the first");
  const std::string before = platform::fs::read_file(folder() / "a_b.yaml");
  struct Case {
    const char* id;
    std::string message;
  };
  const Case cases[] = {
      {"generic/v1", "Standard generic/v1 already exists"},
      {"a/b", "Standard a/b already exists"},
      // Ids that differ only by "/" against "_" would share one file.
      {"a_b", "Standard file " + (folder() / "a_b.yaml").string() + " already holds standard a/b"},
      {"../escape",
       "Invalid standard id '../escape': use name or owner/name, made of letters, digits, '.', '_' and '-'"},
  };
  for (const auto& c : cases) {
    try {
      registry.create_standard(c.id, "second");
      ADD_FAILURE() << c.id << " was created";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(platform::fs::read_file(folder() / "a_b.yaml"), before);
  EXPECT_EQ(registry.get("a/b")->description(), "the first");
  EXPECT_FALSE(fs::exists(home_ / ".velmora" / "escape.yaml"));
}

class Install : public Registry {
 protected:
  void SetUp() override { env_.set("VELMORA_REGISTRY_URL", fake_.base_url()); }
  bool install(const std::string& id, const std::optional<std::string>& url = std::nullopt) {
    const auto outcome = registry_.install_from_registry(id, global_, url);
    printed_ = outcome.line + "\n";
    return outcome.installed;
  }
  Strings files() const {
    Strings names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  test::EnvGuard env_;
  test::HttpFake fake_;
  StandardRegistry registry_{global_};
  std::string printed_;
};

TEST_F(Install, ADefinitionFoundIsStoredAsReceivedAndFiled) {
  const std::string body = "# kept as sent\n" + definition("brenlow/medical-genomics", "medical-research/v1");
  fake_.reply("GET", "/standards/brenlow/medical-genomics/definition.yaml", 200, body);
  EXPECT_TRUE(install("brenlow/medical-genomics", ""));  // an empty address means the configured registry
  EXPECT_EQ(printed_, "Successfully installed: brenlow/medical-genomics\n");
  EXPECT_EQ(platform::fs::read_file(folder() / "brenlow_medical-genomics.yaml"), body);
  EXPECT_EQ(registry_.get("brenlow/medical-genomics")->version(), "1.2");
  EXPECT_TRUE(registry_.is_compatible({"brenlow/medical-genomics"}, "generic/v1"));

  // Installing again replaces the file and the standard.
  fake_.reply("GET", "/standards/brenlow/medical-genomics/definition.yaml", 200,
              definition("brenlow/medical-genomics") + "use_cases: [again]\n");
  EXPECT_TRUE(install("brenlow/medical-genomics", fake_.base_url()));
  EXPECT_EQ(registry_.get("brenlow/medical-genomics")->definition().use_cases, (Strings{"again"}));
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(Install, FailuresWriteNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string printed_start;
  };
  const Case cases[] = {
      {"404", 404, definition("x/std"), "Standard not found in registry: x/std\n"},
      {"500", 500, definition("x/std"), "Standard not found in registry: x/std\n"},
      {"204", 204, "", "Standard not found in registry: x/std\n"},
      {"not YAML", 200, "id: [unclosed", "Failed to install standard: "},
      {"YAML but no definition", 200, "<html>Not here</html>", "Failed to install standard: "},
      {"a definition with a path for its id", 200, definition("../../evil"),
       "Failed to install standard: Invalid standard id"},
  };
  for (const auto& c : cases) {
    fake_.reply("GET", "/standards/x/std/definition.yaml", c.status, c.body);
    EXPECT_FALSE(install("x/std")) << c.name;
    EXPECT_EQ(printed_.rfind(c.printed_start, 0), 0u) << c.name << ": " << printed_;
    EXPECT_EQ(files(), Strings{}) << c.name;
    EXPECT_EQ(registry_.get("x/std"), nullptr) << c.name;
  }
}

TEST_F(Install, UnsafeIdsAndAddressesAreRefusedBeforeAnyRequest) {
  for (const char* id : {"../../etc/passwd", "a/b/c", "a?b", "a#b", "a b", ""}) {
    EXPECT_FALSE(install(id)) << id;
    EXPECT_EQ(printed_.rfind("Failed to install standard: Invalid standard id", 0), 0u) << printed_;
  }
  EXPECT_FALSE(install("x/std", "http://registry.example.com"));
  EXPECT_EQ(printed_,
            "Failed to install standard: Refusing registry address http://registry.example.com: only https is "
            "allowed (http only for loopback)\n");
  EXPECT_EQ(fake_.count(), 0u);
  EXPECT_EQ(files(), Strings{});
}

TEST_F(Install, ADefinitionOfAnotherIdIsFiledUnderItsOwnId) {
  fake_.reply("GET", "/standards/asked/for/definition.yaml", 200, definition("actually/filed", "generic/v1"));
  EXPECT_TRUE(install("asked/for"));
  EXPECT_EQ(printed_, "Successfully installed: asked/for\n");
  EXPECT_EQ(files(), Strings{"asked_for.yaml"});
  EXPECT_EQ(registry_.get("asked/for"), nullptr);
  ASSERT_NE(registry_.get("actually/filed"), nullptr);
  EXPECT_EQ(registry_.get_parent("actually/filed"), "generic/v1");
  EXPECT_FALSE(registry_.get_parent("asked/for"));
  // The same answer again replaces that file: it holds the id the answer holds.
  fake_.reply("GET", "/standards/asked/for/definition.yaml", 200, definition("actually/filed"));
  EXPECT_TRUE(install("asked/for"));
}

TEST_F(Install, AFileOfAnotherIdIsNotReplaced) {
  registry_.create_standard("a/b", "the first");
  const std::string before = platform::fs::read_file(folder() / "a_b.yaml");
  fake_.reply("GET", "/standards/a_b/definition.yaml", 200, definition("a_b"));
  EXPECT_FALSE(install("a_b"));
  EXPECT_EQ(printed_, "Failed to install standard: Standard file " + (folder() / "a_b.yaml").string() +
                          " already holds standard a/b\n");
  EXPECT_EQ(platform::fs::read_file(folder() / "a_b.yaml"), before);
  EXPECT_EQ(registry_.get("a_b"), nullptr);
}

TEST_F(Install, RedirectsElsewhereAndOversizedDefinitionsWriteNothing) {
  test::HttpFake elsewhere("127.0.0.2");
  elsewhere.set_default({200, definition("x/std")});
  const std::string path = "/standards/x/std/definition.yaml";
  const std::string big = definition("x/std") + "notes: '" + std::string(2u << 20, 'n') + "'\n";
  FakeReply chunked{200, big};
  chunked.framing = FakeReply::Framing::chunked;
  struct Case {
    const char* name;
    FakeReply reply;
    std::string printed;
  };
  const std::string refused = "Failed to install standard: the registry redirected the definition to another origin\n";
  const std::string too_big =
      "Failed to install standard: the answer holds more than 1048576 bytes (1 MiB); the limit is set by limits.standard_bytes\n";
  const Case cases[] = {
      {"to another loopback host", {302, "", {{"Location", elsewhere.base_url() + path}}}, refused},
      {"to plain http off loopback", {301, "", {{"Location", "http://198.51.100.7" + path}}}, refused},
      {"2 MiB with its length", {200, big}, too_big},
      {"2 MiB in chunks", chunked, too_big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reply("GET", path, c.reply);
    EXPECT_FALSE(install("x/std"));
    EXPECT_EQ(printed_, c.printed);
    EXPECT_EQ(files(), Strings{});
    EXPECT_EQ(registry_.get("x/std"), nullptr);
  }
  EXPECT_EQ(elsewhere.count(), 0u);

  // Within the registry's origin a redirect is followed.
  fake_.reply("GET", path, 307, "", {{"Location", "/moved.yaml"}});
  fake_.reply("GET", "/moved.yaml", 200, definition("x/std"));
  EXPECT_TRUE(install("x/std"));
}

TEST_F(Registry, AStoredDefinitionPastTheLimitIsNotRead) {
  place("huge.yaml", definition("h/uge") + "notes: '" + std::string(2u << 20, 'n') + "'\n");
  place("small.yaml", definition("s/mall"));
  StandardRegistry registry(global_);
  EXPECT_NE(report(registry).find(
                "Warning: Failed to load " + (folder() / "huge.yaml").string() +
                ": the definition holds more than 1048576 bytes (1 MiB); the limit is set by limits.standard_bytes\n"),
            std::string::npos);
  EXPECT_EQ(registry.get("h/uge"), nullptr);
  EXPECT_NE(registry.get("s/mall"), nullptr);
}

TEST_F(Install, NoAnswerIsAFailure) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(fake_.port() == 1 ? 2 : 1);
  EXPECT_FALSE(install("x/std", closed));
  EXPECT_EQ(printed_.rfind("Failed to install standard: ", 0), 0u) << printed_;
  EXPECT_EQ(files(), Strings{});
}

}  // namespace
}  // namespace velmora::standards
