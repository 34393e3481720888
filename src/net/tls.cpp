// TLS on the client side, on Asio's SSL stream over OpenSSL: the peer is
// checked as the system's other clients check it (chain to a trusted root,
// name or address in the certificate), with TLS 1.2 as the oldest version.

#include "net/tls_internal.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <fmt/format.h>

namespace pellora::net::internal {
namespace {

namespace ssl = asio::ssl;

bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// `handler`, on its own executor (or `fallback`), with the end of the
// connection without TLS's close_notify given as EOF, as a plain socket's
// end is.
template <class Handler, class Executor>
auto EndAsEOF(Handler handler, const Executor& fallback) {
  auto executor = asio::get_associated_executor(handler, fallback);
  return asio::bind_executor(executor, [h = std::move(handler)](ErrorCode ec, auto... rest) mutable {
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    std::move(h)(ec, rest...);
  });
}

class AsioTlsClient final : public TlsClient {
 public:
  AsioTlsClient(Socket& socket, ssl::context context) : context_(std::move(context)), stream_(socket, context_) {}

  SSL* Handle() { return stream_.native_handle(); }

  void AsyncHandshake(DoneHandler handler) override {
    stream_.async_handshake(ssl::stream_base::client, std::move(handler));
  }

  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, EndAsEOF(std::move(handler), stream_.get_executor()));
  }

  void AsyncWriteSome(asio::const_buffer buffer, IoHandler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }

  // A peer that closes its connection after the WebSocket's close handshake
  // without a close_notify of its own has still closed cleanly.
  void AsyncShutdown(DoneHandler handler) override { stream_.async_shutdown(EndAsEOF(std::move(handler), stream_.get_executor())); }

  std::string VerifyFailure() override {
    long result = SSL_get_verify_result(Handle());
    return result == X509_V_OK ? "" : X509_verify_cert_error_string(result);
  }

 private:
  ssl::context context_;
  ssl::stream<Socket&> stream_;
};

}  // namespace

base::Result<std::unique_ptr<TlsClient>> NewTlsClient(Socket& socket, const std::string& host) {
  auto fail = [](std::string_view what, const ErrorCode& ec) {
    return base::Fail(fmt::format("tls: {}: {}", what, ec.message()));
  };
  std::unique_ptr<AsioTlsClient> client;
  try {
    ssl::context context(ssl::context::tls_client);
    ErrorCode ec;
    if (!SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION)) {
      return base::Fail("tls: cannot require TLS 1.2");
    }
    // As Go's crypto/x509 does, and the outbound HTTP client with it: the
    // trusted roots are SSL_CERT_FILE's when it is set.
    if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0') {
      if (context.load_verify_file(roots, ec); ec) return fail(fmt::format("reading the trusted roots in {}", roots), ec);
    } else if (context.set_default_verify_paths(ec); ec) {
      return fail("finding the system's trusted roots", ec);
    }
    context.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail("setting up certificate checks", ec);
    client = std::make_unique<AsioTlsClient>(socket, std::move(context));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("tls: {}", e.what()));
  }
  SSL* handle = client->Handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  if (IsIPAddress(host)) {
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) return base::Fail("tls: cannot check the address " + host);
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!SSL_set1_host(handle, host.c_str()) || !SSL_set_tlsext_host_name(handle, host.c_str())) {
      return base::Fail("tls: cannot check the name " + host);
    }
  }
  return std::unique_ptr<TlsClient>(std::move(client));
}

}  // namespace pellora::net::internal
