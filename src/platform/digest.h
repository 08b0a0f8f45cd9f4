// Digests as lower-case hexadecimal text (OpenSSL EVP).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform::digest {

std::string sha256_hex(std::string_view data);
std::string sha3_256_hex(std::string_view data);
std::string md5_hex(std::string_view data);

// `bytes` bytes from the system's random source (getrandom), as hexadecimal text: passwords and
// tokens. Throws std::system_error when the source fails.
std::string random_hex(std::size_t bytes);

// A digest over data given in pieces, for files read in blocks: Sha256 or Sha3_256.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far; the object is spent afterwards.
  std::string hex_digest();

 protected:
  struct State;
  explicit Stream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class Sha256 : public Stream {
 public:
  Sha256();
};

class Sha3_256 : public Stream {
 public:
  Sha3_256();
};

}  // namespace velmora::platform::digest
