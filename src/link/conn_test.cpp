/*
 * Runs a WebSocket client connection against an in-process server whose handler is written per
 * test, and checks what the caller of Conn sees. Messages go out from one thread while another
 * reads, so that large ones can flow both ways. The other tests cover the read limit, ping and
 * pong handling, deadlines, Close from another thread and the peer's close frame. Promises carry
 * facts between the handler and the test body. They are declared before the server that refers to
 * them, and so outlive it.
 */
#include "link/conn.hpp"

#include "base/bytes.hpp"
#include "link/link.hpp"
#include "link/test_server.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace orbivane::link {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::TestServer;

// Throws where a test would use ASSERT_TRUE, because the ASSERT macros return without a value and
// so need a void function. GoogleTest reports the exception as a failure of the running test.
Conn dial(const TestServer& server) {
  DialResult r = Dial(base::Context::background(), server.url(), "t");
  if (!r.conn) throw std::runtime_error(r.conn.error().text());
  return std::move(*r.conn);
}

// Deadlines are absolute points on the steady clock, so each call needs a fresh one: in(30s)
// counts from the moment it is evaluated.
base::TimePoint in(base::Duration d) { return std::chrono::steady_clock::now() + d; }

bool underWine() {
#ifdef _WIN32
  // Wine's ntdll.dll exports wine_get_version and the one of Windows does not. The library is
  // loaded in every process, so looking up its handle is enough.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Repeatable pseudo-random bytes: the same n and seed give the same message, and different seeds
// tell messages of equal size apart. Lost, repeated or shifted pieces show up in a comparison,
// which a constant fill would hide.
base::Bytes pattern(std::size_t n, unsigned seed) {
  base::Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Writes the messages from one thread while this one reads their echoes.
void echoAtOnce(Conn& conn, const std::vector<Message>& sent) {
  // Writing everything before reading could fill the buffers in both directions, with client and
  // server each waiting for the other to read.
  std::thread writer([&] {
    for (const Message& m : sent) {
      auto r = m.kind == MessageKind::Binary ? conn.WriteBinary(m.data) : conn.WriteText(m.text());
      ASSERT_TRUE(r) << r.error().text();
    }
  });
  // Echoes are compared in the order of sending, so a message that is lost, split or overtaken
  // fails the comparison too.
  for (const Message& want : sent) {
    auto got = conn.Read(in(30s));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->kind, want.kind);
    EXPECT_EQ(got->data, want.data) << "message of " << want.data.size() << " bytes";
  }
  writer.join();
}

TEST(Conn, EchoesMixedMessagesWithAReaderAndAWriterAtOnce) {
  TestServer server(testing::echo);
  Conn conn = dial(server);

  std::vector<Message> sent;
  unsigned seed = 0;
  // The sizes sit on both sides of the points where the WebSocket length field changes form: up to
  // 125 it fits in the second header byte, 126 to 65535 takes two more bytes, and 65536 upwards
  // takes eight.
  for (std::size_t size : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 65537u}) {
    sent.push_back({MessageKind::Binary, pattern(size, ++seed)});
  }
  const std::string text = "{\"t\":\"pong\"} 设备码 ✓";
  // Index 3 puts the text between the binary messages of 125 and 126 bytes, so the kind changes in
  // mid-stream. Its non-ASCII characters check that UTF-8 comes back byte for byte.
  sent.insert(sent.begin() + 3, {MessageKind::Text, base::Bytes(text.begin(), text.end())});
  sent.push_back({MessageKind::Text, {}});
  echoAtOnce(conn, sent);
}

TEST(Conn, EchoesMessagesOfMegabytes) {
  if (underWine()) {
    GTEST_SKIP() << "wine 8's WinHTTP corrupts a WebSocket send that has to wait for room, and its heap: "
                    "the completion left by an earlier send that finished at once is taken for its own";
  }
  TestServer server(testing::echo);
  Conn conn = dial(server);
  // The text message is plain 'x' because a text frame must hold valid UTF-8, which pattern() does
  // not promise. The extra 7 bytes keep the last message from ending on a round block size.
  echoAtOnce(conn, {{MessageKind::Binary, pattern(1u << 20, 1)},
                    {MessageKind::Text, base::Bytes(2u << 20, 'x')},
                    {MessageKind::Binary, pattern((3u << 20) + 7, 2)}});
}

