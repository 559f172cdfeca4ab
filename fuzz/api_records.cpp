// The REST answers: arbitrary bytes decoded as every answer record never crash, and
// whatever decodes encodes to JSON that decodes to the same record; an error body
// always yields a message unless the status has no reason phrase either.
#include "api/api.hpp"
#include "api/timestamp.hpp"

#include <cstdlib>

namespace {

namespace api = orbivane::api;
namespace json = orbivane::base::json;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void roundTrip(std::string_view text) {
  auto r = json::unmarshal<T>(text);
  if (!r) return;
  auto back = json::unmarshal<T>(json::marshal(*r));
  check(back && *back == *r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<api::User>(text);
  roundTrip<api::Auth>(text);
  roundTrip<api::Device>(text);
  roundTrip<api::DeviceToken>(text);
  roundTrip<api::Password>(text);
  roundTrip<api::Features>(text);
  roundTrip<api::Policy>(text);
  roundTrip<api::ICEServer>(text);
  roundTrip<api::Session>(text);
  roundTrip<api::DeviceList>(text);

  for (std::int64_t status : {400, 418, 502, 599}) {
    const api::APIError e = api::APIErrorFromAnswer(status, text);
    check(!e.Message.empty() || api::StatusText(e.Status).empty());
    check(!e.text().empty());
  }

  if (auto t = api::ParseRFC3339(text)) {
    auto again = api::ParseRFC3339(t->String());
    check(again && *again == *t);
  }
  return 0;
}
