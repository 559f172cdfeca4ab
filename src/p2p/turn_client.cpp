/*
 * Speaks the client side of TURN over one UDP socket: STUN message building and parsing, request
 * transactions, one allocation, its permissions and the relayed datagrams. Callers' threads and
 * the maintenance thread send requests and wait; the reader thread alone receives, handing answers
 * to the waiting transaction by its id and queueing relayed data for readFrom. One mutex guards
 * the shared state and is released around requests and sends, so the state has to be checked again
 * afterwards. Listen must come before Allocate, and writes need an active allocation. Closing
 * releases the relay while requests still work, then stops both threads.
 */
#include "p2p/turn_client.hpp"

#include "base/random.hpp"
#include "p2p/digest.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orbivane::p2p {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using TransactionId = std::array<std::uint8_t, 12>;

constexpr std::uint32_t kCookie = 0x2112A442;
constexpr std::size_t kHeaderSize = 20;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

// Methods; the class bits (0x0110) are added to make a message type.
constexpr std::uint16_t kAllocate = 0x0003;
constexpr std::uint16_t kRefresh = 0x0004;
constexpr std::uint16_t kSend = 0x0006;
constexpr std::uint16_t kData = 0x0007;
constexpr std::uint16_t kCreatePermission = 0x0008;
// The class bits lie between the method bits. An Allocate success is 0x0003 | 0x0100 = 0x0103 and
// its failure 0x0113; a request has neither bit set, so the bare method is its type.
constexpr std::uint16_t kClassMask = 0x0110;
constexpr std::uint16_t kIndication = 0x0010;
constexpr std::uint16_t kSuccess = 0x0100;
constexpr std::uint16_t kFailure = 0x0110;

constexpr std::uint16_t kAttrUsername = 0x0006;
constexpr std::uint16_t kAttrIntegrity = 0x0008;
constexpr std::uint16_t kAttrErrorCode = 0x0009;
constexpr std::uint16_t kAttrLifetime = 0x000D;
constexpr std::uint16_t kAttrXorPeer = 0x0012;
constexpr std::uint16_t kAttrData = 0x0013;
constexpr std::uint16_t kAttrRealm = 0x0014;
constexpr std::uint16_t kAttrNonce = 0x0015;
constexpr std::uint16_t kAttrXorRelayed = 0x0016;
constexpr std::uint16_t kAttrRequestedTransport = 0x0019;
constexpr std::uint16_t kAttrFingerprint = 0x8028;

constexpr std::uint32_t kTransportUDP = 17u << 24;
constexpr int kMaxSends = 7;        // RFC 5389 Rc
constexpr int kLastWaitRTOs = 16;   // RFC 5389 Rm
constexpr int kMaxAuthRetries = 3;  // 438 answers followed per request
// Relayed datagrams held for a slow consumer; once this many wait, new arrivals are dropped so
// that the reader thread never blocks on them.
constexpr std::size_t kQueueLimit = 256;
// The largest payload whose Send indication still fits one IPv4 UDP datagram.
constexpr std::size_t kMaxData = 65460;
constexpr seconds kDefaultLifetime{600};
constexpr seconds kPermissionRefresh{240};  // permissions last 300 s
constexpr milliseconds kReleaseWait{1000};

// One entry per byte value, built at compile time with eight shift steps of the bit-reversed
// CRC-32 polynomial, so that crc32 can take a whole byte per step.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const std::uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Compares in a time that does not depend on where the first difference is.
bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

std::string attrText(const StunAttr* a) {
  if (a == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

// Offset of attribute a's header inside raw, which a's value must point into.
std::optional<std::size_t> attrOffset(std::span<const std::uint8_t> raw, const StunAttr& a) {
  const auto* begin = raw.data();
  const auto* v = a.value.data();
  // A value starts no earlier than byte 24, after 20 bytes of message header and 4 of attribute
  // header. The first attribute's value at 24 gives offset 20.
  if (v < begin + kHeaderSize + 4 || v + a.value.size() > begin + raw.size()) return std::nullopt;
  return static_cast<std::size_t>(v - begin) - 4;
}

std::optional<TurnErrorCode> errorCodeOf(const StunMessage& m) {
  const StunAttr* a = m.Find(kAttrErrorCode);
  if (a == nullptr || a->value.size() < 4) return std::nullopt;
  TurnErrorCode ec;
  // The hundreds digit sits in the low three bits of byte 2 and the rest in byte 3: 4 and 38 give
  // 438.
  ec.Code = (a->value[2] & 0x7) * 100 + a->value[3];
  ec.Reason.assign(reinterpret_cast<const char*>(a->value.data() + 4), a->value.size() - 4);
  while (!ec.Reason.empty() && (ec.Reason.back() == '\0' || ec.Reason.back() == ' ')) ec.Reason.pop_back();
  return ec;
}

base::Result<TransactionId> newTransactionId() {
  TransactionId id{};
  if (auto r = base::random_bytes(id); !r) return base::fail(r.error());
  return id;
}

// The refresh comes a minute before the lifetime ends, or at half of a short one (but
// not in a loop when a server answers with no lifetime at all).
base::Duration refreshDelay(seconds lifetime) {
  // 600 s gives 540, 120 gives 60, 100 gives 50, and 0 gives the floor of 1 s.
  if (lifetime > seconds(120)) return lifetime - seconds(60);
  return std::max<base::Duration>(base::Duration(lifetime) / 2, seconds(1));
}

// Waits for pred or the deadline; no deadline means waiting for pred alone.
template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, base::TimePoint deadline,
               Pred pred) {
  if (deadline == base::TimePoint::max()) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_until(lk, deadline, pred);
}

base::Error clientClosed() { return base::Error("TURN 客户端已关闭").with_id(base::ErrClosed); }
base::Error allocationClosed() { return base::Error("TURN 分配已关闭").with_id(base::ErrClosed); }

}  // namespace

