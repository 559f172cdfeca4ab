// The session relay of the real server: pairing, whole ordered delivery, holding,
// close propagation, refusals and the message size limit.
#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace orbivane::testing {
namespace {

// 16 MiB, that is 16 * 1048576 = 16777216 bytes: the largest message the server still relays.
constexpr std::size_t kMaxMessage = std::size_t{16} << 20;

// Message i of a stream: its size and bytes follow from i, so the reader can check
// every message without keeping a copy.
std::size_t sizeOf(std::uint32_t i) { return i % 1000 == 999 ? 300 * 1024 : (i * 7919u) % 20000; }
// Each byte is the low eight bits of tag + 31 * i + 7 * j, so a swapped, shifted or cut message
// does not compare equal. Message 0 is empty, message 1 has 7919 bytes, message 3 has 23757 %
// 20000 = 3757, and message 999 has 300 KiB. The tag tells the two directions apart.
std::string messageOf(std::uint32_t i, char tag) {
  std::string m(sizeOf(i), '\0');
  for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>(tag + i * 31 + j * 7);
  return m;
}

struct Pair {
  TestDevice device;
  ResolvedSession session;
  WsClient host;
  WsClient controller;
};

// Gives each test its own server process with one device and one resolved session for "client-1".
// A session can be used up only once, so tests that loop over cases resolve a new one into
// session_ at the end of each round.
class ServerRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = server_.make_device();
    session_ = server_.resolve(device_.code, device_.password, "client-1");
  }
  // Returns the HTTP status of the upgrade: 101 when it was accepted, otherwise the refusal. The
  // host proves itself with the device token, the controller with the token of the resolved
  // session.
  int joinHost(WsClient& ws) {
    return ws.connect(server_.port(), relay_host_target(session_.session_id), device_.token);
  }
  int joinController(WsClient& ws) {
    return ws.connect(server_.port(), relay_controller_target(session_.session_id, device_.id, "client-1"),
                      session_.token);
  }

  ServerProcess server_;
  TestDevice device_;
  ResolvedSession session_;
};

TEST_F(ServerRelay, PairsAndForwardsBothWays) {
  WsClient host, ctl;
  ASSERT_EQ(joinHost(host), 101);
  ASSERT_EQ(joinController(ctl), 101);
  ASSERT_TRUE(host.write("frame-1"));
  auto r = ctl.read();
  ASSERT_EQ(r.got, WsClient::Got::kMessage);
  EXPECT_EQ(r.data, "frame-1");
  EXPECT_FALSE(r.text);
  // The explicit length of 7 keeps the leading NUL, which would otherwise end the string at once.
  // Together with 0xff, which is not valid UTF-8, it shows that payloads pass through untouched.
  ASSERT_TRUE(ctl.write(std::string("\0input\xff", 7)));
  r = host.read();
  ASSERT_EQ(r.got, WsClient::Got::kMessage);
  EXPECT_EQ(r.data, std::string("\0input\xff", 7));
  // An empty message is still a message: it has to arrive as one of its own and not be swallowed.
  ASSERT_TRUE(ctl.write(""));
  r = host.read();
  ASSERT_EQ(r.got, WsClient::Got::kMessage);
  EXPECT_EQ(r.data, "");
}