// The limit is inclusive: a message of exactly kReadLimit bytes is delivered, and one byte more is
// an error.
TEST(Conn, MessagesOverTheReadLimitAreErrorsNotAllocations) {
  TestServer server([](Peer& peer) {
    if (!peer.accept()) return;
    peer.write({MessageKind::Binary, base::Bytes(kReadLimit, 0x5a)});
    // One byte over the limit, in one binary frame: refused by its header or by
    // counting, whichever the client does.
    std::uint8_t header[10] = {0x82, 127};
    // Second byte 127 says that the length follows as 64 bits in big-endian order, at offsets 2 to
    // 9. Frames from a server carry no mask, so these ten bytes are the whole header.
    base::store_be64(header + 2, kReadLimit + 1);
    peer.writeRaw(std::string_view(reinterpret_cast<const char*>(header), sizeof header));
    peer.writeRaw(std::string(kReadLimit + 1, '\x5b'));
    while (peer.read()) {
    }
  });
  Conn conn = dial(server);
  auto atLimit = conn.Read(in(30s));
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  EXPECT_EQ(atLimit->data.size(), kReadLimit);

  auto over = conn.Read(in(30s));
  ASSERT_FALSE(over);
  EXPECT_TRUE(is(over.error(), ErrMessageTooBig)) << over.error().text();
  // The refusal also ends the connection: the next read reports ErrClosed and does not try to go
  // on inside the oversized message.
  auto after = conn.Read(in(30s));
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), base::ErrClosed)) << after.error().text();
}

// The server pings with payload, then sends "done"; the client's answer comes back
// before the client's "bye". Gives the control frames the server saw.
std::vector<std::string> pingedDuringARead(const std::string& payload) {
  std::promise<std::vector<std::string>> serverSaw;
  TestServer server([&](Peer& peer) {
    if (!peer.accept()) return;
    // The ping goes out ahead of "done", so the client's single Read meets it first and must
    // answer it on the way to the text.
    peer.ping(payload);
    peer.write({MessageKind::Text, base::Bytes{'d', 'o', 'n', 'e'}});
    peer.read();  // "bye"
    // The pong was sent before "bye" on the same connection, so once "bye" has been read the list
    // holds it.
    serverSaw.set_value(peer.controls());
    while (peer.read()) {
    }
  });
  Conn conn = dial(server);
  auto msg = conn.Read(in(30s));
  // EXPECT with an early return stands in for ASSERT, since this function returns a value.
  EXPECT_TRUE(msg) << msg.error().text();
  if (!msg) return {};
  EXPECT_EQ(msg->kind, MessageKind::Text);
  EXPECT_EQ(msg->text(), "done");
  EXPECT_TRUE(conn.WriteText("bye", in(5s)));
  return serverSaw.get_future().get();
}

TEST(Conn, ThePeersPingsAreAnsweredDuringAReadAndNeverShowUp) {
  EXPECT_EQ(pingedDuringARead(""), (std::vector<std::string>{"pong:"}));
}

TEST(Conn, PongsCarryThePingsPayload) {
  if (underWine()) {
    GTEST_SKIP() << "wine 8's WinHTTP answers a ping with an empty pong and then reads the ping's payload "
                    "as the next frame, which fails the read";
  }
  EXPECT_EQ(pingedDuringARead("srv"), (std::vector<std::string>{"pong:srv"}));
}

