/*
 * Tests the configuration file from the outside: each case saves or writes files in a temporary
 * folder, loads them again and compares the result or the raw text. A fixed machine id stands in
 * for the real one in most cases, so the sealing does not depend on the computer running the
 * tests. Cases that rely on the key file or on Unix permissions are left out on Windows, where the
 * token is sealed without a key file. The last two cases cover the device uid, the host name and
 * the system version.
 */
#include "app/config.hpp"

#include "app/seal.hpp"

#include "base/json.hpp"
#include "tests/support/env.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace orbivane::app {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

constexpr std::string_view kMachine = "0123456789abcdef0123456789abcdef";

// A configuration folder of its own, sealed as if on machine kMachine.
struct folder {
  // Must stay the first member: the initialisers below run in declaration order, and file and key
  // are built from dir, then sealer from key.
  TempDir dir;
  fs::path file = dir.path() / "agent.json";
  fs::path key = dir.path() / "device.key";
  tokenSealer sealer{key, std::string(kMachine)};
};

config bound() {
  config c;
  c.Server = "https://example.test";
  c.DeviceToken = "dt_secret-token";
  c.DeviceID = 42;
  c.DeviceUID = "00112233445566778899aabbccddeeff";
  c.Email = "a@b.c";
  // Holds non-ASCII text, angle brackets, an ampersand and quotes, so that the writer's escaping
  // is exercised too.
  c.Alias = "客厅 <PC> & \"x\"";
  return c;
}

// Called only from code that is left out on Windows, where it would otherwise be reported as
// unused.
[[maybe_unused]] unsigned mode(const fs::path& p) {
  std::error_code ec;
  const auto perms = fs::status(p, ec).permissions();
  EXPECT_FALSE(ec) << p;
  // The mask keeps the set-id and sticky bits along with the nine permission bits, so a stray one
  // fails a comparison with 0600.
  return static_cast<unsigned>(perms) & 07777;
}

