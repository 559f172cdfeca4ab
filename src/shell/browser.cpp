/*
 * Serves the page's files over HTTP on a loopback port and carries its bridge messages over a
 * WebSocket. Impl::accept() makes an HttpConn for a socket; that answers file requests or, after
 * checking host, token and origin at /bridge, moves its stream into a WsConn, which subscribes to
 * events and hands text messages to the Bridge. Each connection works on its own strand and shares
 * Impl's counts and table under mu. Handlers use Impl by plain reference, which holds because
 * stop() waits until alive is zero. That wait must not block a thread the handlers need.
 */
#include "shell/browser.hpp"

#include "base/random.hpp"
#include "net/runtime.hpp"
#include "shell/page.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace orbivane::shell {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kNotLoopback = "界面地址只能是本机回环地址，例如 127.0.0.1:0";
// Past these limits the read fails and the client gets 431 for the header or 413 for the body.
constexpr std::size_t kMaxHeader = 8 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024;
// Restarted for each read and each write, so it also ends a keep-alive connection that sends no
// further request.
constexpr auto kHttpTimeout = std::chrono::seconds(30);
// One browser, a few tabs at most: more is someone probing the port.
constexpr int kMaxConnections = 64;
// What a page that stopped reading may have waiting before it is dropped. One message
// is always taken when nothing waits, however long it is.
constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxQueuedMessages = 4096;

base::Result<tcp::endpoint> parseListen(std::string_view listen) {
  const auto bad = [&] {
    return base::fail(base::errorf("界面地址 {} 不对，应为 主机:端口，例如 127.0.0.1:0", listen));
  };
  // The last colon splits host from port, so [::1]:8080 gives [::1] and 8080.
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = listen.substr(0, colon);
  const std::string_view port_text = listen.substr(colon + 1);
  unsigned port = 0;
  // Parsing into an unsigned refuses -1, the check of end refuses 80x, and 70000 parses but fails
  // the range check.
  const auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return bad();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return base::fail(std::string(kNotLoopback));
  // Never resolved: the one name allowed is the loopback's own.
  if (host == "localhost") host = "127.0.0.1";
  error_code ec;
  // make_address() reads numeric addresses only, so a DNS name such as example.com fails here
  // without a lookup.
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec || !addr.is_loopback()) return base::fail(std::string(kNotLoopback));
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

