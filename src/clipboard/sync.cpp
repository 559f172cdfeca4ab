#include "clipboard/sync.hpp"

#include <optional>
#include <utility>

namespace orbivane::clipboard {

Sync::Sync(std::shared_ptr<Clipboard> board, SendFn send)
    : board_(std::move(board)), send_(std::move(send)) {}

std::optional<std::string> Sync::read() {
  auto text = board_->GetText();
  if (!text) return std::nullopt;
  // Whatever follows a zero is not text any desktop would show.
  if (const auto zero = text->find('\0'); zero != std::string::npos) text->resize(zero);
  return std::move(*text);
}

void Sync::Run(const base::Context& ctx) {
  // What is on the clipboard at the start was not copied for this session. Until one
  // read succeeds, the first text seen is only taken as that start: a first read that
  // failed must not make the older text look new.
  bool started = false;
  auto start = [&](std::string text) {
    std::lock_guard lock(mu_);
    last_ = std::move(text);
    started = true;
  };
  if (auto text = read()) start(std::move(*text));

  base::Clock& clock = ctx.clock();
  base::TimePoint next = clock.now() + kPollEvery;
  while (!ctx.wait_until(next)) {
    // A tick that took long drops the ticks it missed.
    const base::TimePoint now = clock.now();
    do next += kPollEvery;
    while (next <= now);

    std::uint64_t applied = 0;
    {
      std::lock_guard lock(mu_);
      applied = applied_;
    }
    auto text = read();
    if (!text) continue;
    if (!started) {
      start(std::move(*text));
      continue;
    }
    if (text->empty()) continue;
    {
      std::lock_guard lock(mu_);
      // A text applied while this read ran may have replaced what it read: that older
      // text is no copy of this side's (a long read made it come back as one).
      if (*text == last_ || applied_ != applied) continue;
      last_ = *text;
    }
    if (!send_(*text)) return;
  }
}

void Sync::Apply(std::string_view text) {
  // A zero would cut the text on the way into most programs; refused whole, before the
  // clipboard is touched.
  if (text.empty() || text.find('\0') != std::string_view::npos) return;
  std::lock_guard lock(mu_);
  if (text == last_) return;
  if (board_->SetText(text)) {
    last_ = text;
    ++applied_;
  }
}

}  // namespace orbivane::clipboard
