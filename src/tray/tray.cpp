/*
 * Builds the texts, the menu and the log folder path that an icon shows or opens, and keeps the
 * process-wide slot that allows one icon at a time. The title and the status text ask
 * Options::Status afresh on each call, so no status is cached here. The slot is shared state under
 * a mutex: a claim that returned a number must be followed by a release before the next claim can
 * succeed.
 */
#include "tray/tray_internal.hpp"

#include "base/utf.hpp"

#include <mutex>
#include <system_error>

namespace orbivane::tray::detail {

namespace {

std::string statusOf(const Options& opts) { return opts.Status ? opts.Status() : std::string(); }

// The one global the icon needs: only one icon may exist in a process.
std::mutex slotMu;
bool slotTaken = false;
// Not lowered on release, so a later icon in the same process gets a new number.
int slotRuns = 0;

}  // namespace

std::string StatusText(const Options& opts) {
  std::string status = statusOf(opts);
  return std::string(kProduct) + "\n" + (status.empty() ? std::string("状态未知") : status);
}

std::string MenuTitle(const Options& opts) {
  std::string status = statusOf(opts);
  return status.empty() ? std::string(kProduct) : status;
}

std::vector<MenuItem> MenuItems(const Options& opts) {
  return {
      {kIdStatus, ValidUtf8(MenuTitle(opts)), false, false},
      {1, "", true, true},
      {kIdShow, "显示状态", true, false},
      {kIdLogs, "打开日志目录", true, false},
      {2, "", true, true},
      {kIdExit, "退出", true, false},
  };
}

std::string CutTip(std::string_view tip) {
  // Rebuilt rune by rune, so that a malformed byte arrives as U+FFFD instead of
  // invalid UTF-8 (which D-Bus refuses).
  std::string out;
  std::size_t units = 0;
  while (!tip.empty()) {
    const base::DecodedRune r = base::decode_rune(tip);
    const std::size_t n = r.rune > 0xFFFF ? 2 : 1;
    // A character above U+FFFF counts as two units and is not split: after 126 units an emoji
    // would make 128, so the text ends at 126.
    if (units + n > kTipUnits) break;
    units += n;
    base::append_utf8(out, r.rune);
    tip.remove_prefix(r.size);
  }
  return out;
}

std::string ValidUtf8(std::string_view text) {
  if (base::valid_utf8(text)) return std::string(text);
  std::string out;
  while (!text.empty()) {
    const base::DecodedRune r = base::decode_rune(text);
    base::append_utf8(out, r.rune);
    text.remove_prefix(r.size);
  }
  return out;
}

std::filesystem::path LogFolder(const Options& opts) {
  if (!opts.LogDir.empty()) return opts.LogDir;
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "Orbivane";
}

int ClaimSlot() {
  std::lock_guard lock(slotMu);
  if (slotTaken) return 0;
  slotTaken = true;
  return ++slotRuns;
}

void ReleaseSlot() {
  std::lock_guard lock(slotMu);
  slotTaken = false;
}

}  // namespace orbivane::tray::detail
