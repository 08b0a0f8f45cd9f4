// Zip and tar archives (tar plain or gzip-compressed) held in memory, unpacked only below their
// target folder: absolute paths, ".." parts, links, devices and other special files refuse the
// whole archive before anything reaches the disk, and nothing is ever written through a link.
// What an archive may unpack to is bounded (its members, and the bytes they hold), since a small
// archive can stand for gigabytes.
// A library of its own (velmora_platform_archive), so libarchive loads only with its users.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bound.h"

#pragma GCC visibility push(default)

namespace velmora::platform::archive {

struct Member {
  std::string path;  // relative, normalised: no empty, "." or ".." parts; empty for the folder itself
  bool directory = false;
  mode_t mode = 0644;
};

// The kinds of archive a caller accepts; tar is plain or compressed, detected from the bytes.
enum class Formats { zip_or_tar, tar };

// The most one archive may hold: members (files and folders), and bytes unpacked in all.
struct Limits {
  Bound bytes;
  Bound members;
};

// Every member, checked; throws std::runtime_error naming the first one that may not be unpacked
// (or saying the bytes are no archive of the accepted kinds), and platform::BoundExceeded when
// the archive holds more members, or says its files hold more bytes, than limits allow.
std::vector<Member> scan(const std::string& bytes, const Limits& limits, Formats formats = Formats::zip_or_tar);

// Unpacks the archive that scan gave members for below root, which must not exist yet. Bytes are
// counted as they are written, whatever the archive declared: past limits.bytes it throws
// platform::BoundExceeded. On any failure root is removed again, so nothing half-unpacked stays.
void extract(const std::string& bytes, const std::filesystem::path& root, const std::vector<Member>& members,
             const Limits& limits, Formats formats = Formats::zip_or_tar);

// The folder every member lies in, when there is one ("owner-repo-sha/" in GitHub's archives).
std::optional<std::string> common_root(const std::vector<Member>& members);

// Creates the folders of rel below root one by one, refusing any part that exists as something
// other than a real folder.
void make_folders(const std::filesystem::path& root, const std::string& rel);

}  // namespace velmora::platform::archive

#pragma GCC visibility pop
