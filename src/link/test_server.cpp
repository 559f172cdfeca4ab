// The loopback WebSocket server of the link tests, over plain TCP.
#include "link/test_server_impl.hpp"

namespace orbivane::link::testing {

// Sets up the plain TCP form of the test server and the helpers around it. The constructor fills
// in the handler and the serve function before start() launches the accept thread, because
// connections use both from then on. The destructor's stop() shuts down open sockets and joins the
// threads before the state is freed. Listening ports come from the kernel by binding to port 0.
TestServer::TestServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  Impl& impl = *impl_;
  // Capturing a plain reference works because Impl lives on the heap and stop() joins the
  // connection threads before it goes.
  impl.serve = [&impl](tcp::socket socket, Slot& slot) { impl.run<tcp::socket>(slot, std::move(socket)); };
  impl_->start();
}

TestServer::~TestServer() { impl_->stop(); }

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::base() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::string TestServer::url(std::string_view path) const {
  return (impl_->tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(impl_->port) +
         std::string(path);
}

void echo(Peer& peer) {
  if (!peer.accept()) return;
  while (auto msg = peer.read()) {
    if (!peer.write(*msg)) return;
  }
}

struct SilentListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();  // the kernel completes connections; nobody answers them
}

SilentListener::~SilentListener() = default;

std::uint16_t SilentListener::port() const { return impl_->acceptor.local_endpoint().port(); }

std::uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace orbivane::link::testing
