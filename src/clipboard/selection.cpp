/*
 * Turns the pieces of a selection into bounded, valid UTF-8 and hands long texts out to requestors
 * a chunk at a time. Add first settles a sequence left open by the piece before, decodes the rest
 * through put, which enforces the limit, and keeps a cut tail for the next call; Finish flushes
 * that tail. Transfers holds one entry per requestor and property: Start adds it, Next advances it
 * and Expire drops the stale ones. Time comes in from the caller, and nothing here locks.
 */
#include "clipboard/selection.hpp"

#include "base/utf.hpp"

#include <algorithm>
#include <utility>

namespace orbivane::clipboard::detail {

TextAssembler::TextAssembler(Charset charset, std::size_t max_units)
    : charset_(charset), max_units_(max_units) {}

void TextAssembler::put(std::string_view bytes, char32_t rune) {
  // The text ends at its first zero (what follows is padding or not text at all); the
  // rest is only drained.
  if (rune == 0) {
    full_ = true;
    return;
  }
  const std::size_t units = rune >= 0x10000 ? 2 : 1;
  // Checked before anything is appended, so a surrogate pair is never split: with a limit of 3,
  // "ab" uses two units, an emoji needs two more, and the text stays "ab".
  if (units_ + units > max_units_) {
    full_ = true;
    return;
  }
  units_ += units;
  // The size tells a malformed byte from a U+FFFD that really stood in the text: that one is three
  // bytes long and is copied as it is.
  if (rune == base::kReplacementChar && bytes.size() == 1) {
    base::append_utf8(text_, rune);  // a malformed byte
  } else {
    text_.append(bytes);
  }
}

void TextAssembler::decode(std::string_view s) {
  while (!s.empty() && !full_) {
    const base::DecodedRune d = base::decode_rune(s);
    put(s.substr(0, d.size), d.rune);
    s.remove_prefix(d.size);
  }
}

void TextAssembler::Add(std::string_view piece) {
  if (full_) return;
  if (charset_ == Charset::kLatin1) {
    std::string bytes;
    for (const char c : piece) {
      if (full_) return;
      bytes.clear();
      // Through unsigned char first, or a signed char 0xE9 would sign-extend instead of becoming
      // U+00E9.
      const auto rune = static_cast<char32_t>(static_cast<unsigned char>(c));
      base::append_utf8(bytes, rune);
      put(bytes, rune);
    }
    return;
  }
  // First the sequence the last piece left open, completed from this one's start.
  while (!pending_.empty() && !piece.empty() && !full_) {
    const std::size_t had = pending_.size();
    std::string probe = pending_;
    // Borrows only up to the four bytes a UTF-8 sequence can have; the piece itself is not
    // consumed yet.
    probe.append(piece.substr(0, 4 - had));
    if (base::incomplete_utf8_tail(probe) == probe.size()) {  // still open: the piece was too short
      pending_ = std::move(probe);
      piece = {};
      break;
    }
    const base::DecodedRune d = base::decode_rune(probe);
    put(std::string_view(probe).substr(0, d.size), d.rune);
    // With E4 pending and B8 AD 21 arriving, the decoded size is 3, so two bytes leave the piece.
    // With F0 9F pending and "a" arriving, only F0 is used up as malformed, and the loop tries 9F
    // against the same piece.
    if (d.size >= had) {
      piece.remove_prefix(d.size - had);
      pending_.clear();
    } else {
      pending_.erase(0, d.size);
    }
  }
  // An empty piece must return here, or the assignment below would wipe the bytes still pending.
  if (full_ || piece.empty()) return;
  const std::size_t tail = base::incomplete_utf8_tail(piece);
  decode(piece.substr(0, piece.size() - tail));
  if (!full_) pending_ = piece.substr(piece.size() - tail);
}

std::string TextAssembler::Finish() && {
  decode(std::exchange(pending_, {}));  // a sequence the text never completed
  return std::move(text_);
}

std::string ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const base::DecodedRune d = base::decode_rune(utf8);
    // A malformed byte decodes to U+FFFD, so it becomes '?' as well.
    out.push_back(d.rune <= 0xFF ? static_cast<char>(d.rune) : '?');
    utf8.remove_prefix(d.size);
  }
  return out;
}

std::string Repaired(std::string_view utf8) {
  if (base::valid_utf8(utf8)) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size() + 16);
  while (!utf8.empty()) {
    const base::DecodedRune d = base::decode_rune(utf8);
    if (d.rune == base::kReplacementChar && d.size == 1) {
      base::append_utf8(out, d.rune);
    } else {
      out.append(utf8.substr(0, d.size));
    }
    utf8.remove_prefix(d.size);
  }
  return out;
}

bool Transfers::Start(XId requestor, XId property, XId type, std::shared_ptr<const std::string> data,
                      base::TimePoint now) {
  const auto same = [&](const Transfer& t) { return t.requestor == requestor && t.property == property; };
  // Erasing before the count is checked lets a restart succeed in a full table.
  std::erase_if(list_, same);
  if (list_.size() >= limits_.max_count) return false;
  list_.push_back({requestor, property, type, std::move(data), 0, now + limits_.idle});
  return true;
}

std::optional<Transfers::Piece> Transfers::Next(XId requestor, XId property, base::TimePoint now) {
  const auto it = std::find_if(list_.begin(), list_.end(), [&](const Transfer& t) {
    return t.requestor == requestor && t.property == property;
  });
  if (it == list_.end()) return std::nullopt;
  const std::string& data = *it->data;
  // Ten bytes in chunks of 4 go out as 4, 4 and 2, and only the following call gives the empty
  // last piece.
  if (it->offset >= data.size()) {
    const XId type = it->type;
    list_.erase(it);
    return Piece{{}, type, true};
  }
  const std::size_t n = std::min(limits_.chunk, data.size() - it->offset);
  const Piece piece{std::string_view(data).substr(it->offset, n), it->type, false};
  it->offset += n;
  it->deadline = now + limits_.idle;
  return piece;
}

std::vector<XId> Transfers::Expire(base::TimePoint now) {
  std::vector<XId> dropped;
  for (auto it = list_.begin(); it != list_.end();) {
    if (it->deadline <= now) {
      dropped.push_back(it->requestor);
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
  // Has must see the table after the removals: a requestor with another transfer still running is
  // not reported.
  std::erase_if(dropped, [&](XId r) { return Has(r); });
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  return dropped;
}

std::optional<base::TimePoint> Transfers::Deadline() const {
  if (list_.empty()) return std::nullopt;
  // Next renews deadlines in place, so the order of the list says nothing about which comes first.
  return std::min_element(list_.begin(), list_.end(),
                          [](const Transfer& a, const Transfer& b) { return a.deadline < b.deadline; })
      ->deadline;
}

bool Transfers::Has(XId requestor) const {
  return std::any_of(list_.begin(), list_.end(), [&](const Transfer& t) { return t.requestor == requestor; });
}

}  // namespace orbivane::clipboard::detail
