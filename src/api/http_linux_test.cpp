// What only the Linux client does: the proxies of the environment and a TLS server on
// loopback (the test server is OpenSSL's). On Windows the proxy is the system's.
#include "api/http.hpp"

#include "api/test_responder.hpp"
#include "tests/support/env.hpp"

#include <gtest/gtest.h>

namespace orbivane::api {
namespace {

using testing::Answer;
using testing::Responder;
using testing::SeenRequest;

class HTTPLinuxTest : public ::testing::Test {
 protected:
  HTTPLinuxTest() { testing::UnsetProxyVariables(env_); }

  static HTTPRequest get(const std::string& url) {
    auto r = NewHTTPRequest("GET", url);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(HTTPRequest{});
  }

  base::Context ctx_ = base::Context::background();
  orbivane::testing::ScopedEnv env_;
};

TEST_F(HTTPLinuxTest, UsesTheProxyOfTheEnvironment) {
  Responder proxy([](const SeenRequest&) { return Answer(200, "via proxy"); });
  env_.set("http_proxy", proxy.url());
  // The proxy is asked for the name; nothing resolves it here.
  auto resp = HTTPClient().Do(ctx_, get("http://orbivane.test/api/v1/devices"), 1024);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Body, "via proxy");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, "http://orbivane.test/api/v1/devices");
}

TEST_F(HTTPLinuxTest, RefusesAnUntrustedCertificate) {
  testing::UntrustedTLSServer server;
  auto resp = HTTPClient().Do(ctx_, get(server.url() + "/"), 1024);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("certificate"), std::string::npos) << resp.error().text();
  EXPECT_EQ(server.handshakes(), 0);
}

}  // namespace
}  // namespace orbivane::api
