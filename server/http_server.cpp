/*
 * Serves HTTP, TLS and WebSocket connections with Boost.Beast on single-threaded io_contexts.
 * accept() runs on the first context and deals sockets out in turn; an HttpSession reads a
 * request, has a worker thread route it, and writes the reply back on its own network thread. An
 * authorised upgrade moves the stream into an AgentConn, which registers with the ControlHub, or a
 * RelayConn, which passes messages through a RelaySession. Calls from other threads are posted to
 * the connection's context, so its fields need no lock. Start binds, Run serves until told to
 * stop, and Close joins the threads.
 */
#include "server/http_server.hpp"

#include "server/forwarded.hpp"
#include "server/work_pool.hpp"
#include "wire/wire.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>

namespace orbivane::server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kServerName = "orbivane-server";
// Covers the TLS handshake, reading a request, writing a reply and the relay's WebSocket
// handshake. As reading includes the wait for the next request, an idle keep-alive connection ends
// after 30 s too.
constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr std::size_t kReadPiece = 32 * 1024;

// Connections use the io_context's own executor type rather than the type-erased
// any_io_executor: every operation of the relay's hot path saves the erasure.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;
using PlainStream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;
using TlsStream = beast::ssl_stream<PlainStream>;
template <class S>
constexpr bool kTls = std::is_same_v<S, TlsStream>;

// Lets Beast read a WebSocket message straight into a RelayBuffer.
class RelayBufferAdapter {
 public:
  using const_buffers_type = net::const_buffer;
  using mutable_buffers_type = net::mutable_buffer;

  RelayBufferAdapter(RelayBuffer& b, std::size_t max) : b_(&b), max_(max) {}
  std::size_t size() const { return b_->size(); }
  std::size_t max_size() const { return max_; }
  std::size_t capacity() const { return b_->capacity(); }
  const_buffers_type data() const { return {b_->data(), b_->size()}; }
  // Hands out n writable bytes after those already held. The test is written as a subtraction so
  // that a huge n cannot wrap a sum: with max_ 100 and 90 held, n = 11 is refused and 10 still
  // fits.
  mutable_buffers_type prepare(std::size_t n) {
    // Beast turns this into its buffer_overflow error.
    if (n > max_ - b_->size()) throw std::length_error("relay message too large");
    auto s = b_->prepare(n);
    return {s.data(), s.size()};
  }
  void commit(std::size_t n) { b_->commit(n); }
  void consume(std::size_t n) { b_->consume(n); }

 private:
  RelayBuffer* b_;
  std::size_t max_;
};

std::string remoteIp(const Socket& s) {
  error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  auto addr = ep.address();
  // A dual-stack listener reports IPv4 peers as ::ffff:a.b.c.d. They become plain a.b.c.d, so that
  // they can match an IPv4 entry in trusted_proxies, which ClientAddress compares as text.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

// Probes after 60 s of silence, gives up after about two minutes more.
void keepAlive(Socket& s) {
  error_code ec;
  s.set_option(net::socket_base::keep_alive(true), ec);
  const int fd = s.native_handle();
  // Six probes 10 s apart after 60 s idle: with none answered, the connection fails about 120 s
  // after the last traffic.
  const int idle = 60, interval = 10, count = 6;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

template <class Body>
HttpRequest toRequest(const http::request<Body>& req, const std::string& remote_ip, const Config& config) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  const std::string_view target = req.target();
  const auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  r.authorization = std::string(req[http::field::authorization]);
  r.host = std::string(req[http::field::host]);
  r.body = req.body();
  std::string forwarded;
  // Repeated headers are joined in their order, so that the last address stays the one the nearest
  // proxy added. Without trusted proxies the header cannot matter and is not read.
  if (!config.trusted_proxies.empty()) {
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!forwarded.empty()) forwarded += ',';
      forwarded += it->value();
    }
  }
  r.remote_ip = ClientAddress(remote_ip, forwarded, config.trusted_proxies);
  return r;
}

}  // namespace

