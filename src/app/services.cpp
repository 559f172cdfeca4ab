// The services the App takes from the platform, on its modules.
#include "app/app.hpp"
#include "app/maintenance.hpp"
#include "autostart/autostart.hpp"
#include "clipboard/clipboard.hpp"
#include "shell/shell.hpp"

#include <mutex>

namespace orbivane::app {

namespace {

// The clipboard is opened at the first copy or session and kept: on X11 the text
// stays on the clipboard only while its owner lives. The copy buttons and every
// remote session share it.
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
