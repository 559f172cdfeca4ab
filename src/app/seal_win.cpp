// The device token sealed with DPAPI in the user's scope: only this user, logged on to
// Windows, opens it; the system keeps the key.
#include "app/seal.hpp"

// windows.h first: dpapi.h needs its types.
#include <windows.h>

#include <dpapi.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>

namespace orbivane::app::seal {

namespace {

// A DPAPI blob adds a few hundred bytes to what it seals; more than this is not ours.
constexpr std::size_t kMaxBlobBytes = kMaxTokenBytes + 4096;

// The system's text for a Win32 error code, with the code.
std::string reason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(text, &::LocalFree);
  std::string out;
  if (n > 0) {
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(std::max(size, 0)));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  }
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) return fmt::format("error 0x{:08x}", static_cast<unsigned long>(code));
  return fmt::format("{} (0x{:08x})", out, static_cast<unsigned long>(code));
}

// The output of CryptProtectData/CryptUnprotectData, freed with LocalFree; wiped first
// when it holds the clear token.
class blobOut {
 public:
  blobOut() = default;
  blobOut(const blobOut&) = delete;
  blobOut& operator=(const blobOut&) = delete;
  ~blobOut() {
    if (blob_.pbData == nullptr) return;
    if (wipe_) ::SecureZeroMemory(blob_.pbData, blob_.cbData);
    ::LocalFree(blob_.pbData);
  }
  DATA_BLOB* get() { return &blob_; }
  std::span<const std::uint8_t> bytes() const { return {blob_.pbData, blob_.cbData}; }
  void wipeOnFree() { wipe_ = true; }

 private:
  DATA_BLOB blob_{};
  bool wipe_ = false;
};

DATA_BLOB blobOf(std::span<const std::uint8_t> s) {
  // DPAPI takes its input through a non-const pointer; it only reads it.
  return DATA_BLOB{static_cast<DWORD>(s.size()), const_cast<BYTE*>(s.data())};
}

}  // namespace

bool UsesKeyFile() { return false; }

base::Result<base::Bytes> Seal(const tokenKey& /*key*/, std::string_view token) {
  if (token.size() > kMaxTokenBytes) return base::fail(base::errorf("设备令牌过长: {} 字节", token.size()));
  DATA_BLOB in = blobOf({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
  blobOut out;
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out.get())) {
    return base::fail(base::errorf("加密设备令牌失败: CryptProtectData: {}", reason(::GetLastError())));
  }
  const auto bytes = out.bytes();
  return base::Bytes(bytes.begin(), bytes.end());
}

base::Result<std::string> Open(const tokenKey& /*key*/, std::span<const std::uint8_t> sealed) {
  if (sealed.empty() || sealed.size() > kMaxBlobBytes) {
    return base::fail(base::errorf("设备令牌无法解密: 长度 {} 字节不对", sealed.size()));
  }
  DATA_BLOB in = blobOf(sealed);
  blobOut out;
  // Another user's blob, or one that is damaged, is refused here.
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out.get())) {
    return base::fail(base::errorf("设备令牌无法解密: CryptUnprotectData: {}", reason(::GetLastError())));
  }
  out.wipeOnFree();
  const auto clear = out.bytes();
  if (clear.size() > kMaxTokenBytes) return base::fail("设备令牌无法解密: 令牌过长");
  return std::string(reinterpret_cast<const char*>(clear.data()), clear.size());
}

}  // namespace orbivane::app::seal
