/*
 * Runs a fixed sequence of checks and writes a numbered text report, one section per check, to the
 * caller's writer. Report builds the line formatter and a holder for opened resources, then calls
 * the section functions in order on its own thread. A section that cannot go on writes a [FAIL]
 * line and returns, so the later sections still run. The capturer, codec pair and health response
 * stay in the holder until Report ends, while the P2P peer is closed inside its own section.
 */
#include "diag/diag.hpp"

#include "api/http.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "buildinfo/buildinfo.hpp"
#include "logging/log.hpp"
#include "p2p/peer.hpp"
#include "p2p/stun.hpp"
#include "screen/capture.hpp"
#include "video/video.hpp"

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orbivane::diag {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLabelWidth = 22;
constexpr const char* kTimePattern = "%Y-%m-%d %H:%M:%S";

// The encoder self-test: a small stream the decoder must turn back into a picture.
constexpr int kTestWidth = 640;
constexpr int kTestHeight = 360;
constexpr int kTestFPS = 20;
constexpr int kTestBitrate = 1'000'000;
constexpr int kDecodeTries = 26;

constexpr base::Duration kPeerTimeout = 3s;
constexpr base::Duration kHealthTimeout = 3s;
// Only the status matters; the body is not kept.
constexpr std::size_t kHealthBodyLimit = 0;

// Formats lines onto the report's writer; a failed write loses that line only.
class lines {
 public:
  explicit lines(base::Writer& out) : out_(out) {}

  template <class... A>
  void put(fmt::format_string<A...> f, A&&... a) {
    // Text from errors and paths arrives as an argument and not as the format string, so braces in
    // it are printed as they are. The newline is added before writing, which hands each line to
    // the writer in a single call.
    std::string line = fmt::format(f, std::forward<A>(a)...);
    line += '\n';
    (void)out_.Write(line);
  }
  void blank() { (void)out_.Write("\n"); }

  void ok(std::string_view label, std::string_view detail) { put("  [OK]   {} {}", pad(label), detail); }
  void warn(std::string_view label, std::string_view text) { put("  [WARN] {} {}", pad(label), text); }
  void fail(std::string_view label, std::string_view text) { put("  [FAIL] {} {}", pad(label), text); }
  // The explicit string_view selects the overload above. The error's text only has to last until
  // that call returns.
  void fail(std::string_view label, const base::Error& err) { fail(label, std::string_view(err.text())); }
  void info(std::string_view label, std::string_view text) { put("  [INFO] {} {}", pad(label), text); }

 private:
  // Pads every label to one width so that the details after it start at the same character
  // position.
  static std::string pad(std::string_view label) { return base::pad_right(label, kLabelWidth); }
  base::Writer& out_;
};

std::string localTime(base::WallTime t) { return logging::FormatLocal(t, kTimePattern); }

// The file clock may count from another epoch than the system clock, so the time is converted with
// to_sys first and only then cut to the precision of WallTime.
base::WallTime modTime(std::filesystem::file_time_type t) {
  return std::chrono::time_point_cast<base::WallTime::duration>(std::filesystem::file_time_type::clock::to_sys(t));
}

// An error of the file system calls, worded as the system's own.
base::Error fsError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec) {
  // Only codes of these two categories carry an errno value, and only outside Windows, where the
  // system category holds Win32 codes instead. Everything else falls through to the category's own
  // message text.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
#ifndef _WIN32
    return base::sys_error(op, path.string(), ec.value());
#endif
  }
  return base::errorf("{} {}: {}", op, path.string(), ec.message());
}

// What the report opened, closed in reverse order when it ends.
struct opened {
  std::unique_ptr<screen::Capturer> capturer;
  std::unique_ptr<video::Encoder> encoder;
  std::unique_ptr<video::Decoder> decoder;
  std::optional<api::HTTPResponse> health;

  // A section that failed early leaves its members empty, hence the null checks. Close runs here,
  // before the member destructors free the objects.
  ~opened() {
    health.reset();
    if (decoder) decoder->Close();
    if (encoder) encoder->Close();
    if (capturer) capturer->Close();
  }
};

void header(lines& l) {
  l.put("Orbivane 客户端诊断报告");
  l.put("生成时间: {}", localTime(std::chrono::system_clock::now()));
  l.put("版本:     {}", buildinfo::VersionLine());
  l.blank();
}

