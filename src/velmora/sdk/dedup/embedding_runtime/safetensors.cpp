// The safetensors reader: the file is mapped, the header parsed and checked against the file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "velmora/sdk/dedup/embedding_runtime.h"

namespace velmora::sdk::dedup {

namespace {

using nlohmann::json;

// read_f32 copies the file's little-endian bytes straight into floats, so a big-endian build is
// stopped here instead of yielding wrong numbers.
static_assert(std::endian::native == std::endian::little, "tensor bytes are read in place");

// A file mapped read-only into memory; unmapped when the last holder lets go.
std::shared_ptr<const unsigned char> map_file(const std::string& path, std::size_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EmbeddingModelError("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Opening a folder read-only succeeds, so the file type has to be tested separately.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EmbeddingModelError(path + " is not a regular file");
  }
  size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero. An empty file gets a one-byte buffer instead, and open then
  // reports it as too short.
  if (size == 0) {
    ::close(fd);
    return std::shared_ptr<const unsigned char>(new unsigned char[1]{}, std::default_delete<unsigned char[]>());
  }
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved at once because close may overwrite errno. The mapping itself stays valid after the
  // descriptor is closed.
  const int err = errno;
  ::close(fd);
  if (addr == MAP_FAILED) throw EmbeddingModelError("cannot map " + path + ": " + std::strerror(err));
  // The deleter needs its own copy, since size refers to a variable of the caller that may be gone
  // when the last holder lets go.
  const std::size_t len = size;
  return std::shared_ptr<const unsigned char>(static_cast<const unsigned char*>(addr), [len](const unsigned char* p) {
    ::munmap(const_cast<unsigned char*>(p), len);
  });
}

// Formats a shape for error messages: {2, 3} becomes "[2, 3]", and a scalar's empty shape "[]".
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Bytes per element, or 0 for an unknown name, which open turns into an error.
std::size_t dtype_size(const std::string& dtype) {
  static const std::map<std::string, std::size_t> sizes = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
      {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8}};
  auto it = sizes.find(dtype);
  return it == sizes.end() ? 0 : it->second;
}

constexpr std::uint64_t kMaxHeaderBytes = 100u * 1024 * 1024;

}  // namespace