TEST_F(ServerRelay, TenThousandMixedMessagesInOrderBothWays) {
  constexpr std::uint32_t kCount = 10000;
  WsClient host, ctl;
  ASSERT_EQ(joinHost(host), 101);
  ASSERT_EQ(joinController(ctl), 101);
  // Stops at the first write that fails and leaves ok false. The 30s limit keeps a stalled relay
  // from hanging the test.
  auto send = [](WsClient& ws, char tag, bool& ok) {
    ok = true;
    for (std::uint32_t i = 0; i < kCount && ok; ++i) ok = ws.write(messageOf(i, tag), true, 30s);
  };
  // Returns at the first message that is wrong or absent, so good is also the index of that
  // message when the count falls short.
  auto receive = [](WsClient& ws, char tag, std::uint32_t& good) {
    good = 0;
    for (std::uint32_t i = 0; i < kCount; ++i) {
      const auto r = ws.read(30s);
      if (r.got != WsClient::Got::kMessage || r.data != messageOf(i, tag)) return;
      ++good;
    }
  };
  bool sent_up = false, sent_down = false;
  std::uint32_t got_up = 0, got_down = 0;
  {
    // Each client writes and reads in separate threads. The relay stops reading from a side whose
    // messages pile up, so two clients that both wrote first and read later could block each other
    // for good.
    std::jthread a(send, std::ref(host), 'h', std::ref(sent_down));
    std::jthread b(send, std::ref(ctl), 'c', std::ref(sent_up));
    std::jthread c(receive, std::ref(ctl), 'h', std::ref(got_down));
    std::jthread d(receive, std::ref(host), 'c', std::ref(got_up));
  }
  // The block above has joined all four threads, so these plain variables can be read without a
  // lock.
  EXPECT_TRUE(sent_down);
  EXPECT_TRUE(sent_up);
  EXPECT_EQ(got_down, kCount);
  EXPECT_EQ(got_up, kCount);
}

TEST_F(ServerRelay, MessagesBeforeThePeerJoinsAreHeld) {
  struct Case {
    bool host_first;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    WsClient early, late;
    ASSERT_EQ(c.host_first ? joinHost(early) : joinController(early), 101);
    // Nobody is there to receive these yet. The first one is empty, so an empty message has to
    // survive being held too.
    for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(early.write(messageOf(i, 'e')));
    ASSERT_EQ(c.host_first ? joinController(late) : joinHost(late), 101);
    for (std::uint32_t i = 0; i < 50; ++i) {
      const auto r = late.read();
      ASSERT_EQ(r.got, WsClient::Got::kMessage) << i;
      ASSERT_EQ(r.data, messageOf(i, 'e')) << "message " << i << (c.host_first ? " from the host" : "");
    }
    early.close();
    // The session ended with the early side, so the second case needs a new one.
    session_ = server_.resolve(device_.code, device_.password, "client-1");
  }
}

TEST(ServerRelayHold, WritesBeyondTheHoldLimitWaitInsteadOfGettingLost) {
  // A limit of 4096 bytes holds only about four of the messages below, so the server has to stop
  // reading from the host again and again.
  ServerProcess server({"-hold-bytes", "4096"});
  const TestDevice d = server.make_device();
  const ResolvedSession s = server.resolve(d.code, d.password);
  WsClient host, ctl;
  ASSERT_EQ(host.connect(server.port(), relay_host_target(s.session_id), d.token), 101);
  bool sent = true;
  // Runs in a thread because a write may block until the controller reads. It is declared after
  // host and sent, so if an ASSERT returns early it is joined while both still exist.
  std::jthread writer([&] {
    // Cut to at most 1000 bytes each, the 64 messages come to 61551 bytes, about fifteen times the
    // limit. Only a relay that makes the writer wait can deliver them all.
    for (std::uint32_t i = 0; i < 64 && sent; ++i)
      sent = host.write(messageOf(i, 'x').substr(0, 1000), true, 30s);
  });
  ASSERT_EQ(ctl.connect(server.port(), relay_controller_target(s.session_id, d.id, ""), s.token), 101);
  for (std::uint32_t i = 0; i < 64; ++i) {
    const auto r = ctl.read();
    ASSERT_EQ(r.got, WsClient::Got::kMessage) << i;
    ASSERT_EQ(r.data, messageOf(i, 'x').substr(0, 1000)) << i;
  }
  // sent is written by the thread, so it may be read only after this join.
  writer.join();
  EXPECT_TRUE(sent);
}

