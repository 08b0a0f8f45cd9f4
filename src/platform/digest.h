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

// SHA-256 over data given in pieces, for files read in blocks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::platform::digest
