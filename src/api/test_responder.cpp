/*
 * Serves scripted HTTP replies from a background thread. The Asio handlers form a loop: accept,
 * read until requestSize() finds the request whole, parse it, call the test's handler, write the
 * reply, then close the socket and accept again. While that thread runs, State's buffers belong to
 * it alone; test threads share just seen_ with it, under mu_ and cv_. The handlers hold a
 * reference to the Responder, so it must outlive the thread.
 */
#include "api/test_responder.hpp"

#include "api/api.hpp"

#include <fmt/core.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>

namespace orbivane::api::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// 8 MiB, applied both to a declared Content-Length and to the bytes received so far.
constexpr std::size_t kMaxRequest = 8 << 20;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 may
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The lines of a request head after the request line.
template <class F>
void forEachHeaderLine(std::string_view head, F&& f) {
  // head comes without its closing blank line. In "GET / HTTP/1.1\r\nHost: a" eol is 14 and next
  // is npos, so f gets "Host: a" and the loop ends.
  for (std::size_t eol = head.find("\r\n"); eol != std::string_view::npos;) {
    const std::size_t next = head.find("\r\n", eol + 2);
    f(head.substr(eol + 2, next == std::string_view::npos ? next : next - eol - 2));
    eol = next;
  }
}

// The size of the whole request once its head has arrived (Content-Length is all the
// client sends), 0 before that; nullopt for a length that is no number.
std::optional<std::size_t> requestSize(std::string_view buf) {
  const std::size_t header_end = buf.find("\r\n\r\n");
  // A complete head yields at least the 4 bytes of its terminator, so 0 cannot be mistaken for a
  // size.
  if (header_end == std::string_view::npos) return 0;
  std::size_t need = header_end + 4;
  bool ok = true;
  forEachHeaderLine(buf.substr(0, header_end), [&](std::string_view line) {
    const auto c = line.find(':');
    if (c == std::string_view::npos || !iequal(line.substr(0, c), "content-length")) return;
    const std::string_view value = trimLeft(line.substr(c + 1));
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // ec reports a missing number as well as one too large for size_t.
    if (ec != std::errc() || n > kMaxRequest) ok = false;
    need += n;
  });
  if (!ok) return std::nullopt;
  return need;
}

// Needs a buffer that holds the full request and the size requestSize() gave for it; bytes beyond
// size stay out of the body.
SeenRequest parseRequest(std::string_view buf, std::size_t size) {
  const std::size_t header_end = buf.find("\r\n\r\n");
  const std::string_view head = buf.substr(0, header_end);
  const std::string_view first = head.substr(0, head.find("\r\n"));
  // In "GET /v1/x HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from 4.
  // With fewer than two spaces Target stays empty.
  const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  SeenRequest req;
  req.Method = std::string(first.substr(0, sp1));
  if (sp1 != std::string_view::npos && sp2 > sp1)
    req.Target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  forEachHeaderLine(head, [&](std::string_view line) {
    if (const auto c = line.find(':'); c != std::string_view::npos) {
      req.Header.emplace_back(std::string(line.substr(0, c)), std::string(trimLeft(line.substr(c + 1))));
    }
  });
  req.Body = std::string(buf.substr(header_end + 4, size - header_end - 4));
  return req;
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

Reply Answer(int status, std::string_view body, std::string_view extra_headers) {
  // The blank line that ends the head comes from this format, so extra_headers must bring the line
  // end of each of its own lines.
  return Reply{fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                           StatusText(status), body.size(), extra_headers, body)};
}

// Asio on a thread of its own, serving one connection after the other; stopping it
// drops whatever connection is open.
struct Responder::State {
  // Declared first because the acceptor and the socket are built on it and must be destroyed
  // before it.
  asio::io_context io;
  // Port 0 lets the system pick a free one; the Responder's constructor reads it back.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket socket{io};
  std::string request;
  std::array<char, 16384> chunk;
  Reply reply;
  std::thread thread;

  ~State() {
    // Makes run() return even with operations pending; the join then has to finish before the
    // members those handlers use are destroyed.
    io.stop();
    if (thread.joinable()) thread.join();
  }

  void accept(Responder& r) {
    acceptor.async_accept(socket, [this, &r](const boost::system::error_code& ec) {
      if (ec) return;
      request.clear();
      read(r);
    });
  }

  void read(Responder& r) {
    socket.async_read_some(asio::buffer(chunk),
                           [this, &r](const boost::system::error_code& ec, std::size_t n) {
                             if (ec) return next(r);
                             request.append(chunk.data(), n);
                             const auto size = requestSize(request);
                             // A bad length or an oversized request gets no reply, just a closed
                             // connection.
                             if (!size || request.size() > kMaxRequest) return next(r);
                             if (*size == 0 || request.size() < *size) return read(r);
                             answer(r, parseRequest(request, *size));
                           });
  }

  void answer(Responder& r, SeenRequest req) {
    // Kept in a member because async_write only borrows the bytes and finishes after this method
    // has returned. The handler runs without mu_, before its own request is recorded.
    reply = r.handler_(req);
    {
      std::lock_guard lock(r.mu_);
      r.seen_.push_back(std::move(req));
    }
    // Recording and notifying precede the write, so a client that has its answer also finds its
    // request in requests().
    r.cv_.notify_all();
    asio::async_write(socket, asio::buffer(reply.Raw),
                      [this, &r](const boost::system::error_code& ec, std::size_t) {
                        if (ec || !reply.Hang) return next(r);
                        hold(r);
                      });
  }

  // Until the client leaves.
  void hold(Responder& r) {
    socket.async_read_some(asio::buffer(chunk), [this, &r](const boost::system::error_code& ec, std::size_t) {
      if (ec) return next(r);
      hold(r);
    });
  }

  void next(Responder& r) {
    boost::system::error_code ignored;
    // The next accept reuses this socket object, which must be closed by then.
    socket.close(ignored);
    accept(r);
  }
};

Responder::Responder(Handler handler) : handler_(std::move(handler)), state_(std::make_unique<State>()) {
  port_ = state_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when it has no work.
  state_->accept(*this);
  state_->thread = std::thread([&io = state_->io] { io.run(); });
}

// Ends the thread while handler_, mu_, cv_ and seen_ still exist.
Responder::~Responder() { state_.reset(); }

std::string Responder::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<SeenRequest> Responder::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool Responder::await_requests(std::size_t n) const {
  std::unique_lock lock(mu_);
  // Counts all requests since the start, not new ones; false means that the time ran out.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
}

}  // namespace orbivane::api::testing
