#include "wire/wire.hpp"

namespace orbivane::wire {

namespace {

struct Envelope {
  std::string t;
};
constexpr auto json_fields(std::type_identity<Envelope>) {
  return std::tuple{base::json::field("t", &Envelope::t)};
}

// Decoding starts from an empty record, so a message without `t` does not
// pretend to be of the record's kind.
template <class T>
base::Result<T> decode(std::string_view message) {
  T out{};
  out.t.clear();
  if (auto r = base::json::unmarshal_into(message, out); !r) return base::fail(r.error());
  return out;
}

}  // namespace

base::Result<std::string> Kind(std::string_view message) {
  auto env = base::json::unmarshal<Envelope>(message);
  if (!env) return base::fail(env.error());
  return std::move(env->t);
}

std::string Encode(const Hello& msg) { return base::json::marshal(msg); }
std::string Encode(const Incoming& msg) { return base::json::marshal(msg); }

base::Result<Hello> DecodeHello(std::string_view message) { return decode<Hello>(message); }
base::Result<Incoming> DecodeIncoming(std::string_view message) { return decode<Incoming>(message); }

}  // namespace orbivane::wire
