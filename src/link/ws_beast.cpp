// WebSocket connections on Boost.Beast (the Linux build). Every operation of a connection runs on its
// strand in the network runtime; the blocking calls post one operation and wait for
// its completion, and a timer per direction ends the connection when a deadline
// passes. The caller's buffers stay valid because a call never returns before its
// operation's handler has run.
#include "base/text.hpp"
#include "link/conn_core.hpp"
#include "link/endpoint.hpp"
#include "net/runtime.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <exception>
#include <optional>
#include <type_traits>
#include <vector>

namespace orbivane::link::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// Dials a WebSocket endpoint and then runs its reads, writes and control frames. dialEndpoint()
// picks a plain or TLS core; runDial() starts it and waits while the strand goes through
// resolving, connecting, the TLS handshake and the upgrade, until finishDial() records the result.
// Later, a call claims its lane, arms the lane's completion and posts; startOp() sets the
// deadline, endOp() stores the error and wakes the caller, and outcome() words it. closed_ is
// shared by the lanes: a failure or timeout in one ends the connection for the others.
constexpr std::size_t kWriteBufferBytes = 65536;
// Bounds a closing handshake that the peer does not finish (after a protocol error
// or an oversized message), so that the failing call still returns.
constexpr auto kCloseHandshakeTimeout = std::chrono::seconds(5);

namespace {

// Wakes the one thread that waits for an operation running on the runtime. Whatever
// the runtime wrote before signal() is visible to the waiter after wait().
class Completion {
 public:
  // Must come before the operation is posted; arming afterwards could wipe out a signal that has
  // already arrived.
  void arm() { state_.store(0, std::memory_order_relaxed); }
  // The waiter may go on as soon as the store is visible, before notify_one() runs. The atomic
  // still exists then, because the handler that signals holds a reference to the core.
  void signal() {
    state_.store(1, std::memory_order_release);
    state_.notify_one();
  }
  // Returns at once when signal() came first: the value is tested before blocking, and the atomic
  // sleeps only while it is still 0.
  void wait() {
    while (state_.load(std::memory_order_acquire) == 0) state_.wait(0, std::memory_order_acquire);
  }

 private:
  std::atomic<std::uint32_t> state_{0};
};

// Marks one kind of call as running; a second one at the same time is refused.
class Claim {
 public:
  // exchange() returns the old value: false means the flag was free and is now held by this claim,
  // true that another call holds it. In the second case the destructor must leave the flag alone,
  // or it would release the other call's claim.
  explicit Claim(std::atomic<bool>& flag)
      : flag_(flag), ok_(!flag.exchange(true, std::memory_order_acquire)) {}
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

// Marks a completion handler as the continuation of the operation on this thread, so
// that the runtime runs the intermediate steps of a WebSocket operation on the thread
// that is already serving it instead of waking another one for each step.
template <class F>
struct Continuation {
  F fn;
  template <class... A>
  void operator()(A&&... args) {
    fn(std::forward<A>(args)...);
  }
  // Asio finds this hook by argument-dependent lookup on the handler's type, so it has to be
  // declared as a friend here.
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};
// Stores the handler by value, because it has to outlive the call that starts the operation.
template <class F>
Continuation<std::decay_t<F>> continuation(F&& fn) {
  return {std::forward<F>(fn)};
}

// One direction of a connection: reads, writes, or control frames.
struct Lane {
  explicit Lane(const Strand& strand) : timer(strand) {}
  std::atomic<bool> busy{false};  // caller side
  Completion done;
  // On the strand:
  asio::steady_timer timer;
  std::uint64_t generation = 0;  // tells a stale timer from the current operation's
  bool pending = false;
  bool timed_out = false;
  // Written on the strand before done is signalled and read by the caller after wait(), so it
  // needs no lock.
  beast::error_code ec;
  std::optional<CloseStatus> peer_close;  // the peer's close frame, when it ended the operation
};

enum class DialEnd { Open, Canceled, TimedOut, Failed };

template <class Next>
class WsCore final : public ConnCore, public std::enable_shared_from_this<WsCore<Next>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

