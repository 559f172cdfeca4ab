#include "tray/linux_internal.hpp"

namespace orbivane::tray::detail {

base::Result<std::unique_ptr<Frontend>> StartXEmbed(Host&, GMainContext*) {
  return base::fail(base::Error("没有 XEmbed 系统托盘"));
}

}  // namespace orbivane::tray::detail