// ---- messages ----

const StunAttr* StunMessage::Find(std::uint16_t attrType) const {
  for (const auto& a : attrs)
    if (a.type == attrType) return &a;
  return nullptr;
}

// The attributes are spans into msg, so the result is valid only as long as those bytes are. The
// datagram has to be exactly one message: trailing bytes are refused just like a truncated one.
base::Result<StunMessage> parseStunMessage(std::span<const std::uint8_t> msg) {
  if (msg.size() < kHeaderSize) return base::fail(base::errorf("STUN 消息过短: {} 字节", msg.size()));
  if ((msg[0] & 0xC0) != 0) return base::fail("不是 STUN 消息: 首两位不为 0");
  const std::size_t length = base::load_be16(&msg[2]);
  if (length % 4 != 0) return base::fail(base::errorf("STUN 消息长度 {} 不是 4 的倍数", length));
  if (base::load_be32(&msg[4]) != kCookie) return base::fail("STUN magic cookie 不符");
  if (kHeaderSize + length != msg.size())
    return base::fail(base::errorf("STUN 消息长度 {} 与数据报的 {} 字节不符", length, msg.size()));
  StunMessage m;
  m.type = base::load_be16(&msg[0]);
  std::copy_n(msg.begin() + 8, 12, m.transactionId.begin());
  std::size_t off = kHeaderSize;
  while (off < msg.size()) {
    // off and the end are both multiples of 4, so a whole attribute header is there.
    const std::uint16_t type = base::load_be16(&msg[off]);
    const std::size_t len = base::load_be16(&msg[off + 2]);
    const std::size_t room = msg.size() - off - 4;
    if (len > room) return base::fail(base::errorf("STUN 属性 0x{:04x} 的长度 {} 超出消息", type, len));
    m.attrs.push_back(StunAttr{.type = type, .value = msg.subspan(off + 4, len)});
    // room is a multiple of 4 as well, so rounding len up to its padding cannot pass the end: len
    // 5 with room 8 moves off by 4 + 8.
    off += 4 + ((len + 3) & ~std::size_t{3});
  }
  return m;
}

StunWriter::StunWriter(std::uint16_t type, std::span<const std::uint8_t, 12> transactionId) {
  buf_.resize(kHeaderSize);
  base::store_be16(&buf_[0], type);
  base::store_be32(&buf_[4], kCookie);
  std::copy(transactionId.begin(), transactionId.end(), buf_.begin() + 8);
}

// The attribute's own length field holds the unpadded size, while the message length counts the
// zero padding: a 5-byte value takes 4 + 8 bytes. The message length is brought up to date on each
// call, so the buffer is well formed between calls. A value's size must fit 16 bits.
StunWriter& StunWriter::Add(std::uint16_t attrType, std::span<const std::uint8_t> value) {
  const std::size_t at = buf_.size();
  buf_.resize(at + 4 + ((value.size() + 3) & ~std::size_t{3}), 0);
  base::store_be16(&buf_[at], attrType);
  base::store_be16(&buf_[at + 2], static_cast<std::uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), buf_.begin() + static_cast<std::ptrdiff_t>(at + 4));
  base::store_be16(&buf_[2], static_cast<std::uint16_t>(buf_.size() - kHeaderSize));
  return *this;
}

