#include "platform/bolt/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velmora::platform::bolt {

namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a peer that is gone; this
// one sends with MSG_NOSIGNAL, as the plain sockets do.
int bio_write(BIO* b, const char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// The reason OpenSSL queued for the last failure, or fallback when it queued none.
std::string openssl_reason(const std::string& fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : fallback;
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

SSL_CTX* new_context(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) throw TlsError("cannot set up TLS: " + openssl_reason("out of memory"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  return ctx;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::client(TlsTrust trust) {
  SSL_CTX* ctx = new_context(TLS_client_method());
  if (trust == TlsTrust::kSystem) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      SSL_CTX_free(ctx);
      throw TlsError("cannot load the system's trusted certificates: " + openssl_reason("unknown reason"));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<TlsContext>(new TlsContext(ctx, trust));
}

std::shared_ptr<TlsContext> TlsContext::server(const std::filesystem::path& certificate,
                                               const std::filesystem::path& key) {
  SSL_CTX* ctx = new_context(TLS_server_method());
  auto refuse = [&](const std::string& what) {
    SSL_CTX_free(ctx);
    throw TlsError(what + ": " + openssl_reason("unknown reason"));
  };
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1)
    refuse("cannot read the TLS certificate " + certificate.string());
  const std::string mismatch =
      "the TLS key " + key.string() + " does not belong to the certificate " + certificate.string();
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) refuse(mismatch);
    refuse("cannot read the TLS key " + key.string());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) refuse(mismatch);
  return std::shared_ptr<TlsContext>(new TlsContext(ctx, TlsTrust::kSystem));
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<TlsStream> TlsStream::connect(SocketStream& socket, const TlsContext& context, const std::string& host,
                                              Deadline deadline) {
  SSL* ssl = SSL_new(context.native());
  if (!ssl) throw TlsError("cannot set up TLS: " + openssl_reason("out of memory"));
  std::unique_ptr<TlsStream> s(new TlsStream(socket, ssl));
  const bool ip = is_ip_address(host);
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (context.trust() == TlsTrust::kSystem) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                      : (X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS),
                         X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0));
    if (ok != 1) throw TlsError("cannot check the certificate against the host name " + host);
  }
  s->handshake(true, host, deadline);
  return s;
}

std::unique_ptr<TlsStream> TlsStream::accept(SocketStream& socket, const TlsContext& context, Deadline deadline) {
  SSL* ssl = SSL_new(context.native());
  if (!ssl) throw TlsError("cannot set up TLS: " + openssl_reason("out of memory"));
  std::unique_ptr<TlsStream> s(new TlsStream(socket, ssl));
  s->handshake(false, "the client", deadline);
  return s;
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::handshake(bool as_client, const std::string& peer, Deadline deadline) {
  BIO* bio = BIO_new(socket_method());
  if (!bio) throw TlsError("cannot set up TLS: " + openssl_reason("out of memory"));
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the BIO's data slot carries the descriptor itself
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.fd())));
  SSL_set_bio(ssl_, bio, bio);
  if (as_client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);

  // Non-blocking while handshaking, so that a silent peer cannot hold the handshake past its
  // deadline.
  const int fd = socket_.fd();
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  struct Restore {
    int fd, flags;
    ~Restore() { ::fcntl(fd, F_SETFL, flags); }
  } restore{fd, flags};
  ERR_clear_error();
  for (;;) {
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return;
    const int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      if (as_client) {
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK)
          throw TlsError("the TLS certificate of " + peer + " was refused: " + X509_verify_cert_error_string(verify));
      }
      const int saved = errno;
      std::string fallback =
          err == SSL_ERROR_SYSCALL && saved != 0 ? std::strerror(saved) : "the peer ended the connection";
      throw TlsError("TLS handshake with " + peer + " failed: " + openssl_reason(fallback));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Deadline::clock::now());
    if (left.count() <= 0) throw TimedOut("TLS handshake with " + peer + " timed out");
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    const int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (pr < 0 && errno != EINTR) throw TlsError(std::string("TLS handshake failed: ") + std::strerror(errno));
  }
}

void TlsStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ERR_clear_error();
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int n = SSL_write(ssl_, bytes.data(), chunk);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    throw ConnectionError("write failed: " +
                          openssl_reason(err == SSL_ERROR_SYSCALL ? std::strerror(errno) : "TLS error"));
  }
}

std::size_t TlsStream::read_some(char* buf, std::size_t size) {
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
    if (n > 0) return static_cast<std::size_t>(n);
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL) {
      if (errno == EINTR) continue;
      // A peer gone without a TLS close (or a socket shut down here) ends the stream.
      if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return 0;
      throw ConnectionError(std::string("read failed: ") + std::strerror(errno));
    }
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return 0;
    }
    throw ConnectionError("read failed: " + openssl_reason("TLS error"));
  }
}

bool TlsStream::wait_readable(Deadline deadline) {
  if (SSL_pending(ssl_) > 0) return true;
  return socket_.wait_readable(deadline);
}

}  // namespace velmora::platform::bolt

extern "C" __attribute__((visibility("default"))) const velmora::platform::bolt::TlsClient& velmora_bolt_tls_client() {
  namespace bolt = velmora::platform::bolt;
  static const bolt::TlsClient client{
      &bolt::TlsContext::client,
      [](bolt::SocketStream& socket, const bolt::TlsContext& context, const std::string& host,
         bolt::ByteStream::Deadline deadline) -> std::unique_ptr<bolt::ByteStream> {
        return bolt::TlsStream::connect(socket, context, host, deadline);
      }};
  return client;
}
