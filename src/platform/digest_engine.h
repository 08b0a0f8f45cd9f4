// The door between the digests' interface (platform/digest.h) and OpenSSL's hashes. libcrypto is
// the largest library most commands would load, for a hash that few of them compute, so the
// hashes are a library of their own, velmora_platform_digest_engine, that the interface loads
// through the module loader with the first digest asked for.
//
//   auto* open = module_loader::module_symbol<digest::EngineEntry>(digest::kEngineModule, digest::kEngineEntry);
//   const digest::Engine& engine = open();
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform::digest {

enum class Algorithm { sha256, sha3_256, md5 };

// Every function throws std::runtime_error("digest failed") when OpenSSL fails.
struct Engine {
  std::string (*hex)(Algorithm algorithm, std::string_view data);
  // A digest over data given in pieces: begin gives the state that update and finish take;
  // finish gives the digest and frees the state, release frees a state that is not finished.
  void* (*begin)(Algorithm algorithm);
  void (*update)(void* state, std::string_view data);
  std::string (*finish)(void* state);
  void (*release)(void* state);
};

using EngineEntry = const Engine&();
inline constexpr const char* kEngineModule = "platform/digest_engine";
inline constexpr const char* kEngineEntry = "velmora_digest_engine";

// Lower-case hexadecimal text of bytes, on both sides of the door.
inline std::string to_hex(const unsigned char* bytes, std::size_t len) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

}  // namespace velmora::platform::digest
