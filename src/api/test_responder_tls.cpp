// The untrusted TLS server of test_responder.hpp: OpenSSL, so Linux only.
#include "api/test_responder.hpp"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace orbivane::api::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The acceptor is bound by its initializer, so port, declared after it, can read the number
// chosen. handshakes is atomic because the server thread counts while tests read.
struct UntrustedTLSServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  int port = acceptor.local_endpoint().port();
  std::atomic<int> handshakes{0};
  std::thread thread;

  ~State() {
    io.stop();
    // Not joinable if the constructor threw before starting the thread. Otherwise the join also
    // waits for a handshake under way.
    if (thread.joinable()) thread.join();
  }

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      // SSL_set_fd only borrows the descriptor: ssl is freed first, then socket closes the
      // connection when the handler ends.
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
      if (ssl) {
        // A blocking handshake: the client gives up on the certificate, so it ends at once.
        SSL_set_fd(ssl.get(), socket.native_handle());
        // A client that rejects the certificate sends an alert instead of finishing, so it is not
        // counted.
        if (SSL_accept(ssl.get()) == 1) ++handshakes;
        // OpenSSL's error queue belongs to the thread and would otherwise carry this failure into
        // the next connection.
        ERR_clear_error();
      }
      accept();
    });
  }
};

UntrustedTLSServer::UntrustedTLSServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("key");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Versions count from zero, so 2 is X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Valid from a minute ago, which tolerates a small clock difference, until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer equal to subject makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  char san[] = "IP:127.0.0.1";
  // With the address in the certificate the name check has its match, leaving the unknown issuer
  // to object to. X509_add_ext copies ext, hence the free.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san)) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Last, because the signature covers the fields set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  s.ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!s.ctx || SSL_CTX_use_certificate(s.ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(s.ctx.get(), key.get()) != 1) {
    throw std::runtime_error("TLS context");
  }

  s.accept();
  s.thread = std::thread([&io = s.io] { io.run(); });
}

UntrustedTLSServer::~UntrustedTLSServer() = default;

std::string UntrustedTLSServer::url() const { return fmt::format("https://127.0.0.1:{}", state_->port); }

int UntrustedTLSServer::handshakes() const { return state_->handshakes.load(); }

}  // namespace orbivane::api::testing