// Cuts the token out of the raw text, up to the next quote; Base64 contains none. The pattern
// expects the one blank after the colon that the indented form writes. No match gives an empty
// string.
std::string sealedValue(const std::string& text) {
  std::smatch m;
  static const std::regex re(R"re("device_token": "([^"]*)")re");
  return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

TEST(Config, SavedFileListsAllKeysIndentedWithSealedToken) {
  folder f;
  ASSERT_TRUE(saveConfig(f.file, bound(), f.sealer));
  const std::string text = read_text(f.file);
  const std::string token = sealedValue(text);
  ASSERT_TRUE(token.starts_with("sealed:v1:")) << text;
  EXPECT_EQ(text.find("dt_secret-token"), std::string::npos);

  std::string masked = text;
  // Each save draws a new nonce, so the token differs from run to run. With it replaced by a fixed
  // word, the rest of the file can be compared byte for byte.
  masked.replace(masked.find(token), token.size(), "TOKEN");
  EXPECT_EQ(masked,
            "{\n"
            "  \"server\": \"https://example.test\",\n"
            "  \"device_token\": \"TOKEN\",\n"
            "  \"device_id\": 42,\n"
            "  \"device_uid\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"email\": \"a@b.c\",\n"
            "  \"alias\": \"客厅 \\u003cPC\\u003e \\u0026 \\\"x\\\"\",\n"
            "  \"clipboard_sync\": false\n"
            "}");
}

TEST(Config, EmptyConfigWritesEveryKeyAndNeedsNoKey) {
  folder f;
  ASSERT_TRUE(saveConfig(f.file, config{}, f.sealer));
  EXPECT_EQ(
      read_text(f.file),
      "{\n  \"server\": \"\",\n  \"device_token\": \"\",\n  \"device_id\": 0,\n  \"device_uid\": \"\",\n"
      "  \"email\": \"\",\n  \"alias\": \"\",\n  \"clipboard_sync\": false\n}");
  // An empty token skips the key step in saveConfig, so device.key must not appear.
  EXPECT_FALSE(fs::exists(f.key));
}

#ifndef _WIN32  // the key file: on Windows DPAPI seals with the user's own key
TEST(Config, FileAndKeyAreOwnerOnlyWhateverTheUmask) {
  folder f;
  // With a umask of 0 the system strips no permission bits, so 0600 has to come from the code that
  // creates the files.
  const mode_t old = ::umask(0);
  const auto saved = saveConfig(f.file, bound(), f.sealer);
  const auto again = saveConfig(f.file, bound(), f.sealer);  // replaces, keeps the key
  ::umask(old);
  // Checked only now because ASSERT_TRUE returns at once on failure, which would leave the whole
  // test process with a umask of 0.
  ASSERT_TRUE(saved && again);
  EXPECT_EQ(mode(f.file), 0600u);
  EXPECT_EQ(mode(f.key), 0600u);
  EXPECT_EQ(fs::file_size(f.key), 32u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator()), 2);
}
#endif

TEST(Config, SealedTokenRoundTrips) {
  folder f;
  config c = bound();
  // Set to true because bound() leaves it at its default, where a lost value would go unnoticed.
  c.ClipboardSync = true;
  ASSERT_TRUE(saveConfig(f.file, c, f.sealer));
  const std::string key = read_text(f.key);
  auto got = loadConfig(f.file, f.sealer);
  ASSERT_TRUE(got) << got.error().text();
  // Compares all fields, which shows that the token is clear again in memory.
  EXPECT_EQ(*got, c);
  // A second save seals again under the same key, with a new nonce.
  const std::string first = sealedValue(read_text(f.file));
  ASSERT_TRUE(saveConfig(f.file, c, f.sealer));
  EXPECT_EQ(read_text(f.key), key);
  EXPECT_NE(sealedValue(read_text(f.file)), first);
  EXPECT_EQ(loadConfig(f.file, f.sealer).value(), c);
}

TEST(Config, ClearTokenOfOlderFileIsUsedAndSealedAtNextSave) {
  folder f;
  write_text(f.file, R"({"server":"https://s","device_token":"dt_old","device_id":7})");
  auto got = loadConfig(f.file, f.sealer);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->DeviceToken, "dt_old");
  EXPECT_EQ(got->DeviceID, 7);

  // Saves what was just loaded, the path by which a clear token in the file becomes a sealed one.
  ASSERT_TRUE(saveConfig(f.file, *got, f.sealer));
  const std::string text = read_text(f.file);
  EXPECT_TRUE(sealedValue(text).starts_with("sealed:v1:")) << text;
  EXPECT_EQ(text.find("dt_old"), std::string::npos);
  EXPECT_EQ(loadConfig(f.file, f.sealer).value(), *got);
}

TEST(Config, DecodesTextOrReturnsTheDecodersError) {
  // The expected result for the two texts that set only the server and the clipboard switch.
  config partial;
  partial.Server = "https://s";
  partial.ClipboardSync = true;
  struct Case {
    std::string text;
    std::optional<config> want;  // nothing: the decoder's error
  };
  // The accepted texts show that unknown keys are skipped, key names match in any letter case, and
  // null leaves a field at its default. The rejected ones are either broken JSON or JSON of the
  // wrong type, such as a quoted number or 1.5 for the integer id.
  const Case cases[] = {
      {"{}", config{}},
      {"null", config{}},
      {R"({"server":"https://s","clipboard_sync":true,"extra":{"a":[1,2]},"device_id":null})", partial},
      {R"({"SERVER":"https://s","Clipboard_Sync":true})", partial},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"{", std::nullopt},
      {R"({"server":"a"} x)", std::nullopt},
      {R"({"server":5})", std::nullopt},
      {R"({"device_id":"7"})", std::nullopt},
      {R"({"device_id":1.5})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    folder f;
    write_text(f.file, c.text);
    auto got = loadConfig(f.file, f.sealer);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got);
    // Tells the two kinds of failure apart. Text that does not parse must give exactly the
    // parser's own error; text that parses, such as "[]", must fail while being stored into the
    // config.
    auto parsed = base::json::parse(c.text);
    if (!parsed) {
      EXPECT_EQ(got.error().text(), parsed.error().text());
    } else {
      EXPECT_TRUE(got.error().text().starts_with("json: cannot unmarshal")) << got.error().text();
    }
  }
}

TEST(Config, MissingFileIsEmptyOtherReadErrorsFail) {
  folder f;
  auto got = loadConfig(f.file, f.sealer);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, config{});

  fs::create_directory(f.file);  // reading a folder fails with something else than "missing"
  EXPECT_FALSE(loadConfig(f.file, f.sealer));
}

TEST(Config, UnopenableSealedTokenLoadsAsLoggedOut) {
  struct Case {
    const char* name;
    std::function<void(folder&)> spoil;
    // Spoils the key file or machine id: DPAPI (Windows) uses neither, the token still opens.
    bool keyFile = false;
  };
  // Each case damages one thing after a good save: the machine id, the key file or the sealed
  // text. The spoil function gets the folder by reference, so a changed machine id is used by the
  // load that follows.
  const Case cases[] = {
      {"another machine", [](folder& f) { f.sealer.machineID = "ffffffffffffffffffffffffffffffff"; }, true},
      {"no machine id", [](folder& f) { f.sealer.machineID.clear(); }, true},
      {"key deleted", [](folder& f) { fs::remove(f.key); }, true},
      {"another key", [](folder& f) { write_text(f.key, std::string(32, 'k')); }, true},
      {"key of wrong size", [](folder& f) { write_text(f.key, read_text(f.key) + "x"); }, true},
      {"ciphertext tampered",
       [](folder& f) {
         std::string text = read_text(f.file);
         // The prefix is 10 characters long, so this is the eleventh character of the Base64 text.
         const auto at = text.find("sealed:v1:") + 20;
         // Picks a letter that differs from the present one but is still valid Base64, so decoding
         // succeeds and the opening has to notice the change.
         text[at] = text[at] == 'A' ? 'B' : 'A';
         write_text(f.file, text);
       }},
      {"truncated",
       [](folder& f) {
         std::string text = read_text(f.file);
         const auto at = text.find("sealed:v1:") + 10;
         // Replaces everything up to the closing quote. "AAAA" decodes to just three bytes, too
         // few for a nonce and a tag.
         text.replace(at, text.find('"', at) - at, "AAAA");
         write_text(f.file, text);
       }},
      {"not base64",
       [](folder& f) {
         std::string text = read_text(f.file);
         const auto at = text.find("sealed:v1:") + 10;
         // An asterisk is outside the Base64 alphabet, so this case fails before any opening is
         // tried.
         text.insert(at, "*");
         write_text(f.file, text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder f;
    ASSERT_TRUE(saveConfig(f.file, bound(), f.sealer));
    c.spoil(f);
    auto got = loadConfig(f.file, f.sealer);
    // The load itself must succeed in each case; only the token may be lost, and the other fields
    // are compared with what was saved.
    ASSERT_TRUE(got) << got.error().text();
    config want = bound();
    if (!c.keyFile || seal::UsesKeyFile()) want.DeviceToken.clear();
    EXPECT_EQ(*got, want);
  }
}

#ifndef _WIN32  // the key file: on Windows DPAPI seals with the user's own key
TEST(Config, KeyFileOfWrongSizeFailsTheSaveAndKeepsTheFile) {
  folder f;
  write_text(f.file, "{}");
  write_text(f.key, "short");
  // ensureTokenKey rejects the 5-byte key before anything is written, so both files must still
  // hold their old text.
  EXPECT_FALSE(saveConfig(f.file, bound(), f.sealer));
  EXPECT_EQ(read_text(f.file), "{}");
  EXPECT_EQ(read_text(f.key), "short");
}
#endif

#ifndef _WIN32  // the key file: on Windows DPAPI seals with the user's own key
TEST(Config, OpensTokenSealedByAnIndependentAesGcm) {
  // nonce ‖ ciphertext ‖ tag made by Python's cryptography AESGCM: key bytes 0..31,
  // nonce bytes 100..111, additional data the machine id.
  tokenKey key{.machineID = "fuzz-machine-id"};
  // A known result from another implementation pins down the stored layout and the use of the
  // machine id. A round trip alone would still pass if sealing and opening changed in the same
  // way.
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
  const std::string sealed = "sealed:v1:ZGVmZ2hpamtsbW5vLG+BFRyIOvtaTyyNvwEbDJUGZ/fZQwE6QZY9UXBB";
  EXPECT_EQ(openToken(key, sealed), "dt_sealed-seed");
  // The same value also goes through the JSON path, where the prefix decides that it has to be
  // opened.
  EXPECT_EQ(decodeConfig(R"({"device_token":")" + sealed + R"("})", key).value().DeviceToken,
            "dt_sealed-seed");
}
#endif

#ifndef _WIN32  // the key file: on Windows DPAPI seals with the user's own key
TEST(Config, DecodeOpensOnlyWithTheRightKey) {
  // The remaining 29 bytes are zero; the key is built in memory, so no file is involved.
  tokenKey key{.bytes = {1, 2, 3}, .machineID = std::string(kMachine)};
  auto text = encodeConfig(bound(), key);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(decodeConfig(*text, key).value(), bound());
  // Without a key the decoding still succeeds and only the token comes back empty.
  EXPECT_EQ(decodeConfig(*text, std::nullopt).value().DeviceToken, "");
  EXPECT_FALSE(encodeConfig(bound(), std::nullopt));  // a token is never written in the clear
}
#endif

#ifndef _WIN32  // the key file: on Windows DPAPI seals with the user's own key
TEST(Config, MachineSealerKeepsTheKeyBesideTheFile) {
  // The folder need not exist, since only a path is put together and the key file is not opened.
  const tokenSealer s = machineSealer("/some/where/agent.json");
  EXPECT_EQ(s.keyFile, fs::path("/some/where/device.key"));
  // Without this file machineSealer turns to another source, so the id is compared only when the
  // file is there and not blank.
  if (fs::exists("/etc/machine-id")) {
    std::string id = read_text("/etc/machine-id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) {
      EXPECT_EQ(s.machineID, id);
    }
  }
}
#endif

TEST(Config, DefaultSealerRoundTrips) {
  TempDir dir;
  const fs::path file = dir.path() / "agent.json";
  // Uses the overloads without a sealer, which derive the key path from the file and take the id
  // of the real machine.
  ASSERT_TRUE(saveConfig(file, bound()));
#ifndef _WIN32
  EXPECT_EQ(mode(dir.path() / "device.key"), 0600u);
#endif
  EXPECT_EQ(loadConfig(file).value(), bound());
}

TEST(Device, NewDeviceUIDIsThirtyTwoLowerHexDigits) {
  const std::string a = newDeviceUID(), b = newDeviceUID();
  EXPECT_EQ(a.size(), 32u);
  // Also catches the clock-based fallback, whose "uid-" start has characters outside this set.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(Device, HostnameAndOsVersion) {
#ifdef _WIN32
  EXPECT_FALSE(hostname().empty());
  static const std::regex version(R"(Windows \d+\.\d+\.\d+)");
  EXPECT_TRUE(std::regex_match(osVersion(), version)) << osVersion();
#else
  // Asks the kernel through /proc, a different way from the one hostname() takes, so the two
  // answers check each other.
  std::string want = read_text("/proc/sys/kernel/hostname");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(hostname(), want.empty() ? "Linux 设备" : want);

  const std::string os = osVersion();
  ASSERT_TRUE(os.starts_with("Linux ")) << os;
  // "Linux " is six characters long, so a longer text means that a release follows.
  EXPECT_GT(os.size(), 6u);
#endif
}

}  // namespace
}  // namespace orbivane::app