// One single-threaded io_context per network thread: a connection lives on one of
// them, so its handlers need no strand, and handing a relayed message to a
// connection on another thread costs one wake-up of that thread at most.
struct HttpServer::Impl {
  Impl(const Config& c, Routes& r, ControlHub& h, Log& l, base::Clock& k, int threads, int worker_threads)
      : config(c),
        routes(r),
        control(h),
        log(l),
        clock(k),
        contexts(makeContexts(threads)),
        acceptor(*contexts[0]),
        signals(*contexts[0], SIGINT, SIGTERM),
        retry(*contexts[0]),
        workers(static_cast<std::size_t>(worker_threads)),
        hashing(c.hash_threads, static_cast<std::size_t>(c.hash_queue)) {
    // Without its guard, run() would return on a context that has no connection yet, and its
    // thread would end.
    for (auto& ctx : contexts) guards.emplace_back(ctx->get_executor());
  }

  static std::vector<std::unique_ptr<net::io_context>> makeContexts(int n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }

  void stopAll() {
    for (auto& ctx : contexts) ctx->stop();
  }

  void requestStop() {
    std::lock_guard lock(mu);
    // Set under mu, or Run could test the flag, miss the wake-up and sleep on.
    stop_requested = true;
    changed.notify_all();
  }

  const Config& config;
  Routes& routes;
  ControlHub& control;
  Log& log;
  base::Clock& clock;
  // Before the contexts: connections that go with them still count themselves out.
  std::mutex mu;
  std::condition_variable changed;  // a stop was asked for, or a connection ended
  bool stop_requested = false;
  int connections = 0;  // agent and relay connections alive
  // First, so that they go last: pending handlers own the connections.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  // Set in Start, before a connection exists; TLS streams are built from it, and accept() takes
  // its presence to mean that connections speak TLS.
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  net::signal_set signals;
  net::steady_timer retry;
  // Runs routing and authorisation, which would otherwise hold up the other connections of a
  // network thread.
  net::thread_pool workers;
  // Logins and registrations, so that a flood of them leaves the workers free.
  WorkPool hashing;
  std::size_t next_context = 0;
  std::vector<std::thread> threads;

  void accept();
  template <class Stream>
  void launch(Socket socket);
};

namespace {

// Counts a connection as alive for as long as it exists.
class Alive {
 public:
  explicit Alive(HttpServer::Impl& srv) : srv_(srv) {
    std::lock_guard lock(srv_.mu);
    ++srv_.connections;
  }
  ~Alive() {
    std::lock_guard lock(srv_.mu);
    --srv_.connections;
    srv_.changed.notify_all();
  }
  Alive(const Alive&) = delete;
  Alive& operator=(const Alive&) = delete;

 private:
  HttpServer::Impl& srv_;
};

// ---- agent control channel ----

template <class Stream>
class AgentConn final : public AgentLink, public std::enable_shared_from_this<AgentConn<Stream>> {
 public:
  // Owns the stream once HTTP is done with it. Pending handlers and the hub's entry hold shared
  // pointers to the object, so it lives until the last of them lets go.
  AgentConn(HttpServer::Impl& srv, Stream&& stream, AgentGrant grant)
      : srv_(srv),
        alive_(srv),
        ws_(std::move(stream)),
        ping_(ws_.get_executor()),
        device_id_(grant.device_id),
        hello_(std::move(grant.hello)) {}

