/*
 * Checks the JSON layer from both ends: records mapped through json_fields are marshaled and
 * unmarshaled, and Value trees are parsed, searched and serialized directly. Peer and Notice are
 * the sample records, with a nested optional record and vectors among their members. Serialized
 * output and type errors are compared as whole strings, so a change in member order, spacing or
 * wording shows up here.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace orbivane::base::json {
namespace {

struct Peer {
  std::string addr;
  std::uint16_t port = 0;
};
// Must sit in Peer's own namespace, where argument-dependent lookup finds it through
// std::type_identity<Peer>.
constexpr auto json_fields(std::type_identity<Peer>) {
  return std::tuple{field("addr", &Peer::addr), field("port", &Peer::port)};
}

struct Notice {
  std::string t;
  std::string session_id;
  std::int64_t device_id = 0;
  bool busy = false;
  double ratio = 0;
  std::vector<std::string> urls;
  std::optional<Peer> peer;
  std::vector<Peer> peers;
  std::string note;
};
constexpr auto json_fields(std::type_identity<Notice>) {
  // The order here is the output order. device_id and peers have no kOmitEmpty, so they are
  // written even when 0 or [].
  return std::tuple{field("t", &Notice::t),
                    field("session_id", &Notice::session_id),
                    field("device_id", &Notice::device_id),
                    field("busy", &Notice::busy, kOmitEmpty),
                    field("ratio", &Notice::ratio, kOmitEmpty),
                    field("urls", &Notice::urls, kOmitEmpty),
                    field("peer", &Notice::peer, kOmitEmpty),
                    field("peers", &Notice::peers),
                    field("note", &Notice::note, kOmitEmpty)};
}

TEST(Json, MarshalKeepsDeclaredOrderAndOmitsEmptyMembers) {
  Notice n;
  n.t = "incoming";
  n.session_id = "s-1";
  n.device_id = -9007199254740993;  // beyond double precision
  // A detour through double would turn the last digit into 2, since -(2^53 + 1) has no double of
  // its own.
  EXPECT_EQ(marshal(n), R"({"t":"incoming","session_id":"s-1","device_id":-9007199254740993,"peers":[]})");

  n.busy = true;
  n.ratio = 0.25;
  n.urls = {"stun:a"};
  n.peer = Peer{"1.2.3.4", 5};
  n.note = "x";
  EXPECT_EQ(marshal(n),
            R"({"t":"incoming","session_id":"s-1","device_id":-9007199254740993,"busy":true,"ratio":0.25,)"
            R"("urls":["stun:a"],"peer":{"addr":"1.2.3.4","port":5},"peers":[],"note":"x"})");
}

TEST(Json, StringsEscapeHtmlCharactersControlsAndBadUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"中文😀", "\"中文😀\""},
      {"\xff", R"("\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize(Value(c.in)), c.out) << c.in;
  // A number that underflows to negative zero writes the same before and after a reread.
  auto tiny = parse("-900719925474.5e-0993");
  ASSERT_TRUE(tiny);
  // The text parses to -0.0, which writes as "0"; that rereads as an integer and gives "0" again.
  EXPECT_EQ(serialize(*tiny), serialize(*parse(serialize(*tiny))));
}

// The pairs 1e20 and 1e21, and 0.000001 and 1e-7, sit on either side of the switches to exponent
// form.
TEST(Json, NumbersPrintInTheirShortestForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0, "0"},
               {-0.0, "0"},  // "-0" would read back as the integer 0
               {1.5, "1.5"},
               {-2, "-2"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {0.000001, "0.000001"},
               {123456.789, "123456.789"}};
  for (const auto& c : cases) EXPECT_EQ(serialize(Value(c.in)), c.out) << c.in;
}

TEST(Json, UnmarshalIgnoresUnknownKeepsMissingAndMatchesCaseInsensitively) {
  // Members apply in text order: Session_ID sets session_id to "x" through the match that ignores
  // case, then the later exact name overwrites it. "extra" matches no field and is skipped with
  // all it contains.
  auto n = unmarshal<Notice>(
      R"({"T":"hello","Session_ID":"x","session_id":"exact","extra":{"deep":[1,2]},"peer":{"ADDR":"h","port":9}})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->t, "hello");
  EXPECT_EQ(n->session_id, "exact");  // the exact name wins over a case-folded one
  EXPECT_EQ(n->device_id, 0);
  ASSERT_TRUE(n->peer);
  EXPECT_EQ(n->peer->addr, "h");
  EXPECT_EQ(n->peer->port, 9);

  Notice keep;
  keep.note = "kept";
  keep.device_id = 7;
  ASSERT_TRUE(unmarshal_into(R"({"note":null,"busy":true})", keep));
  EXPECT_EQ(keep.note, "kept");  // null leaves a member as it is
  EXPECT_EQ(keep.device_id, 7);
  EXPECT_TRUE(keep.busy);
}

// 70000 exceeds uint16's 65535, -1 is below its 0, and 1.5 is held as a double, which as_integer
// refuses. The last case names no field, since the top-level value itself has the wrong kind.
TEST(Json, TypeMismatchesAndOutOfRangeNumbersAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"device_id":"7"})", "json: cannot unmarshal string into field device_id of type int64"},
      {R"({"device_id":1.5})", "json: cannot unmarshal number into field device_id of type int64"},
      {R"({"peer":{"port":70000}})", "json: cannot unmarshal number into field port of type uint16"},
      {R"({"peer":{"port":-1}})", "json: cannot unmarshal number into field port of type uint16"},
      {R"({"busy":1})", "json: cannot unmarshal number into field busy of type bool"},
      {R"({"urls":"a"})", "json: cannot unmarshal string into field urls of type array"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = unmarshal<Notice>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Json, ParseRejectsBadTextWithClearMessages) {
  auto empty = parse("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unexpected end of JSON input");
  for (const char* bad : {"{", "{\"a\":}", "[1,]", "{} x", "nul", "\"\\x\"", "01"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    // The rest of the message is the parser library's wording, so only our prefix is checked.
    EXPECT_TRUE(r.error().text().starts_with("json: ")) << r.error().text();
  }
  // The brackets balance, so depth is the only thing wrong: the 513th array fails, while the 512
  // below still parse.
  const std::string deep(kMaxDepth + 1, '[');
  auto d = parse(deep + std::string(kMaxDepth + 1, ']'));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text().find("nesting"), std::string::npos);
  EXPECT_TRUE(parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
}

TEST(Json, IndentedOutputPutsOneMemberPerLine) {
  // The empty list stays on one line, and the nested object's closing brace returns to the indent
  // of its own member.
  Object o{{"server", Value("https://a")},
           {"device_id", Value(3)},
           {"list", Value(Array{})},
           {"obj", Value(Object{{"k", Value(true)}})}};
  EXPECT_EQ(serialize_indented(Value(o), "  "),
            "{\n  \"server\": \"https://a\",\n  \"device_id\": 3,\n  \"list\": [],\n  \"obj\": {\n    \"k\": "
            "true\n  }\n}");
}

TEST(Json, ValueLookupAndParsedNumbersKeepTheirKinds) {
  auto v = parse(R"({"a":1,"A":2,"big":18446744073709551615,"neg":-1,"f":2.0})");
  ASSERT_TRUE(v);
  // find tries exact names first, so the later "A" does not shadow "a".
  EXPECT_EQ(v->find("a")->as_integer<int>(), 1);
  EXPECT_EQ(v->find("A")->as_integer<int>(), 2);
  EXPECT_EQ(v->find("big")->as_integer<std::uint64_t>(), 18446744073709551615ull);
  // big is 2^64 - 1, above the int64_t maximum. Further down, f stays a double although 2.0 is
  // whole, so as_integer gives nothing and as_double works.
  EXPECT_FALSE(v->find("big")->as_integer<std::int64_t>());
  EXPECT_FALSE(v->find("neg")->as_integer<unsigned>());
  EXPECT_FALSE(v->find("f")->as_integer<int>());
  EXPECT_EQ(v->find("f")->as_double(), 2.0);
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(Value(3).find("a"), nullptr);
}

}  // namespace
}  // namespace orbivane::base::json
