// The REST client against the reference server over loopback.
#include "api/api.hpp"
#include "tests/support/env.hpp"
#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>

namespace orbivane::api {
namespace {

using orbivane::testing::ServerProcess;

// gtest builds a new fixture for each test, and the constructor clears the proxy variables before
// the test body creates a client.
class ApiServerTest : public ::testing::Test {
 protected:
  ApiServerTest() {
    // Loopback requests must not go to a proxy of the environment.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.unset(name);
    }
  }

  base::Context ctx_ = base::Context::background();

 private:
  orbivane::testing::ScopedEnv env_;
};

// The code an operation failed with ("" when it did not fail with an APIError).
template <class T>
std::string codeOf(const base::Result<T>& r) {
  // Success and an error without an APIError both give "", so a match with a non-empty code proves
  // that the call failed and that the refusal kept its payload.
  if (r) return "";
  const APIError* e = base::find<APIError>(r.error());
  return e ? e->Code : "";
}

// Each step feeds the next, hence the ASSERTs. The access token from Login binds, lists and issues
// the device token; the device token renames the device and makes passwords; Resolve needs
// neither, only the device code and a password.
TEST_F(ApiServerTest, DeviceFlowFromLoginToResolve) {
  ServerProcess server;
  server.add_user("owner@example.com", "secret-pass");
  const Client client{.Base = server.base_url()};

  auto auth = client.Login(ctx_, "owner@example.com", "secret-pass");
  ASSERT_TRUE(auth) << auth.error().text();
  EXPECT_FALSE(auth->AccessToken.empty());
  EXPECT_EQ(auth->User.Email, "owner@example.com");

  auto device = client.BindDevice(ctx_, auth->AccessToken, "device-1", "desk", "Linux 6.1.0");
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_GT(device->ID, 0);
  EXPECT_EQ(device->DeviceCode.size(), 9u);
  // Binding the same "device-1" again must return the existing device. The list below, with its
  // single entry, confirms that no second one was made.
  auto again = client.BindDevice(ctx_, auth->AccessToken, "device-1", "desk", "Linux 6.1.0");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ID, device->ID);
  EXPECT_EQ(again->DeviceCode, device->DeviceCode);

  auto token = client.IssueDeviceToken(ctx_, auth->AccessToken, device->ID, "pc");
  ASSERT_TRUE(token) << token.error().text();
  ASSERT_FALSE(token->Token.empty());
  EXPECT_GT(token->ExpiresAt.Wall(), std::chrono::system_clock::now());

  auto renamed = client.RenameSelf(ctx_, token->Token, "renamed");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->ID, device->ID);
  EXPECT_EQ(renamed->Alias, "renamed");
  auto list = client.ListDevices(ctx_, auth->AccessToken);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  // The rename was made with the device token and is read back here through the account's token.
  EXPECT_EQ((*list)[0].Alias, "renamed");

  auto first = client.CreateSelfPassword(ctx_, token->Token);
  ASSERT_TRUE(first) << first.error().text();
  auto second = client.CreateSelfPassword(ctx_, token->Token);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_FALSE(second->Value.empty());

  auto session = client.Resolve(ctx_, device->DeviceCode, second->Value, NewClientUID());
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_FALSE(session->SessionID.empty());
  EXPECT_FALSE(session->Token.empty());
  EXPECT_EQ(session->Device.ID, device->ID);
  EXPECT_GT(session->Policy.MaxWidth, 0);

  // A new password replaces the old one at once.
  ASSERT_NE(first->Value, second->Value);
  // Only the password and the newly made client UID differ from the Resolve that succeeded. Asking
  // for an APIError below keeps a lost connection from passing as a refusal.
  auto stale = client.Resolve(ctx_, device->DeviceCode, first->Value, NewClientUID());
  ASSERT_FALSE(stale);
  EXPECT_NE(base::find<APIError>(stale.error()), nullptr) << stale.error().text();
}

TEST_F(ApiServerTest, RefusalsCarryTheirCodes) {
  {
    ServerProcess server;
    server.add_user("owner@example.com", "secret-pass");
    server.add_user("new@example.com", "secret-pass", /*verified=*/false);
    const Client client{.Base = server.base_url()};
    auto wrong = client.Login(ctx_, "owner@example.com", "wrong-pass");
    // The message is built only when the check fails, and it may fail because the login succeeded,
    // so error() is read only after testing the result.
    EXPECT_EQ(codeOf(wrong), "invalid_credentials") << (wrong ? "" : wrong.error().text());
    auto unverified = client.Login(ctx_, "new@example.com", "secret-pass");
    EXPECT_EQ(codeOf(unverified), "email_not_verified") << (unverified ? "" : unverified.error().text());
  }
  {
    ServerProcess server({"-device-limit", "1"});
    server.add_user("owner@example.com", "secret-pass");
    const Client client{.Base = server.base_url()};
    auto auth = client.Login(ctx_, "owner@example.com", "secret-pass");
    ASSERT_TRUE(auth) << auth.error().text();
    // This device uses up the limit of one, so the next bind, with another identifier, has to be
    // refused.
    ASSERT_TRUE(client.BindDevice(ctx_, auth->AccessToken, "device-1", "one", ""));
    auto over = client.BindDevice(ctx_, auth->AccessToken, "device-2", "two", "");
    EXPECT_EQ(codeOf(over), "device_limit") << (over ? "" : over.error().text());
    // EXPECT_EQ does not end the test, so the result is tested again before its error is read.
    if (!over) {
      const APIError* e = base::find<APIError>(over.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(over.error().text(), e->Message + "（device_limit）");
    }
  }
}

}  // namespace
}  // namespace orbivane::api
