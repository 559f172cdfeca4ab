/*
 * Builds and queries errors whose state sits in a shared, immutable Impl. Adding an identity or
 * payload clones that Impl and changes the clone before it is published as const, so other holders
 * of the original see no change. Wrapping stores the cause as another Error, which forms the chain
 * that is() walks. The system-error builders add the errno as a payload, so callers can test the
 * number instead of the text.
 */
#include "base/error.hpp"

#include <cstring>

namespace orbivane::base {

const ErrorId ErrClosed("closed");

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), nullptr, nullptr, {}})) {}

Error::Error(std::string text, Error cause)
    : impl_(std::make_shared<Impl>(
          Impl{std::move(text), std::make_shared<const Error>(std::move(cause)), nullptr, {}})) {}

Error Error::with_id(const ErrorId& id) const {
  auto impl = std::make_shared<Impl>(*impl_);
  // Only the address is stored, so the ErrorId must outlive each error that carries it.
  impl->id = &id;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::with_any(std::any payload) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->payload = std::move(payload);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

bool is(const Error& err, const ErrorId& id) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Addresses are compared, not names: two ErrorIds with equal names are still different
    // identities.
    if (e->id() == &id) return true;
  }
  return false;
}

namespace {
std::string reason(int errnum) {
  // The C library's text, thread-safe on every platform.
  std::string out = std::generic_category().message(errnum);
  // Lower-case the first letter, as error texts read in the middle of a sentence.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      (out.size() < 2 || !(out[1] >= 'A' && out[1] <= 'Z'))) {
    // Reached only if the second character is not a capital, so a text that starts with an acronym
    // keeps its case.
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}
}  // namespace

Error sys_error(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, reason(errnum))).with_payload(SysErrno{errnum});
}

Error sys_error(std::string_view op, int errnum) {
  return Error(fmt::format("{}: {}", op, reason(errnum))).with_payload(SysErrno{errnum});
}

Error identified(const ErrorId& id) { return Error(std::string(id.name())).with_id(id); }

Error closed_error() { return Error("file already closed").with_id(ErrClosed); }

}  // namespace orbivane::base
