// Windows: no clipboard in this build yet. Opening it fails as a desktop without a
// clipboard does: sessions go on without clipboard sync, the copy buttons say why.
#include "clipboard/clipboard.hpp"

namespace orbivane::clipboard {

base::Result<std::unique_ptr<Clipboard>> Open() { return base::fail("打开剪贴板失败: 此版本尚未提供剪贴板"); }

}  // namespace orbivane::clipboard
