// Placeholder until the X11 clipboard lands.
#include "clipboard/clipboard.hpp"
namespace orbivane::clipboard {
base::Result<std::unique_ptr<Clipboard>> Open() { return base::fail("剪贴板不可用"); }
}  // namespace orbivane::clipboard