// Also compared with Host headers, so the form must match what a browser sends, brackets included.
std::string hostText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// No early exit: the time taken says nothing about how much of the token was right.
bool sameSecret(std::string_view a, std::string_view b) {
  // This early return shows only a length, and the token is always 64 characters.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff |
                                      (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

// The first value of name in a query ("a=1&token=…"), undecoded.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    // For v=1&token=ab the first part is v=1; removing it and the & leaves token=ab, whose value
    // is ab. A matching name without = gives an empty value, not nullopt.
    const std::string_view part = query.substr(0, amp);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

class Conn {
 public:
  Conn() = default;
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Any thread: ends the connection on its own strand.
  virtual void stop() = 0;
};

}  // namespace

// token, local and hosts are set before the first accept() is posted and only read afterwards, so
// they need no lock. mu guards stopping, alive, connections, nextConn and conns.
struct BrowserBridge::Impl {
  Impl(Bridge& b, std::string t)
      : bridge(b),
        token(std::move(t)),
        strand(asio::make_strand(net::runtime())),
        acceptor(strand),
        retry(strand) {}

  Bridge& bridge;
  const std::string token;
  tcp::endpoint local;
  std::vector<std::string> hosts;                        // what a request's Host header may say
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  asio::steady_timer retry;

  std::mutex mu;
  std::condition_variable idle;
  bool stopping = false;
  // Connections alive plus the acceptor's pending operation: the destructor waits
  // for zero, after which no handler of ours is left in the runtime.
  int alive = 0;
  // Kept apart from alive, which also counts accepts, retries and posted work that must not use up
  // the connection limit.
  int connections = 0;
  std::uint64_t nextConn = 0;
  // Weak, because a strong reference here would keep each connection, and so alive, from ever
  // ending.
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;

  bool allowedHost(std::string_view host) const {
    for (const auto& h : hosts)
      if (h == host) return true;
    return false;
  }

  // Counts a connection in; false when it must not start (stopping or too many).
  std::optional<std::uint64_t> enter() {
    std::lock_guard lock(mu);
    if (stopping || connections >= kMaxConnections) return std::nullopt;
    // Each successful enter() must be matched by one leave(), which Slot's destructor makes.
    ++alive;
    ++connections;
    return ++nextConn;
  }
  void track(std::uint64_t id, const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns[id] = c;
  }
  void leave(std::uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    --connections;
    --alive;
    // Still under mu: the waiter cannot see zero and destroy this object before the notification
    // is done.
    idle.notify_all();
  }

  // Runs fn on the acceptor's strand, counted as alive until it has run.
  template <class Fn>
  void onStrand(Fn fn) {
    {
      std::lock_guard lock(mu);
      ++alive;
    }
    asio::post(strand, [this, fn = std::move(fn)]() mutable {
      // Called without mu, since accept() locks it itself.
      fn();
      std::lock_guard lock(mu);
      --alive;
      idle.notify_all();
    });
  }

  void accept();
  void stop();
};

namespace {

// Counted in for the whole of a connection object's life.
class Slot {
 public:
  Slot(BrowserBridge::Impl& srv, std::uint64_t id) : srv_(srv), id_(id) {}
  ~Slot() { srv_.leave(id_); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  BrowserBridge::Impl& srv() const { return srv_; }
  std::uint64_t id() const { return id_; }

 private:
  BrowserBridge::Impl& srv_;
  std::uint64_t id_;
};

// A page's bridge connection. Everything but send() and stop() runs on its strand.
class WsConn final : public Conn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(BrowserBridge::Impl& srv, std::uint64_t id, beast::tcp_stream&& stream)
      : slot_(srv, id), ws_(std::move(stream)) {}

  void start(http::request<http::string_body> req) {
    // Ends the HTTP timeout left on the stream, which would otherwise cut off the WebSocket; the
    // WebSocket stream has timeouts of its own.
    beast::get_lowest_layer(ws_).expires_never();
    // Pings keep a quiet page (a tab in the background polls rarely) from being
    // taken for a dead one.
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    // A longer message fails the read, which drops the connection.
    ws_.read_message_max(Bridge::kMaxMessage);
    ws_.async_accept(req, [self = shared_from_this()](error_code ec) { self->onAccept(ec); });
  }

  void send(std::string text) {
    // Posting, never running in place, brings the text to the strand and keeps a drop() out of the
    // middle of the bridge's own emit().
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue(std::move(text));
    });
  }

  void stop() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->drop(); });
  }

 private:
  SendFn sender() {
    // Weak, so neither the subscription nor a call still running keeps a closed page's connection
    // alive. An answer that comes after it is gone is discarded.
    return [weak = weak_from_this()](std::string text) {
      if (auto self = weak.lock()) self->send(std::move(text));
    };
  }

  void onAccept(error_code ec) {
    if (ec || done_) return;
    // Subscribing before the first read means a page that has received an answer is already signed
    // up for events.
    sub_ = slot_.srv().bridge.subscribe(sender());
    read();
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec) return drop();
    if (ws_.got_text()) {
      const std::string text = beast::buffers_to_string(in_.data());
      slot_.srv().bridge.handle(text, sender());
    }
    // Without this the next message would be appended to the old one.
    in_.consume(in_.size());
    read();
  }

  void queue(std::string text) {
    if (done_) return;
    // With 15 MiB queued, a 2 MiB message passes the 16 MiB limit and drops the page, yet a 20 MiB
    // one is taken when out_ is empty. The message being written is still in out_ and counts.
    if (!out_.empty() && (out_.size() >= kMaxQueuedMessages || queued_ + text.size() > kMaxQueuedBytes))
      return drop();  // the page stopped reading
    queued_ += text.size();
    out_.push_back(std::move(text));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (out_.empty() || done_) return;
    writing_ = true;
    ws_.text(true);
    // Only one write may be pending on the stream. out_.front() must stay in place until it ends,
    // as the buffer points at its characters; push_back() on a deque does not move it.
    ws_.async_write(asio::buffer(out_.front()), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->drop();
      self->queued_ -= self->out_.front().size();
      self->out_.pop_front();
      self->writeNext();
    });
  }

  // Ends the connection at once: pending operations finish with an error and the
  // object goes with the last of them.
  void drop() {
    // Read errors, write errors, a full queue and stop() can each lead here, so only the first
    // call acts.
    if (done_) return;
    done_ = true;
    sub_.reset();
    error_code ignored;
    // There is no WebSocket close handshake, which would have to wait for a page that may have
    // stopped reading.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  // First member, so destroyed last: the count drops only after the stream and the subscription
  // are gone.
  Slot slot_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool done_ = false;
  std::shared_ptr<void> sub_;
};

