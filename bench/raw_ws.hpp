// A lean WebSocket client on a plain socket and /proc readings of a process, shared
// by the benchmarks that load the reference server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orbivane::bench {

// A lean WebSocket client on a plain socket, so that the clients cost no more than
// the ends of the TCP copy: the writer masks each frame with a fresh key and sends
// it with one writev, the reader parses frames straight out of large reads.
class RawWs {
 public:
  // buffer: the read buffer's size (many idle clients want a small one).
  RawWs(int port, const std::string& target, const std::string& token, std::size_t buffer = 1 << 20) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Every call is bounded, so a broken relay ends the run instead of hanging it.
    const timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            "Authorization: Bearer " +
                            token + "\r\n\r\n";
    sendAll(req.data(), req.size());
    in_.resize(buffer);
    std::string head;
    for (;;) {
      const ssize_t n = recv(fd_, in_.data() + end_, in_.size() - end_, 0);
      if (n <= 0) throw std::runtime_error("handshake failed");
      end_ += static_cast<std::size_t>(n);
      head.assign(reinterpret_cast<const char*>(in_.data()), end_);
      if (auto p = head.find("\r\n\r\n"); p != std::string::npos) {
        if (head.rfind("HTTP/1.1 101", 0) != 0)
          throw std::runtime_error("upgrade refused: " + head.substr(0, 40));
        begin_ = p + 4;
        break;
      }
    }
  }
  ~RawWs() { close(fd_); }
  int fd() const { return fd_; }

  // Bounds every later call by `seconds` instead of a minute.
  void limit(int seconds) {
    const timeval t{seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  bool writeBinary(const std::uint8_t* data, std::size_t n) {
    std::uint8_t head[14];
    std::size_t h = 0;
    head[h++] = 0x82;
    if (n < 126) {
      head[h++] = static_cast<std::uint8_t>(0x80 | n);
    } else if (n < 65536) {
      head[h++] = 0x80 | 126;
      head[h++] = static_cast<std::uint8_t>(n >> 8);
      head[h++] = static_cast<std::uint8_t>(n);
    } else {
      head[h++] = 0x80 | 127;
      for (int i = 7; i >= 0; --i) head[h++] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    rng_ = rng_ * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint32_t key = static_cast<std::uint32_t>(rng_ >> 32);
    std::memcpy(head + h, &key, 4);
    h += 4;
    masked_.resize(n);
    const std::uint64_t key8 = (std::uint64_t{key} << 32) | key;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      w ^= key8;
      std::memcpy(masked_.data() + i, &w, 8);
    }
    for (; i < n; ++i) masked_[i] = data[i] ^ head[h - 4 + (i % 4)];
    iovec iov[2] = {{head, h}, {masked_.data(), n}};
    std::size_t left = h + n;
    int first = 0;
    while (left > 0) {
      const ssize_t w = writev(fd_, iov + first, 2 - first);
      if (w <= 0) return false;
      left -= static_cast<std::size_t>(w);
      std::size_t done = static_cast<std::size_t>(w);
      while (first < 2 && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (first < 2) {
        iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
    return true;
  }

  // The payload size of the next whole binary message (its bytes are dropped);
  // -1 when the connection closed or failed.
  long readMessage() {
    std::size_t total = 0;
    for (;;) {
      if (!fill(2)) return -1;
      const std::uint8_t b0 = in_[begin_], b1 = in_[begin_ + 1];
      std::size_t len = b1 & 0x7f, h = 2;
      if (len == 126) h = 4;
      if (len == 127) h = 10;
      if (!fill(h)) return -1;
      if (len == 126) len = (std::size_t{in_[begin_ + 2]} << 8) | in_[begin_ + 3];
      if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | in_[begin_ + 2 + static_cast<std::size_t>(i)];
      }
      begin_ += h;
      if ((b0 & 0x0f) == 0x8) return -1;
      for (std::size_t left = len; left > 0;) {
        if (begin_ == end_ && !fill(1)) return -1;
        const std::size_t take = std::min(left, end_ - begin_);
        begin_ += take;
        left -= take;
      }
      total += len;
      if (b0 & 0x80) return static_cast<long>(total);
    }
  }

 private:
  void sendAll(const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("send failed");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  // At least n unread bytes in the buffer.
  bool fill(std::size_t n) {
    if (end_ - begin_ >= n) return true;
    std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    while (end_ < n) {
      const ssize_t r = recv(fd_, in_.data() + end_, in_.size() - end_, 0);
      if (r <= 0) return false;
      end_ += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  std::vector<std::uint8_t> in_;
  std::size_t begin_ = 0, end_ = 0;
  std::vector<std::uint8_t> masked_;
  std::uint64_t rng_ = 0x9e3779b97f4a7c15ull;
};

// kB of the status line `key` of /proc/PID/status.
inline long procStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}


}  // namespace orbivane::bench
