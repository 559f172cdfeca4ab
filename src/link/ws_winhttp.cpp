// WebSocket connections on WinHTTP (the Windows build): the system's TLS and its
// certificate store decide whom a wss:// dial trusts. WinHTTP runs asynchronously:
// each operation completes in the status callback on WinHTTP's threads, and the
// calling thread waits for that completion with its deadline. Closing the WebSocket
// handle (Close, a passed deadline, a failure) aborts what is pending there.
//
// Every buffer WinHTTP works on (a refused upgrade's body, incoming messages, a copy
// of the message being sent) belongs to the connection's Pump, which lives until
// WinHTTP has said goodbye to every handle that refers to it (HANDLE_CLOSING), so a
// call that gives up early leaves nothing that WinHTTP could still touch. That costs
// a copy of each outgoing message, but a closed handle does not reliably end a send
// that waits for room (under wine it waits on), and a caller must not wait for that.
//
// What WinHTTP does not offer: sending ping or pong frames (it answers the peer's
// pings itself), and trusting extra certificates (DialOptions::extra_ca_pem).
#include "base/text.hpp"
#include "base/utf.hpp"
#include "base/win32.hpp"
#include "link/conn_core.hpp"
#include "link/endpoint.hpp"

#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbivane::link::detail {

namespace {

constexpr std::size_t kFirstReadChunk = 64 * 1024;
// A refused upgrade's body is kept up to this size; the rest is not read.
constexpr std::size_t kAnswerBodyLimit = std::size_t{1} << 20;
constexpr std::size_t kControlPayloadMax = 125;
// The copy of a sent message larger than this is let go after the send.
constexpr std::size_t kKeptWriteBuffer = std::size_t{1} << 20;

struct InternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetClose>;

// WinHTTP's text for its error codes (12xxx), the system's for the others.
std::string reason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text),
                                   0, nullptr);
  const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(text, &::LocalFree);
  std::string out;
  if (n > 0) out = base::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) return fmt::format("WinHTTP 错误 {}", code);
  return fmt::format("{}（{}）", out, code);
}

std::string secureFailureText(DWORD flags) {
  struct Flag {
    DWORD bit;
    const char* text;
  };
  static constexpr Flag kFlags[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "证书的颁发机构不受信任"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "证书与主机不符"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "证书已过期或尚未生效"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "证书已被吊销"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "无法确认证书是否被吊销"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "证书无效"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "安全通道出错"},
  };
  std::string out;
  for (const Flag& f : kFlags) {
    if ((flags & f.bit) == 0) continue;
    if (!out.empty()) out += "；";
    out += f.text;
  }
  return out;
}

struct Pump;
enum class Kind { Request, Socket };

// What a handle's callback context points at.
struct Target {
  Pump* pump;
  Kind kind;
  std::shared_ptr<Pump> keep;  // the pump, until the handle's HANDLE_CLOSING
};

// The completion of one kind of operation.
struct Done {
  bool ready = false;
  DWORD error = 0;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

struct Pump {
  Target request{this, Kind::Request, {}};
  Target socket{this, Kind::Socket, {}};
  std::mutex mu;
  std::condition_variable cv;
  // Under mu:
  Done dial, read, write;
  DWORD secure_flags = 0;
  bool stop = false;  // the dial was cancelled, or the connection closed
  // Filled by WinHTTP; touched here only while no operation on them is pending.
  std::vector<char> body;
  base::Bytes message;
  base::Bytes outgoing;

  Pump() = default;
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  void halt() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  }
  void arm(Done& d) {
    std::lock_guard lock(mu);
    d = Done{};
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  if (context == 0) return;
  Target& t = *reinterpret_cast<Target*>(context);
  Pump& p = *t.pump;
  std::shared_ptr<Pump> last;  // released after the lock, perhaps with the pump
  std::lock_guard lock(p.mu);
  Done* d = nullptr;
  const bool socket = t.kind == Kind::Socket;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      last = std::move(t.keep);
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr) p.secure_flags |= *static_cast<const DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      if (!socket) d = &p.dial;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      if (!socket) {
        d = &p.dial;
        d->bytes = length;
      } else if (info != nullptr) {
        const auto& s = *static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
        d = &p.read;
        d->bytes = s.dwBytesTransferred;
        d->type = s.eBufferType;
      }
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      if (socket) d = &p.write;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      if (info == nullptr) break;
      if (!socket) {
        d = &p.dial;
        d->error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      } else {
        const auto& r = *static_cast<const WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
        if (r.Operation == WINHTTP_WEB_SOCKET_RECEIVE_OPERATION) d = &p.read;
        if (r.Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION) d = &p.write;
        if (d != nullptr) d->error = r.AsyncResult.dwError;
      }
      if (d != nullptr && d->error == 0) d->error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default: break;
  }
  if (d == nullptr) return;
  d->ready = true;
  p.cv.notify_all();
}

