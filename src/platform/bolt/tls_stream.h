// TLS over a connected socket, through OpenSSL: the client side checks the server's certificate
// (against the system's trusted roots and the host name, or not at all when the user said the
// server's certificate is self-signed); the server side presents a certificate and key from files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/bolt/byte_stream.h"

struct ssl_st;
struct ssl_ctx_st;

namespace velmora::platform::bolt {

// The TLS handshake failed: a refused certificate, a host-name mismatch, no common protocol, or
// a peer that does not speak TLS. The message says which.
class TlsError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

enum class TlsTrust {
  kSystem,          // a certificate the system trusts, issued for the host name connected to
  kAnyCertificate,  // any certificate, self-signed included; encrypts but proves no identity
};

// Settings shared by every connection of one side; safe to share between threads.
class TlsContext {
 public:
  // Throws TlsError when the system's trusted roots cannot be loaded.
  static std::shared_ptr<TlsContext> client(TlsTrust trust);
  // Throws TlsError naming the file when the certificate or key cannot be read or do not match.
  static std::shared_ptr<TlsContext> server(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* native() const { return ctx_; }
  TlsTrust trust() const { return trust_; }

 private:
  TlsContext(ssl_ctx_st* ctx, TlsTrust trust) : ctx_(ctx), trust_(trust) {}
  ssl_ctx_st* ctx_;
  TlsTrust trust_;
};

// One TLS session over a socket the caller keeps (and may shut down to end a blocked read).
class TlsStream : public ByteStream {
 public:
  // Handshakes as a client of host (sent for virtual hosting and, with TlsTrust::kSystem,
  // checked against the certificate); throws TlsError, or TimedOut past the deadline.
  static std::unique_ptr<TlsStream> connect(SocketStream& socket, const TlsContext& context, const std::string& host,
                                            Deadline deadline);
  // Handshakes as the server; throws TlsError, or TimedOut past the deadline.
  static std::unique_ptr<TlsStream> accept(SocketStream& socket, const TlsContext& context, Deadline deadline);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  void write_all(std::string_view bytes) override;
  std::size_t read_some(char* buf, std::size_t size) override;
  bool wait_readable(Deadline deadline) override;

 private:
  TlsStream(SocketStream& socket, ssl_st* ssl) : socket_(socket), ssl_(ssl) {}
  void handshake(bool as_client, const std::string& peer, Deadline deadline);

  SocketStream& socket_;
  ssl_st* ssl_;
};

// The client side as the driver reaches it. OpenSSL is a long chain of libraries that a plain
// connection has no use for, so TLS is a library of its own (velmora_platform_bolt_tls) that the
// driver loads through the module loader when a connection asks for TLS:
//
//   auto* open = module_loader::module_symbol<bolt::TlsClientEntry>(bolt::kTlsModule, bolt::kTlsClientEntry);
//   const bolt::TlsClient& tls = open();
//
// The graph server, which serves TLS whenever it has a certificate, links the library itself.
struct TlsClient {
  std::shared_ptr<TlsContext> (*context)(TlsTrust trust);
  std::unique_ptr<ByteStream> (*connect)(SocketStream& socket, const TlsContext& context, const std::string& host,
                                         ByteStream::Deadline deadline);
};

using TlsClientEntry = const TlsClient&();
inline constexpr const char* kTlsModule = "platform/bolt_tls";
inline constexpr const char* kTlsClientEntry = "velmora_bolt_tls_client";

}  // namespace velmora::platform::bolt
