#include "support/fake_programs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velmora::test {

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("FakePrograms: cannot write " + p.string());
}

// Single-quoted for sh: the text cannot end the quote early.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

}  // namespace

FakePrograms::FakePrograms() {
  std::string templ = (std::filesystem::temp_directory_path() / "velmora-fakebin-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  root_ = buf.data();
  bin_ = root_ / "bin";
  logs_ = root_ / "logs";
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(logs_);
  const char* old = std::getenv("PATH");
  if (old) old_path_ = old;
  std::string path = bin_.string() + (old ? ":" + std::string(old) : std::string(":/usr/bin:/bin"));
  ::setenv("PATH", path.c_str(), 1);
}

FakePrograms::~FakePrograms() {
  if (old_path_)
    ::setenv("PATH", old_path_->c_str(), 1);
  else
    ::unsetenv("PATH");
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void FakePrograms::add_script(const std::string& name, const std::string& body) {
  const auto log = logs_ / (name + ".log");
  const auto args = logs_ / (name + ".args");
  // Two records per call: a readable line, and the exact arguments separated by \037 and ended
  // by \036, so arguments holding spaces or newlines read back unchanged.
  std::string script =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$*\" >> " +
      sh_quote(log.string()) +
      "\n"
      "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036'; } >> " +
      sh_quote(args.string()) + "\n" + body + "\n";
  const auto file = bin_ / name;
  // Written under another name and renamed, so a call running at the same time never sees
  // half a script.
  const auto tmp = bin_ / ("." + name + ".tmp");
  spit(tmp, script);
  ::chmod(tmp.c_str(), 0755);
  std::filesystem::rename(tmp, file);
}

void FakePrograms::add(const std::string& name, const std::string& stdout_text, int exit_code,
                       const std::string& stderr_text) {
  const auto out = logs_ / (name + ".stdout");
  const auto err = logs_ / (name + ".stderr");
  spit(out, stdout_text);
  spit(err, stderr_text);
  add_script(name, "cat " + sh_quote(out.string()) + "\ncat " + sh_quote(err.string()) + " >&2\nexit " +
                       std::to_string(exit_code));
}

std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const {
  const std::string raw = slurp(logs_ / (name + ".args"));
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  std::string arg;
  for (char c : raw) {
    if (c == '\037') {
      current.push_back(arg);
      arg.clear();
    } else if (c == '\036') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      arg.push_back(c);
    }
  }
  return out;
}

std::string FakePrograms::log(const std::string& name) const { return slurp(logs_ / (name + ".log")); }

void FakePrograms::clear_log(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(logs_ / (name + ".log"), ec);
  std::filesystem::remove(logs_ / (name + ".args"), ec);
}

}  // namespace velmora::test
