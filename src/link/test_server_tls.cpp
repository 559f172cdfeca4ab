// The TLS side of the link tests' server, on OpenSSL (Linux only).
#include "link/test_server_impl.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace orbivane::link::testing {

namespace ssl = asio::ssl;

// Adds TLS to the test server: a handshake step for its stream, a constructor that serves with
// given PEM material, and a generator for that material. selfSigned() builds a key and certificate
// in memory, the constructor loads them into one context, and each accepted socket is wrapped in a
// stream on that context, whose handshake runs before the HTTP request is read.
template <>
struct ServerHandshake<beast::ssl_stream<tcp::socket>> {
  static bool run(beast::ssl_stream<tcp::socket>& stream) {
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    return !ec;
  }
};

namespace {

template <class T>
using OsslPtr = std::unique_ptr<T, void (*)(T*)>;

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied out before the BIO
// is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestServer::TestServer(Handler handler, const TlsMaterial& material) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(material.cert_pem));
  context->use_private_key(asio::buffer(material.key_pem), ssl::context::pem);
  Impl& impl = *impl_;
  // Switches base() and url() to https and wss.
  impl.tls = true;
  impl.tls_context = context;
  impl.serve = [&impl, context](tcp::socket socket, Slot& slot) {
    impl.run<beast::ssl_stream<tcp::socket>>(slot, std::move(socket), *context);
  };
  impl_->start();
}

TlsMaterial selfSigned(const std::string& subject_alt_name) {
  OsslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  OsslPtr<X509> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("key generation failed");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past keeps the certificate valid for a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("link test"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Subject and issuer are the same certificate here, because it signs itself.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subject_alt_name.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    OsslPtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value), X509_EXTENSION_free);
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1)
      throw std::runtime_error("certificate extension");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("certificate signing failed");

  // BIO_free_all returns void, as OsslPtr's deleter type demands; BIO_free returns int and would
  // not fit.
  OsslPtr<BIO> certBio(BIO_new(BIO_s_mem()), BIO_free_all);
  OsslPtr<BIO> keyBio(BIO_new(BIO_s_mem()), BIO_free_all);
  PEM_write_bio_X509(certBio.get(), cert.get());
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioText(certBio.get()), bioText(keyBio.get())};
}

}  // namespace orbivane::link::testing