  explicit WsCore(const Strand& strand) requires(!kTls) : strand_(strand), ws_(strand) {}
  WsCore(const Strand& strand, std::unique_ptr<ssl::context> tls) requires(kTls)
      : strand_(strand), tls_(std::move(tls)), ws_(strand, *tls_) {}

  // --- dialling ---

  void startDial(const Endpoint& ep, std::string token, base::Duration timeout) {
    // Stored on the caller's thread before the post, which makes both values visible to the
    // strand.
    ep_ = ep;
    dial_timeout_ = timeout;
    dial_done_.arm();
    asio::post(strand_, [self = this->shared_from_this(), token = std::move(token)]() mutable {
      self->beginDial(std::move(token));
    });
  }

  // From any thread; the dial ends at once unless it has ended already.
  void cancelDial() {
    // Posted rather than run here, because finishDial() changes state that belongs to the strand.
    // If the dial has already succeeded, finishDial() returns early and the open connection is
    // left alone.
    asio::post(strand_,
               [self = this->shared_from_this()] { self->finishDial(DialEnd::Canceled, std::nullopt); });
  }

  void waitDial() { dial_done_.wait(); }
  // Valid after waitDial().
  DialEnd dialEnd() const { return dial_end_; }
  const std::optional<base::Error>& dialError() const { return dial_error_; }
  const std::optional<Answer>& answer() const { return answer_; }

  // --- the connection ---

  base::Result<Message> read(base::TimePoint deadline) override {
    // Held until this call returns, so the lane's completion and result belong to one reader at a
    // time.
    Claim claim(read_.busy);
    if (!claim) return base::fail("同一连接上已有读操作在进行");
    if (closed_.load(std::memory_order_acquire)) return base::fail(closedError());
    Message msg;
    // Capped at the same limit as the stream's read_message_max. outcome() maps the errors of both
    // limits to ErrMessageTooBig, so it does not matter which one trips first.
    auto buffer = asio::dynamic_buffer(msg.data, kReadLimit);
    bool binary = false;
    read_.done.arm();
    asio::post(strand_, [self = this->shared_from_this(), &buffer, &binary, deadline] {
      if (!self->startOp(self->read_, deadline)) return;
      self->ws_.async_read(
          buffer, continuation([self, &binary](beast::error_code ec, std::size_t) {
            // Has to precede endOp(): once that signals, the caller may return, and the stack
            // variable behind this reference is gone.
            binary = self->ws_.got_binary();
            if (ec == websocket::error::closed) {
              const websocket::close_reason& why = self->ws_.reason();
              // Copied into the core before endOp(), which passes it on to the lane for outcome()
              // to read.
              self->peer_close_ = CloseStatus{why.code, std::string(why.reason.data(), why.reason.size())};
            }
            self->endOp(self->read_, ec);
          }));
    });
    read_.done.wait();
    if (auto err = outcome(read_, "读取")) return base::fail(*err);
    msg.kind = binary ? MessageKind::Binary : MessageKind::Text;
    return msg;
  }

  base::Result<void> write(MessageKind kind, const std::uint8_t* data, std::size_t size,
                           base::TimePoint deadline) override {
    Claim claim(write_.busy);
    if (!claim) return base::fail("同一连接上已有写操作在进行");
    if (closed_.load(std::memory_order_acquire)) return base::fail(closedError());
    write_.done.arm();
    asio::post(strand_, [self = this->shared_from_this(), kind, data, size, deadline] {
      if (!self->startOp(self->write_, deadline)) return;
      // The message kind is a setting of the stream, not an argument of the write. It is set on
      // the strand just before each message, and the claim on the lane keeps a second write from
      // changing it midway.
      self->ws_.binary(kind == MessageKind::Binary);
      self->ws_.async_write(
          asio::const_buffer(data, size),
          continuation([self](beast::error_code ec, std::size_t) { self->endOp(self->write_, ec); }));
    });
    write_.done.wait();
    if (auto err = outcome(write_, "写入")) return base::fail(*err);
    return {};
  }

