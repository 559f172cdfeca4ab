// The server with -tls-cert/-tls-key speaks HTTPS and WSS.
#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <memory>

namespace orbivane::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// A self-signed certificate for 127.0.0.1, written as PEM files into dir.
void writeCertificate(const fs::path& cert, const fs::path& key) {
  // The smart pointers free the key and the certificate on every way out, including an ASSERT that
  // returns early.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(pkey);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // X.509 versions are numbered from 0, so 2 means version 3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Starts an hour in the past, so the certificate is already valid when the test uses it.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // The issuer is the subject itself, as a self-signed certificate needs. Signing comes after all
  // fields are set because the signature covers them.
  X509_set_issuer_name(x.get(), name);
  ASSERT_GT(X509_sign(x.get(), pkey.get(), EVP_sha256()), 0);
  // The files are flushed and closed when c and k go out of scope, so both are complete before the
  // server is started on them.
  std::unique_ptr<FILE, decltype(&fclose)> c(fopen(cert.c_str(), "w"), fclose),
      k(fopen(key.c_str(), "w"), fclose);
  ASSERT_TRUE(c && k);
  ASSERT_EQ(PEM_write_X509(c.get(), x.get()), 1);
  ASSERT_EQ(PEM_write_PrivateKey(k.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

TEST(ServerTls, ServesHttpsAndWss) {
  TempDir dir;
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  writeCertificate(cert, key);
  ServerProcess server({"-tls-cert", cert.string(), "-tls-key", key.string()});

  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);  // self-signed
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(server.port()));
  // Set by each completion handler and checked after each run; the steps go one at a time, so one
  // variable is enough.
  beast::error_code ec;
  {
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    // The deadline works for asynchronous operations only, which is why each step below is started
    // with an async call and then driven by run(). The 15 seconds cover connect, handshake, write
    // and read together.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
    beast::get_lowest_layer(stream).async_connect(ep, [&](beast::error_code e) { ec = e; });
    ioc.run();
    ASSERT_FALSE(ec) << ec.message();
    // run() leaves the context stopped once it is out of work; without restart() the next run()
    // would return at once and the handler would not be called.
    ioc.restart();
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
    ioc.run();
    ASSERT_FALSE(ec) << ec.message();
    http::request<http::empty_body> req(http::verb::get, "/healthz", 11);
    req.set(http::field::host, "127.0.0.1");
    ioc.restart();
    http::async_write(stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
    ioc.run();
    ASSERT_FALSE(ec) << ec.message();
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    ioc.restart();
    http::async_read(stream, buf, res, [&](beast::error_code e, std::size_t) { ec = e; });
    ioc.run();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "ok\n");
  }
  {
    // The upgrade is read over TLS too: an agent without a token is refused with 401.
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(15));
    ioc.restart();
    beast::get_lowest_layer(ws).async_connect(ep, [&](beast::error_code e) { ec = e; });
    ioc.run();
    ASSERT_FALSE(ec) << ec.message();
    ioc.restart();
    // The TLS layer sits between TCP and the WebSocket, so its handshake must be done before the
    // upgrade request can be sent.
    ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
    ioc.run();
    ASSERT_FALSE(ec) << ec.message();
    // Keeps the server's answer when the upgrade is declined. The error alone could also be a
    // timeout; the 401 shows that the request was read and refused.
    beast::websocket::response_type res;
    ioc.restart();
    ws.async_handshake(res, "127.0.0.1", "/api/v1/ws/agent", [&](beast::error_code e) { ec = e; });
    ioc.run();
    EXPECT_TRUE(ec);
    EXPECT_EQ(res.result_int(), 401u);
  }
  // Plain HTTP gets no answer from a TLS server.
  EXPECT_THROW(http_request(server.port(), "GET", "/healthz", "", "", std::chrono::seconds(5)),
               std::runtime_error);
}

}  // namespace
}  // namespace orbivane::testing
