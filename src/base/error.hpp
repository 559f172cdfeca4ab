// Errors as values: a text, an optional wrapped cause, an optional identity and an
// optional typed payload. Cheap to copy (shared, immutable state).
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orbivane::base {

// Identity of a distinguished error that callers compare. Define one per error as a
// namespace-scope constant; identities compare by address.
class ErrorId {
 public:
  explicit constexpr ErrorId(std::string_view name) : name_(name) {}
  ErrorId(const ErrorId&) = delete;
  ErrorId& operator=(const ErrorId&) = delete;
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class Error {
 public:
  explicit Error(std::string text);
  // A wrapping error: text is the whole message (it normally ends with the cause's
  // text); the cause stays reachable for is() and find().
  Error(std::string text, Error cause);

  const std::string& text() const { return impl_->text; }
  const Error* cause() const { return impl_->cause.get(); }
  const ErrorId* id() const { return impl_->id; }

  // Copies of this error carrying an identity or a typed payload.
  Error with_id(const ErrorId& id) const;
  template <class T>
  Error with_payload(T value) const {
    return with_any(std::any(std::move(value)));
  }

  friend bool is(const Error& err, const ErrorId& id);
  template <class T>
  friend const T* find(const Error& err);

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Error> cause;
    const ErrorId* id = nullptr;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  Error with_any(std::any payload) const;

  std::shared_ptr<const Impl> impl_;
};

// True when err or any error in its cause chain has identity id.
bool is(const Error& err, const ErrorId& id);

// The first payload of type T in err's cause chain, or nullptr.
template <class T>
const T* find(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* p = std::any_cast<T>(&e->impl_->payload)) return p;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// Formatted error texts.
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}

// A formatted error that wraps cause; the format's last placeholder receives the
// cause's text:  wrapf(err, "打开日志 {} 失败: {}", path)
template <class... A>
Error wrapf(Error cause, fmt::format_string<A..., const std::string&> f, A&&... a) {
  std::string text = fmt::format(f, std::forward<A>(a)..., cause.text());
  return Error(std::move(text), std::move(cause));
}

// An error from the operating system's error number, in the form
// "OP PATH: reason" (or "OP: reason" without a path). Its payload is the errno.
struct SysErrno {
  int code;
};
Error sys_error(std::string_view op, std::string_view path, int errnum);
Error sys_error(std::string_view op, int errnum);

// An error whose text is the identity's name, carrying that identity.
Error identified(const ErrorId& id);

// Returned by operations on a file or writer that was closed.
extern const ErrorId ErrClosed;
Error closed_error();

}  // namespace orbivane::base

// "{}" of an error is its text (%v in the system's formats).
template <>
struct fmt::formatter<orbivane::base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const orbivane::base::Error& e, fmt::format_context& ctx) const {
    return std::copy(e.text().begin(), e.text().end(), ctx.out());
  }
};