  base::Result<void> control(bool ping, std::string_view payload, base::TimePoint deadline) override {
    // The protocol limits a control frame's payload to 125 bytes, which is also the fixed capacity
    // of ping_data: 125 bytes pass, 126 are refused here. Without this check the constructor below
    // would throw.
    if (payload.size() > websocket::ping_data::static_capacity) {
      return base::fail(base::errorf("控制帧内容超过 {} 字节", websocket::ping_data::static_capacity));
    }
    Claim claim(control_.busy);
    if (!claim) return base::fail("同一连接上已有控制帧在发送");
    if (closed_.load(std::memory_order_acquire)) return base::fail(closedError());
    const websocket::ping_data data(payload.data(), payload.size());
    control_.done.arm();
    asio::post(strand_, [self = this->shared_from_this(), ping, data, deadline] {
      if (!self->startOp(self->control_, deadline)) return;
      auto done = [self](beast::error_code ec) { self->endOp(self->control_, ec); };
      if (ping) {
        self->ws_.async_ping(data, std::move(done));
      } else {
        self->ws_.async_pong(data, std::move(done));
      }
    });
    control_.done.wait();
    if (auto err = outcome(control_, ping ? "发送 ping " : "发送 pong ")) return base::fail(*err);
    return {};
  }

  void close() override {
    // Set even when the connection has already failed, so that a call still pending reports a
    // plain close, unless a timeout, an oversized message or the peer's close frame explains its
    // end.
    closedHere_.store(true, std::memory_order_release);
    // Whoever sets closed_ first also sees to closing the socket, so a later call has nothing left
    // to post.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // The handler owns a reference, so the core lives until the socket is closed even when the
    // destructor of Conn made this call. Close() itself does not wait for that.
    asio::post(strand_, [self = this->shared_from_this()] { self->closeSocket(); });
  }

 private:
  using Ws = websocket::stream<Next, false>;  // false: no permessage-deflate at all

  // --- dialling, on the strand ---

  void beginDial(std::string token) {
    auto self = this->shared_from_this();
    // One timer covers the whole dial: resolving, connecting, TLS and the upgrade share
    // dial_timeout_ instead of getting it afresh for each step.
    dial_timer_.expires_after(dial_timeout_);
    dial_timer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->finishDial(DialEnd::TimedOut, std::nullopt);
    });

    ws_.set_option(
        websocket::stream_base::decorator([token = std::move(token)](websocket::request_type& req) {
          req.set(http::field::user_agent, "orbivane-pc/1.0");
          req.set(http::field::authorization, "Bearer " + token);
        }));
    ws_.read_message_max(kReadLimit);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.auto_fragment(false);

