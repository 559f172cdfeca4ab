// Windows Firewall rules arrive with the Windows maintenance modes; until then the
// LAN direct path works where the firewall already lets it in.
#include <windows.h>
// Our MessageBox type, not the Win32 macro.
#undef MessageBox

#include "firewall/firewall.hpp"

namespace orbivane::firewall {

const base::ErrorId ErrNeedAdmin(kNeedAdmin);

namespace {
base::Error unavailable() { return base::Error("此版本尚未提供防火墙设置"); }
}  // namespace

bool IsElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

base::Result<std::string> Ensure(const std::filesystem::path&) { return base::fail(unavailable()); }

base::Result<void> Fix(const std::filesystem::path&, const MessageBox&, base::Writer&) {
  return base::fail(unavailable());
}

}  // namespace orbivane::firewall
