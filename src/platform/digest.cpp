// The digests' interface: random text is made here, hashes by OpenSSL's side (digest_engine.h),
// loaded with the first one.
#include "platform/digest.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/digest_engine.h"
#include "platform/module_loader.h"

namespace velmora::platform::digest {

namespace {

const Engine& engine() {
  static const Engine& loaded = module_loader::module_symbol<EngineEntry>(kEngineModule, kEngineEntry)();
  return loaded;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return engine().hex(Algorithm::sha256, data); }
std::string sha3_256_hex(std::string_view data) { return engine().hex(Algorithm::sha3_256, data); }
std::string md5_hex(std::string_view data) { return engine().hex(Algorithm::md5, data); }

// The engine's state; null once finished.
struct Stream::State {
  void* ctx = nullptr;
  explicit State(Algorithm algorithm) : ctx(engine().begin(algorithm)) {}
  ~State() {
    if (ctx != nullptr) engine().release(ctx);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}

Stream::~Stream() = default;

void Stream::update(std::string_view data) {
  if (state_->ctx == nullptr) throw std::runtime_error("digest failed");
  engine().update(state_->ctx, data);
}

std::string Stream::hex_digest() {
  if (state_->ctx == nullptr) throw std::runtime_error("digest failed");
  void* ctx = state_->ctx;
  state_->ctx = nullptr;
  return engine().finish(ctx);
}

Sha256::Sha256() : Stream(std::make_unique<State>(Algorithm::sha256)) {}

Sha3_256::Sha3_256() : Stream(std::make_unique<State>(Algorithm::sha3_256)) {}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "no random source");
    }
    got += static_cast<std::size_t>(n);
  }
  return to_hex(buf.data(), buf.size());
}

}  // namespace velmora::platform::digest
