#include "app/app.hpp"
#include "app/maintenance.hpp"
#include "app/platform.hpp"
#include "autostart/autostart.hpp"

#include "clipboard/clipboard.hpp"
#include "shell/shell.hpp"

#include <windows.h>

#include <mutex>
#include <system_error>

namespace orbivane::app {

const std::string_view kClientName = "Windows 客户端";
const std::string_view kLogDirHelp = "日志目录，默认 %APPDATA%\\Orbivane\\logs";

namespace {

// The clipboard is opened at the first copy or session and kept; the copy buttons
// and every remote session share it.
class lazyClipboard {
 public:
  base::Result<void> Set(std::string_view text) {
    auto board = shared();
    if (!board) return base::fail(std::move(board.error()));
    return (*board)->SetClipboard(text);
  }

  base::Result<std::shared_ptr<clipboard::Clipboard>> shared() {
    std::lock_guard lock(mu_);
    if (!board_) {
      auto opened = clipboard::Open();
      if (!opened) return base::fail(std::move(opened.error()));
      board_ = std::move(*opened);
    }
    return board_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<clipboard::Clipboard> board_;
};


}  // namespace

base::Result<std::filesystem::path> ownExecutable() {
  // Long paths: grow the buffer until the name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::fail("GetModuleFileName: " + std::system_category().message(static_cast<int>(::GetLastError())));
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    if (buf.size() >= 32768) return base::fail("GetModuleFileName: 路径过长");
    buf.resize(buf.size() * 2);
  }
}

Services platformServices() {
  auto board = std::make_shared<lazyClipboard>();
  Services s;
  s.SetClipboard = [board](std::string_view text) { return board->Set(text); };
  s.SessionClipboard = [board]() -> std::shared_ptr<clipboard::Clipboard> {
    return board->shared().value_or(nullptr);
  };
  s.Open = shell::OpenWithDesktop;
  s.ChooseFile = [](std::string_view title) { return shell::ChooseFile(title); };
  s.AutostartStatus = []() -> base::Result<std::pair<bool, std::string>> {
    auto st = autostart::Status();
    if (!st) return base::fail(std::move(st.error()));
    return std::pair{st->present, st->command};
  };
  s.AutostartInstall = [](const std::filesystem::path& exe, const std::vector<std::string>& args) {
    return autostart::Install(exe, args);
  };
  s.AutostartRemove = [] { return autostart::Remove(); };
  s.Diagnose = [](base::Writer& out, std::string_view server, const std::filesystem::path& cfgPath,
                  std::string_view logDir) -> base::Result<void> {
    handleDiag(out, server, cfgPath, logDir);
    return {};
  };
  s.Executable = ownExecutable;
  return s;
}

}  // namespace orbivane::app
