// Windows: no privacy screen in this build yet. A session that asks for one logs why
// and goes on without it (Shield).
#include "privacy/privacy.hpp"

namespace orbivane::privacy {

base::Result<std::unique_ptr<Overlay>> NewOverlay(std::function<void()> onExit,
                                                  std::shared_ptr<screen::Cover> cover) {
  (void)onExit;
  (void)cover;
  return base::fail("此版本尚未提供隐私屏");
}

}  // namespace orbivane::privacy
