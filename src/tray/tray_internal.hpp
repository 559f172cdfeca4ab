// What every backend of the icon shares: the texts, the menu, the folder of the log
// entry, the tooltip's length limit and the one-icon-per-process slot.
#pragma once

#include "tray/tray.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::tray::detail {

inline constexpr int kIdStatus = 100;
inline constexpr int kIdLogs = 101;
inline constexpr int kIdShow = 102;
inline constexpr int kIdExit = 103;

inline constexpr const char* kProduct = "Orbivane 被控端";
inline constexpr const char* kStatusCaption = "Orbivane 状态";
inline constexpr const char* kErrAlreadyRunning = "托盘已经创建（一个进程只允许一个）";
inline constexpr const char* kErrAddIcon = "添加托盘图标失败: ";

// The tooltip keeps at most this many UTF-16 units (the Windows icon's limit).
inline constexpr std::size_t kTipUnits = 127;

struct MenuItem {
  int id = 0;
  std::string label;  // empty for a separator
  bool enabled = true;
  bool separator = false;
};

// The status box's text: "Orbivane 被控端\n" and the status, or "状态未知".
std::string StatusText(const Options& opts);
// The menu's greyed title: the status, or "Orbivane 被控端".
std::string MenuTitle(const Options& opts);
// The menu from the top: title, separator, show status, log folder, separator, exit.
// Separators get the ids 1 and 2.
std::vector<MenuItem> MenuItems(const Options& opts);
// The longest start of tip within kTipUnits UTF-16 units that ends on a character,
// as valid UTF-8.
std::string CutTip(std::string_view tip);
// LogDir, or the temporary folder's "Orbivane" when LogDir is empty.
std::filesystem::path LogFolder(const Options& opts);

// The text as valid UTF-8, each malformed byte as U+FFFD (D-Bus and Pango refuse
// anything else).
std::string ValidUtf8(std::string_view text);

// The process-wide slot: when it was free, takes it and returns the number of this
// icon in the process (1, 2, …; it names the icon on the bus); 0 when it is taken.
int ClaimSlot();
void ReleaseSlot();

}  // namespace orbivane::tray::detail
