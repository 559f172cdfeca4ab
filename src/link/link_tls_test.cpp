// Secure dials on Linux (OpenSSL), against the test server's TLS side.
#include "link/link.hpp"

#include "link/test_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orbivane::link {
namespace {

using testing::TestServer;

// Dials the TLS test server once for each row of a table that pairs the certificate it serves with
// the extra CA the client trusts. A row that must fail checks both the fixed handshake prefix and
// the verifier's own reason; the row that must work sends a text message and reads its echo.
base::Context background() { return base::Context::background(); }

TEST(Link, SecureDialsVerifyTheCertificateAndTheHost) {
  const testing::TlsMaterial good = testing::selfSigned("IP:127.0.0.1");
  const testing::TlsMaterial otherHost = testing::selfSigned("DNS:other.test");
  struct Case {
    const testing::TlsMaterial* served;
    std::string trusted;  // extra CA
    std::string error;    // empty: the dial works
  };
  for (const auto& c : {
           Case{&good, "", "self-signed certificate"},
           Case{&good, otherHost.cert_pem, "self-signed certificate"},
           Case{&otherHost, otherHost.cert_pem, "IP address mismatch"},
           Case{&good, good.cert_pem, ""},
       }) {
    TestServer server(testing::echo, *c.served);
    DialOptions options;
    options.extra_ca_pem = c.trusted;
    auto conn = Agent(background(), server.base(), "t", options);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().text().starts_with("TLS 握手失败")) << conn.error().text();
      EXPECT_NE(conn.error().text().find(c.error), std::string::npos) << conn.error().text();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->WriteText("over tls"));
    auto msg = conn->Read();
    ASSERT_TRUE(msg) << msg.error().text();
    EXPECT_EQ(msg->text(), "over tls");
  }
}

}  // namespace
}  // namespace orbivane::link
