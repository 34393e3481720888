// Private to the .cpp files of src/net: the client side of TLS over a
// connected socket, with the system's certificate checks. Only tls.cpp
// includes Asio's SSL headers. A session is not thread-safe: its operations
// run on its socket's strand, at most one read and one write at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>

#include "base/error.h"
#include "net/asio_internal.h"

namespace pellora::net::internal {

class TlsClient {
 public:
  using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(ErrorCode)>;

  virtual ~TlsClient() = default;
  virtual void AsyncHandshake(DoneHandler handler) = 0;
  // A peer that closes without TLS's close_notify ends a read with EOF, as
  // a plain socket's end does.
  virtual void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void AsyncWriteSome(asio::const_buffer buffer, IoHandler handler) = 0;
  // Sends close_notify and waits for the peer's.
  virtual void AsyncShutdown(DoneHandler handler) = 0;
  // After a failed handshake: why the peer's certificate was refused ("self-
  // signed certificate", "hostname mismatch"); "" when it was not.
  virtual std::string VerifyFailure() = 0;
};

// A TLS 1.2 or later client over `socket`, which must outlive it. The peer's
// chain must lead to a trusted root (those of the file SSL_CERT_FILE names
// when set, else the system's), and its certificate must name `host`: a DNS
// name (also sent as the server name) or an IP address.
base::Result<std::unique_ptr<TlsClient>> NewTlsClient(Socket& socket, const std::string& host);

}  // namespace pellora::net::internal
