// Internal to the link tests' server: the server's side of a connection over any
// stream, and the server's state, shared by test_server.cpp and the TLS part
// (test_server_tls.cpp, Linux only).
#pragma once

#include "link/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cctype>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orbivane::link::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What happens on a new connection before its HTTP request: nothing for plain TCP;
// the TLS file adds the handshake for its stream.
template <class Next>
struct ServerHandshake {
  static bool run(Next&) { return true; }
};

template <class Next>
class PeerImpl final : public Peer {
 public:
  template <class... A>
  explicit PeerImpl(A&&... args) : ws_(std::forward<A>(args)...) {}

  // Reads the HTTP request (after the TLS handshake); false when there is none.
  bool start() {
    beast::error_code ec;
    if (!ServerHandshake<Next>::run(ws_.next_layer())) return false;
    http::read(ws_.next_layer(), buffer_, raw_, ec);
    if (ec) return false;
    req_.target = std::string(raw_.target());
    for (const auto& field : raw_) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req_.headers[name] = std::string(field.value());
    }
    return true;
  }

  const Request& request() const override { return req_; }

  void refuse(int status, std::string_view body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::connection, "close");
    res.body() = std::string(body);
    res.prepare_payload();
    beast::error_code ec;
    http::write(ws_.next_layer(), res, ec);
  }

  bool accept() override {
    ws_.read_message_max(0);
    ws_.auto_fragment(false);  // one frame per message, as a relay should send them
    ws_.write_buffer_bytes(65536);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;
      controls_.push_back((kind == websocket::frame_type::ping ? "ping:" : "pong:") + std::string(payload));
    });
    beast::error_code ec;
    ws_.accept(raw_, ec);
    return !ec;
  }

  std::optional<Message> read() override {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    Message m;
    m.kind = ws_.got_binary() ? MessageKind::Binary : MessageKind::Text;
    const auto* p = static_cast<const std::uint8_t*>(b.data().data());
    m.data.assign(p, p + b.size());
    return m;
  }

  bool write(const Message& msg) override {
    beast::error_code ec;
    ws_.binary(msg.kind == MessageKind::Binary);
    ws_.write(asio::buffer(msg.data), ec);
    return !ec;
  }

  bool ping(std::string_view payload) override {
    beast::error_code ec;
    ws_.ping(websocket::ping_data(payload.data(), payload.size()), ec);
    return !ec;
  }

  void close(int code, std::string_view reason) override {
    beast::error_code ec;
    websocket::close_reason why(static_cast<std::uint16_t>(code));
    why.reason.assign(reason.data(), reason.size());
    ws_.close(why, ec);
  }

  bool writeRaw(std::string_view bytes) override {
    beast::error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  void waitForClose() override {
    char scratch[512];
    beast::error_code ec;
    while (!ec) ws_.next_layer().read_some(asio::buffer(scratch), ec);
  }

  const std::vector<std::string>& controls() const override { return controls_; }

 private:
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> raw_;
  Request req_;
  std::vector<std::string> controls_;
};

// A connection's socket as the stopping server sees it: shut down while it is open,
// so that a handler blocked on it returns.
struct Slot {
  explicit Slot(tcp::socket::native_handle_type f) : fd(f) {}
  std::mutex mu;
  tcp::socket::native_handle_type fd;
  bool open = true;
};

struct TestServer::Impl {
  Handler handler;
  // Serves one accepted connection: reads the request and runs the handler.
  std::function<void(tcp::socket, Slot&)> serve;
  bool tls = false;
  std::shared_ptr<void> tls_context;  // what serve uses for TLS
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  std::mutex mu;
  bool stopping = false;
  std::list<std::shared_ptr<Slot>> slots;
  std::list<std::thread> threads;

  void start() {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      if (stopping || ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      auto slot = std::make_shared<Slot>(socket.native_handle());
      slots.push_back(slot);
      threads.emplace_back([this, slot, socket = std::move(socket)]() mutable { serve(std::move(socket), *slot); });
    }
  }

  // Runs the handler on one connection over a Next stream made of args. The socket
  // closes under the slot's lock, after the slot is marked closed: stop() must never
  // shut down a handle number that the system has given to something else since.
  template <class Next, class... A>
  void run(Slot& slot, A&&... args) {
    auto peer = std::make_unique<PeerImpl<Next>>(std::forward<A>(args)...);
    if (peer->start()) handler(*peer);
    std::lock_guard lock(slot.mu);
    slot.open = false;
    peer.reset();
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (auto& slot : slots) {
        std::lock_guard slotLock(slot->mu);
        if (slot->open) ::shutdown(slot->fd, asio::socket_base::shutdown_both);
      }
    }
    // Wakes the blocked accept.
    tcp::socket waker(io);
    beast::error_code ec;
    waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    accept_thread.join();
    for (auto& t : threads) t.join();
  }
};

}  // namespace orbivane::link::testing