  // Moves from HTTP to WebSocket. The deadline left over from HTTP is lifted first, as it would
  // cut off a long-lived channel; from here the WebSocket stream keeps its own timeouts.
  void Accept(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(HttpServer::kMaxAgentMessage);
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) { self->onAccept(ec); });
  }

  // Any thread. The text is handed to the connection's own thread, where the outbox is used
  // without a lock; texts sent by one thread keep their order.
  void Send(std::string text) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->queue(std::move(text));
    });
  }

  void Close() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

 private:
  void onAccept(error_code ec) {
    if (ec) return;
    attached_ = true;
    // Attached before the hello is queued, yet the hello still goes first: a Send from another
    // thread is posted to this context and cannot run until this handler returns.
    srv_.control.Attach(device_id_, this->shared_from_this());
    srv_.log.Info("agent: device {} connected", device_id_);
    queue(std::move(hello_));
    schedulePing();
    read();
  }

  void queue(std::string text) {
    if (closing_) return;
    // A write may be using the front text meanwhile; adding to the end of a deque leaves its
    // elements in place.
    outbox_.push_back(std::move(text));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (outbox_.empty() || closing_) {
      writing_ = false;
      return;
    }
    // One write at a time, as Beast demands: the text stays at the front until its write ends, and
    // the handler then starts the next one.
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()),
                    [self = this->shared_from_this()](error_code ec, std::size_t) {
                      if (ec) {
                        self->writing_ = false;
                        self->outbox_.clear();
                        return;  // the read side notices the broken connection
                      }
                      self->outbox_.pop_front();
                      self->writeNext();
                    });
  }

  void schedulePing() {
    const auto interval = srv_.config.ping_interval;
    if (interval <= base::Duration::zero()) return;
    ping_.expires_after(interval);
    ping_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->closing_) return;
      self->queue(std::string(wire::kPingMessage));
      self->schedulePing();
    });
  }

  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      // A failed read is where the end shows, whether the agent left, the network broke or close()
      // ran. finish() then takes the link out of the hub.
      if (ec) return self->finish();
      // The agent only ever answers pings; nothing to act on.
      self->in_.clear();
      self->read();
    });
  }

  void close() {
    if (closing_) return;
    // Stops queue() and writeNext(), so texts still waiting are dropped. The pending read then
    // fails and leads to finish(), which detaches.
    closing_ = true;
    ping_.cancel();
    ws_.async_close(websocket::close_reason(websocket::close_code::going_away, "replaced or shutting down"),
                    [self = this->shared_from_this()](error_code) {});
  }

  void finish() {
    closing_ = true;
    ping_.cancel();
    if (attached_) {
      attached_ = false;
      // Passing this lets the hub keep a newer link of the same device: after a reconnect the
      // pointers differ and the newer entry stays.
      srv_.control.Detach(device_id_, this);
      srv_.log.Info("agent: device {} disconnected", device_id_);
    }
  }

  HttpServer::Impl& srv_;
  Alive alive_;
  websocket::stream<Stream> ws_;
  Timer ping_;
  const std::int64_t device_id_;
  std::string hello_;
  std::deque<std::string> outbox_;
  beast::flat_buffer in_;
  bool writing_ = false;
  bool closing_ = false;
  bool attached_ = false;
};

// ---- relay connection ----

template <class Stream>
class RelayConn final : public RelayPeer, public std::enable_shared_from_this<RelayConn<Stream>> {
 public:
  // adapter_ points at in_, which keeps its place while buffers are moved in and out of it.
  RelayConn(HttpServer::Impl& srv, Stream&& stream, RelayGrant grant)
      : srv_(srv),
        alive_(srv),
        ws_(std::move(stream)),
        idle_(ws_.get_executor()),
        session_(std::move(grant.session)),
        role_(grant.role),
        adapter_(in_, HttpServer::kMaxRelayMessage + 4096) {}

  void Accept(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    // Not Beast's idle timer: re-arming it on every read and write costs a system
    // call each, which a relay moving hundreds of messages a second cannot afford.
    // A timer of its own looks at a flag instead (see watch()), and TCP keep-alive
    // notices a vanished host.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHttpTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    keepAlive(beast::get_lowest_layer(ws_).socket());
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(HttpServer::kMaxRelayMessage);
    // Whole messages in one frame: fragmenting would only add headers and writes.
    ws_.auto_fragment(false);
    // Pongs and pings come in while a read is pending; the stream lives in this object.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) { self->onAccept(ec); });
  }