TEST_F(ServerRelay, WhenOneSideLeavesTheOtherIsClosedAfterItsMessages) {
  struct Case {
    bool host_leaves;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    WsClient host, ctl;
    ASSERT_EQ(joinHost(host), 101);
    ASSERT_EQ(joinController(ctl), 101);
    WsClient& leaver = c.host_leaves ? host : ctl;
    WsClient& stayer = c.host_leaves ? ctl : host;
    // Both sides are paired once a message has gone across (the upgrade answer comes
    // before the server has joined the second side to the session).
    ASSERT_TRUE(stayer.write("ready"));
    ASSERT_EQ(leaver.read().got, WsClient::Got::kMessage);
    for (const char* m : {"a", "b", "c"}) ASSERT_TRUE(leaver.write(m));
    // Closes right after the last write, while the three messages may still be inside the server.
    // They have to come out before the close does.
    leaver.close();
    for (const char* m : {"a", "b", "c"}) {
      const auto r = stayer.read();
      ASSERT_EQ(r.got, WsClient::Got::kMessage);
      EXPECT_EQ(r.data, m);
    }
    const auto end = stayer.read();
    EXPECT_EQ(end.got, WsClient::Got::kClosed) << end.error;
    // 1000 is the WebSocket code for a normal closure: a partner that leaves is no error for the
    // side that stays.
    EXPECT_EQ(end.close_code, 1000);
    // The session is over: joining it again is refused.
    WsClient again;
    // The side that left tries again with credentials that worked before. An ended session looks
    // like an unknown one: 403 for a host, 401 for a controller.
    EXPECT_EQ(c.host_leaves ? joinHost(again) : joinController(again), c.host_leaves ? 403 : 401);
    session_ = server_.resolve(device_.code, device_.password, "client-1");
  }
}

TEST_F(ServerRelay, RefusedJoins) {
  // A second device with valid tokens of its own, for the cases where the credential is genuine
  // but belongs elsewhere.
  const TestDevice other = server_.make_device("eve@example.com", "device-e");
  const std::string& sid = session_.session_id;
  struct Case {
    const char* name;
    std::string target, token;
    int status;
  } cases[] = {
      {"another device's session", relay_host_target(sid), other.token, 403},
      {"unknown session as host", relay_host_target("0123456789abcdef0123456789abcdef"), device_.token, 403},
      {"host with an access token", relay_host_target(sid), device_.access_token, 401},
      {"controller without token", relay_controller_target(sid, device_.id, "client-1"), "", 401},
      {"controller with a device token", relay_controller_target(sid, device_.id, "client-1"), device_.token,
       401},
      {"controller for another device", relay_controller_target(sid, other.id, "client-1"), session_.token,
       403},
      {"controller of another client", relay_controller_target(sid, device_.id, "client-2"), session_.token,
       403},
      {"no role", "/api/v1/ws/relay?session_id=" + sid, session_.token, 400},
      {"no session", "/api/v1/ws/relay?role=host", device_.token, 400},
      {"unknown endpoint", "/api/v1/ws/relays?role=host&session_id=" + sid, device_.token, 404},
  };
  // 401 answers an absent token or one of the wrong kind, 403 a good token used for the wrong
  // session, device or client. A request without a role or session id gets 400, and an unknown
  // path 404.
  for (const auto& c : cases) {
    WsClient ws;
    EXPECT_EQ(ws.connect(server_.port(), c.target, c.token), c.status) << c.name;
  }
  // None of that used up the session; a second controller is refused.
  WsClient host, ctl, second;
  // Both sides can still be taken after all the refusals above. The second controller has the
  // right token, so 409 can only mean that the place is occupied.
  EXPECT_EQ(joinHost(host), 101);
  EXPECT_EQ(joinController(ctl), 101);
  EXPECT_EQ(joinController(second), 409);
}

TEST_F(ServerRelay, MessageSizeLimit) {
  WsClient host, ctl;
  ASSERT_EQ(joinHost(host), 101);
  ASSERT_EQ(joinController(ctl), 101);
  const std::string biggest(kMaxMessage, 'm');
  // Exactly at the limit, so the check has to allow equality; the next write goes over it by one
  // byte.
  ASSERT_TRUE(host.write(biggest, true, 30s));
  auto r = ctl.read(30s);
  ASSERT_EQ(r.got, WsClient::Got::kMessage);
  EXPECT_EQ(r.data.size(), kMaxMessage);
  EXPECT_EQ(r.data, biggest);

  // One byte more ends the sender's connection (the server answers "message too
  // big" and drops it while the rest is still arriving, so the sender may see
  // either), and the other side's with it.
  (void)host.write(biggest + "!", true, 30s);
  r = host.read(30s);
  EXPECT_TRUE(r.got == WsClient::Got::kClosed || r.got == WsClient::Got::kError) << static_cast<int>(r.got);
  if (r.got == WsClient::Got::kClosed) {
    // 1009 is the WebSocket code for a message that is too big.
    EXPECT_EQ(r.close_code, 1009);
  }
  EXPECT_EQ(ctl.read(30s).got, WsClient::Got::kClosed);
}

