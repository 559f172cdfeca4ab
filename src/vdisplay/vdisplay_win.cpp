// Windows: no virtual display driver control in this build yet. Every call says so,
// and the controller's report carries the text.
#include "vdisplay/vdisplay.hpp"

namespace orbivane::vdisplay {

namespace {

constexpr const char* kUnavailable = "此版本尚未提供虚拟显示器";

class unavailableDriver final : public Driver {
 public:
  base::Result<std::vector<Monitor>> Monitors() override { return base::fail(kUnavailable); }
  base::Result<std::string> Attach() override { return base::fail(kUnavailable); }
  base::Result<void> Detach(std::string_view name) override {
    (void)name;
    return base::fail(kUnavailable);
  }
};

}  // namespace

std::unique_ptr<Driver> New() { return std::make_unique<unavailableDriver>(); }

}  // namespace orbivane::vdisplay
