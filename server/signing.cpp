/*
 * Keeps an Ed25519 key pair in a directory and signs files with it, leaving a detached signature
 * beside each file. EnsureSigningKey loads the private key or makes one, and sees that the public
 * half is on disk. SignFile calls it first, then reads the key back and signs the whole file.
 * SignMain is the command line over both. OpenSSL objects sit in unique_ptr wrappers, so early
 * returns release them.
 */
#include "server/signing.hpp"

#include "base/encoding.hpp"
#include "base/file.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string_view>

namespace orbivane::server {

namespace {

namespace fs = std::filesystem;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

base::Result<Key> readKey(const fs::path& path) {
  auto pem = base::read_file(path, 64 * 1024);
  if (!pem) return base::fail(pem.error());
  // The BIO reads from the string's memory without copying it, so pem must outlive bio. The 64 KiB
  // limit above keeps the size within an int.
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return base::fail("out of memory");
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // PEM can hold other kinds of key, RSA for one, that parse well; they are refused here because
  // SignFile expects a 64-byte signature.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return base::fail(base::errorf("{}: not an Ed25519 private key in PEM", path.string()));
  return key;
}

base::Result<Key> newKey() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  // The order matters: the context must exist and be initialised before keygen, and && stops at
  // the first failure. raw then belongs to the caller, so it is wrapped at once.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return base::fail("cannot make an Ed25519 key");
  return Key(raw, EVP_PKEY_free);
}

// Writes the key without encryption, as no cipher is given; the 0600 mode set by EnsureSigningKey
// is what restricts who can read it.
base::Result<std::string> pemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::fail("cannot write the private key");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

base::Result<std::string> publicOf(EVP_PKEY* key) {
  unsigned char raw[32];
  // Goes in as the room in the buffer and comes back as the length written, 32 for Ed25519.
  std::size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &n) != 1 || n != sizeof raw)
    return base::fail("cannot read the public key");
  return base::base64_encode(std::span<const std::uint8_t>(raw, n));
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// Can be called again at no cost to the key: an existing one is loaded and kept.
base::Result<SigningKey> EnsureSigningKey(const fs::path& dir) {
  if (auto r = base::make_dirs(dir, 0700); !r) return base::fail(r.error());
  const fs::path priv = dir / "update.key", pub = dir / "update.pub";
  SigningKey out;
  Key key(nullptr, EVP_PKEY_free);
  if (present(priv)) {
    auto k = readKey(priv);
    // A key file that is there but can't be read or parsed is an error and isn't replaced.
    if (!k) return base::fail(k.error());
    key = std::move(*k);
  } else {
    auto k = newKey();
    if (!k) return base::fail(k.error());
    key = std::move(*k);
    auto pem = pemOf(key.get());
    if (!pem) return base::fail(pem.error());
    if (auto r = base::write_file(priv, *pem, 0600); !r) return base::fail(r.error());
    out.created = true;
  }
  auto text = publicOf(key.get());
  if (!text) return base::fail(text.error());
  out.public_key = *text;
  // A new key always gets its own public half; an existing one only when missing.
  if (out.created || !present(pub)) {
    if (auto r = base::write_file(pub, out.public_key + "\n", 0644); !r) return base::fail(r.error());
  }
  return out;
}

base::Result<fs::path> SignFile(const fs::path& dir, const fs::path& file) {
  // Makes a key on first use; only failure matters here, as the key is read from disk next.
  if (auto r = EnsureSigningKey(dir); !r) return base::fail(r.error());
  auto key = readKey(dir / "update.key");
  if (!key) return base::fail(key.error());
  auto data = base::read_file(file, kMaxDownloadBytes);
  if (!data) return base::fail(data.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t n = sizeof sig;
  // Ed25519 hashes internally, so no digest is named and the data goes in one call, which is why
  // the whole file is in memory.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(data->data()), data->size()) !=
          1 ||
      n != sizeof sig)
    return base::fail(base::errorf("cannot sign {}", file.string()));
  fs::path out = file;
  // Appends to the name itself: "app.zip" becomes "app.zip.sig", the name the download route
  // serves. The content is the 64 raw bytes, not text.
  out += ".sig";
  if (auto r = base::write_file(out, std::string_view(reinterpret_cast<const char*>(sig), n), 0644); !r)
    return base::fail(r.error());
  return out;
}

// Returns 2 for wrong usage, 1 when a key or signing step fails, and 0 on success. A repeated -key
// takes the last value; a second file is refused.
int SignMain(std::span<const std::string> args) {
  // args[0] is "sign".
  std::string dir, file;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "-key" || a == "--key") {
      if (i + 1 >= args.size()) {
        fmt::print(stderr, "flag needs an argument: -key\n");
        return 2;
      }
      dir = args[++i];
    } else if (a.starts_with("-key=") || a.starts_with("--key=")) {
      // Cuts at the first "=", so a directory name may contain one: "-key=a=b" gives "a=b".
      dir = std::string(a.substr(a.find('=') + 1));
    } else if (file.empty() && !a.starts_with('-')) {
      file = a;
    } else {
      fmt::print(stderr, "unexpected argument: {}\n", a);
      return 2;
    }
  }
  if (dir.empty() || file.empty()) {
    fmt::print(stderr, "usage: orbivane-server sign -key DIR FILE\n");
    return 2;
  }
  // Called before SignFile so that created is still known; the call inside SignFile then finds the
  // key in place.
  auto key = EnsureSigningKey(dir);
  if (!key) {
    fmt::print(stderr, "{}\n", key.error().text());
    return 1;
  }
  auto sig = SignFile(dir, file);
  if (!sig) {
    fmt::print(stderr, "{}\n", sig.error().text());
    return 1;
  }
  if (key->created) fmt::print("new key in {}\n", (fs::path(dir) / "update.key").string());
  fmt::print("public key {}\nsigned {}\n", key->public_key, sig->string());
  return 0;
}

}  // namespace orbivane::server