void localConfig(lines& l, const std::filesystem::path& configPath, std::string_view logDir,
                 const AutostartStatus& autostart) {
  l.put("[1/6] 本地配置");
  l.put("  配置文件: {}", configPath.string());
  std::error_code ec;
  const auto size = std::filesystem::file_size(configPath, ec);
  // The time is asked for only when the size was read, because a second call would overwrite ec
  // and lose the first error. If the file disappears between the two calls, ec is set here and the
  // branches below report it as missing.
  const auto changed = ec ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(configPath, ec);
  if (!ec) {
    l.ok("配置文件", fmt::format("存在，{} 字节，修改于 {}", static_cast<std::int64_t>(size), localTime(modTime(changed))));
  } else if (ec == std::errc::no_such_file_or_directory) {
    l.warn("配置文件", "尚未首次登录（正常，首次运行需 -server/-email/-password）");
  } else {
    l.fail("配置文件", fsError("stat", configPath, ec));
  }

  l.put("  日志目录: {}", logDir);
  const std::string dir(logDir);
  // The overload with an error code does not throw. An empty name, a missing path and a path that
  // is not a directory all end in the same [WARN] line.
  if (std::error_code dirErr; !dir.empty() && std::filesystem::is_directory(std::filesystem::u8path(dir), dirErr)) {
    l.ok("日志目录", "已创建");
  } else {
    l.warn("日志目录", "尚未创建（-log-dir 启用后自动建）");
  }

  const base::Result<Autostart> status = autostart ? autostart() : base::Result<Autostart>(Autostart{});
  if (!status) {
    l.fail("开机自启", status.error());
  } else if (status->present) {
    l.ok("开机自启", "已启用: " + status->command);
  } else {
    l.info("开机自启", "未启用");
  }
  l.blank();
}

void capture(lines& l, opened& o) {
  l.put("[2/6] 屏幕采集");
  auto cap = screen::New();
  if (!cap) {
    l.fail("抓屏初始化", cap.error());
    l.blank();
    return;
  }
  // Ownership moves to the holder before the first grab, so the capturer is closed even when that
  // grab fails.
  o.capturer = std::move(*cap);
  const screen::PixelSize size = o.capturer->Size();
  if (auto px = o.capturer->Grab(); !px) {
    l.fail("抓一帧", px.error());
  } else {
    l.ok("抓屏", fmt::format("{}x{}，stride={}，一帧 {} 字节", size.width, size.height, o.capturer->Stride(),
                             px->size()));
  }
  l.blank();
}

// Blue follows the column, green the row: every block of the picture differs, so the
// encoder has real work.
std::vector<std::uint8_t> testPicture() {
  constexpr int stride = kTestWidth * 4;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * kTestHeight);
  for (int y = 0; y < kTestHeight; ++y) {
    for (int x = 0; x < kTestWidth; ++x) {
      // Rows are 640 * 4 = 2560 bytes with no padding. The pixel at x=300, y=100 starts at 100 *
      // 2560 + 300 * 4 = 257200 and holds 44, 100, 128, 255, since 300 % 256 is 44.
      std::uint8_t* p = &px[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
      p[0] = static_cast<std::uint8_t>(x % 256);
      p[1] = static_cast<std::uint8_t>(y % 256);
      p[2] = 128;
      p[3] = 255;
    }
  }
  return px;
}