// One HTTP connection: the page's files, or the upgrade to the bridge.
class HttpConn final : public Conn, public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(BrowserBridge::Impl& srv, std::uint64_t id, tcp::socket&& socket)
      : slot_(srv, id), stream_(std::move(socket)) {}

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  void stop() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->upgraded_) return;  // the stream belongs to the bridge connection now
      // Keeps a write handler that is already queued from starting another read.
      self->done_ = true;
      self->stream_.close();
    });
  }

 private:
  void read() {
    if (done_) return;
    // A parser serves one message only. buffer_ is kept, since it may already hold the start of
    // the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(kMaxBody);
    stream_.expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec == http::error::end_of_stream) return shutdown();
    // The request was not read to its end, so HTTP/1.1 is assumed for the answer and the
    // connection is not kept.
    if (ec == http::error::header_limit)
      return reply(http::status::request_header_fields_too_large, 11, false);
    if (ec == http::error::body_limit) return reply(http::status::payload_too_large, 11, false);
    if (ec) return;
    http::request<http::string_body> req = parser_->release();
    const std::string host(req[http::field::host]);
    // A page of another site whose name was pointed at the loopback sends its own name.
    if (!slot_.srv().allowedHost(host)) return reply(http::status::forbidden, req.version(), false);
    const std::string_view target = req.target();
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

    if (websocket::is_upgrade(req)) {
      if (path != "/bridge") return reply(http::status::not_found, req.version(), false);
      const auto token = queryValue(query, "token");
      if (!token || !sameSecret(*token, slot_.srv().token))
        return reply(http::status::forbidden, req.version(), false);
      const auto origin = req.find(http::field::origin);
      if (origin != req.end() && origin->value() != "http://" + host)
        return reply(http::status::forbidden, req.version(), false);
      return upgrade(std::move(req));
    }

    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head)
      return reply(http::status::method_not_allowed, req.version(), req.keep_alive());
    const PageFile* file = FindPageFile(path);
    if (file == nullptr) return reply(http::status::not_found, req.version(), req.keep_alive());
    res_ = {};
    res_.result(http::status::ok);
    res_.version(req.version());
    res_.set(http::field::content_type, file->content_type);
    setHeaders(host);
    res_.keep_alive(req.keep_alive());
    res_.body() = std::string(file->body);
    res_.prepare_payload();
    if (head) res_.body().clear();  // the length stays the file's
    write();
  }

  void setHeaders(std::string_view host) {
    res_.set(http::field::cache_control, "no-store");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set("Referrer-Policy", "no-referrer");
    res_.set("Content-Security-Policy",
             fmt::format("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                         "connect-src 'self' ws://{}; base-uri 'none'; form-action 'none'; "
                         "frame-ancestors 'none'",
                         host));
  }

  void reply(http::status status, unsigned version, bool keep_alive) {
    res_ = {};
    res_.result(status);
    res_.version(version);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.set(http::field::cache_control, "no-store");
    res_.keep_alive(keep_alive);
    res_.body() = std::string(http::obsolete_reason(status)) + "\n";
    res_.prepare_payload();
    write();
  }

  void write() {
    stream_.expires_after(kHttpTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      if (!self->res_.keep_alive()) return self->shutdown();
      self->read();
    });
  }

  void shutdown() {
    error_code ignored;
    // Only the sending side is closed, so the client can still read the answer before it sees the
    // end.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  void upgrade(http::request<http::string_body> req) {
    BrowserBridge::Impl& srv = slot_.srv();
    // The new connection is counted while this one still is, so an upgrade briefly takes two
    // places. With none free it returns without an answer, and the socket closes with this object.
    const auto id = srv.enter();
    if (!id) return;
    upgraded_ = true;
    auto ws = std::make_shared<WsConn>(srv, *id, std::move(stream_));
    srv.track(*id, ws);
    ws->start(std::move(req));
  }

  Slot slot_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  bool upgraded_ = false;
  bool done_ = false;
};

}  // namespace