TEST(ServerRelayExpiry, AnUnpairedSessionEnds) {
  // Short enough for the test to see the expiry soon; the 10s read below is only an upper bound.
  ServerProcess server({"-pair-timeout", "200ms"});
  const TestDevice d = server.make_device();
  const ResolvedSession s = server.resolve(d.code, d.password);
  WsClient host;
  ASSERT_EQ(host.connect(server.port(), relay_host_target(s.session_id), d.token), 101);
  const auto r = host.read(10s);
  EXPECT_EQ(r.got, WsClient::Got::kClosed);
  // 1001, "going away", sets an expired session apart from one whose partner left, which closes
  // with 1000.
  EXPECT_EQ(r.close_code, 1001);
  WsClient late;
  // The token was never used, yet it is refused: it lost its worth together with the session.
  EXPECT_EQ(late.connect(server.port(), relay_controller_target(s.session_id, d.id, ""), s.token), 401);
}

// A peer that upgrades and then never reads a message nor answers anything.
class MutePeer {
 public:
  // Does the upgrade by hand on a raw socket, because a WsClient answers pings whenever it reads.
  // Each early return leaves upgraded_ false, so callers have to check upgraded() before using the
  // peer.
  MutePeer(int port, const std::string& target, const std::string& token) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
                            token + "\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    // The response may arrive in pieces, so it reads on until the blank line that ends the
    // headers. Each read gets its own 10s.
    while (got_.find("\r\n\r\n") == std::string::npos && more(10s)) {
    }
    const auto end = got_.find("\r\n\r\n");
    upgraded_ = got_.starts_with("HTTP/1.1 101") && end != std::string::npos;
    // Removes only the headers. Frames that came in the same read stay in got_ and are parsed
    // later.
    if (upgraded_) got_.erase(0, end + 4);
  }
  ~MutePeer() { close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  MutePeer(const MutePeer&) = delete;
  MutePeer& operator=(const MutePeer&) = delete;

  bool upgraded() const { return upgraded_; }
  // Waits (bounded) until the server ends the connection; true when it did. Whether
  // a ping frame came before that goes to *pinged.
  bool waitForTheEnd(bool* pinged, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Frames from the server are unmasked; the payloads here are short.
      while (got_.size() >= 2 &&
             got_.size() >= 2 + std::size_t{static_cast<unsigned char>(got_[1]) & 0x7fu}) {
        // The low four bits of the first byte are the opcode, and 9 is a ping; the mask drops the
        // final-frame bit, so 0x89 gives 9. A ping with 4 payload bytes is 2 + 4 = 6 bytes long,
        // and that much is erased. An incomplete frame stays until more bytes arrive.
        if ((got_[0] & 0x0f) == 0x9) *pinged = true;
        got_.erase(0, 2 + std::size_t{static_cast<unsigned char>(got_[1]) & 0x7fu});
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!more(left)) return true;
    }
  }

 private:
  // False on the end of the stream, an error or no bytes within limit.
  bool more(std::chrono::milliseconds limit) {
    // poll puts a bound on the wait, since recv alone would block for as long as the server stays
    // silent. New bytes are appended, so a frame split over two reads is put together in got_.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string got_;
  bool upgraded_ = false;
};

