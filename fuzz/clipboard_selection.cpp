// The clipboard's selection code on arbitrary input. Text from another program, cut
// into arbitrary pieces, assembles to the same valid, bounded text as in one piece;
// and the table of outgoing incremental transfers, driven by arbitrary requestor
// events, stays bounded and hands every requestor exactly its data.
#include "clipboard/selection.hpp"

#include "base/utf.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace orbivane;
using clipboard::detail::Charset;
using clipboard::detail::TextAssembler;
using clipboard::detail::Transfers;

void check(bool ok) {
  // Unlike assert, this stays active in builds with NDEBUG.
  if (!ok) std::abort();
}

std::string assemble(Charset cs, std::size_t cap, const std::vector<std::string_view>& pieces) {
  TextAssembler a(cs, cap);
  for (const auto p : pieces) a.Add(p);
  // Finish is called on an rvalue and uses the assembler up, so each text gets its own.
  return std::move(a).Finish();
}

// Input: a flags byte, then pieces, each a length byte and that many bytes.
void texts(std::string_view in) {
  if (in.empty()) return;
  const auto flags = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  // Flags 0x0B, for example, mean Latin-1 with a cap of 5 units.
  const Charset cs = flags & 1 ? Charset::kLatin1 : Charset::kUtf8;
  const std::size_t cap = flags >> 1;  // 0 to 127 units: small enough to cut often
  std::vector<std::string_view> pieces;
  std::string whole;
  while (!in.empty()) {
    // Limited to what is left: a length of 200 with 3 bytes behind it gives a piece of 3. A length
    // byte at the very end gives an empty piece, and the loop still moves on by one.
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
    pieces.push_back(in.substr(1, n));
    whole.append(in.substr(1, n));
    in.remove_prefix(1 + n);
  }
  const std::string cut = assemble(cs, cap, pieces);
  // A cut may fall inside a multi-byte character, and that must not show in the result.
  check(cut == assemble(cs, cap, {whole}));
  check(base::valid_utf8(cut) && base::count_utf16_units(cut) <= cap);
  // The cap is now meant to be out of reach, so this is the whole text, and the capped one must be
  // a prefix of it.
  const std::string all = assemble(cs, whole.size() * 2 + 1, pieces);
  check(all.compare(0, cut.size(), cut) == 0);
  if (cs == Charset::kUtf8) {
    std::string repaired = clipboard::detail::Repaired(whole);
    // The assembled text is expected to end before the first NUL, so the reference is cut there
    // too.
    if (const auto zero = repaired.find('\0'); zero != std::string::npos) repaired.resize(zero);
    check(all == repaired);
  } else {
    check(base::count_runes(all) <= whole.size());
  }
}

// Input: operations of two bytes each.
void transfers(std::string_view in) {
  // Small limits that two-byte operations reach quickly: the longest data, 34 bytes, takes five
  // pieces and an empty last one.
  constexpr std::size_t kChunk = 7, kMax = 3;
  constexpr auto kIdle = std::chrono::seconds(5);
  Transfers table({kChunk, kMax, kIdle});
  // What the table should hold for one transfer, kept beside it and compared after each operation.
  struct Model {
    std::shared_ptr<const std::string> data;
    std::string got;
    base::TimePoint deadline;
  };
  std::map<std::pair<clipboard::detail::XId, clipboard::detail::XId>, Model> model;
  // Simulated time that moves only in case 2, so an input replays identically.
  base::TimePoint now{};
  for (; in.size() >= 2; in.remove_prefix(2)) {
    const auto op = static_cast<unsigned char>(in[0]), arg = static_cast<unsigned char>(in[1]);
    // Eight possible keys against room for three; arg 13 gives the key (1, 1).
    const std::pair<clipboard::detail::XId, clipboard::detail::XId> key{arg % 4, arg / 4 % 2};
    switch (op % 4) {
      case 0: {
        auto data = std::make_shared<const std::string>(std::string(arg / 8, 'x') + std::to_string(op));
        // A key already present may start again even when the table is full, since it replaces its
        // own entry.
        const bool room = model.contains(key) || model.size() < kMax;
        check(table.Start(key.first, key.second, 31, data, now) == room);
        if (room) model[key] = {data, "", now + kIdle};
        break;
      }
      case 1: {
        const auto piece = table.Next(key.first, key.second, now);
        const auto it = model.find(key);
        check(piece.has_value() == (it != model.end()));
        if (!piece) break;
        check(piece->type == 31);
        if (piece->last) {
          // The end is a separate empty piece, sent once all data has gone out; the entry then
          // disappears.
          check(piece->bytes.empty() && it->second.got == *it->second.data);
          model.erase(it);
        } else {
          check(!piece->bytes.empty() && piece->bytes.size() <= kChunk);
          it->second.got.append(piece->bytes);
          // Each piece taken renews the idle deadline.
          it->second.deadline = now + kIdle;
        }
        break;
      }
      // Up to 10.2 seconds, so one step can pass the 5 second limit.
      case 2: now += std::chrono::milliseconds(arg * 40); break;
      default: {
        const auto dropped = table.Expire(now);
        // A deadline equal to now has expired. Until this operation runs, an overdue transfer can
        // still continue.
        std::erase_if(model, [&](const auto& m) { return m.second.deadline <= now; });
        for (const auto r : dropped) check(!table.Has(r));
        break;
      }
    }
    check(table.size() == model.size() && table.size() <= kMax);
    for (const auto& [k, m] : model) check(table.Has(k.first));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  texts(in);
  transfers(in);
  return 0;
}