enum class Wait { Ready, Stopped, TimedOut };

// Waits for d, until the deadline or the pump halts.
Wait await(Pump& p, Done& d, base::TimePoint deadline) {
  std::unique_lock lock(p.mu);
  auto over = [&] { return d.ready || p.stop; };
  if (deadline == kNoDeadline) {
    p.cv.wait(lock, over);
  } else if (!p.cv.wait_until(lock, deadline, over)) {
    return Wait::TimedOut;
  }
  return d.ready ? Wait::Ready : Wait::Stopped;
}

Done take(Pump& p, const Done& d) {
  std::lock_guard lock(p.mu);
  return d;
}

// Marks one kind of call as running; a second one at the same time is refused.
class Claim {
 public:
  explicit Claim(std::atomic<bool>& flag) : flag_(flag), ok_(!flag.exchange(true, std::memory_order_acquire)) {}
  ~Claim() {
    if (ok_) flag_.store(false, std::memory_order_release);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  std::atomic<bool>& flag_;
  bool ok_;
};

class WinHttpCore final : public ConnCore {
 public:
  WinHttpCore(Internet session, Internet connect, Internet socket, std::shared_ptr<Pump> pump)
      : session_(std::move(session)), connect_(std::move(connect)), socket_(std::move(socket)),
        pump_(std::move(pump)) {}
  ~WinHttpCore() override { close(); }

  base::Result<Message> read(base::TimePoint deadline) override {
    Claim claim(read_busy_);
    if (!claim) return base::fail("同一连接上已有读操作在进行");
    if (closed_.load(std::memory_order_acquire)) return base::fail(closedError());
    Pump& p = *pump_;
    p.message.clear();
    std::size_t used = 0;
    for (;;) {
      if (used == p.message.size()) {
        // Grows with the message, never past one byte over the limit.
        p.message.resize(std::min(kReadLimit + 1, std::max(kFirstReadChunk, used * 2)));
      }
      p.arm(p.read);
      DWORD rc = NO_ERROR;
      {
        std::lock_guard lock(issue_mu_);
        if (!socket_ || closed_.load(std::memory_order_acquire)) return base::fail(closedError());
        rc = ::WinHttpWebSocketReceive(socket_.get(), p.message.data() + used,
                                       static_cast<DWORD>(p.message.size() - used), nullptr, nullptr);
      }
      if (rc != NO_ERROR) return failed(rc, "读取");
      const Wait w = await(p, p.read, deadline);
      if (w == Wait::TimedOut) {
        endConnection();
        return base::fail(base::Error("读取超时").with_id(ErrTimeout));
      }
      if (w == Wait::Stopped) return base::fail(closedError());
      const Done d = take(p, p.read);
      if (d.error != 0) return failed(d.error, "读取");
      used += d.bytes;
      if (used > kReadLimit && d.type != WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        endConnection();
        return base::fail(base::errorf("收到的消息超过 {} 字节上限", kReadLimit).with_id(ErrMessageTooBig));
      }
      switch (d.type) {
        case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
        case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE: {
          Message msg;
          msg.kind = d.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ? MessageKind::Binary
                                                                            : MessageKind::Text;
          p.message.resize(used);
          msg.data = std::move(p.message);
          p.message = {};
          return msg;
        }
        case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
        case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE: continue;
        case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE: return base::fail(peerClosed());
      }
      endConnection();
      return base::fail(base::errorf("WebSocket 读取失败: 未知的帧类型 {}", static_cast<int>(d.type)));
    }
  }

  base::Result<void> write(MessageKind kind, const std::uint8_t* data, std::size_t size,
                           base::TimePoint deadline) override {
    Claim claim(write_busy_);
    if (!claim) return base::fail("同一连接上已有写操作在进行");
    if (closed_.load(std::memory_order_acquire)) return base::fail(closedError());
    if (size > 0xFFFFFFFFu) return base::fail(base::errorf("WebSocket 消息过大（{} 字节）", size));
    Pump& p = *pump_;
    p.outgoing.assign(data, data + size);
    p.arm(p.write);
    DWORD rc = NO_ERROR;
    {
      std::lock_guard lock(issue_mu_);
      if (!socket_ || closed_.load(std::memory_order_acquire)) return base::fail(closedError());
      const auto type = kind == MessageKind::Binary ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE
                                                    : WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
      rc = ::WinHttpWebSocketSend(socket_.get(), type, size > 0 ? p.outgoing.data() : nullptr,
                                  static_cast<DWORD>(size));
    }
    if (rc != NO_ERROR) return failed(rc, "写入");
    const Wait w = await(p, p.write, deadline);
    if (w == Wait::TimedOut) {
      endConnection();
      return base::fail(base::Error("写入超时").with_id(ErrTimeout));
    }
    if (w == Wait::Stopped) return base::fail(closedError());
    const Done d = take(p, p.write);
    if (p.outgoing.capacity() > kKeptWriteBuffer) p.outgoing = {};
    if (d.error != 0) return failed(d.error, "写入");
    return {};
  }