  // The session has something for this side. While a write is running nothing needs doing, as its
  // handler calls writeNext() itself.
  void Wake() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (!self->writing_) self->writeNext();
    });
  }

  void ResumeReading() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->read(); });
  }

  // Cut to 100 bytes because a close frame has room for 123 bytes of reason; a longer one would
  // not fit.
  void Shutdown(std::string_view reason) override {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), why = std::string(reason.substr(0, 100))] {
                self->close(websocket::close_code::going_away, why);
              });
  }

 private:
  void onAccept(error_code ec) {
    if (ec) return leave();
    accepted_ = true;
    if (!session_->Attach(role_, this->shared_from_this()))
      return close(websocket::close_code::going_away, "session is over");
    srv_.log.Info("relay: {} joined session {}", RoleName(role_), session_->id().substr(0, 8));
    read();
    watch(srv_.config.relay_ping);
  }

  // A peer silent for relay_ping is pinged and dropped when nothing came from it
  // relay_ping_timeout after that. A reader stopped by back-pressure hears nothing,
  // but that is not the peer's silence.
  void watch(base::Duration wait) {
    if (srv_.config.relay_ping <= base::Duration::zero() || closing_ || left_) return;
    idle_.expires_after(wait);
    idle_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->onIdle();
    });
  }

  // Example with relay_ping 30 s and relay_ping_timeout 10 s, counted from the first watch(): a
  // message at 5 s is noted at 30 s, silence at 60 s sends a ping, and with no pong or message by
  // 70 s the peer is dropped. An answer at 62 s makes the look at 70 s start over, with the next
  // one at 100 s.
  void onIdle() {
    if (closing_ || left_) return;
    if (heard_ || !reading_) {
      heard_ = false;
      pinged_ = false;
      return watch(srv_.config.relay_ping);
    }
    if (!pinged_) {
      pinged_ = true;
      // One ping at a time: an earlier one may still wait behind a write.
      if (!ping_pending_) {
        ping_pending_ = true;
        ws_.async_ping({}, [self = this->shared_from_this()](error_code) { self->ping_pending_ = false; });
      }
      return watch(srv_.config.relay_ping_timeout);
    }
    srv_.log.Info("relay: {} of session {} did not answer a ping; dropping it", RoleName(role_),
                  session_->id().substr(0, 8));
    // No close handshake: a peer that answers nothing would hold it up.
    closing_ = true;
    // Fails the pending read and write; their handlers call leave() again, which does nothing
    // then.
    beast::get_lowest_layer(ws_).close();
    leave();
  }

  // Takes a buffer from the session for the next message. ResumeReading may arrive while a read is
  // running, and a second read at once is not allowed, so reading_ turns it away.
  void read() {
    if (reading_ || closing_ || left_) return;
    reading_ = true;
    in_ = session_->TakeBuffer(role_);
    readSome();
  }

  // A message arrives in pieces small enough to stay in the cache between the
  // socket's copy and the unmasking.
  void readSome() {
    ws_.async_read_some(adapter_, kReadPiece, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->reading_ = false;
        return self->leave();
      }
      self->heard_ = true;
      // One message may take many pieces, which add up in in_. A message of 100 KiB needs at least
      // four of up to 32 KiB.
      if (!self->ws_.is_message_done()) return self->readSome();
      // Cleared before Push: when that returns false, reading rests until ResumeReading, whose
      // read() would turn back if the flag were still set.
      self->reading_ = false;
      RelayMessage msg{std::move(self->in_), self->ws_.got_text()};
      if (self->session_->Push(self->role_, std::move(msg))) self->read();
    });
  }

  void writeNext() {
    if (closing_) return;
    // Pulls the next message into out_, which has to stay untouched until its write ends. On
    // kIdle, writing rests until Wake.
    switch (session_->Pull(role_, out_)) {
      case RelaySession::Pulled::kIdle: return;
      case RelaySession::Pulled::kClose: return close(websocket::close_code::normal, "the other side left");
      case RelaySession::Pulled::kMessage: break;
    }
    writing_ = true;
    ws_.binary(!out_.text);
    ws_.async_write(net::buffer(out_.bytes.data(), out_.bytes.size()),
                    [self = this->shared_from_this()](error_code ec, std::size_t) {
                      self->writing_ = false;
                      // The buffer goes back to the session even after a failed write, and before
                      // the next Pull fills out_ again.
                      self->session_->Written(self->role_, std::move(self->out_));
                      if (ec) return self->leave();
                      self->writeNext();
                    });
  }

  void close(websocket::close_code code, std::string_view reason) {
    if (closing_) return;
    closing_ = true;
    idle_.cancel();
    // A close handshake needs an accepted WebSocket; before that the session is simply left.
    if (!accepted_) return leave();
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = this->shared_from_this()](error_code) { self->leave(); });
  }

  // The connection is done: the session lets go of it and closes the other side.
  void leave() {
    // Failed reads, failed writes and a finished close handshake end here in whatever order they
    // come; the flag lets Leave run once.
    if (left_) return;
    left_ = true;
    idle_.cancel();
    session_->Leave(role_);
    if (accepted_) srv_.log.Info("relay: {} left session {}", RoleName(role_), session_->id().substr(0, 8));
  }

  HttpServer::Impl& srv_;
  Alive alive_;
  websocket::stream<Stream> ws_;
  Timer idle_;
  const std::shared_ptr<RelaySession> session_;
  const Role role_;
  RelayBuffer in_;
  RelayBufferAdapter adapter_;
  RelayMessage out_;
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool accepted_ = false;
  bool left_ = false;
  bool heard_ = false;  // something came from the peer since the last look
  bool pinged_ = false;
  bool ping_pending_ = false;
};

// ---- HTTP ----