    beast::error_code ec;
    const asio::ip::address literal = asio::ip::make_address(ep_.host, ec);
    const bool isAddress = !ec;
    if constexpr (kTls) {
      // The expected name must be in place before the TLS handshake, since OpenSSL checks it while
      // verifying the certificate.
      if (auto err = prepareTls(isAddress)) return finishDial(DialEnd::Failed, std::move(err));
    }
    if (isAddress) {
      connect(std::vector<tcp::endpoint>{tcp::endpoint(literal, ep_.port)});
      return;
    }
    resolver_.async_resolve(ep_.host, std::to_string(ep_.port),
                            [self](beast::error_code ec, tcp::resolver::results_type results) {
                              // This handler still runs after a timeout or cancel. Without the
                              // check, connecting would open the socket again for a dial that has
                              // already been reported as ended. The later steps begin with the
                              // same check.
                              if (self->dial_finished_) return;
                              if (ec) {
                                return self->finishDial(
                                    DialEnd::Failed,
                                    base::errorf("解析 {} 失败: {}", self->ep_.host, ec.message()));
                              }
                              self->connect(results);
                            });
  }

  // Host-name (or address) verification and SNI for the TLS handshake.
  std::optional<base::Error> prepareTls(bool isAddress) {
    SSL* ssl = ws_.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool ok;
    if (isAddress) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, ep_.host.c_str()) == 1;  // no SNI for addresses
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, ep_.host.c_str(), ep_.host.size()) == 1 &&
           SSL_set_tlsext_host_name(ssl, ep_.host.c_str()) == 1;
    }
    if (!ok) return base::errorf("TLS 设置失败: 无法校验主机 {}", ep_.host);
    return std::nullopt;
  }

  template <class Endpoints>
  void connect(const Endpoints& endpoints) {
    auto self = this->shared_from_this();
    // Tries the endpoints in turn until one connects; ec is set only when none did.
    asio::async_connect(
        beast::get_lowest_layer(ws_), endpoints, [self](beast::error_code ec, const tcp::endpoint&) {
          if (self->dial_finished_) return;
          if (ec) {
            return self->finishDial(DialEnd::Failed,
                                    base::errorf("连接 {} 失败: {}", self->ep_.authority, ec.message()));
          }
          // Turns off Nagle's algorithm, so that small messages are not held back until earlier
          // data is acknowledged. The dial goes on even if the option cannot be set.
          beast::get_lowest_layer(self->ws_).set_option(tcp::no_delay(true), ec);
          if constexpr (kTls) {
            self->ws_.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
              if (self->dial_finished_) return;
              if (ec) return self->finishDial(DialEnd::Failed, self->tlsError(ec));
              self->upgrade();
            });
          } else {
            self->upgrade();
          }
        });
  }

  // A rejected certificate shows up in ec only as a general verification failure. The verify
  // result adds the reason, such as a self-signed certificate or an address mismatch; it stays
  // X509_V_OK when the handshake failed for another cause.
  base::Error tlsError(const beast::error_code& ec) {
    const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
    if (verify != X509_V_OK) {
      return base::errorf("TLS 握手失败: {}: {}", ec.message(), X509_verify_cert_error_string(verify));
    }
    return base::errorf("TLS 握手失败: {}", ec.message());
  }

  void upgrade() {
    auto self = this->shared_from_this();
    response_.result(0u);  // tells "no answer" from an answer
    ws_.async_handshake(response_, ep_.authority, ep_.target, [self](beast::error_code ec) {
      if (self->dial_finished_) return;
      if (!ec) {
        // Set only now, because dial_timer_ bounds the opening handshake. With no idle timeout and
        // keep-alive pings off, the stream does not end a quiet connection by itself.
        self->ws_.set_option(
            websocket::stream_base::timeout{kCloseHandshakeTimeout, websocket::stream_base::none(), false});
        return self->finishDial(DialEnd::Open, std::nullopt);
      }
      // Nonzero means that the server did answer with HTTP, for example a 401 instead of an
      // upgrade. Its status and body go to the caller beside the error.
      if (self->response_.result_int() != 0) {
        self->answer_ =
            Answer{static_cast<int>(self->response_.result_int()), std::move(self->response_.body())};
      }
      if (ec == websocket::error::upgrade_declined) {
        return self->finishDial(DialEnd::Failed, base::Error("服务端拒绝了 WebSocket 升级"));
      }
      self->finishDial(DialEnd::Failed, base::errorf("WebSocket 握手失败: {}", ec.message()));
    });
  }

  void finishDial(DialEnd end, std::optional<base::Error> err) {
    // The first end wins. Success, failure, timeout and cancel all arrive here on the strand, and
    // whichever comes later changes nothing.
    if (dial_finished_) return;
    dial_finished_ = true;
    dial_timer_.cancel();
    if (end != DialEnd::Open) {
      // Cancelling the resolver and closing the socket make the step in progress complete early;
      // its handler then stops at dial_finished_.
      resolver_.cancel();
      closed_.store(true, std::memory_order_release);
      closeSocket();
    }
    if (end == DialEnd::TimedOut)
      err = base::errorf("WebSocket 握手超时（{}）", base::format_duration(dial_timeout_));
    // The results are stored before signal(), because the waiting thread reads them without a lock
    // as soon as it wakes.
    dial_end_ = end;
    dial_error_ = std::move(err);
    dial_done_.signal();
  }

  // --- operations, on the strand ---

  bool startOp(Lane& lane, base::TimePoint deadline) {
    lane.timed_out = false;
    // Checked again on the strand, since the connection may have ended after the caller's own
    // check. No completion handler will run in this case, so the signal has to be given here or
    // the caller would wait forever.
    if (closed_.load(std::memory_order_acquire)) {
      lane.ec = asio::error::operation_aborted;
      lane.done.signal();
      return false;
    }
    lane.pending = true;
    const std::uint64_t generation = ++lane.generation;
    if (deadline != kNoDeadline) {
      lane.timer.expires_at(deadline);
      lane.timer.async_wait([self = this->shared_from_this(), &lane, generation](beast::error_code ec) {
        // Cancelling a timer does not recall a handler that is already queued. If the one for
        // operation 4 runs while operation 5 is pending, it sees generation 5 and leaves the
        // connection alone.
        if (ec || !lane.pending || lane.generation != generation) return;
        // Set before the socket closes, so that outcome() reports a timeout rather than the abort
        // that closing causes.
        lane.timed_out = true;
        self->endConnection();
      });
    }
    return true;
  }

  void endOp(Lane& lane, beast::error_code ec) {
    // Cleared first, so that a timer firing just as the operation finishes finds nothing to end.
    lane.pending = false;
    lane.timer.cancel();
    lane.ec = ec;
    lane.peer_close = peer_close_;
    // A WebSocket stream is unusable after any failure; later calls fail at once.
    if (ec) endConnection();
    // Comes last: the caller may read the lane and start its next operation as soon as it wakes.
    lane.done.signal();
  }

  // Closing the socket makes the pending operations of the other lanes fail too, each reaching its
  // own endOp(). A write that times out therefore also ends a read in progress.
  void endConnection() {
    closed_.store(true, std::memory_order_release);
    closeSocket();
  }

  // Works on the TCP socket below the WebSocket and TLS layers, so neither a close frame nor a TLS
  // shutdown is sent. A second call, or one made before the socket was opened, returns at the
  // first check.
  void closeSocket() {
    auto& socket = beast::get_lowest_layer(ws_);
    if (!socket.is_open()) return;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // The error of a finished operation (caller side, after its completion).
  std::optional<base::Error> outcome(const Lane& lane, std::string_view what) const {
    const beast::error_code& ec = lane.ec;
    if (!ec) return std::nullopt;
    // The order of these tests matters. After a timeout ec only describes the closed socket, so
    // timed_out is looked at first; the caller's own close is tested late, so that it does not
    // hide a more exact cause.
    if (lane.timed_out) return base::errorf("{}超时", what).with_id(ErrTimeout);
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return base::errorf("收到的消息超过 {} 字节上限", kReadLimit).with_id(ErrMessageTooBig);
    }
    if (ec == websocket::error::closed && lane.peer_close) {
      const CloseStatus& why = *lane.peer_close;
      // Code 1000 with the reason "bye" gives "对方关闭了连接（1000 bye）"; without a reason only the code
      // stands in the brackets.
      std::string text = fmt::format("对方关闭了连接（{}", why.code);
      if (!why.reason.empty()) text += " " + why.reason;
      text += "）";
      return base::Error(std::move(text)).with_id(ErrPeerClosed).with_payload(why);
    }
    // Closing the socket here can end a pending call with an end of file rather than an
    // abort; either way the caller closed it.
    if (ec == asio::error::operation_aborted || closedHere_.load(std::memory_order_acquire)) return closedError();
    return base::errorf("WebSocket {}失败: {}", what, ec.message());
  }

  // Declared first because the stream, resolver, timers and lanes below are constructed from it.
  Strand strand_;
  std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Ws ws_;
  // Goes from false to true once and is never reset, so a core cannot be dialled again after it
  // has ended.
  std::atomic<bool> closed_{false};
  std::atomic<bool> closedHere_{false};  // by Close(), not by a failure

  Endpoint ep_;
  base::Duration dial_timeout_{};
  tcp::resolver resolver_{strand_};
  asio::steady_timer dial_timer_{strand_};
  websocket::response_type response_;
  Completion dial_done_;
  bool dial_finished_ = false;  // on the strand
  DialEnd dial_end_ = DialEnd::Failed;
  std::optional<base::Error> dial_error_;
  std::optional<Answer> answer_;

  Lane read_{strand_};
  Lane write_{strand_};
  Lane control_{strand_};
  std::optional<CloseStatus> peer_close_;  // on the strand
};