void h264(lines& l, opened& o) {
  l.put("[3/6] H.264 编解码（FFmpeg）");
  auto enc = video::NewEncoder(kTestWidth, kTestHeight, kTestFPS, kTestBitrate);
  if (!enc) {
    l.fail("编码器", enc.error());
    l.blank();
    return;
  }
  o.encoder = std::move(*enc);
  // The output size is taken from the encoder and not from the test constants. The decoder below
  // is created and called with these same values, so the two sides agree even if the encoder chose
  // another size.
  const auto [w, h] = o.encoder->Size();
  l.ok("编码器",
       fmt::format("{}（{}），输出 {}x{}", o.encoder->Name(), o.encoder->Hardware() ? "硬件" : "软件", w, h));

  const std::vector<std::uint8_t> picture = testPicture();
  auto coded = o.encoder->Encode(picture, kTestWidth * 4, true);
  if (!coded) {
    l.fail("编码一帧", coded.error());
    l.blank();
    return;
  }
  const base::Bytes seq = o.encoder->SequenceHeader();
  l.ok("编码一帧", fmt::format("AU {} 字节，关键帧={}，SPS/PPS {} 字节", coded->AU.size(),
                               base::bool_text(coded->Key), seq.size()));

  auto dec = video::NewDecoder(seq, w, h);
  if (!dec) {
    l.fail("解码器", dec.error());
    l.blank();
    return;
  }
  o.decoder = std::move(*dec);
  // A decoder may hold back its first pictures; the same unit again pushes them out.
  for (int n = 1; n <= kDecodeTries; ++n) {
    // Three outcomes: an error ends the loop, an empty result means no picture yet and the unit is
    // fed again, and a picture ends the section. As n starts at 1, the reported count includes the
    // successful call: a picture from the third call prints 3.
    auto pic = o.decoder->Decode(coded->AU, seq, w, h);
    if (!pic) {
      l.fail("解码", pic.error());
      break;
    }
    if (*pic) {
      l.ok("解码出图", fmt::format("预热 {} 帧后出图（{}x{}）", n, w, h));
      l.blank();
      return;
    }
  }
  l.fail("解码出图", fmt::format("预热 {} 帧仍无输出", kDecodeTries));
  l.blank();
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

void p2pCheck(lines& l) {
  l.put("[4/6] P2P 打洞（UDP / STUN）");
  // The empty argument leaves the choice of servers to the P2P module. The printed list is the
  // very one given to the peer below.
  const std::vector<std::string> stun = p2p::PickSTUN({});
  l.put("  STUN 服务器: {}", joined(stun));
  // A throwaway key of 32 random bytes, passed on as base64 text. It is never shown to anyone, so
  // no other side can pair with this peer.
  std::array<std::uint8_t, 32> key{};
  if (base::random_bytes(key)) {
    auto peer = p2p::NewPeer(p2p::Config{
        .Key = base::base64_encode(key),
        .STUN = stun,
        .Role = "diag",
        .ListenLAN = false,
        .Timeout = kPeerTimeout,
    });
    if (!peer) {
      l.fail("UDP 绑定", peer.error());
    } else {
      if (auto r = (*peer)->Start(); !r) {
        l.fail("候选发现", r.error());
      } else {
        // Candidates are read as soon as Start returns, so the line lists what was known at that
        // moment. No signalling is exchanged, which means this section tests discovery and not a
        // connection to another peer.
        const std::vector<std::string> found = (*peer)->Candidates();
        l.ok("候选发现", fmt::format("{} 个: {}", found.size(), joined(found)));
      }
      (*peer)->Close();
    }
  }
  l.blank();
}

std::string_view withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

void serverCheck(lines& l, opened& o, std::string_view serverURL) {
  l.put("[5/6] 服务端连通性");
  if (base::trim_space(serverURL).empty()) {
    l.info("服务端", "未指定 -server，跳过");
    l.blank();
    return;
  }
  auto req = api::NewHTTPRequest("GET", std::string(withoutTrailingSlashes(serverURL)) + "/healthz");
  if (!req) {
    l.fail("健康检查", req.error());
    l.blank();
    return;
  }
  const api::HTTPClient client(api::HTTPOptions{.Timeout = kHealthTimeout});
  const auto t0 = std::chrono::steady_clock::now();
  // The background context carries no cancellation from the caller, so the client's own timeout is
  // what limits the wait.
  auto resp = client.Do(base::Context::background(), *req, kHealthBodyLimit);
  const base::Duration elapsed =
      base::round_duration(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1));
  // This branch handles requests that produced no response. An HTTP error status arrives as a
  // normal response and is judged further down, where anything below 400 counts as OK.
  if (!resp) {
    l.fail("健康检查", resp.error());
    l.blank();
    return;
  }
  o.health = std::move(*resp);
  const std::string detail =
      fmt::format("HTTP {}，耗时 {}", o.health->Status, base::format_duration(elapsed));
  // A server that answers with an error status is not healthy, whatever it says.
  if (o.health->Status >= 400) {
    l.fail("健康检查", detail);
  } else {
    l.ok("健康检查", detail);
  }
  l.blank();
}

void conclusion(lines& l) {
  l.put("[6/6] 结论");
  l.put("  以上任意 [FAIL] 都会导致对应能力不可用；H.264 失败会自动回退分块 JPEG，");
  l.put("  P2P 失败会自动回退服务端中继，二者都不影响「能不能连上」。");
}

}  // namespace

void Report(base::Writer& out, std::string_view serverURL, const std::filesystem::path& configPath,
            std::string_view logDir, const AutostartStatus& autostart) {
  lines l(out);
  // Declared after the formatter and therefore destroyed first, once the conclusion has been
  // written.
  opened o;
  header(l);
  localConfig(l, configPath, logDir, autostart);
  capture(l, o);
  h264(l, o);
  p2pCheck(l);
  serverCheck(l, o, serverURL);
  conclusion(l);
}

}  // namespace orbivane::diag