template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // remote_ip_ is declared ahead of stream_, so the address is read before the socket is moved
  // away.
  HttpSession(HttpServer::Impl& srv, Socket&& socket) requires(!kTls<Stream>)
      : srv_(srv), remote_ip_(remoteIp(socket)), stream_(std::move(socket)) {}
  HttpSession(HttpServer::Impl& srv, Socket&& socket) requires(kTls<Stream>)
      : srv_(srv), remote_ip_(remoteIp(socket)), stream_(std::move(socket), *srv.tls) {}

  auto executor() { return stream_.get_executor(); }

  void Run() {
    if constexpr (kTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    // A parser handles one message, so each request gets a new one. buffer_ is kept: it may hold
    // the start of the next request already.
    parser_.emplace();
    parser_->body_limit(HttpServer::kMaxBodyBytes);
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  // What the access line of the request being answered says.
  void noteRequest() {
    start_ = srv_.clock.now();
    method_ = "-";
    path_ = "-";
    bytes_in_ = 0;
    client_ip_ = remote_ip_;
    // Without a whole header the access line keeps the dashes, as for a request line that cannot
    // be parsed.
    if (!parser_ || !parser_->is_header_done()) return;
    const auto& head = parser_->get();
    method_ = std::string(head.method_string());
    const std::string_view target = head.target();
    path_ = std::string(target.substr(0, target.find('?')));
    bytes_in_ = head.body().size();
  }

  void logAccess(int status, std::uint64_t bytes_out) {
    srv_.log.Line(AccessLine(
        Access{method_, path_, status, srv_.clock.now() - start_, client_ip_, bytes_in_, bytes_out}));
  }

  void onRead(error_code ec) {
    if (ec == http::error::end_of_stream) return shutdown();
    noteRequest();
    // No keep-alive: the rest of the body is unread, so the connection cannot be used for another
    // request.
    if (ec == http::error::body_limit)
      return reply(HttpReply{413, "application/json", R"({"code":"too_large","message":"请求体太大"})"}, 11,
                   false);
    // Comparing categories takes in any error of the HTTP parser, such as a bad method or header,
    // and answers 400. Timeouts and resets belong to other categories and end the connection below
    // without a reply.
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return reply(HttpReply{400, "application/json", R"({"code":"bad_request","message":"请求格式错误"})"},
                   11, false);
    }
    if (ec) return;

    // Empties the parser, so noteRequest() has to come first.
    http::request<http::string_body> req = parser_->release();
    HttpRequest r = toRequest(req, remote_ip_, srv_.config);
    client_ip_ = r.remote_ip;  // behind a trusted proxy: the address it forwarded
    if (websocket::is_upgrade(req)) return upgrade(std::move(req), std::move(r));

    const bool keep = req.keep_alive();
    const unsigned version = req.version();
    // Routing may block, so it runs on a worker. keep and version travel along because req itself
    // stays behind.
    net::post(srv_.workers, [self = this->shared_from_this(), r = std::move(r), keep, version] {
      auto routed = self->srv_.routes.Route(r);
      if (auto* deferred = std::get_if<Deferred>(&routed)) {
        // The slow part of the request goes to the hashing pool. If that takes no more, TrySubmit
        // returns false and the client gets the busy reply at once instead of holding a worker.
        auto job = [self, r, keep, version, run = std::move(deferred->run)] {
          self->answer(run(), keep, version);
        };
        if (self->srv_.hashing.TrySubmit(std::move(job))) return;
        routed = self->srv_.routes.BusyReply();
      }
      self->answer(std::get<HttpReply>(std::move(routed)), keep, version);
    });
  }

  // Any thread.
  void answer(HttpReply rep, bool keep, unsigned version) {
    net::post(stream_.get_executor(), [self = this->shared_from_this(), rep = std::move(rep), keep,
                                       version]() mutable { self->reply(std::move(rep), version, keep); });
  }

  void upgrade(http::request<http::string_body> req, HttpRequest r) {
    // The path is checked before the token: an unknown one gives 404 whatever the token.
    const bool agent = r.path == "/api/v1/ws/agent";
    if (!agent && r.path != "/api/v1/ws/relay") {
      return reply(HttpReply{404, "application/json", R"({"code":"not_found","message":"接口不存在"})"},
                   req.version(), false);
    }
    net::post(srv_.workers,
              [self = this->shared_from_this(), req = std::move(req), r = std::move(r), agent]() mutable {
                using Grant = std::variant<AgentGrant, RelayGrant, HttpReply>;
                // Both kinds of grant and a refusal share one variant, so that the way back to the
                // network thread is written once.
                Grant grant;
                if (agent) {
                  auto g = self->srv_.routes.AuthorizeAgent(r);
                  if (auto* a = std::get_if<AgentGrant>(&g))
                    grant = std::move(*a);
                  else
                    grant = std::get<HttpReply>(std::move(g));
                } else {
                  auto g = self->srv_.routes.AuthorizeRelay(r);
                  if (auto* a = std::get_if<RelayGrant>(&g))
                    grant = std::move(*a);
                  else
                    grant = std::get<HttpReply>(std::move(g));
                }
                net::post(self->stream_.get_executor(),
                          [self, req = std::move(req), grant = std::move(grant)]() mutable {
                            self->takeOver(std::move(req), std::move(grant));
                          });
              });
  }

  template <class Grant>
  void takeOver(http::request<http::string_body> req, Grant grant) {
    if (auto* refused = std::get_if<HttpReply>(&grant))
      return reply(std::move(*refused), req.version(), false);
    // Logged here because the HTTP session gives its stream away next; 101 is noted before the
    // handshake is finished.
    logAccess(101, 0);
    if (auto* a = std::get_if<AgentGrant>(&grant)) {
      std::make_shared<AgentConn<Stream>>(srv_, std::move(stream_), std::move(*a))->Accept(std::move(req));
    } else {
      std::make_shared<RelayConn<Stream>>(srv_, std::move(stream_), std::get<RelayGrant>(std::move(grant)))
          ->Accept(std::move(req));
    }
  }

  void reply(HttpReply rep, unsigned version, bool keep_alive) {
    res_ = {};
    res_.version(version);
    res_.result(static_cast<http::status>(rep.status));
    res_.set(http::field::server, kServerName);
    if (!rep.content_type.empty()) res_.set(http::field::content_type, rep.content_type);
    for (const auto& [name, value] : rep.headers) res_.set(name, value);
    if (rep.retry_after > 0) res_.set(http::field::retry_after, std::to_string(rep.retry_after));
    // Set after the version, on which the Connection header depends: HTTP/1.1 spells out close,
    // HTTP/1.0 keep-alive.
    res_.keep_alive(keep_alive);
    res_.body() = std::move(rep.body);
    // No Content-Length on a 204.
    if (rep.status != 204) res_.prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_write(stream_, res_, [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->logAccess(self->res_.result_int(), n);
      if (ec) return;
      if (!self->res_.keep_alive()) return self->shutdown();
      self->read();
    });
  }

  void shutdown() {
    if constexpr (kTls<Stream>) {
      // Waits up to 5 s for the client's part of the TLS goodbye.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {});
    } else {
      error_code ec;
      stream_.socket().shutdown(Socket::shutdown_send, ec);
    }
  }

  HttpServer::Impl& srv_;
  const std::string remote_ip_;
  std::string client_ip_;  // of the request being answered
  base::TimePoint start_{};
  std::string method_, path_;
  std::uint64_t bytes_in_ = 0;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

base::Result<tcp::endpoint> parseListen(const std::string& listen) {
  // The last colon splits off the port, so an IPv6 host may hold colons of its own; its brackets
  // are taken off below. ":8443" has an empty host and means any IPv4 interface.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return base::fail(base::errorf("listen address {} has no port", listen));
  std::string host = listen.substr(0, colon);
  const std::string port_text = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  if (host.empty()) host = "0.0.0.0";
  unsigned port = 0;
  auto [p, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so p has to reach the end: "80x" is
  // refused, and so is 65536 for its size. Port 0 passes.
  if (perr != std::errc() || p != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
    return base::fail(base::errorf("listen address {}: bad port", listen));
  error_code ec;
  const auto addr = net::ip::make_address(host, ec);
  if (ec) return base::fail(base::errorf("listen address {}: {} is not an IP address", listen, host));
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

}  // namespace

void HttpServer::Impl::accept() {
  if (!acceptor.is_open()) return;  // stopped meanwhile
  // Round robin: with 4 contexts the fifth connection is back on the first. The socket belongs to
  // home, though the handler below runs on the acceptor's context.
  net::io_context& home = *contexts[next_context++ % contexts.size()];
  acceptor.async_accept(home, [this](error_code ec, Socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      log.Info("accept: {}", ec.message());
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      launch<TlsStream>(std::move(socket));
    } else {
      launch<PlainStream>(std::move(socket));
    }
    accept();
  });
}

template <class Stream>
void HttpServer::Impl::launch(Socket socket) {
  auto session = std::make_shared<HttpSession<Stream>>(*this, std::move(socket));
  // Started on the thread that owns the socket.
  net::post(session->executor(), [session] { session->Run(); });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Network threads go first, then the workers, whose running jobs still use impl_ until join
// returns.
HttpServer::~HttpServer() {
  Close(base::Duration::zero());
  impl_->workers.stop();
  impl_->workers.join();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const Config& config, Routes& routes,
                                                            ControlHub& control, Log& log,
                                                            base::Clock& clock) {
  auto ep = parseListen(config.listen);
  if (!ep) return base::fail(ep.error());
  int threads = config.threads;
  // hardware_concurrency gives 0 when it does not know, which becomes 2. With 6 network threads
  // there are 3 workers, with 2 or 3 there are 2.
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  auto impl = std::make_unique<Impl>(config, routes, control, log, clock, threads, std::max(2, threads / 2));

  if (!config.tls_cert.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    error_code ec;
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                           ssl::context::single_dh_use);
    impl->tls->use_certificate_chain_file(config.tls_cert, ec);
    if (ec) return base::fail(base::errorf("TLS certificate {}: {}", config.tls_cert, ec.message()));
    impl->tls->use_private_key_file(config.tls_key, ssl::context::pem, ec);
    if (ec) return base::fail(base::errorf("TLS key {}: {}", config.tls_key, ec.message()));
  }

  error_code ec;
  auto& acc = impl->acceptor;
  // Each step runs if those before it worked, so ec names the first that failed. From listen on
  // the kernel queues connections, and Run starts taking them.
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::errorf("listen on {}: {}", config.listen, ec.message()));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::Address() const {
  error_code ec;
  // Asked of the socket, not the config: with port 0 this tells the port the system chose.
  const auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

void HttpServer::Run(std::function<void()> hurry) {
  Impl& impl = *impl_;
  // The first signal asks Run to return; a second calls hurry, if there is one, to cut short what
  // the caller still waits for.
  impl.signals.async_wait([&impl, hurry = std::move(hurry)](error_code ec, int sig) {
    if (ec) return;
    impl.log.Info("signal {}: stopping", sig);
    impl.requestStop();
    impl.signals.async_wait([&impl, hurry](error_code again, int second) {
      if (again || !hurry) return;
      impl.log.Info("signal {} again: not waiting any longer", second);
      hurry();
    });
  });
  impl.accept();
  for (auto& ctx : impl.contexts) impl.threads.emplace_back([c = ctx.get()] { c->run(); });
  {
    std::unique_lock lock(impl.mu);
    impl.changed.wait(lock, [&] { return impl.stop_requested; });
  }
  std::promise<void> done;
  // The acceptor belongs to context 0's thread, so it is closed there. Waiting keeps done alive
  // for the handler and means that the port is closed when Run returns; connections already open
  // go on until Close.
  net::post(*impl.contexts[0], [&impl, &done] {
    error_code ignored;
    impl.acceptor.close(ignored);
    impl.retry.cancel();
    done.set_value();
  });
  done.get_future().wait();
}

void HttpServer::Stop() { impl_->requestStop(); }

void HttpServer::Close(base::Duration linger) {
  Impl& impl = *impl_;
  // No threads: Run has not started them, or an earlier Close has joined them. This lets the
  // destructor call Close again.
  if (impl.threads.empty()) return;
  bool late = false;
  // Made before the lock is taken and cancelled after it is released: its callback takes the lock.
  base::Timer timer = impl.clock.schedule(impl.clock.now() + linger, [&impl, &late] {
    std::lock_guard lock(impl.mu);
    late = true;
    impl.changed.notify_all();
  });
  {
    std::unique_lock lock(impl.mu);
    // Counts agent and relay connections; a plain HTTP request is not waited for. Close asks no
    // connection to end, it waits until they have gone or linger is over.
    impl.changed.wait(lock, [&] { return impl.connections == 0 || late; });
  }
  timer.cancel();
  // Handlers still pending do not run any more; they are destroyed with the contexts, and the
  // connections they hold with them.
  impl.stopAll();
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
}

}  // namespace orbivane::server
