// OpenSSL's side of the digests (digest_engine.h).
#include "platform/digest_engine.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace velmora::platform::digest {

namespace {

const EVP_MD* md_of(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::sha256: return EVP_sha256();
    case Algorithm::sha3_256: return EVP_sha3_256();
    case Algorithm::md5: return EVP_md5();
  }
  throw std::runtime_error("digest failed");
}

std::string one_shot(Algorithm algorithm, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md_of(algorithm), nullptr) != 1)
    throw std::runtime_error("digest failed");
  return to_hex(out, len);
}

void release(void* state) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state)); }

void* begin(Algorithm algorithm) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md_of(algorithm), nullptr) != 1) {
    release(ctx);
    throw std::runtime_error("digest failed");
  }
  return ctx;
}

void update(void* state, std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state), data.data(), data.size()) != 1)
    throw std::runtime_error("digest failed");
}

std::string finish(void* state) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const bool ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state), out, &len) == 1;
  release(state);
  if (!ok) throw std::runtime_error("digest failed");
  return to_hex(out, len);
}

}  // namespace

}  // namespace velmora::platform::digest

extern "C" __attribute__((visibility("default"))) const velmora::platform::digest::Engine& velmora_digest_engine() {
  namespace digest = velmora::platform::digest;
  static const digest::Engine engine{digest::one_shot, digest::begin, digest::update, digest::finish, digest::release};
  return engine;
}
