// Opening the firewall for the direct LAN path (TCP 17366). On Linux the rules go to
// firewalld or ufw, whichever is running; both filter by port and address, not by
// program, so the executable path only matters for the elevated restart of Fix.
// Everything here blocks on external programs (each with its own time limit); call it
// from a task of its own, not from a loop that must stay responsive.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orbivane::firewall {

inline constexpr std::string_view kNeedAdmin = "需要管理员权限才能调整防火墙规则";
inline constexpr int kLanPort = 17366;

// The error Ensure gives without administrator rights (text kNeedAdmin); test it with
// base::is.
extern const base::ErrorId ErrNeedAdmin;

// Whether the process runs with an effective uid of 0.
bool IsElevated();

// Opens TCP 17366 for the LAN only and removes our port's blocking rules. Its summary
// says what was opened, or that no firewall is active and nothing had to be. Without
// administrator rights it fails with ErrNeedAdmin and starts nothing.
base::Result<std::string> Ensure(const std::filesystem::path& exe);

// The -fix-firewall mode. As root: Ensure, then a box with the outcome; under pkexec
// (PKEXEC_UID set, no display) the summary goes to out as one line instead and an
// error is only returned. Not root: runs `pkexec EXE -fix-firewall`, waits for it and
// shows its outcome; a dismissed prompt is a success with the "已取消" box.
using MessageBox = std::function<void(std::string_view caption, std::string_view text)>;
base::Result<void> Fix(const std::filesystem::path& exe, const MessageBox& messageBox, base::Writer& out);

}  // namespace orbivane::firewall