  base::Result<void> control(bool ping, std::string_view payload, base::TimePoint) override {
    if (payload.size() > kControlPayloadMax) {
      return base::fail(base::errorf("控制帧内容超过 {} 字节", kControlPayloadMax));
    }
    if (closed_.load(std::memory_order_acquire)) return base::fail(closedError());
    return base::fail(base::errorf("Windows 的 WebSocket（WinHTTP）不能发送 {} 帧", ping ? "ping" : "pong"));
  }

  void close() override {
    closedHere_.store(true, std::memory_order_release);
    endConnection();
  }

 private:
  void endConnection() {
    closed_.store(true, std::memory_order_release);
    {
      std::lock_guard lock(issue_mu_);
      socket_.reset();
    }
    pump_->halt();
  }

  // A failed operation ends the connection (called without issue_mu_).
  base::Error failedError(DWORD code, std::string_view what) {
    // Closing the handle here aborts a pending call; either way the caller closed it.
    if (code == ERROR_WINHTTP_OPERATION_CANCELLED || code == ERROR_INVALID_HANDLE ||
        closedHere_.load(std::memory_order_acquire)) {
      return closedError();
    }
    return base::errorf("WebSocket {}失败: {}", what, reason(code));
  }
  std::unexpected<base::Error> failed(DWORD code, std::string_view what) {
    base::Error err = failedError(code, what);
    endConnection();
    return base::fail(std::move(err));
  }

  // The peer's close frame: answered with its code, and the connection ends.
  base::Error peerClosed() {
    CloseStatus why;
    {
      std::lock_guard lock(issue_mu_);
      if (socket_) {
        USHORT code = 0;
        char text[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH];
        DWORD size = 0;
        if (::WinHttpWebSocketQueryCloseStatus(socket_.get(), &code, text, sizeof text, &size) == NO_ERROR) {
          // No status in the frame: 1005 here, 0 as the Linux build reports it.
          why.code = code == WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS ? 0 : code;
          why.reason.assign(text, std::min<DWORD>(size, sizeof text));
        }
        const USHORT answer =
            why.code == 0 ? static_cast<USHORT>(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS) : code;
        ::WinHttpWebSocketShutdown(socket_.get(), answer, nullptr, 0);
      }
    }
    // Later calls fail; the handle stays open until Close so that the answer goes out.
    closed_.store(true, std::memory_order_release);
    std::string text = fmt::format("对方关闭了连接（{}", why.code);
    if (!why.reason.empty()) text += " " + why.reason;
    text += "）";
    return base::Error(std::move(text)).with_id(ErrPeerClosed).with_payload(why);
  }