// On the acceptor's strand.
void BrowserBridge::Impl::accept() {
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    ++alive;
  }
  acceptor.async_accept(asio::make_strand(net::runtime()), [this](error_code ec, tcp::socket socket) {
    if (!ec) {
      if (const auto id = enter()) {
        // Answers are small and awaited one by one: never held back for coalescing.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<HttpConn>(*this, *id, std::move(socket));
        track(*id, c);
        c->start();
      }
      // The next accept is counted before this handler gives up its own count, so alive does not
      // touch zero in between.
      accept();
    } else if (ec != asio::error::operation_aborted) {
      // Out of descriptors and the like: again shortly rather than spinning.
      std::lock_guard lock(mu);
      if (!stopping) {
        ++alive;
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](error_code e) {
          if (!e) accept();
          std::lock_guard again(mu);
          --alive;
          idle.notify_all();
        });
      }
    }
    // Last: once alive may reach zero, this object may be gone.
    std::lock_guard lock(mu);
    --alive;
    idle.notify_all();
  });
}

void BrowserBridge::Impl::stop() {
  // Filled under mu but released outside it: letting go of the last reference runs Slot's
  // destructor, which locks mu.
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu);
    stopping = true;
    for (const auto& [id, weak] : conns)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  // On the strand, so it comes after an accept() that had passed its stopping check, and cancels
  // what that one started.
  onStrand([this] {
    error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
  });
  for (const auto& c : live) c->stop();
  // References kept here would hold alive above zero, and the wait below would never end.
  live.clear();
  std::unique_lock lock(mu);
  idle.wait(lock, [&] { return alive == 0; });
}

base::Result<std::unique_ptr<BrowserBridge>> BrowserBridge::Start(std::string_view listen, Bridge& bridge) {
  auto at = parseListen(listen);
  if (!at) return base::fail(at.error());
  std::uint8_t raw[32];
  if (auto r = base::random_bytes(raw); !r) return base::fail(r.error());
  std::string token;
  // Two digits per byte, zero-padded (10 gives 0a), so 32 bytes always make 64 characters.
  for (std::uint8_t b : raw) token += fmt::format("{:02x}", b);

  auto impl = std::make_unique<Impl>(bridge, std::move(token));
  error_code ec;
  impl->acceptor.open(at->protocol(), ec);
  if (!ec) impl->acceptor.bind(*at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Reads back the port the system chose when 0 was asked for.
  if (!ec) impl->local = impl->acceptor.local_endpoint(ec);
  if (ec) return base::fail(base::errorf("界面地址 {} 无法监听: {}", listen, ec.message()));
  const auto port = impl->local.port();
  impl->hosts = {hostText(impl->local), fmt::format("localhost:{}", port), fmt::format("127.0.0.1:{}", port),
                 fmt::format("[::1]:{}", port)};
  impl->onStrand([p = impl.get()] { p->accept(); });
  return std::unique_ptr<BrowserBridge>(new BrowserBridge(std::move(impl)));
}

BrowserBridge::BrowserBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserBridge::~BrowserBridge() { impl_->stop(); }

std::string BrowserBridge::Address() const { return hostText(impl_->local); }

// A browser keeps the part after # to itself, so opening the page does not send the token in the
// request.
std::string BrowserBridge::Url() const { return "http://" + Address() + "/#" + impl_->token; }

std::string BrowserBridge::Token() const { return impl_->token; }

}  // namespace orbivane::shell