TEST(ServerRelayPing, APeerThatAnswersNothingIsDroppedAndItsPartnerClosed) {
  // A ping every 250ms and 1500ms to answer it, so a silent peer is found well within the 15s and
  // 20s limits below.
  ServerProcess server({"-relay-ping", "250ms", "-relay-ping-timeout", "1500ms"});
  const TestDevice d = server.make_device();
  // Session A: a mute host and a controller that reads (and so answers pings).
  const ResolvedSession a = server.resolve(d.code, d.password, "client-a");
  MutePeer mute(server.port(), relay_host_target(a.session_id), d.token);
  ASSERT_TRUE(mute.upgraded());
  WsClient partner;
  ASSERT_EQ(partner.connect(server.port(), relay_controller_target(a.session_id, d.id, "client-a"), a.token),
            101);
  // Session B: both sides silent but reading.
  const ResolvedSession b = server.resolve(d.code, d.password, "client-b");
  WsClient host, ctl;
  ASSERT_EQ(host.connect(server.port(), relay_host_target(b.session_id), d.token), 101);
  ASSERT_EQ(ctl.connect(server.port(), relay_controller_target(b.session_id, d.id, "client-b"), b.token),
            101);
  WsClient::Read host_got, partner_got;
  std::string host_data;
  // The readers have to run in the background: a WsClient answers pings only while it reads, and
  // without them these peers would be dropped just like the mute one. Their results may be looked
  // at only after the join.
  std::jthread host_reader([&] {
    host_got = host.read(20s);
    host_data = std::string(host_got.data);
  });
  std::jthread partner_reader([&] { partner_got = partner.read(20s); });
  std::jthread ctl_reader([&] { (void)ctl.read(20s); });

  bool pinged = false;
  EXPECT_TRUE(mute.waitForTheEnd(&pinged));
  EXPECT_TRUE(pinged);
  partner_reader.join();
  EXPECT_EQ(partner_got.got, WsClient::Got::kClosed) << partner_got.error;
  // The partner sees a normal closure, the same as when a host leaves by itself.
  EXPECT_EQ(partner_got.close_code, 1000);
  EXPECT_NE(server.log().find("did not answer a ping"), std::string::npos);

  // B was as silent for as long, and still relays.
  ASSERT_TRUE(ctl.write("still here"));
  host_reader.join();
  ASSERT_EQ(host_got.got, WsClient::Got::kMessage) << host_got.error;
  EXPECT_EQ(host_data, "still here");
  // Gives the controller's pending read a message, so its thread ends now instead of after 20s. It
  // also shows that session B still relays in this direction.
  ASSERT_TRUE(host.write("bye"));
  ctl_reader.join();
}

TEST(ServerRelayCap, ADeviceKeepsItsNewestFourPendingSessions) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  // A running session does not count.
  const ResolvedSession running = server.resolve(d.code, d.password, "client-1");
  WsClient host, ctl;
  ASSERT_EQ(host.connect(server.port(), relay_host_target(running.session_id), d.token), 101);
  ASSERT_EQ(ctl.connect(server.port(), relay_controller_target(running.session_id, d.id, "client-1"),
                        running.token),
            101);
  std::vector<ResolvedSession> pending;
  // One more than the server keeps for a device, so the first of the five is pushed out by the
  // last.
  for (int i = 0; i < 5; ++i) pending.push_back(server.resolve(d.code, d.password, "client-1"));

  WsClient oldest_host, oldest_ctl;
  EXPECT_EQ(oldest_host.connect(server.port(), relay_host_target(pending[0].session_id), d.token), 403);
  EXPECT_EQ(
      oldest_ctl.connect(server.port(), relay_controller_target(pending[0].session_id, d.id, "client-1"),
                         pending[0].token),
      401);
  // Entries 1 to 4 are the newest four, and a host can still join each of them. The client goes
  // out of scope at the end of each round.
  for (std::size_t i = 1; i < pending.size(); ++i) {
    WsClient ws;
    EXPECT_EQ(ws.connect(server.port(), relay_host_target(pending[i].session_id), d.token), 101) << i;
  }
  // Five more sessions were resolved for the same device since this one was joined, and it has to
  // relay as before.
  ASSERT_TRUE(host.write("still paired"));
  const auto r = ctl.read();
  ASSERT_EQ(r.got, WsClient::Got::kMessage);
  EXPECT_EQ(r.data, "still paired");
}

}  // namespace
}  // namespace orbivane::testing
