/*
 * Checks the small building blocks that other code leans on: the error family, the interface
 * classes, the interface descriptors looked up by name, and the HTTP reply helpers. Most checks
 * run on plain values, with replies built in memory by reply(), so no server is contacted. The
 * three structs before the interface test are layered: each adds operations to the one before,
 * until one object satisfies two interfaces.
 */
#include <gtest/gtest.h>

#include "velmora/core/interfaces.h"
#include "velmora/errors.h"
#include "velmora/types/interfaces.h"
#include "velmora/utils/http.h"

namespace velmora {
namespace {

TEST(Errors, FamilyAndMessages) {
  // The sibling handler stands first because handlers are tried in order: if the two types were
  // related, it would win and fail the test.
  try {
    throw AgentNotFoundError("Agent demo not found");
  } catch (const InvalidAgentError&) {
    FAIL() << "siblings must not catch each other";
  } catch (const VelmoraError& e) {
    EXPECT_STREQ(e.what(), "Agent demo not found");
  }
  EXPECT_STREQ(InvalidAgentError("Agent x doesn't support queries").what(), "Agent x doesn't support queries");
  EXPECT_STREQ(RegistryError().what(), "");
  EXPECT_STREQ(InterfaceViolationError().what(), "");
  EXPECT_TRUE((std::is_base_of_v<std::exception, VelmoraError>));
}

// Implements query() but not schema(), so it stays abstract and shows that one missing operation
// is enough to prevent instantiation.
struct HalfQueryable : core::IQueryable {
  std::vector<Json> query(const std::string&) override { return {}; }
};
struct FullQueryable : HalfQueryable {
  Json schema() override { return Json::object(); }
};
struct ResearchAndQuery : FullQueryable, core::IResearchable {
  Json research(const std::string&) override { return Json::object(); }
  double validate(const Json&) override { return 0.5; }
};

TEST(Interfaces, AbstractClassesNeedEveryOperation) {
  EXPECT_TRUE(std::is_abstract_v<HalfQueryable>);
  EXPECT_FALSE(std::is_abstract_v<FullQueryable>);
  EXPECT_FALSE(std::is_abstract_v<ResearchAndQuery>);
  EXPECT_TRUE(std::is_abstract_v<core::IAnalyzable>);
  EXPECT_TRUE(std::is_abstract_v<core::IMergeable>);
}

TEST(Interfaces, StructuralNamesMatchExactly) {
  EXPECT_EQ(types::IQueryable.name, "IQueryable");
  EXPECT_EQ(types::IResearchable.name, "IResearchable");
  EXPECT_EQ(types::IMergeable.name, "IMergeable");
  // The lookup returns the address of the shared descriptor itself, so pointers can be compared.
  // Case and a trailing space both count, and a miss gives nullptr.
  EXPECT_EQ(types::interface_by_name("IMergeable"), &types::IMergeable);
  EXPECT_EQ(types::interface_by_name("iqueryable"), nullptr);
  EXPECT_EQ(types::interface_by_name("IQueryable "), nullptr);
}

platform::http::Response reply(long status, std::string body) {
  platform::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(HttpHelpers, SuccessIsTwoHundreds) {
  for (long s : {199L, 300L, 404L, 0L}) EXPECT_FALSE(utils::is_success_response(reply(s, ""))) << s;
  for (long s : {200L, 204L, 299L}) EXPECT_TRUE(utils::is_success_response(reply(s, ""))) << s;
}

TEST(HttpHelpers, JsonBodies) {
  EXPECT_EQ(utils::parse_json_response(reply(200, "")), Json::object());
  EXPECT_EQ(utils::parse_json_response(reply(200, "   ")), Json::object());
  EXPECT_EQ(utils::parse_json_response(reply(200, "{oops")), Json::object());
  EXPECT_EQ(utils::parse_json_response(reply(200, "[1,2]")), Json::array({1, 2}));
  // A literal null is valid JSON and is kept, while blank or unparsable bodies turn into an empty
  // object.
  EXPECT_TRUE(utils::parse_json_response(reply(200, "null")).is_null());
  EXPECT_EQ(utils::parse_json_response(reply(200, R"({"a":1})"))["a"], 1);
}

TEST(HttpHelpers, ErrorLine) {
  EXPECT_EQ(utils::error_response_line(reply(500, ""), "push"), "  Error push: 500 - ");
  EXPECT_EQ(utils::error_response_line(reply(404, "no\nsuch"), "fetch"), "  Error fetch: 404 - no\nsuch");
  // The escape byte comes out as the four visible characters \x1b, so a body cannot drive the
  // terminal, while the newline in the case above passes through unchanged.
  EXPECT_EQ(utils::error_response_line(reply(400, "\x1b[2Jwiped"), "pull"), "  Error pull: 400 - \\x1b[2Jwiped");
}

}  // namespace
}  // namespace velmora
