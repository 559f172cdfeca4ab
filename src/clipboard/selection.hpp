// The platform-free half of the X11 clipboard: text that arrives in pieces (one
// property, or the chunks of an incremental transfer) and the table of incremental
// transfers we send to other programs. Both are bounded whatever the other side does.
#pragma once

#include "base/clock.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::clipboard::detail {

// How the bytes of a selection's text are encoded: UTF8_STRING (and the text/plain
// kinds) or STRING.
enum class Charset { kUtf8, kLatin1 };

// Builds the text of a selection from its pieces, as at most max_units UTF-16 units of
// valid UTF-8. A UTF-8 sequence cut by a piece's end is completed by the next piece;
// malformed bytes become U+FFFD; a text over the limit is cut before the first
// character that does not fit, and a text ends at its first zero character. Once full
// (or ended), further pieces are ignored (the caller still drains them from the other
// program).
class TextAssembler {
 public:
  explicit TextAssembler(Charset charset, std::size_t max_units);

  void Add(std::string_view piece);
  bool full() const { return full_; }
  std::string Finish() &&;

 private:
  void put(std::string_view bytes, char32_t rune);
  void decode(std::string_view s);

  Charset charset_;
  std::size_t max_units_;
  std::size_t units_ = 0;
  bool full_ = false;
  std::string text_;
  std::string pending_;  // the start of a sequence that the last piece cut (at most 3 bytes)
};

// The text as STRING wants it: Latin-1, '?' for every character beyond U+00FF.
std::string ToLatin1(std::string_view utf8);
// The text as valid UTF-8 (each malformed byte becomes U+FFFD).
std::string Repaired(std::string_view utf8);

// An X resource id (Window, Atom), as Xlib spells it.
using XId = unsigned long;

// Incremental (INCR) transfers in progress, keyed by requestor window and property. A
// transfer advances one piece each time the requestor deletes the property; one that
// sees no deletion for `idle` is dropped. The table holds at most max_count transfers.
class Transfers {
 public:
  struct Limits {
    std::size_t chunk;      // bytes per piece, > 0
    std::size_t max_count;  // transfers at once
    base::Duration idle;    // a requestor that stops reading is dropped after this
  };
  struct Piece {
    std::string_view bytes;  // valid until the table next changes
    XId type;
    bool last;  // the empty piece that ends the transfer; it is gone from the table
  };

  explicit Transfers(Limits limits) : limits_(limits) {}

  // Starts (or restarts) the transfer of data to requestor's property; false when
  // the table is full.
  bool Start(XId requestor, XId property, XId type, std::shared_ptr<const std::string> data,
             base::TimePoint now);
  // What to write now that requestor deleted property; nothing when no transfer waits
  // there.
  std::optional<Piece> Next(XId requestor, XId property, base::TimePoint now);
  // Drops the transfers idle past their deadline; the requestors left without any.
  std::vector<XId> Expire(base::TimePoint now);
  // The earliest deadline, when there is a transfer.
  std::optional<base::TimePoint> Deadline() const;
  bool Has(XId requestor) const;
  std::size_t size() const { return list_.size(); }

 private:
  struct Transfer {
    XId requestor;
    XId property;
    XId type;
    std::shared_ptr<const std::string> data;
    std::size_t offset;
    base::TimePoint deadline;
  };

  Limits limits_;
  std::vector<Transfer> list_;  // a handful at most: a vector beats a map
};

}  // namespace orbivane::clipboard::detail
