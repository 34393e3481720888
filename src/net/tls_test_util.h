// Test helpers for TLS: a self-signed certificate made on the spot, and a TLS
// front on 127.0.0.1 that terminates TLS for a plain TCP server behind it
// (so that a wss:// client reaches a ws:// server). Each object belongs to
// one thread; a front serves its connections on threads of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pellora::net::nettest {

// A P-256 key and a self-signed certificate, valid for an hour, for the
// subject alternative names `alt_names` ("IP:127.0.0.1,DNS:localhost"; none
// when empty) with the common name `common_name`.
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& alt_names, const std::string& common_name = "127.0.0.1") {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    if (!alt_names.empty()) {
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, alt_names.c_str());
      EXPECT_NE(ext, nullptr) << alt_names;
      if (ext != nullptr) {
        X509_add_ext(cert_, ext, -1);
        X509_EXTENSION_free(ext);
      }
    }
    X509_sign(cert_, key_, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  // Writes the certificate as PEM to `path`: a file of trusted roots for
  // SSL_CERT_FILE.
  void WritePEM(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    PEM_write_X509(f, cert_);
    std::fclose(f);
  }

  // A server context that presents this certificate.
  SSL_CTX* ServerContext() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert_);
    SSL_CTX_use_PrivateKey(ctx, key_);
    return ctx;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// Sets SSL_CERT_FILE for the life of the object, then unsets it.
class TrustedRoots {
 public:
  explicit TrustedRoots(const std::string& path) { ::setenv("SSL_CERT_FILE", path.c_str(), 1); }
  ~TrustedRoots() { ::unsetenv("SSL_CERT_FILE"); }
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;
};

// Listens on 127.0.0.1 (a free port) and, for each connection, completes
// TLS as a server with `cert`, connects to `backend` ("127.0.0.1:PORT") and
// relays the plain bytes both ways until either side closes. Whether any
// handshake succeeded is kept for the test.
class TlsFront {
 public:
  TlsFront(const TestCertificate& cert, const std::string& backend) : ctx_(cert.ServerContext()) {
    ::signal(SIGPIPE, SIG_IGN);  // TLS writes to a client that went away
    std::size_t colon = backend.rfind(':');
    backend_.sin_family = AF_INET;
    backend_.sin_port = htons(static_cast<uint16_t>(std::stoi(backend.substr(colon + 1))));
    inet_pton(AF_INET, backend.substr(0, colon).c_str(), &backend_.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TlsFront() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Handshaken() const { return handshaken_; }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stop_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      relays_.emplace_back([this, fd] { Relay(fd); });
    }
  }

  void Track(int fd, bool open) {
    std::lock_guard lock(mu_);
    if (open && stop_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    if (open) {
      open_.insert(fd);
    } else {
      open_.erase(fd);
    }
  }

  void Relay(int client) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    int plain = -1;
    if (SSL_accept(ssl) == 1) {
      handshaken_ = true;
      plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      Track(plain, true);
      if (::connect(plain, reinterpret_cast<const sockaddr*>(&backend_), sizeof backend_) == 0 &&
          Pump(ssl, client, plain)) {
        SSL_shutdown(ssl);  // the server behind closed: close_notify, as a TLS server sends it
      }
    }
    if (plain >= 0) {
      Track(plain, false);
      ::close(plain);
    }
    SSL_free(ssl);
    Track(client, false);
    ::close(client);
  }

  // Relays until either side ends; whether the server behind ended first.
  static bool Pump(SSL* ssl, int client, int plain) {
    char buf[16384];
    for (;;) {
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{client, POLLIN, 0}, {plain, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) return false;
        if (p[1].revents != 0) {
          ssize_t n = ::read(plain, buf, sizeof buf);
          if (n <= 0) return true;
          if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return false;
          continue;
        }
        if (p[0].revents == 0) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        // TLS 1.3 session tickets and the like carry no application data.
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        return false;
      }
      for (int done = 0; done < n;) {
        ssize_t w = ::send(plain, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += static_cast<int>(w);
      }
    }
  }

  SSL_CTX* ctx_;
  sockaddr_in backend_{};
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> handshaken_{false};
  std::mutex mu_;
  std::set<int> open_;  // connections to shut at the end
  std::vector<std::thread> relays_;  // added by the acceptor, joined after it
  std::thread acceptor_;
};

}  // namespace pellora::net::nettest
