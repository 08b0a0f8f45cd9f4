#include "platform/gzip.h"

#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <system_error>

namespace velmora::platform::gzip {

namespace {

struct GzCloser {
  void operator()(gzFile f) const {
    if (f != nullptr) gzclose(f);
  }
};
using GzHandle = std::unique_ptr<gzFile_s, GzCloser>;

}  // namespace

void write_file(const std::filesystem::path& target, std::string_view data) {
  std::filesystem::path tmp = target;
  tmp += ".part";
  {
    gzFile raw = gzopen(tmp.c_str(), "wb");
    if (raw == nullptr) throw std::runtime_error("cannot write " + tmp.string());
    size_t done = 0;
    while (done < data.size()) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1u << 20));
      if (gzwrite(raw, data.data() + done, chunk) != static_cast<int>(chunk)) {
        gzclose(raw);
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot write " + tmp.string());
      }
      done += chunk;
    }
    if (gzclose(raw) != Z_OK) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("cannot write " + target.string());
  }
}

std::string read_file(const std::filesystem::path& source, size_t limit) {
  GzHandle f(gzopen(source.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open " + source.string());
  std::string out;
  char buf[1 << 16];
  for (;;) {
    size_t want = sizeof buf;
    if (limit != 0) {
      if (out.size() >= limit) break;
      want = std::min(want, limit - out.size());
    }
    int n = gzread(f.get(), buf, static_cast<unsigned>(want));
    if (n < 0) throw std::runtime_error(source.string() + " is not a valid gzip file");
    // zlib passes a file that is not gzip through unchanged; a dump must be one.
    if (gzdirect(f.get()) != 0) throw std::runtime_error(source.string() + " is not a gzip file");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int err = Z_OK;
  gzerror(f.get(), &err);
  if (err != Z_OK) throw std::runtime_error(source.string() + " is not a valid gzip file");
  if (limit == 0 && !gzeof(f.get())) throw std::runtime_error(source.string() + " is not a valid gzip file");
  return out;
}

}  // namespace velmora::platform::gzip