StunWriter& StunWriter::AddText(std::uint16_t attrType, std::string_view value) {
  return Add(attrType, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

StunWriter& StunWriter::AddU32(std::uint16_t attrType, std::uint32_t value) {
  std::uint8_t v[4];
  base::store_be32(v, value);
  return Add(attrType, v);
}

// The port is XORed with the cookie's upper half and the address with the whole cookie: port 3478
// (0x0D96) becomes 0x2C84. parseStunXorAddr undoes it with the same XOR.
StunWriter& StunWriter::AddXorAddr(std::uint16_t attrType, net::Addr4 addr) {
  std::uint8_t v[8] = {0, 0x01};
  base::store_be16(v + 2, static_cast<std::uint16_t>(addr.port ^ (kCookie >> 16)));
  base::store_be32(v + 4, addr.ip ^ kCookie);
  return Add(attrType, v);
}

// Consumes the writer, so it comes last. Integrity goes before the fingerprint, whose CRC then
// covers it too. Each length is written ahead of its computation: with 40 bytes of attributes the
// HMAC runs over 60 bytes that state a length of 64, and the CRC then over 84 bytes that state 72.
base::Bytes StunWriter::Finish(std::span<const std::uint8_t> integrityKey, bool fingerprint) && {
  if (!integrityKey.empty()) {
    // The length covers the integrity attribute itself but nothing after it.
    base::store_be16(&buf_[2], static_cast<std::uint16_t>(buf_.size() - kHeaderSize + 24));
    // Should the library fail, zeros: the server then refuses the message.
    const auto mac = detail::HmacSha1(integrityKey, buf_).value_or(std::array<std::uint8_t, 20>{});
    Add(kAttrIntegrity, mac);
  }
  if (fingerprint) {
    base::store_be16(&buf_[2], static_cast<std::uint16_t>(buf_.size() - kHeaderSize + 8));
    AddU32(kAttrFingerprint, crc32(buf_) ^ kFingerprintXor);
  }
  return std::move(buf_);
}

std::array<std::uint8_t, 16> stunLongTermKey(std::string_view user, std::string_view realm,
                                             std::string_view password) {
  // Used as given: SASLprep is left out, the credentials we get are plain ASCII.
  const std::string text = std::string(user) + ":" + std::string(realm) + ":" + std::string(password);
  // Should the library fail, zeros: every integrity check with it fails at the server.
  return detail::Md5(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
      .value_or(std::array<std::uint8_t, 16>{});
}

// Rebuilds what the sender hashed: the bytes before the integrity attribute, with the length set
// as if the message ended right after it. The real length field may also count a fingerprint, so
// it is replaced in a copy; an attribute at offset 60 gives 60 - 20 + 24 = 64.
bool stunIntegrityOK(std::span<const std::uint8_t> raw, const StunMessage& m,
                     std::span<const std::uint8_t> key) {
  const StunAttr* a = m.Find(kAttrIntegrity);
  if (a == nullptr || a->value.size() != 20) return false;
  const auto off = attrOffset(raw, *a);
  if (!off) return false;
  base::Bytes covered(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(*off));
  base::store_be16(&covered[2], static_cast<std::uint16_t>(*off - kHeaderSize + 24));
  const auto mac = detail::HmacSha1(key, covered);
  return mac && equalConstantTime(*mac, a->value);
}

bool stunFingerprintOK(std::span<const std::uint8_t> raw, const StunMessage& m) {
  const StunAttr* a = m.Find(kAttrFingerprint);
  if (a == nullptr || a->value.size() != 4) return false;
  const auto off = attrOffset(raw, *a);
  if (!off || *off + 8 != raw.size()) return false;  // it must be the last attribute
  return (crc32(raw.first(*off)) ^ kFingerprintXor) == base::load_be32(a->value.data());
}

base::Result<net::Addr4> parseStunXorAddr(std::span<const std::uint8_t> value) {
  if (value.size() >= 2 && value[1] == 0x02) return base::fail("TURN 地址是 IPv6，不支持");
  if (value.size() != 8 || value[1] != 0x01)
    return base::fail(base::errorf("TURN 地址属性无效（{} 字节）", value.size()));
  return net::Addr4{.ip = base::load_be32(&value[4]) ^ kCookie,
                    .port = static_cast<std::uint16_t>(base::load_be16(&value[2]) ^ (kCookie >> 16))};
}

// ---- client ----

struct TurnClient::Impl {
  Impl(TurnClientConfig c, net::UdpSocket s, net::Addr4 srv)
      : cfg(std::move(c)), sock(std::move(s)), server(srv) {}

  // A failed attempt goes from Allocating back to None and may be repeated. Failed means an active
  // allocation was lost, Closed that it was given up. allocate() starts only from None, so after
  // one success the client cannot allocate again.
  enum class AllocState { None, Allocating, Active, Failed, Closed };

  struct Pending {
    std::uint16_t method = 0;
    std::condition_variable cv;
    std::deque<base::Bytes> answers;
  };
  // While creating is true the entry belongs to the writer that inserted it: refreshAt is not set
  // yet, and other writers wait on permCv. err tells those waiters how that attempt ended.
  struct Permission {
    bool creating = true;
    std::optional<base::Error> err;
    base::TimePoint refreshAt{};
  };
  struct Datagram {
    base::Bytes data;
    net::Addr4 from;
  };

  const TurnClientConfig cfg;
  const net::UdpSocket sock;
  const net::Addr4 server;

  // Guards the mutable state below; the const members above are read without it. Do not hold it
  // when calling request or roundTrip, which lock it themselves.
  std::mutex mu;
  bool closed = false;
  bool listening = false;
  // Long-term credentials, learnt from the first 401.
  std::string realm;
  std::string nonce;
  std::optional<std::array<std::uint8_t, 16>> key;
  std::map<TransactionId, std::shared_ptr<Pending>> pending;
  AllocState state = AllocState::None;
  std::optional<base::Error> failure;  // why the allocation ended (Failed)
  net::Addr4 relayed;
  base::TimePoint expires{};
  base::TimePoint refreshAt{};
  std::map<std::uint32_t, std::shared_ptr<Permission>> perms;
  std::condition_variable permCv;
  std::deque<Datagram> queue;
  std::condition_variable queueCv;
  // The reader also waits on this after a socket error, so signal it with notify_all; notify_one
  // could wake the wrong thread.
  std::condition_variable maintCv;

  std::once_flag closeOnce;
  // Declared last and so destroyed first: a jthread joins in its destructor, before the members
  // its thread uses go away.
  std::jthread reader;
  std::jthread maintainer;

  base::Result<base::Bytes> roundTrip(const TransactionId& tid, std::uint16_t method,
                                      std::span<const std::uint8_t> request,
                                      const std::optional<std::array<std::uint8_t, 16>>& usedKey,
                                      std::string_view what, base::TimePoint deadline);
  base::Result<base::Bytes> request(std::uint16_t method, std::string_view what,
                                    const std::function<void(StunWriter&)>& attrs, base::TimePoint deadline);
  base::Result<void> allocate();
  base::Result<void> ensurePermission(std::uint32_t ip, base::TimePoint deadline);
  base::Result<void> createPermission(std::uint32_t ip, base::TimePoint deadline);
  base::Result<void> writeTo(std::span<const std::uint8_t> data, net::Addr4 peer, base::TimePoint deadline);
  base::Result<TurnAllocation::Received> readFrom(std::span<std::uint8_t> buf, base::TimePoint deadline);
  base::Error allocationError() const;  // mu held
  void refreshAllocation();
  void maintain();
  void readLoop();
  void handle(std::span<const std::uint8_t> datagram);
  void closeAllocation();
  void close();
};

// One transaction: the request is sent again after RTO, doubling each time, 7 sends at
// most, and the last one gets 16 RTOs for its answer. Answers that fail their checks
// are dropped as if never received.
base::Result<base::Bytes> TurnClient::Impl::roundTrip(
    const TransactionId& tid, std::uint16_t method, std::span<const std::uint8_t> request,
    const std::optional<std::array<std::uint8_t, 16>>& usedKey, std::string_view what,
    base::TimePoint deadline) {
  auto p = std::make_shared<Pending>();
  p->method = method;
  std::unique_lock lk(mu);
  if (closed) return base::fail(clientClosed());
  // Registered before the first send, so that a quick answer finds its entry in handle.
  pending[tid] = p;
  struct Unregister {
    Impl* self;
    const TransactionId& tid;
    ~Unregister() { self->pending.erase(tid); }  // runs with mu held (lk is declared before)
  } unregister{this, tid};

  base::Duration rto = cfg.RTO;
  for (int send = 1;; ++send) {
    lk.unlock();
    auto sent = sock.SendTo(request, server);
    lk.lock();
    if (!sent) return base::fail(base::wrapf(sent.error(), "TURN {} 发送失败: {}", what));
    // With an RTO of 400 ms the waits are 0.4, 0.8, 1.6, 3.2, 6.4 and 12.8 s after the first six
    // sends and 16 x 0.4 = 6.4 s after the seventh, 31.6 s in all unless the deadline comes first.
    const base::Duration wait = send < kMaxSends ? rto : cfg.RTO * kLastWaitRTOs;
    const base::TimePoint until = std::min(deadline, Clock::now() + wait);
    // until stays fixed while answers are rejected, so a stream of bad ones cannot put off the
    // next send.
    for (;;) {
      waitUntil(p->cv, lk, until, [&] { return closed || !p->answers.empty(); });
      if (closed) return base::fail(clientClosed());
      if (p->answers.empty()) break;
      base::Bytes answer = std::move(p->answers.front());
      p->answers.pop_front();
      auto m = parseStunMessage(answer);
      if (!m) continue;
      if (m->Find(kAttrFingerprint) != nullptr && !stunFingerprintOK(answer, *m)) continue;
      // 401 and 438 come before the client is known; every other answer to an
      // authenticated request that carries an integrity value must match our key.
      const auto ec = errorCodeOf(*m);
      const bool challenge = (m->type & kClassMask) == kFailure && ec && (ec->Code == 401 || ec->Code == 438);
      if (usedKey && !challenge && m->Find(kAttrIntegrity) != nullptr &&
          !stunIntegrityOK(answer, *m, *usedKey))
        continue;
      // The bytes are returned rather than m, whose attributes only point into them.
      return answer;
    }
    if (Clock::now() >= deadline || send == kMaxSends)
      return base::fail(
          base::errorf("TURN {} 超时: 服务器 {} 无应答", what, server.String()).with_id(net::ErrTimeout));
    rto *= 2;
  }
}

// A request with the long-term credentials (none until the first 401), following a 401
// once and a 438 (stale nonce) a few times.
base::Result<base::Bytes> TurnClient::Impl::request(std::uint16_t method, std::string_view what,
                                                    const std::function<void(StunWriter&)>& attrs,
                                                    base::TimePoint deadline) {
  bool challenged = false;
  int staleRetries = 0;
  for (;;) {
    // A fresh id each round: the message differs from the last one, and a late answer to the old
    // one then finds no entry.
    auto tid = newTransactionId();
    if (!tid) return base::fail(tid.error());
    StunWriter w(method, *tid);
    attrs(w);
    std::optional<std::array<std::uint8_t, 16>> usedKey;
    {
      // Key, realm and nonce are taken under one lock so that they belong together. The copied key
      // later checks the answer, even if another request has replaced the member by then.
      std::lock_guard lk(mu);
      if (key) {
        w.AddText(kAttrUsername, cfg.User).AddText(kAttrRealm, realm).AddText(kAttrNonce, nonce);
        usedKey = key;
      }
    }
    const base::Bytes msg = std::move(w).Finish(usedKey ? std::span<const std::uint8_t>(*usedKey)
                                                        : std::span<const std::uint8_t>{});
    auto answer = roundTrip(*tid, method, msg, usedKey, what, deadline);
    if (!answer) return base::fail(answer.error());
    auto m = parseStunMessage(*answer);
    if (!m) return base::fail(base::wrapf(m.error(), "TURN {} 应答无效: {}", what));
    if ((m->type & kClassMask) == kSuccess) return answer;

    TurnErrorCode ec = errorCodeOf(*m).value_or(TurnErrorCode{});
    const StunAttr* nonceAttr = m->Find(kAttrNonce);
    const StunAttr* realmAttr = m->Find(kAttrRealm);
    // A second 401 means the new credentials were refused too, so it is returned as an error; a
    // 438 is followed three times and the fourth ends the request. The 401 needs a realm because
    // the key is derived from it.
    const bool follow = nonceAttr != nullptr && ((ec.Code == 401 && !challenged && realmAttr != nullptr) ||
                                                 (ec.Code == 438 && staleRetries < kMaxAuthRetries));
    if (follow) {
      if (ec.Code == 401) challenged = true;
      if (ec.Code == 438) ++staleRetries;
      // Kept on the client, so later requests are authenticated from their first send.
      std::lock_guard lk(mu);
      nonce = attrText(nonceAttr);
      if (realmAttr != nullptr) realm = attrText(realmAttr);
      key = stunLongTermKey(cfg.User, realm, cfg.Password);
      continue;
    }
    base::Error err = ec.Code == 0 ? base::errorf("TURN {} 失败: 错误应答缺少 ERROR-CODE", what)
                      : ec.Reason.empty() ? base::errorf("TURN {} 失败: {}", what, ec.Code)
                                          : base::errorf("TURN {} 失败: {} {}", what, ec.Code, ec.Reason);
    return base::fail(err.with_payload(std::move(ec)));
  }
}

base::Result<void> TurnClient::Impl::allocate() {
  {
    std::lock_guard lk(mu);
    if (closed) return base::fail(clientClosed());
    if (!listening) return base::fail("TURN 客户端尚未开始监听");
    if (state != AllocState::None) return base::fail("TURN 客户端已有分配");
    // Claimed before mu is released, so that of two concurrent calls just one sends a request.
    state = AllocState::Allocating;
  }
  auto fail = [&](base::Error err) -> base::Result<void> {
    std::lock_guard lk(mu);
    if (state == AllocState::Allocating) state = AllocState::None;
    return base::fail(std::move(err));
  };
  // No deadline of its own: the send limit of each transaction bounds it, and close() wakes it
  // earlier.
  auto answer = request(
      kAllocate, "Allocate", [](StunWriter& w) { w.AddU32(kAttrRequestedTransport, kTransportUDP); },
      net::kNoDeadline);
  if (!answer) return fail(answer.error());
  auto m = parseStunMessage(*answer);
  if (!m) return fail(m.error());
  const StunAttr* rel = m->Find(kAttrXorRelayed);
  if (rel == nullptr) return fail(base::Error("TURN Allocate 应答缺少 XOR-RELAYED-ADDRESS"));
  auto relAddr = parseStunXorAddr(rel->value);
  if (!relAddr) return fail(base::wrapf(relAddr.error(), "TURN Allocate 中继地址无效: {}"));
  seconds lifetime = kDefaultLifetime;
  if (const StunAttr* lt = m->Find(kAttrLifetime); lt != nullptr && lt->value.size() == 4)
    lifetime = seconds(base::load_be32(lt->value.data()));

  std::lock_guard lk(mu);
  // Close can run while the request is out, and an allocation must not become active after it.
  if (closed) return base::fail(clientClosed());
  const auto now = Clock::now();
  state = AllocState::Active;
  relayed = *relAddr;
  expires = now + lifetime;
  refreshAt = now + refreshDelay(lifetime);
  // The maintainer may be asleep with nothing due; the new refreshAt has to wake it.
  maintCv.notify_all();
  return {};
}

// The order matters: a closed client is reported as such even if the allocation had failed before.
// The last line is reached for None and Allocating.
base::Error TurnClient::Impl::allocationError() const {
  if (closed) return clientClosed();
  if (state == AllocState::Failed && failure) return *failure;
  if (state == AllocState::Closed) return allocationClosed();
  return base::Error("TURN 尚未分配");
}

// Also renews an existing permission when maintain calls it. Permissions go by address alone,
// hence port 0 here and a perms map keyed by ip.
base::Result<void> TurnClient::Impl::createPermission(std::uint32_t ip, base::TimePoint deadline) {
  auto answer = request(
      kCreatePermission, "CreatePermission",
      [ip](StunWriter& w) { w.AddXorAddr(kAttrXorPeer, net::Addr4{.ip = ip, .port = 0}); }, deadline);
  if (!answer) return base::fail(answer.error());
  return {};
}

// The first writer to a new peer address creates the permission; the others wait for
// its outcome, which is bounded by its transaction (or Close).
base::Result<void> TurnClient::Impl::ensurePermission(std::uint32_t ip, base::TimePoint deadline) {
  std::unique_lock lk(mu);
  for (;;) {
    if (closed || state != AllocState::Active) return base::fail(allocationError());
    auto it = perms.find(ip);
    if (it == perms.end()) break;
    // A copy of the pointer, since the creator may erase the map entry while this thread waits,
    // and err is still read from the object.
    const auto perm = it->second;
    if (!perm->creating) return {};
    const bool done = waitUntil(permCv, lk, deadline,
                                [&] { return closed || state != AllocState::Active || !perm->creating; });
    if (!done) return base::fail(base::Error("TURN CreatePermission 超时").with_id(net::ErrTimeout));
    // Otherwise go round again: the permission is ready now, or the changed state is reported at
    // the top.
    if (perm->err) return base::fail(*perm->err);
  }
  auto perm = std::make_shared<Permission>();
  // Inserted with creating set before mu is released, which makes later writers to this address
  // wait.
  perms[ip] = perm;
  lk.unlock();
  auto r = createPermission(ip, deadline);
  lk.lock();
  perm->creating = false;
  if (!r) {
    perm->err = r.error();
    // perms may have been cleared meanwhile or hold another writer's entry for this address, so
    // only our own is removed. With it gone, the next write tries afresh.
    if (auto it = perms.find(ip); it != perms.end() && it->second == perm) perms.erase(it);
  } else {
    perm->refreshAt = Clock::now() + kPermissionRefresh;
    maintCv.notify_all();
  }
  permCv.notify_all();
  return r;
}

base::Result<void> TurnClient::Impl::writeTo(std::span<const std::uint8_t> data, net::Addr4 peer,
                                             base::TimePoint deadline) {
  // At the limit the message takes 20 (header) + 12 (peer) + 4 (data header) + 65460 = 65496
  // bytes, below the 65507 that UDP over IPv4 can carry.
  if (data.size() > kMaxData) return base::fail(base::errorf("TURN 数据报过大: {} 字节", data.size()));
  if (auto r = ensurePermission(peer.ip, deadline); !r) return r;
  auto tid = newTransactionId();
  if (!tid) return base::fail(tid.error());
  // An indication gets no answer, so there is no Pending entry and no resend: success means the
  // socket took the message, not that the peer received it.
  StunWriter w(kSend | kIndication, *tid);
  w.AddXorAddr(kAttrXorPeer, peer).Add(kAttrData, data);
  const base::Bytes msg = std::move(w).Finish();
  // ensurePermission may have used up the time, and SendTo is given no deadline.
  if (Clock::now() >= deadline) return base::fail(base::Error("TURN 发送超时").with_id(net::ErrTimeout));
  if (auto r = sock.SendTo(msg, server); !r) return base::fail(base::wrapf(r.error(), "TURN 发送失败: {}"));
  return {};
}

base::Result<TurnAllocation::Received> TurnClient::Impl::readFrom(std::span<std::uint8_t> buf,
                                                                  base::TimePoint deadline) {
  std::unique_lock lk(mu);
  const bool woken = waitUntil(queueCv, lk, deadline,
                               [&] { return closed || state != AllocState::Active || !queue.empty(); });
  // A failed allocation still hands out what had arrived before; a closed one does not. A datagram
  // longer than buf is cut and its rest lost.
  if (!queue.empty() && !closed && (state == AllocState::Active || state == AllocState::Failed)) {
    Datagram d = std::move(queue.front());
    queue.pop_front();
    const std::size_t n = std::min(buf.size(), d.data.size());
    std::copy_n(d.data.begin(), n, buf.begin());
    return TurnAllocation::Received{.size = n, .from = d.from};
  }
  if (!woken) return base::fail(base::Error("TURN 读取超时").with_id(net::ErrTimeout));
  return base::fail(allocationError());
}

void TurnClient::Impl::refreshAllocation() {
  base::TimePoint until;
  {
    std::lock_guard lk(mu);
    until = expires;
  }
  auto answer = request(
      kRefresh, "Refresh",
      [](StunWriter& w) { w.AddU32(kAttrLifetime, static_cast<std::uint32_t>(kDefaultLifetime.count())); },
      until);
  std::lock_guard lk(mu);
  if (state != AllocState::Active) return;
  const auto now = Clock::now();
  if (!answer) {
    // A lost answer can be tried again while the allocation lives; a refusal ends it.
    if (is(answer.error(), net::ErrTimeout) && now + seconds(1) < expires) {
      // With a 600 s lifetime and a 400 ms RTO, an unanswered refresh begun at 540 s gives up at
      // 571.6 s and is tried again at 572.6 s; if that is still unanswered at 600 s, the
      // allocation fails.
      refreshAt = now + seconds(1);
      return;
    }
    state = AllocState::Failed;
    failure = base::wrapf(answer.error(), "TURN 分配已失效: {}");
    // The queue is kept for readers to drain, while writers waiting for a permission wake and
    // report the failure.
    perms.clear();
    queueCv.notify_all();
    permCv.notify_all();
    return;
  }
  seconds lifetime = kDefaultLifetime;
  if (auto m = parseStunMessage(*answer); m) {
    if (const StunAttr* lt = m->Find(kAttrLifetime); lt != nullptr && lt->value.size() == 4)
      lifetime = seconds(base::load_be32(lt->value.data()));
  }
  expires = now + lifetime;
  refreshAt = now + refreshDelay(lifetime);
}

// Keeps the allocation and its permissions alive while the allocation is open.
void TurnClient::Impl::maintain() {
  std::unique_lock lk(mu);
  while (!closed) {
    base::TimePoint due = base::TimePoint::max();
    if (state == AllocState::Active) {
      due = refreshAt;
      // An entry in creation still has a zero refreshAt, which would look long overdue and keep
      // this loop spinning.
      for (const auto& [ip, perm] : perms)
        if (!perm->creating) due = std::min(due, perm->refreshAt);
    }
    if (Clock::now() < due) {
      // Woken by Close and by every change of the due times.
      if (due == base::TimePoint::max())
        maintCv.wait(lk);
      else
        maintCv.wait_until(lk, due);
      continue;
    }
    // Reached only with an active allocation, since otherwise due is max. The allocation is
    // refreshed before the permissions, which are worth nothing without it.
    const auto now = Clock::now();
    if (now >= refreshAt) {
      lk.unlock();
      refreshAllocation();
      lk.lock();
      continue;
    }
    // Collected first because perms can change while mu is released below, which could invalidate
    // an iterator into it. Each ip is looked up again afterwards for the same reason.
    std::vector<std::uint32_t> ips;
    for (const auto& [ip, perm] : perms)
      if (!perm->creating && now >= perm->refreshAt) ips.push_back(ip);
    for (const std::uint32_t ip : ips) {
      lk.unlock();
      // Renewal starts 60 s before the permission's 300 s run out; with a 400 ms RTO an unanswered
      // transaction gives up after 31.6 s, inside that margin.
      auto r = createPermission(ip, Clock::now() + kPermissionRefresh);
      lk.lock();
      auto it = perms.find(ip);
      if (it == perms.end()) continue;
      // Without it the next write to this peer creates the permission anew.
      if (r)
        it->second->refreshAt = Clock::now() + kPermissionRefresh;
      else
        perms.erase(it);
    }
  }
}

void TurnClient::Impl::readLoop() {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto r = sock.ReceiveFrom(buf);
    if (!r) {
      std::unique_lock lk(mu);
      // close() sets closed before it closes the socket, so the error that follows ends the loop
      // at once.
      if (closed || is(r.error(), base::ErrClosed)) return;
      // A passing socket error: do not spin on it.
      maintCv.wait_for(lk, milliseconds(20), [&] { return closed; });
      continue;
    }
    if (r->from == server) handle(std::span(buf.data(), r->size));
  }
}

// Runs on the reader thread, so it must not send a request and wait: the answer could not be
// received meanwhile.
void TurnClient::Impl::handle(std::span<const std::uint8_t> datagram) {
  // ChannelData (first bits 01) only comes for channels we bound, and we bind none.
  auto m = parseStunMessage(datagram);
  if (!m) return;
  if (m->Find(kAttrFingerprint) != nullptr && !stunFingerprintOK(datagram, *m)) return;
  const std::uint16_t cls = m->type & kClassMask;
  if (cls == kSuccess || cls == kFailure) {
    std::lock_guard lk(mu);
    auto it = pending.find(m->transactionId);
    // Late answers to finished transactions, and those for another method, are dropped here.
    if (it == pending.end() || (m->type & ~kClassMask) != it->second->method) return;
    // Copied because the reader reuses its buffer. Several are kept, since roundTrip may reject
    // the first; the cap stops duplicates from piling up.
    if (it->second->answers.size() < 4) it->second->answers.emplace_back(datagram.begin(), datagram.end());
    it->second->cv.notify_all();
    return;
  }
  if (m->type != (kData | kIndication)) return;
  const StunAttr* peerAttr = m->Find(kAttrXorPeer);
  const StunAttr* data = m->Find(kAttrData);
  if (peerAttr == nullptr || data == nullptr) return;
  auto from = parseStunXorAddr(peerAttr->value);
  if (!from) return;
  std::lock_guard lk(mu);
  if (state != AllocState::Active || queue.size() >= kQueueLimit) return;
  queue.push_back(Datagram{.data = base::Bytes(data->value.begin(), data->value.end()), .from = *from});
  // One datagram serves one reader; state changes use notify_all because they concern every
  // waiter.
  queueCv.notify_one();
}

void TurnClient::Impl::closeAllocation() {
  bool release = false;
  {
    std::lock_guard lk(mu);
    if (state == AllocState::Closed || state == AllocState::None) return;
    // Noted before state is overwritten. A lost allocation, or one still being made, is not
    // released.
    release = state == AllocState::Active && !closed;
    state = AllocState::Closed;
    perms.clear();
    queue.clear();
    queueCv.notify_all();
    permCv.notify_all();
    maintCv.notify_all();
  }
  // Best effort: the server frees the relay at once instead of at the lifetime's end.
  if (release)
    (void)request(
        kRefresh, "Refresh", [](StunWriter& w) { w.AddU32(kAttrLifetime, 0); }, Clock::now() + kReleaseWait);
}

void TurnClient::Impl::close() {
  // Concurrent callers wait here until the first is done. Must not be called from the reader or
  // the maintainer, which would then join itself.
  std::call_once(closeOnce, [this] {
    // Comes before closed is set, since roundTrip refuses to send afterwards and the relay could
    // not be released.
    closeAllocation();
    {
      std::lock_guard lk(mu);
      closed = true;
      for (auto& [tid, p] : pending) p->cv.notify_all();
      queueCv.notify_all();
      permCv.notify_all();
      maintCv.notify_all();
    }
    sock.Close();
    // Joined without mu, which both threads need in order to finish. Neither is joinable if Listen
    // was not called.
    if (reader.joinable()) reader.join();
    if (maintainer.joinable()) maintainer.join();
  });
}

// ---- public API ----

base::Result<std::unique_ptr<TurnClient>> TurnClient::New(TurnClientConfig cfg, net::UdpSocket sock) {
  if (cfg.Server.empty()) return base::fail("TURN 服务器地址为空");
  auto server = net::ResolveIPv4(cfg.Server);
  if (!server) return base::fail(base::wrapf(server.error(), "TURN 服务器地址 {} 无法解析: {}", cfg.Server));
  // An RTO of zero would send the first six copies with no wait between them.
  if (cfg.RTO <= base::Duration::zero()) cfg.RTO = milliseconds(400);
  auto impl = std::make_shared<Impl>(std::move(cfg), std::move(sock), *server);
  return std::unique_ptr<TurnClient>(new TurnClient(std::move(impl)));
}

TurnClient::~TurnClient() { Close(); }

base::Result<void> TurnClient::Listen() {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return base::fail(clientClosed());
  if (impl_->listening) return {};
  impl_->listening = true;
  // A plain pointer is enough, as Close joins both threads before Impl goes; a shared_ptr held by
  // its own threads would keep Impl alive from within.
  Impl* self = impl_.get();
  impl_->reader = std::jthread([self] { self->readLoop(); });
  impl_->maintainer = std::jthread([self] { self->maintain(); });
  return {};
}

base::Result<std::unique_ptr<TurnAllocation>> TurnClient::Allocate() {
  if (auto r = impl_->allocate(); !r) return base::fail(r.error());
  // The allocation shares impl_, so closing the client ends it too, and its later reads and writes
  // return the closed error.
  return std::unique_ptr<TurnAllocation>(new TurnAllocation(impl_));
}

void TurnClient::Close() { impl_->close(); }

TurnAllocation::~TurnAllocation() { Close(); }

net::Addr4 TurnAllocation::RelayedAddr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->relayed;
}

base::Result<void> TurnAllocation::WriteTo(std::span<const std::uint8_t> data, net::Addr4 peer,
                                           base::TimePoint deadline) {
  return impl_->writeTo(data, peer, deadline);
}

base::Result<TurnAllocation::Received> TurnAllocation::ReadFrom(std::span<std::uint8_t> buf,
                                                                base::TimePoint deadline) {
  return impl_->readFrom(buf, deadline);
}

// Ends just the allocation; the socket and both threads run on until the client closes.
void TurnAllocation::Close() { impl_->closeAllocation(); }

}  // namespace orbivane::p2p
