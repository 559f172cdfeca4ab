// Relay throughput: 1 GiB of 64 KiB binary messages from a host client through the
// reference server to a controller client on loopback, next to a plain loopback TCP
// copy of the same bytes in the same run, and the server's peak memory meanwhile.
// Relay memory: sessions flooded with tiny messages that their controllers do not
// read yet, the server's memory while it holds them and after the sessions ended.
#include "tests/support/server_process.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orbivane::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = 64 * 1024;
constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kCount = kTotal / kMessage;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds to push kTotal bytes in kMessage writes through one loopback TCP connection.
double tcpCopy() {
  const int lis = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lis < 0 || bind(lis, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(lis, 1) != 0 ||
      getsockname(lis, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("tcp listen failed");
  const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(out, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    throw std::runtime_error("tcp connect failed");
  const int in = accept(lis, nullptr, nullptr);
  close(lis);
  const int one = 1;
  setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const auto t0 = Clock::now();
  std::jthread writer([out] {
    std::string buf(kMessage, 'x');
    for (std::size_t i = 0; i < kCount; ++i) {
      for (std::size_t off = 0; off < buf.size();) {
        const ssize_t n = write(out, buf.data() + off, buf.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
    shutdown(out, SHUT_WR);
  });
  std::string buf(kMessage, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  const double s = seconds(Clock::now() - t0);
  close(in);
  close(out);
  if (got != kTotal) throw std::runtime_error("tcp copy lost bytes");
  return s;
}

// A lean WebSocket client on a plain socket, so that the clients cost no more than
// the ends of the TCP copy: the writer masks each frame with a fresh key and sends
// it with one writev, the reader parses frames straight out of large reads.
class RawWs {
 public:
  RawWs(int port, const std::string& target, const std::string& token) {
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
    in_.resize(1 << 20);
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
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  // Bounds every later call by `seconds` instead of a minute.
  void limit(int seconds) {
    const timeval t{seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }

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
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

void BM_RelayVsTcp(benchmark::State& state) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  for (auto _ : state) {
    // The loopback copy runs before and after the relay; their mean evens out drift.
    const double tcp_before = tcpCopy();

    const ResolvedSession s = server.resolve(d.code, d.password, "bench");
    std::optional<RawWs> host, ctl;
    try {
      host.emplace(server.port(), relay_host_target(s.session_id), d.token);
      ctl.emplace(server.port(), relay_controller_target(s.session_id, d.id, "bench"), s.token);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    // Peak memory from here on: the set-up (password hashing) is not the relay's.
    std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
    const long rss_before = procStatus(server.pid(), "VmRSS");

    const auto t0 = Clock::now();
    std::atomic<bool> ok{true};
    std::jthread writer([&] {
      const std::vector<std::uint8_t> msg(kMessage, 'r');
      for (std::size_t i = 0; i < kCount && ok; ++i) {
        if (!host->writeBinary(msg.data(), msg.size())) ok = false;
      }
    });
    std::size_t got = 0;
    for (std::size_t i = 0; i < kCount && ok; ++i) {
      const long n = ctl->readMessage();
      if (n != static_cast<long>(kMessage)) {
        ok = false;
        break;
      }
      got += kMessage;
    }
    writer.join();
    const double relay_s = seconds(Clock::now() - t0);
    const double tcp_s = (tcp_before + tcpCopy()) / 2;
    if (!ok || got != kTotal) {
      state.SkipWithError("relay lost messages");
      return;
    }
    state.SetIterationTime(relay_s);
    const double mb = static_cast<double>(kTotal) / 1e6;
    state.counters["relay_MBps"] = mb / relay_s;
    state.counters["tcp_MBps"] = mb / tcp_s;
    state.counters["ratio"] = tcp_s / relay_s;
    state.counters["server_rss_before_MiB"] = static_cast<double>(rss_before) / 1024;
    state.counters["server_peak_MiB"] = static_cast<double>(procStatus(server.pid(), "VmHWM")) / 1024;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_RelayVsTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr std::size_t kTiny = 21;
constexpr std::size_t kBurst = 1000;
constexpr std::size_t kFloodPerSession = 400 * kBurst;

// Resident memory in bytes once it has stopped falling (or after about 3 s).
double settledRss(pid_t pid) {
  long last = procStatus(pid, "VmRSS");
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = procStatus(pid, "VmRSS");
    if (i >= 5 && now >= last) break;
    last = now;
  }
  return static_cast<double>(procStatus(pid, "VmRSS")) * 1024;
}

// Each round: state.range(0) paired sessions, the host writes kFloodPerSession
// messages of 21 bytes in bursts of 1000 while the controller reads nothing, until
// the relay's back-pressure stops it; then the controller takes them all and both
// leave.
void BM_RelayTinyMessageFlood(benchmark::State& state) {
  const auto sessions = static_cast<std::size_t>(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  ServerProcess server;
  const TestDevice d = server.make_device();
  const double rss_start = settledRss(server.pid());
  // Peak memory from here on: the set-up (password hashing) is not the relay's.
  std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
  double during_max = 0, after_max = 0, after_last = 0;
  std::size_t held_max = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      struct Side {
        std::optional<RawWs> host, ctl;
        std::atomic<std::size_t> sent{0};
        std::atomic<bool> done{false}, failed{false};
      };
      std::vector<Side> sides(sessions);
      try {
        for (auto& side : sides) {
          const ResolvedSession s = server.resolve(d.code, d.password, "bench");
          side.host.emplace(server.port(), relay_host_target(s.session_id), d.token);
          side.ctl.emplace(server.port(), relay_controller_target(s.session_id, d.id, "bench"), s.token);
          side.host->limit(20);
          side.ctl->limit(20);
        }
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      const auto t0 = Clock::now();
      std::vector<std::jthread> writers;
      for (auto& side : sides) {
        writers.emplace_back([&side] {
          std::vector<std::uint8_t> msg(kTiny, 'm');
          for (std::size_t i = 0; i < kFloodPerSession; ++i) {
            if (!side.host->writeBinary(msg.data(), msg.size())) {
              side.failed = true;
              break;
            }
            if ((i + 1) % kBurst == 0) side.sent.store(i + 1);
          }
          side.sent.store(kFloodPerSession);
          side.done = true;
        });
      }
      // Every writer has finished or made no progress for half a second.
      std::vector<std::size_t> seen(sessions, 0);
      auto still = Clock::now();
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool moved = false, all_done = true;
        for (std::size_t i = 0; i < sessions; ++i) {
          const std::size_t now = sides[i].sent.load();
          moved |= now != seen[i];
          all_done &= sides[i].done.load();
          seen[i] = now;
        }
        if (moved) still = Clock::now();
        if (all_done || Clock::now() - still > std::chrono::milliseconds(500)) break;
      }
      const double during = static_cast<double>(procStatus(server.pid(), "VmRSS")) * 1024;
      during_max = std::max(during_max, during);
      std::size_t sent_total = 0;
      for (auto& side : sides) sent_total += side.sent.load();
      held_max = std::max(held_max, sent_total);
      std::vector<std::jthread> readers;
      std::atomic<bool> lost{false};
      for (auto& side : sides) {
        readers.emplace_back([&side, &lost] {
          for (std::size_t i = 0; i < kFloodPerSession; ++i) {
            if (side.ctl->readMessage() != static_cast<long>(kTiny)) {
              lost = true;
              return;
            }
          }
        });
      }
      readers.clear();
      writers.clear();
      state.SetIterationTime(seconds(Clock::now() - t0));
      bool failed = lost.load();
      for (auto& side : sides) failed |= side.failed.load();
      if (failed) {
        state.SkipWithError("the relay lost messages");
        return;
      }
      sides.clear();  // both sides of every session leave
      after_last = settledRss(server.pid());
      after_max = std::max(after_max, after_last);
    }
  }
  const double mib = 1024.0 * 1024.0;
  state.counters["server_rss_start_MiB"] = rss_start / mib;
  state.counters["server_rss_during_max_MiB"] = during_max / mib;
  state.counters["server_rss_after_max_MiB"] = after_max / mib;
  state.counters["server_rss_after_last_MiB"] = after_last / mib;
  state.counters["server_peak_MiB"] = static_cast<double>(procStatus(server.pid(), "VmHWM")) / 1024;
  // Sent before the writers stalled (or finished), over all sessions of a round.
  state.counters["messages_sent_before_stall"] = static_cast<double>(held_max);
  state.counters["grown_bytes_per_message"] = (during_max - rss_start) / static_cast<double>(held_max);
}
BENCHMARK(BM_RelayTinyMessageFlood)
    ->Args({1, 3})
    ->Args({5, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
