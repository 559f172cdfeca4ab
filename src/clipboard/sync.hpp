// One side's clipboard synchronisation in a session: polls the local clipboard and
// sends new text to the other side, and writes the other side's text into the local
// clipboard without sending it straight back. The host and the controller each run
// one per session.
//
// Threads: Run on a thread of its own, Apply from the session's reader. The text last
// seen is compared and updated under one lock, which Apply also holds across its
// clipboard write; the send is always made outside it, so a slow or stalled send
// never holds up Apply.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "clipboard/clipboard.hpp"

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orbivane::clipboard {

// Between two looks at the local clipboard.
inline constexpr base::Duration kPollEvery = std::chrono::milliseconds(700);

class Sync {
 public:
  // Ships one text to the other side; an error ends Run.
  using SendFn = std::function<base::Result<void>(std::string_view text)>;

  Sync(std::shared_ptr<Clipboard> board, SendFn send);
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // Sends every new text of the local clipboard until ctx ends (ticking on ctx's
  // clock) or a send fails. What the clipboard holds when it starts is not sent.
  void Run(const base::Context& ctx);
  // Puts text from the other side on the local clipboard. Empty text, text with a zero
  // character and text equal to the last one seen are left alone; a failed write is
  // dropped (the same text is written again when it comes again).
  void Apply(std::string_view text);

 private:
  // The clipboard's text up to its first zero character; nothing on a read error.
  std::optional<std::string> read();

  const std::shared_ptr<Clipboard> board_;
  const SendFn send_;
  std::mutex mu_;
  std::string last_;  // under mu_: the text last seen on, or put on, the local clipboard
  std::uint64_t applied_ = 0;  // under mu_: texts put on the clipboard by Apply
};

}  // namespace orbivane::clipboard
