#include "privacy/privacy.hpp"

#include "proto/privacy.hpp"

#include <utility>

namespace orbivane::privacy {

Shield::Shield(OverlayFactory make, NoticeFn notice, std::shared_ptr<logging::Logger> logger)
    : make_(std::move(make)), notice_(std::move(notice)), logger_(std::move(logger)) {}

Shield::~Shield() { Close(); }

void Shield::log(const std::string& line) {
  if (logger_) logger_->Print(line);
}

void Shield::Set(bool on) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!on) {
    if (overlay_) overlay_->Hide();
    return;
  }
  if (!overlay_) {
    auto made = make_([this] { dismissed(); });
    if (!made) {
      log(fmt::format("[隐私屏] 创建遮挡层失败: {}", made.error()));
      return;
    }
    overlay_ = std::move(*made);
  }
  overlay_->Show();
  log("[隐私屏] 遮挡层已显示");
}

// The overlay's hot key, on the overlay's task; the overlay has hidden itself already.
// Close waits for this task through the overlay's Close, so `this` outlives it.
void Shield::dismissed() {
  Overlay* overlay = nullptr;
  NoticeFn notice;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    overlay = overlay_.get();
    notice = notice_;
  }
  if (overlay != nullptr) overlay->Hide();
  log("[隐私屏] 本机用户按热键收起遮挡");
  if (notice) (void)notice(proto::encodeJSONFrame(proto::TypePrivacy, proto::PrivacyState{.On = false}));
}

void Shield::Close() {
  std::unique_ptr<Overlay> overlay;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    overlay = std::move(overlay_);
  }
  if (overlay) overlay->Close();
}

}  // namespace orbivane::privacy