TEST(Conn, ControlFramesOverTheirLimitAreRefused) {
  TestServer server(testing::echo);
  Conn conn = dial(server);
  for (bool ping : {true, false}) {
    // One byte more than the 125 that the protocol allows in a control frame; pings and pongs
    // share the limit.
    const std::string payload(126, 'x');
    auto r = ping ? conn.Ping(payload, in(5s)) : conn.Pong(payload, in(5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "控制帧内容超过 125 字节");
  }
}

TEST(Conn, APassedDeadlineEndsTheConnection) {
  std::promise<void> gate;
  std::promise<void> serverSawEnd;
  TestServer server([&](Peer& peer) {
    if (!peer.accept()) return;
    // The request path picks the server's behaviour, so one server serves both halves. Each
    // promise is used by one connection only, which matters because set_value and get_future may
    // be called just once.
    if (peer.request().target == "/read") {
      while (peer.read()) {
      }
      serverSawEnd.set_value();
    } else {
      gate.get_future().wait();  // reads nothing, so that writes back up
    }
  });

  {
    DialResult r = Dial(base::Context::background(), server.url("/read"), "t");
    ASSERT_TRUE(r.conn);
    Conn& conn = *r.conn;
    auto read = conn.Read(in(50ms));
    ASSERT_FALSE(read);
    EXPECT_TRUE(is(read.error(), ErrTimeout)) << read.error().text();
    // The time-out must be visible to the peer as well: the server's read loop ends only when the
    // connection does.
    serverSawEnd.get_future().wait();
    auto write = conn.WriteText("late");
    ASSERT_FALSE(write);
    EXPECT_TRUE(is(write.error(), base::ErrClosed)) << write.error().text();
  }
  {
    DialResult r = Dial(base::Context::background(), server.url("/write"), "t");
    ASSERT_TRUE(r.conn);
    const base::Bytes big(32u << 20, 1);  // more than the loopback buffers hold
    auto write = r.conn->WriteBinary(big, in(100ms));
    ASSERT_FALSE(write);
    EXPECT_TRUE(is(write.error(), ErrTimeout)) << write.error().text();
    // A write that ran out of time ends the reading side too, since part of its frame may already
    // be on the wire.
    EXPECT_TRUE(is(r.conn->Read(in(5s)).error(), base::ErrClosed));
    gate.set_value();
  }
}

// Close from another thread while a read waits for data, and (withWriter) while a
// write waits for room: both end with ErrClosed.
void closeEndsBlockedCalls(bool withWriter) {
  std::promise<void> gate;
  TestServer server([&](Peer& peer) {
    if (!peer.accept()) return;
    peer.write({MessageKind::Text, base::Bytes{'g', 'o'}});
    gate.get_future().wait();  // neither reads nor writes until the test ends
  });
  Conn conn = dial(server);
  ASSERT_TRUE(conn.Read(in(30s)));

  std::promise<void> readerStarted;
  // Both results start as failures with a text of their own, so a call that never ran cannot pass
  // for ErrClosed. The threads assign them and the checks come after the joins, so no lock is
  // needed.
  base::Result<Message> read = base::fail("not read");
  base::Result<void> write = base::fail("not written");
  std::thread reader([&] {
    readerStarted.set_value();
    read = conn.Read();
  });
  std::thread writer([&] {
    if (!withWriter) return;
    const base::Bytes big(32u << 20, 2);
    write = conn.WriteBinary(big);
  });
  // The signal comes just before the read, and the writer gives none. Close may therefore arrive
  // before or during either call, and ErrClosed is expected in both cases.
  readerStarted.get_future().wait();
  conn.Close();
  reader.join();
  writer.join();
  // Released only after the joins: a handler that ended sooner could end the calls in place of
  // Close.
  gate.set_value();

  ASSERT_FALSE(read);
  EXPECT_TRUE(is(read.error(), base::ErrClosed)) << read.error().text();
  if (withWriter) {
    ASSERT_FALSE(write);
    EXPECT_TRUE(is(write.error(), base::ErrClosed)) << write.error().text();
  }
  conn.Close();  // again: nothing happens
}

TEST(Conn, CloseFromAnotherThreadEndsBlockedCalls) {
  closeEndsBlockedCalls(false);
  closeEndsBlockedCalls(true);
}

TEST(Conn, APeersCloseFrameEndsReadsWithItsStatus) {
  TestServer server([](Peer& peer) {
    if (!peer.accept()) return;
    peer.close(4001, "replaced");
  });
  Conn conn = dial(server);
  auto read = conn.Read(in(30s));
  ASSERT_FALSE(read);
  EXPECT_TRUE(is(read.error(), ErrPeerClosed)) << read.error().text();
  EXPECT_EQ(read.error().text(), "对方关闭了连接（4001 replaced）");
  // The status travels inside the error, so callers can get code and reason without parsing the
  // text.
  const CloseStatus* status = base::find<CloseStatus>(read.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 4001);
  EXPECT_EQ(status->reason, "replaced");
}

}  // namespace
}  // namespace orbivane::link