// The file is an 8-byte length, a JSON header of that length, then the data. Every entry is
// checked here against the real file size, so later reads can use the stored ranges without
// testing them again.
SafetensorsFile SafetensorsFile::open(const std::string& path) {
  SafetensorsFile f;
  f.path_ = path;
  std::size_t size = 0;
  f.bytes_ = map_file(path, size);
  auto bad = [&](const std::string& why) { return EmbeddingModelError(path + ": " + why); };
  if (size < 8) throw bad("too short for a safetensors file (" + std::to_string(size) + " bytes)");
  std::uint64_t header_len = 0;
  // Goes from the last byte to the first because the length is little-endian: bytes 0x10, 0x01 and
  // six zeros give 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | f.bytes_.get()[i];
  // The subtraction cannot wrap, as files under 8 bytes were refused above.
  if (header_len > size - 8 || header_len > kMaxHeaderBytes)
    throw bad("header length " + std::to_string(header_len) + " does not fit the file of " + std::to_string(size) +
              " bytes");
  const char* header = reinterpret_cast<const char*>(f.bytes_.get() + 8);
  json j = platform::json::try_parse<json>(std::string_view(header, header_len)).value_or(json());
  if (!j.is_object()) throw bad("header is not a JSON object");
  // Tensor offsets count from here, not from the start of the file; a 272-byte header puts the
  // data at 280.
  f.data_offset_ = 8 + static_cast<std::size_t>(header_len);
  const std::size_t data_size = size - f.data_offset_;

  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const auto& [name, entry] : j.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) throw bad("__metadata__ is not an object");
      continue;
    }
    if (!entry.is_object() || !entry.contains("dtype") || !entry["dtype"].is_string() || !entry.contains("shape") ||
        !entry["shape"].is_array() || !entry.contains("data_offsets") || !entry["data_offsets"].is_array() ||
        entry["data_offsets"].size() != 2)
      throw bad("tensor " + name + " lacks dtype, shape or data_offsets");
    Tensor t;
    t.dtype = entry["dtype"].get<std::string>();
    const std::size_t elem = dtype_size(t.dtype);
    if (elem == 0) throw bad("tensor " + name + " has unknown dtype " + t.dtype);
    std::size_t bytes = elem;
    for (const auto& d : entry["shape"]) {
      if (!d.is_number_unsigned()) throw bad("tensor " + name + " has a malformed shape");
      const auto dim = d.get<std::uint64_t>();
      // Dividing avoids an overflow that multiplying first could cause. For F32 of shape [1000,
      // 1000] and 1000000 data bytes, the first step gives 4000, and the second refuses because
      // 4000 exceeds 1000000 / 1000. A zero dimension skips the division and makes the tensor
      // empty.
      if (dim != 0 && bytes > data_size / dim) throw bad("tensor " + name + " is larger than the file");
      bytes *= static_cast<std::size_t>(dim);
      t.shape.push_back(static_cast<std::size_t>(dim));
    }
    const auto& off = entry["data_offsets"];
    if (!off[0].is_number_unsigned() || !off[1].is_number_unsigned())
      throw bad("tensor " + name + " has malformed data_offsets");
    const auto begin = off[0].get<std::uint64_t>(), end = off[1].get<std::uint64_t>();
    if (begin > end || end > data_size)
      throw bad("tensor " + name + " lies outside the file (bytes " + std::to_string(begin) + ".." +
                std::to_string(end) + " of " + std::to_string(data_size) + ")");
    // The range must match shape and dtype exactly; read_f32 relies on this when it derives the
    // element count from the range.
    if (end - begin != bytes)
      throw bad("tensor " + name + " of shape " + shape_text(t.shape) + " and dtype " + t.dtype + " needs " +
                std::to_string(bytes) + " bytes, not " + std::to_string(end - begin));
    t.begin = static_cast<std::size_t>(begin);
    t.end = static_cast<std::size_t>(end);
    // Empty tensors occupy no bytes, yet one positioned inside another's range would look like an
    // overlap, so they are left out.
    if (t.end > t.begin) ranges.emplace_back(t.begin, t.end);
    f.tensors_.emplace(name, std::move(t));
  }
  // Once sorted by start, comparing neighbours is enough. Ranges 0..16 and 12..20 clash because 12
  // is below 16, while 0..16 and 16..20 merely touch and pass.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) throw bad("tensors overlap in the data area");
  return f;
}

// The reference points into this object's table, so it must not outlive the object.
const SafetensorsFile::Tensor& SafetensorsFile::tensor(const std::string& name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) throw EmbeddingModelError(path_ + ": tensor " + name + " is missing");
  return it->second;
}

std::vector<std::string> SafetensorsFile::names() const {
  std::vector<std::string> out;
  for (const auto& [name, t] : tensors_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// Dtype and shape must match exactly, with no conversion or reshaping. The result is a copy that
// does not depend on the mapping.
std::vector<float> SafetensorsFile::read_f32(const std::string& name, const std::vector<std::size_t>& shape) const {
  const Tensor& t = tensor(name);
  if (t.dtype != "F32")
    throw EmbeddingModelError(path_ + ": tensor " + name + " has dtype " + t.dtype + ", expected F32");
  if (t.shape != shape)
    throw EmbeddingModelError(path_ + ": tensor " + name + " has shape " + shape_text(t.shape) + ", expected " +
                              shape_text(shape));
  // Shape [2, 3] spans 24 bytes and gives 6 floats.
  std::vector<float> out((t.end - t.begin) / sizeof(float));
  // Copying works at any address, whereas the header's length may leave the data unaligned for
  // float access. The test keeps a possibly null pointer of an empty vector away from memcpy.
  if (!out.empty()) std::memcpy(out.data(), bytes_.get() + data_offset_ + t.begin, t.end - t.begin);
  return out;
}

}  // namespace velmora::sdk::dedup
