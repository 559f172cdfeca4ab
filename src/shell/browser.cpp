// Placeholder until the browser transport lands.
#include "shell/browser.hpp"
namespace orbivane::shell {
struct BrowserBridge::Impl {};
BrowserBridge::BrowserBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrowserBridge::~BrowserBridge() = default;
base::Result<std::unique_ptr<BrowserBridge>> BrowserBridge::Start(std::string_view, Bridge&) { return base::fail("界面服务不可用"); }
std::string BrowserBridge::Address() const { return {}; }
std::string BrowserBridge::Url() const { return {}; }
std::string BrowserBridge::Token() const { return {}; }
}  // namespace orbivane::shell
