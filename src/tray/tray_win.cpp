// The notification-area icon on Windows comes with the desktop shell; until then a
// run goes on without one (the caller logs the error and continues).
#include "tray/tray.hpp"

namespace orbivane::tray {

class Tray::Backend {};

Tray::Tray(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
Tray::~Tray() = default;

base::Result<std::unique_ptr<Tray>> Tray::Run(Options /*opts*/) {
  return base::fail(base::Error("此版本尚未提供托盘图标"));
}

void Tray::SetTip(std::string_view /*tip*/) {}
void Tray::Stop() {}
bool Tray::WaitDone(std::chrono::milliseconds /*limit*/) { return true; }

}  // namespace orbivane::tray
