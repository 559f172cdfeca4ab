#include "api/test_responder.hpp"

#include "api/api.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace orbivane::api::testing {

namespace {

constexpr std::size_t kMaxRequest = 8 << 20;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind 127.0.0.1:0");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits until fd is ready for events or the wake pipe is written; false on the latter.
bool waitFor(int fd, short events, int wake) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return false;
    if (p[0].revents) return true;
  }
}

// An accepted connection, or -1 once the wake pipe was written.
int acceptNext(int listen_fd, int wake) {
  for (;;) {
    if (!waitFor(listen_fd, POLLIN, wake)) return -1;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR && errno != ECONNABORTED) return -1;
  }
}

std::optional<SeenRequest> readRequest(int fd, int wake) {
  std::string buf;
  std::size_t header_end = std::string::npos;
  std::size_t need = 0;
  char chunk[16384];
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        need = header_end + 4;
        // Content-Length is all the client sends.
        std::string_view head(buf.data(), header_end);
        for (std::size_t p = head.find("\r\n"); p != std::string_view::npos;) {
          const std::size_t next = head.find("\r\n", p + 2);
          std::string_view line = head.substr(p + 2, next == std::string_view::npos ? next : next - p - 2);
          if (const auto c = line.find(':');
              c != std::string_view::npos && iequal(line.substr(0, c), "content-length")) {
            need += std::stoul(std::string(line.substr(c + 1)));
          }
          p = next;
        }
      }
    }
    if (header_end != std::string::npos && buf.size() >= need) break;
    if (buf.size() > kMaxRequest || !waitFor(fd, POLLIN, wake)) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }

  SeenRequest req;
  std::string_view head(buf.data(), header_end);
  std::size_t eol = head.find("\r\n");
  const std::string_view first = head.substr(0, eol);
  const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.Method = std::string(first.substr(0, sp1));
  req.Target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    const std::size_t next = head.find("\r\n", eol + 2);
    std::string_view line = head.substr(eol + 2, next == std::string_view::npos ? next : next - eol - 2);
    if (const auto c = line.find(':'); c != std::string_view::npos) {
      std::string_view value = line.substr(c + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.Header.emplace_back(std::string(line.substr(0, c)), std::string(value));
    }
    eol = next;
  }
  req.Body = buf.substr(header_end + 4, need - header_end - 4);
  return req;
}

void writeAll(int fd, std::string_view data, int wake) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, wake)) return;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client left
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

Reply Answer(int status, std::string_view body, std::string_view extra_headers) {
  return Reply{fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                           StatusText(status), body.size(), extra_headers, body)};
}

Responder::Responder(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listenLoopback(port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

Responder::~Responder() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string Responder::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<SeenRequest> Responder::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool Responder::await_requests(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
}

void Responder::run() {
  for (;;) {
    const int fd = acceptNext(listen_fd_, wake_[0]);
    if (fd < 0) return;
    serve(fd);
    ::close(fd);
  }
}

void Responder::serve(int fd) {
  auto req = readRequest(fd, wake_[0]);
  if (!req) return;
  const Reply reply = handler_(*req);
  {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(*req));
  }
  cv_.notify_all();
  writeAll(fd, reply.Raw, wake_[0]);
  if (reply.Hang) {
    char c;
    while (waitFor(fd, POLLIN, wake_[0]) && ::recv(fd, &c, 1, 0) > 0) {
    }
  }
}

// ---- TLS ---------------------------------------------------------------------------

struct UntrustedTLSServer::State {
  int listen_fd = -1;
  int port = 0;
  int wake[2] = {-1, -1};
  SSL_CTX* ctx = nullptr;
  std::atomic<int> handshakes{0};
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      (void)!::write(wake[1], "x", 1);
      thread.join();
    }
    SSL_CTX_free(ctx);
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

UntrustedTLSServer::UntrustedTLSServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("key");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  char san[] = "IP:127.0.0.1";
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  s.ctx = SSL_CTX_new(TLS_server_method());
  const bool ok = s.ctx != nullptr && SSL_CTX_use_certificate(s.ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(s.ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("TLS context");

  s.listen_fd = listenLoopback(s.port);
  if (::pipe2(s.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  s.thread = std::thread([&s] {
    for (;;) {
      const int fd = acceptNext(s.listen_fd, s.wake[0]);
      if (fd < 0) return;
      SSL* ssl = SSL_new(s.ctx);
      SSL_set_fd(ssl, fd);
      // The client gives up on the certificate, so this ends at once.
      if (SSL_accept(ssl) == 1) ++s.handshakes;
      SSL_free(ssl);
      ERR_clear_error();
      ::close(fd);
    }
  });
}

UntrustedTLSServer::~UntrustedTLSServer() = default;

std::string UntrustedTLSServer::url() const { return fmt::format("https://127.0.0.1:{}", state_->port); }

int UntrustedTLSServer::handshakes() const { return state_->handshakes.load(); }

}  // namespace orbivane::api::testing
