// Archives built in memory for tests: zip, plain tar and tar.gz, with files, folders, links and
// devices, so hostile archives are as easy to write as good ones.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

struct ArchiveEntry {
  enum Kind { file, dir, symlink, hardlink, chardev };
  ArchiveEntry(std::string n, std::string d = "", Kind k = file, int p = 0644, std::string t = "")
      : name(std::move(n)), data(std::move(d)), kind(k), perm(p), target(std::move(t)) {}
  std::string name;
  std::string data;
  Kind kind;
  int perm;
  std::string target;  // of links
};

enum class ArchiveFormat { zip, tar, tar_gz };

// The bytes of an archive holding the entries in order.
std::string make_archive(const std::vector<ArchiveEntry>& entries, ArchiveFormat format = ArchiveFormat::zip);

}  // namespace velmora::test
