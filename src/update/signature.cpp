// Ed25519 over the whole file: OpenSSL 3.0 has no streaming Ed25519, so the file is
// mapped rather than read into memory.
#include "update/update.hpp"

#include "base/encoding.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace orbivane::update {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// Closes the descriptor on every return path; a negative value owns nothing.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// MAP_FAILED, not null, marks "nothing mapped", so the destructor skips munmap for an empty file
// or a failed mmap.
struct Mapping {
  void* addr = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, size);
  }
};

}  // namespace

// Tests only the encoding and the length. Whether OpenSSL accepts the bytes as a key shows up
// later, in VerifyFileSignature.
bool ValidPublisherKey(std::string_view publisherKey) {
  auto raw = base::base64_decode(publisherKey);
  return raw && raw->size() == kKeyBytes;
}

base::Result<void> VerifyFileSignature(const std::filesystem::path& file, std::string_view signature,
                                       std::string_view publisherKey) {
  auto raw = base::base64_decode(publisherKey);
  if (!raw || raw->size() != kKeyBytes) return base::fail("更新签名公钥无效");
  // The signature is expected as raw bytes, so a Base64 copy of it (88 characters) fails here,
  // before the file is opened.
  if (signature.size() != kSignatureBytes)
    return base::fail(base::errorf("签名长度 {} 字节，应为 {} 字节", signature.size(), kSignatureBytes));

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()), EVP_PKEY_free);
  if (!key) return base::fail("更新签名公钥无效");

  Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return base::fail(base::sys_error("open", file.string(), errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so type and size belong to the very file that
  // gets mapped.
  if (::fstat(fd.fd, &st) != 0) return base::fail(base::sys_error("stat", file.string(), errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::errorf("{} 不是普通文件", file.string()));
  Mapping map;
  map.size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of 0, so an empty file is verified through this valid pointer with size
  // 0.
  const unsigned char* data = reinterpret_cast<const unsigned char*>("");
  if (map.size > 0) {
    map.addr = ::mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (map.addr == MAP_FAILED) return base::fail(base::sys_error("mmap", file.string(), errno));
    data = static_cast<const unsigned char*>(map.addr);
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return base::fail("签名校验无法开始");
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), data, map.size);
  // Only 1 means a match; 0 is a mismatch and other values are errors, so a plain non-zero test
  // would let errors pass.
  if (ok != 1) return base::fail("签名不符");
  return {};
}

}  // namespace orbivane::update