// Creating the context can throw, while the later steps report through ec. The catch turns both
// into an ordinary error, so that a dial does not throw for a bad TLS setup.
base::Result<std::unique_ptr<ssl::context>> clientTls(const DialOptions& options) {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return base::fail(base::errorf("TLS 设置失败: 系统根证书: {}", ec.message()));
    if (!options.extra_ca_pem.empty()) {
      // Adds to the system roots loaded above and does not replace them, so publicly trusted
      // servers still verify.
      ctx->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
      if (ec) return base::fail(base::errorf("TLS 设置失败: 附加根证书: {}", ec.message()));
    }
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return base::fail(base::errorf("TLS 设置失败: {}", ec.message()));
    return ctx;
  } catch (const std::exception& e) {
    return base::fail(base::errorf("TLS 设置失败: {}", e.what()));
  }
}

template <class Core>
DialResult runDial(const base::Context& ctx, std::shared_ptr<Core> core, const Endpoint& ep,
                   std::string_view token, const DialOptions& options) {
  core->startDial(ep, std::string(token), options.handshake_timeout);
  {
    // The callback owns a reference to the core and only posts to its strand, so it does not
    // depend on which thread cancels. One that runs after the dial has ended is ignored by
    // finishDial().
    base::CancelRegistration cancel = ctx.on_cancel([core] { core->cancelDial(); });
    core->waitDial();
  }
  switch (core->dialEnd()) {
    case DialEnd::Open: return {Conn(std::move(core)), std::nullopt};
    case DialEnd::Canceled:
      return {base::fail(ctx.err().value_or(base::Error("context canceled"))), std::nullopt};
    // Covers TimedOut and Failed. The error is present in both: finishDial() writes the one for a
    // timeout, and each caller that passes Failed supplies its own.
    default: return {base::fail(*core->dialError()), core->answer()};
  }
}

}  // namespace

DialResult dialEndpoint(const base::Context& ctx, const Endpoint& ep, std::string_view token,
                        const DialOptions& options) {
  // A context that is already cancelled ends here, before a core or a TLS context is made.
  if (auto err = ctx.err()) return {base::fail(*err), std::nullopt};
  // Each connection gets its own strand, so its handlers run one at a time while different
  // connections can still proceed in parallel.
  const Strand strand = asio::make_strand(net::runtime());
  if (!ep.tls) return runDial(ctx, std::make_shared<WsCore<tcp::socket>>(strand), ep, token, options);
  // Built afresh for each dial, because the extra CA comes from this dial's options and must not
  // carry over to another connection.
  auto tls = clientTls(options);
  if (!tls) return {base::fail(tls.error()), std::nullopt};
  using TlsCore = WsCore<beast::ssl_stream<tcp::socket>>;
  return runDial(ctx, std::make_shared<TlsCore>(strand, std::move(*tls)), ep, token, options);
}

}  // namespace orbivane::link::detail
