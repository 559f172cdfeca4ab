// Helpers shared by the frame tests.
#pragma once

#include "proto/proto.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace orbivane::proto::testing {

// A 16-byte header with the given bytes 0..3 and zero type-specific bytes.
inline base::Bytes Header(std::uint8_t type, std::uint8_t version = kVersion, std::uint8_t m0 = kMagic0,
                          std::uint8_t m1 = kMagic1) {
  base::Bytes b(kHeaderSize, 0);
  b[0] = m0;
  b[1] = m1;
  b[2] = version;
  b[3] = type;
  return b;
}

inline base::Bytes Cat(base::Bytes a, std::initializer_list<std::uint8_t> more) {
  a.insert(a.end(), more);
  return a;
}

inline base::Bytes Cat(base::Bytes a, std::string_view more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

inline std::string Text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }
// The payload of a frame, as text.
inline std::string BodyText(std::span<const std::uint8_t> frame) { return Text(frame.subspan(kHeaderSize)); }

// The error text of a result, "" when it succeeded.
template <class R>
std::string ErrorText(const R& r) {
  return r ? std::string() : r.error().text();
}

}  // namespace orbivane::proto::testing