  std::mutex issue_mu_;  // issuing an operation against closing the handle
  Internet session_;
  Internet connect_;
  Internet socket_;  // under issue_mu_; closed before its parents
  std::shared_ptr<Pump> pump_;
  std::atomic<bool> read_busy_{false};
  std::atomic<bool> write_busy_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closedHere_{false};  // by Close(), not by a failure
};

base::Error lastError(std::string_view what) { return base::errorf("{}失败: {}", what, reason(::GetLastError())); }

// The header value may not end the header early.
bool headerSafe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

DialResult dialEndpoint(const base::Context& ctx, const Endpoint& ep, std::string_view token,
                        const DialOptions& options) {
  if (auto err = ctx.err()) return {base::fail(*err), std::nullopt};
  if (ep.tls && !options.extra_ca_pem.empty()) {
    return {base::fail("Windows 上不能附加根证书：wss 连接只信任系统的证书库"), std::nullopt};
  }
  if (!headerSafe(token)) return {base::fail("令牌含有换行或空字符"), std::nullopt};
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;

  auto pump = std::make_shared<Pump>();
  Internet session(::WinHttpOpen(L"orbivane-pc/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) return {base::fail(lastError("WinHttpOpen")), std::nullopt};
  if (::WinHttpSetStatusCallback(session.get(), onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return {base::fail(lastError("WinHttpSetStatusCallback")), std::nullopt};
  }
  // Our deadlines bound every step; WinHTTP's own timeouts would end idle reads.
  ::WinHttpSetTimeouts(session.get(), 0, 0, 0, 0);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems without TLS 1.3
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }

  const std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  Internet connect(::WinHttpConnect(session.get(), base::win32::widen(host).c_str(), ep.port, 0));
  if (!connect) return {base::fail(lastError("WinHttpConnect")), std::nullopt};
  // The target is sent as parsed: it is already percent-encoded.
  Internet request(::WinHttpOpenRequest(connect.get(), L"GET", base::win32::widen(ep.target).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                                            (ep.tls ? WINHTTP_FLAG_SECURE : 0)));
  if (!request) return {base::fail(lastError("WinHttpOpenRequest")), std::nullopt};
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&pump->request);
  pump->request.keep = pump;
  if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    pump->request.keep.reset();
    return {base::fail(lastError("WinHttpSetOption")), std::nullopt};
  }
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION |
                   WINHTTP_DISABLE_KEEP_ALIVE;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return {base::fail(lastError("WinHttpSetOption")), std::nullopt};
  }
  const std::wstring headers = base::win32::widen("Authorization: Bearer " + std::string(token) + "\r\n");
  if (!::WinHttpAddRequestHeaders(request.get(), headers.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return {base::fail(lastError("WinHttpAddRequestHeaders")), std::nullopt};
  }

  const base::CancelRegistration cancel = ctx.on_cancel([pump] { pump->halt(); });
  // One step of the dial: issue, then wait. Leaving the dial closes the handles,
  // which aborts a pending step.
  struct StepError {
    base::Error error;
    bool ended;  // by the deadline or the context, not by the server
  };
  auto step = [&](auto issue) -> std::optional<StepError> {
    pump->arm(pump->dial);
    if (!issue()) return StepError{lastError("WebSocket 握手"), false};
    switch (await(*pump, pump->dial, deadline)) {
      case Wait::TimedOut:
        return StepError{
            base::errorf("WebSocket 握手超时（{}）", base::format_duration(options.handshake_timeout)), true};
      case Wait::Stopped: return StepError{ctx.err().value_or(base::Error("context canceled")), true};
      case Wait::Ready: break;
    }
    const Done d = take(*pump, pump->dial);
    if (d.error == 0) return std::nullopt;
    switch (d.error) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return StepError{base::errorf("解析 {} 失败: {}", ep.host, reason(d.error)), false};
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return StepError{base::errorf("连接 {} 失败: {}", ep.authority, reason(d.error)), false};
      case ERROR_WINHTTP_SECURE_FAILURE: {
        std::lock_guard lock(pump->mu);
        const std::string why = secureFailureText(pump->secure_flags);
        return StepError{base::errorf("TLS 握手失败: {}", why.empty() ? reason(d.error) : why), false};
      }
      default: return StepError{base::errorf("WebSocket 握手失败: {}", reason(d.error)), false};
    }
  };

  if (auto err = step([&] {
        return ::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                    0, context);
      })) {
    return {base::fail(err->error), std::nullopt};
  }
  if (auto err = step([&] { return ::WinHttpReceiveResponse(request.get(), nullptr); })) {
    return {base::fail(err->error), std::nullopt};
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return {base::fail(lastError("读取 HTTP 状态")), std::nullopt};
  }

  if (status == HTTP_STATUS_SWITCH_PROTOCOLS) {
    pump->socket.keep = pump;
    Internet socket(::WinHttpWebSocketCompleteUpgrade(request.get(), reinterpret_cast<DWORD_PTR>(&pump->socket)));
    if (!socket) {
      const DWORD code = ::GetLastError();
      pump->socket.keep.reset();
      return {base::fail(base::errorf("WebSocket 握手失败: {}", reason(code))), std::nullopt};
    }
    request.reset();
    return {Conn(std::make_shared<WinHttpCore>(std::move(session), std::move(connect), std::move(socket), pump)),
            std::nullopt};
  }

  // Refused: the answer and its body (as far as it arrives).
  std::vector<char>& body = pump->body;
  body.resize(kAnswerBodyLimit);
  std::size_t used = 0;
  while (used < body.size()) {
    auto err = step([&] {
      return ::WinHttpReadData(request.get(), body.data() + used, static_cast<DWORD>(body.size() - used), nullptr);
    });
    if (err && err->ended) return {base::fail(err->error), std::nullopt};
    if (err) break;  // what arrived is the body
    const Done d = take(*pump, pump->dial);
    if (d.bytes == 0) break;
    used += d.bytes;
  }
  Answer answer{static_cast<int>(status), std::string(body.data(), used)};
  return {base::fail("服务端拒绝了 WebSocket 升级"), std::move(answer)};
}

}  // namespace orbivane::link::detail
