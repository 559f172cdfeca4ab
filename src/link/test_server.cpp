#include "link/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <cctype>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orbivane::link::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

template <class Next>
class PeerImpl final : public Peer {
 public:
  template <class... A>
  explicit PeerImpl(A&&... args) : ws_(std::forward<A>(args)...) {}

  // Reads the HTTP request (after the TLS handshake); false when there is none.
  bool start() {
    beast::error_code ec;
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      ws_.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return false;
    }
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
  explicit Slot(int f) : fd(f) {}
  std::mutex mu;
  int fd;
  bool open = true;
};

template <class T>
using OsslPtr = std::unique_ptr<T, void (*)(T*)>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

struct TestServer::Impl {
  Handler handler;
  std::optional<ssl::context> tls;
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
      threads.emplace_back([this, slot, socket = std::move(socket)]() mutable {
        serve(std::move(socket));
        std::lock_guard slotLock(slot->mu);
        slot->open = false;
      });
    }
  }

  void serve(tcp::socket socket) {
    if (tls) {
      PeerImpl<beast::ssl_stream<tcp::socket>> peer(std::move(socket), *tls);
      if (peer.start()) handler(peer);
    } else {
      PeerImpl<tcp::socket> peer(std::move(socket));
      if (peer.start()) handler(peer);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (auto& slot : slots) {
        std::lock_guard slotLock(slot->mu);
        if (slot->open) ::shutdown(slot->fd, SHUT_RDWR);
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

TestServer::TestServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->start();
}

TestServer::TestServer(Handler handler, const TlsMaterial& material) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls.emplace(ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(material.cert_pem));
  impl_->tls->use_private_key(asio::buffer(material.key_pem), ssl::context::pem);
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

TlsMaterial selfSigned(const std::string& subject_alt_name) {
  OsslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  OsslPtr<X509> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("key generation failed");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("link test"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subject_alt_name.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    OsslPtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value), X509_EXTENSION_free);
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1)
      throw std::runtime_error("certificate extension");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("certificate signing failed");

  OsslPtr<BIO> certBio(BIO_new(BIO_s_mem()), BIO_free_all);
  OsslPtr<BIO> keyBio(BIO_new(BIO_s_mem()), BIO_free_all);
  PEM_write_bio_X509(certBio.get(), cert.get());
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioText(certBio.get()), bioText(keyBio.get())};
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
