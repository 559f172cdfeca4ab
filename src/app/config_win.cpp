// The configuration's files on Windows: whole-file replacement through a flushed
// temporary file and MoveFileEx, the computer name and the kernel's version.
#include "app/config.hpp"
#include "app/config_files.hpp"
#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/random.hpp"
#include "base/win32.hpp"

#include <windows.h>

#include <array>
#include <system_error>

namespace orbivane::app {

namespace fs = std::filesystem;

namespace {

base::Error winError(std::string_view op, const fs::path& path, DWORD code = ::GetLastError()) {
  return base::errorf("{} {}: {}", op, path.string(), base::win32::message(code));
}

// Removes the temporary file unless it was put in place.
class tempFile {
 public:
  explicit tempFile(fs::path p) : path_(std::move(p)) {}
  tempFile(tempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  tempFile& operator=(tempFile&&) = delete;
  ~tempFile() {
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// A flushed file beside target holding data, under a name that never collides with a
// real file (a dot, the target's name and random letters).
base::Result<tempFile> writeTemp(const fs::path& target, std::string_view data) {
  std::array<std::uint8_t, 6> rnd{};
  if (auto r = base::random_bytes(rnd); !r) return base::fail(r.error());
  const fs::path path = target.parent_path() / ("." + target.filename().string() + ".tmp-" + base::hex_lower(rnd));
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::fail(winError("create", path));
  tempFile temp(path);
  const char* p = data.data();
  std::size_t left = data.size();
  bool ok = true;
  while (ok && left > 0) {
    DWORD put = 0;
    ok = ::WriteFile(h, p, static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30)), &put, nullptr) != 0;
    p += put;
    left -= put;
  }
  const DWORD writeErr = ok ? 0 : ::GetLastError();
  const bool flushed = ok && ::FlushFileBuffers(h) != 0;
  const DWORD flushErr = flushed ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return base::fail(winError("write", path, writeErr));
  if (!flushed) return base::fail(winError("flush", path, flushErr));
  return temp;
}

}  // namespace

std::string detail::machineID() { return {}; }  // DPAPI binds the token to the user itself

base::Result<void> detail::replaceFile(const fs::path& target, std::string_view data) {
  auto temp = writeTemp(target, data);
  if (!temp) return base::fail(temp.error());
  if (!::MoveFileExW(temp->path().c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return base::fail(winError("rename", target));
  temp->release();
  return {};
}

base::Result<bool> detail::createFile(const fs::path& target, std::string_view data) {
  auto temp = writeTemp(target, data);
  if (!temp) return base::fail(temp.error());
  if (!::MoveFileExW(temp->path().c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return base::fail(winError("rename", target, err));
  }
  temp->release();
  return true;
}

std::string hostname() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 256] = {};
  DWORD n = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &n) || n == 0) return "Windows 设备";
  return base::win32::narrow(std::wstring_view(name, n));
}

// The kernel's own version (GetVersionEx answers what the program's manifest claims).
std::string osVersion() {
  using rtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  auto fn = reinterpret_cast<rtlGetVersion>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return {};
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;  // 284 bytes
  if (fn(&info) != 0) return {};
  return fmt::format("Windows {}.{}.{}", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

}  // namespace orbivane::app
