// The merger registry client against a loopback registry: the two requests, and installs of good
// and hostile package archives into a temporary product home.
#include "velmora/registry/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/archive_builder.h"
#include "support/env_guard.h"
#include "support/http_fake.h"
#include "support/temp_home.h"

namespace velmora::registry {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::ArchiveFormat;
using test::make_archive;

// Every path below root, relative, sorted; folders end in "/".
std::vector<std::string> tree(const fs::path& root) {
  // Errors go into ec instead of being thrown, so a root that doesn't exist gives an empty list,
  // and a failure part-way ends the walk with what was collected so far.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    // is_directory() follows symbolic links, so the extra check lists a link to a folder without
    // the slash and keeps it distinct from a real folder.
    out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Members are initialised in the order they are declared, and client_ needs both others: the
// temporary home must be in place before its Config is built, and registry_ must be listening
// before its address is read. Keep client_ last.
class MergerRegistryTest : public testing::Test {
 protected:
  fs::path mergers() const { return home_ / ".velmora" / "mergers"; }
  // Sets the registry's answer for one package version. The path must match what install() asks
  // for, and an install without a version asks for "latest".
  void offer(const std::string& id, const std::string& version, const std::string& bytes, int status = 200) {
    registry_.reply("GET", "/mergers/" + id + "/" + version + "/download", status, bytes,
                    {{"Content-Type", "application/gzip"}});
  }

  test::TempHome home_;
  test::HttpFake registry_;
  // On the temporary home, which holds no configuration file.
  MergerRegistry client_{config::Config(), registry_.base_url()};
};

TEST_F(MergerRegistryTest, AnEmptyAddressMeansTheConfiguredRegistryAndNothingIsCreated) {
  platform::fs::ensure_dir(home_ / ".velmora");
  // The file has to be written before the Config below is constructed, or the configured address
  // would not be found in it.
  platform::fs::write_file_atomic(home_ / ".velmora" / "config.yaml", "registry: https://configured.example.org/\n");
  const config::Config global;
  {
    // The variable wins over the address in config.yaml. The enclosing block ends this guard's
    // life before the next guard changes the same variable.
    test::EnvGuard env("VELMORA_REGISTRY_URL", "https://mergers.example.org");
    MergerRegistry r(global, "");
    EXPECT_EQ(r.registry_url, "https://mergers.example.org");
    EXPECT_EQ(r.local_cache, mergers());
  }
  // Unsets the variable, so that one present in the environment of the test run can't hide the
  // configured address.
  test::EnvGuard unset("VELMORA_REGISTRY_URL", std::nullopt);
  // The file gives the address with a trailing slash and the client holds it without one, so paths
  // such as "/mergers" can be appended directly.
  EXPECT_EQ(MergerRegistry(global, "").registry_url, "https://configured.example.org");
  EXPECT_FALSE(fs::exists(mergers()));
}

TEST_F(MergerRegistryTest, SearchSendsTheStandardOnlyWhenGivenAndYieldsAnyJsonBody) {
  registry_.reply("GET", "/mergers", 200, R"([{"id": "plain"}])");
  EXPECT_EQ(client_.search(), Json::parse(R"([{"id": "plain"}])"));
  // The status of a listing doesn't decide the outcome: a 503 whose body parses as JSON is
  // returned like any other answer.
  registry_.reply("GET", "/mergers", 503, R"({"error": "maintenance"})");
  EXPECT_EQ(client_.get_compatible_mergers("generic/v1"), Json::parse(R"({"error": "maintenance"})"));
  registry_.reply("GET", "/mergers", 200, "[]");
  // An empty standard counts as none given, so the request carries no query at all rather than
  // "standard=".
  EXPECT_EQ(client_.search(std::string()), Json::array());
  const auto requests = registry_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "");
  // The slash in "generic/v1" travels as %2F, and param() gives back the decoded text.
  EXPECT_EQ(requests[1].query, "standard=generic%2Fv1");
  EXPECT_EQ(requests[1].param("standard"), "generic/v1");
  EXPECT_EQ(requests[2].query, "");

  // A body that isn't JSON is an error even with status 200. This search comes after the request
  // count was checked, so it doesn't disturb the three above.
  registry_.reply("GET", "/mergers", 200, "<html>");
  EXPECT_THROW(client_.search(), std::runtime_error);
}

TEST_F(MergerRegistryTest, UnsafeNamesAndAddressesAreRefusedBeforeAnyRequest) {
  // Both parts become a URL segment and a folder name, so empty names, dot names and slashes are
  // refused in either. An empty version is an error too and doesn't stand for "latest".
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", "1.0"}, {".", "1.0"}, {"..", "1.0"}, {"a/b", "1.0"}, {"plain", ""}, {"plain", ".."}, {"plain", "1/../.."}};
  for (const auto& [id, version] : names)
    EXPECT_THROW(client_.install(id, version), std::invalid_argument) << id << " " << version;
  // Plain http to a host off loopback is refused by search() and install() alike, though
  // constructing the client with such an address succeeds.
  MergerRegistry plain_http(config::Config(), "http://registry.example.org");
  EXPECT_THROW(plain_http.search(), std::invalid_argument);
  EXPECT_THROW(plain_http.install("plain"), std::invalid_argument);
  // No request reached the registry and no folder was made, which shows that the names were
  // checked before any work began.
  EXPECT_EQ(registry_.count(), 0u);
  EXPECT_FALSE(fs::exists(mergers()));
}

TEST_F(MergerRegistryTest, GoodArchivesAreUnpackedBesideTheirStoredBytes) {
  const std::vector<ArchiveEntry> entries = {
      {"merger.yaml", "name: plain\n"}, {"lib/", "", ArchiveEntry::dir, 0755}, {"lib/merge.py", "X = 1\n"}};
  // The second round installs over the folder left by the first, so the listings below must hold
  // for a fresh install and for a repeated one.
  for (ArchiveFormat format : {ArchiveFormat::tar_gz, ArchiveFormat::tar}) {
    SCOPED_TRACE(format == ArchiveFormat::tar ? "tar" : "tar.gz");
    const std::string bytes = make_archive(entries, format);
    offer("plain", "latest", bytes);
    const fs::path folder = client_.install("plain");
    EXPECT_EQ(folder, mergers() / "plain" / "latest");
    // The download is stored as package.tar.gz whatever its format, so in the second round that
    // name holds an uncompressed tar.
    EXPECT_EQ(tree(folder), (std::vector<std::string>{"lib/", "lib/merge.py", "merger.yaml", "package.tar.gz"}));
    EXPECT_EQ(platform::fs::read_file(folder / "package.tar.gz"), bytes);
    EXPECT_EQ(platform::fs::read_file(folder / "lib" / "merge.py"), "X = 1\n");
    // Listing the parent folder as well shows that unpacking left nothing beside the version
    // folder.
    EXPECT_EQ(tree(mergers() / "plain"), (std::vector<std::string>{"latest/", "latest/lib/", "latest/lib/merge.py",
                                                                   "latest/merger.yaml", "latest/package.tar.gz"}));
  }
  // Two installs make two downloads: a stored package is not reused in place of a request.
  EXPECT_EQ(registry_.requests("GET", "/mergers/plain/latest/download").size(), 2u);
}

TEST_F(MergerRegistryTest, AReinstallUnpacksOverTheFirst) {
  // "old/keep.txt" comes without an entry for its folder, so unpacking has to create the parent
  // itself.
  offer("plain", "1.0", make_archive({{"a.txt", "one"}, {"old/keep.txt", "kept"}}, ArchiveFormat::tar_gz));
  client_.install("plain", "1.0");
  const std::string second = make_archive({{"a.txt", "two"}, {"b.txt", "new"}}, ArchiveFormat::tar_gz);
  offer("plain", "1.0", second);
  const fs::path folder = client_.install("plain", "1.0");
  EXPECT_EQ(tree(folder), (std::vector<std::string>{"a.txt", "b.txt", "old/", "old/keep.txt", "package.tar.gz"}));
  EXPECT_EQ(platform::fs::read_file(folder / "a.txt"), "two");
  EXPECT_EQ(platform::fs::read_file(folder / "package.tar.gz"), second);
}

// Each refused archive names its fault, and neither the package folder nor anything outside it
// (a staging folder, an escaped file) is left; an earlier install stays as it was.
TEST_F(MergerRegistryTest, HostileOrBrokenArchivesAreRefusedWhole) {
  // The absolute member aims at this path. It lies outside the mergers folder, where the listings
  // of the package would not show it, so it is checked separately.
  const fs::path escaped = home_ / ".velmora" / "escaped.txt";
  // Limits lowered so that bombs of a few kilobytes go past them.
  platform::fs::ensure_dir(home_ / ".velmora");
  platform::fs::write_file_atomic(home_ / ".velmora" / "config.yaml",
                                  "limits:\n  archive_bytes: 1048576\n  archive_members: 50\n");
  // The fixture's client_ was built before this configuration existed, so the lowered limits need
  // a client with a Config constructed after the write.
  const MergerRegistry limited(config::Config(), registry_.base_url());
  std::vector<ArchiveEntry> swarm;
  // 51 empty files are one more than the 50 members allowed, and they add no content that could
  // reach the byte limit first.
  for (int i = 0; i < 51; ++i) swarm.push_back({"f" + std::to_string(i), ""});
  struct Case {
    std::string label;
    std::string bytes;
    std::string error;  // part of the message
    int status = 200;
  };
  // The path and link cases put a good ok.txt before the bad member, so an unpacker that wrote as
  // it read would leave a trace. "only-root" has a member, but "./" names just the folder itself
  // and counts as empty. The zeros are 4 MiB against a limit of 1 MiB.
  const std::vector<Case> cases = {
      {"absolute", make_archive({{"ok.txt", "x"}, {escaped.string(), "x"}}, ArchiveFormat::tar_gz), "absolute path"},
      {"parent", make_archive({{"ok.txt", "x"}, {"../../escaped.txt", "x"}}, ArchiveFormat::tar_gz),
       "leads outside the folder"},
      {"symlink",
       make_archive({{"ok.txt", "x"}, {"link", "", ArchiveEntry::symlink, 0777, "../.."}}, ArchiveFormat::tar),
       "link 'link'"},
      {"hardlink",
       make_archive({{"ok.txt", "x"}, {"hard", "", ArchiveEntry::hardlink, 0644, "ok.txt"}}, ArchiveFormat::tar_gz),
       "link 'hard'"},
      {"device", make_archive({{"null", "", ArchiveEntry::chardev, 0666}}, ArchiveFormat::tar_gz), "special file"},
      {"empty", make_archive({}, ArchiveFormat::tar_gz), "the archive is empty"},
      {"only-root", make_archive({{"./", "", ArchiveEntry::dir, 0755}}, ArchiveFormat::tar), "the archive is empty"},
      {"not-an-archive", "this is no archive at all, just some text", "not a tar archive"},
      {"no-body", "", "not a tar archive"},
      {"zip", make_archive({{"ok.txt", "x"}}, ArchiveFormat::zip), "not a tar archive"},
      {"error-status", "<h1>Not Found</h1>", "answered 404", 404},
      {"bytes-bomb", make_archive({{"ok.txt", "x"}, {"zeros", std::string(4 << 20, '\0')}}, ArchiveFormat::tar_gz),
       "more than 1048576 bytes (1 MiB); the limit is set by limits.archive_bytes"},
      {"member-bomb", make_archive(swarm, ArchiveFormat::tar_gz),
       "more than 50 members; the limit is set by limits.archive_members"},
  };
  offer("plain", "1.0", make_archive({{"first.txt", "first"}}, ArchiveFormat::tar_gz));
  limited.install("plain", "1.0");
  // The state that every refusal must leave unchanged: version 1.0 installed and no folder for
  // 2.0.
  const auto first = tree(mergers() / "plain");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    offer("plain", "2.0", c.bytes, c.status);
    offer("plain", "1.0", c.bytes, c.status);
    // 2.0 was never installed and 1.0 was, so each archive is tried both as a first install and
    // over an existing one.
    for (const std::string version : {"2.0", "1.0"}) {
      try {
        limited.install("plain", version);
        // ADD_FAILURE records the failure without throwing, so the handler below doesn't catch it.
        // An exception of another type would leave the test and fail it.
        ADD_FAILURE() << "installed " << version;
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
    // A stray ok.txt, a 2.0 folder or a leftover staging folder would each change this listing.
    EXPECT_EQ(tree(mergers() / "plain"), first);
    EXPECT_FALSE(fs::exists(escaped));
  }
}

// The listing and the package stay at the registry's origin and within their limits (here set
// small in the product home's configuration); a refused answer installs nothing.
TEST_F(MergerRegistryTest, RedirectsElsewhereAndOversizedAnswersAreRefused) {
  fs::create_directories(home_ / ".velmora");
  platform::fs::write_file_atomic(home_ / ".velmora" / "config.yaml",
                                  "limits:\n  reply_bytes: 1024\n  download_bytes: 65536\n");
  const MergerRegistry limited(config::Config(), registry_.base_url());
  // Another loopback address keeps the test on this machine while giving the redirects a different
  // origin.
  test::HttpFake elsewhere("127.0.0.2");
  const std::string package = make_archive({{"merger.yaml", "name: plain\n"}}, ArchiveFormat::tar);
  // This server would answer with a valid package, so a client that followed the redirect would
  // find something to install.
  elsewhere.set_default({200, package});
  const std::string download = "/mergers/plain/1.0/download";
  // Chunked framing announces no total length, so the limit can only be kept by counting bytes as
  // they arrive: 100000 are sent against 65536 allowed.
  test::FakeReply chunked{200, std::string(100000, 'x')};
  chunked.framing = test::FakeReply::Framing::chunked;
  struct Case {
    const char* name;
    std::string path;
    test::FakeReply reply;
    std::string error;  // part of the message
  };
  // The oversized listing is valid JSON of 2002 bytes, so only its size can be the reason for
  // refusing it. The redirects use 301, 302 and 307, and all are refused by origin.
  const Case cases[] = {
      {"listing past its limit",
       "/mergers",
       {200, "[" + std::string(2000, ' ') + "]"},
       "more than 1024 bytes (1 KiB); the limit is set by limits.reply_bytes"},
      {"listing moved elsewhere",
       "/mergers",
       {302, "", {{"Location", elsewhere.base_url() + "/mergers"}}},
       "to another origin"},
      {"package past its limit", download, chunked,
       "more than 65536 bytes (64 KiB); the limit is set by limits.download_bytes"},
      {"package moved elsewhere",
       download,
       {307, "", {{"Location", elsewhere.base_url() + download}}},
       "to another origin"},
      {"package moved to plain http off loopback",
       download,
       {301, "", {{"Location", "http://198.51.100.7/p.tar"}}},
       "to another origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.reply("GET", c.path, c.reply);
    try {
      if (c.path == download)
        limited.install("plain", "1.0");
      else
        limited.search();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The other server saw no request at all: the target is judged before it is contacted, not after
  // its answer.
  EXPECT_EQ(elsewhere.count(), 0u);
  EXPECT_FALSE(fs::exists(mergers() / "plain"));
}

TEST_F(MergerRegistryTest, AnUnreachableRegistryIsAnError) {
  std::string closed;
  {
    test::HttpFake gone;
    // The address is kept while the server behind it ends with the block, which leaves a
    // well-formed address where nothing answers.
    closed = gone.base_url();
  }
  MergerRegistry r(config::Config(), closed);
  // The address passes the checks, so the failure is a runtime_error from the connection, not the
  // invalid_argument given for refused addresses.
  EXPECT_THROW(r.search(), std::runtime_error);
  EXPECT_THROW(r.install("plain"), std::runtime_error);
  EXPECT_FALSE(fs::exists(mergers()));
}

}  // namespace
}  // namespace velmora::registry
