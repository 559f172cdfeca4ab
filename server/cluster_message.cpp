/*
 * Turns a ClusterMessage into one line of space-separated fields and back; a deliver adds its text
 * after a newline. The first word names the kind, and decoding refuses the whole message if the
 * field count, a number or a name does not fit that kind. The text may hold spaces and newlines of
 * its own, since the split is made at the first newline.
 */
#include "server/cluster_message.hpp"

#include <fmt/core.h>

#include <charconv>
#include <vector>

namespace orbivane::server {

namespace {

// Five fields are enough to show that there are too many, as the longest header has four. Two
// spaces in a row give an empty field between them, which the checks on names and numbers then
// refuse.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty() && out.size() < 5) {
    const auto sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the field: "12x" stops at the x and is refused, as is a value too large
  // for T, or a minus sign when T is unsigned.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

bool ValidChannelName(std::string_view name) {
  if (name.empty() || name.size() > 63 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string EncodeClusterMessage(const ClusterMessage& m) {
  switch (m.kind) {
    case ClusterMessage::Kind::kDeliver:
      return fmt::format("deliver {} {} {}\n{}", m.request, m.reply_to, m.device_id, m.text);
    case ClusterMessage::Kind::kAck: return fmt::format("ack {} {}", m.request, m.delivered ? 1 : 0);
    case ClusterMessage::Kind::kDrop: return fmt::format("drop {} {}", m.device_id, m.channel);
    case ClusterMessage::Kind::kNotice: return fmt::format("notice {} {}", m.text, m.device_id);
  }
  return {};
}

std::optional<ClusterMessage> DecodeClusterMessage(std::string_view text) {
  const auto nl = text.find('\n');
  const auto f = fields(text.substr(0, nl));
  if (f.empty()) return std::nullopt;
  ClusterMessage m;
  // The newline is required even when the text after it is empty.
  if (f[0] == "deliver" && f.size() == 4 && nl != std::string_view::npos) {
    auto req = number<std::uint64_t>(f[1]);
    auto dev = number<std::int64_t>(f[3]);
    if (!req || !dev || !ValidChannelName(f[2])) return std::nullopt;
    m.kind = ClusterMessage::Kind::kDeliver;
    m.request = *req;
    m.reply_to = f[2];
    m.device_id = *dev;
    m.text = text.substr(nl + 1);
    return m;
  }
  // The other kinds have three fields and no newline, so "ack 1 1\n" ends here.
  if (nl != std::string_view::npos || f.size() != 3) return std::nullopt;
  if (f[0] == "ack") {
    auto req = number<std::uint64_t>(f[1]);
    if (!req || (f[2] != "0" && f[2] != "1")) return std::nullopt;
    m.kind = ClusterMessage::Kind::kAck;
    m.request = *req;
    m.delivered = f[2] == "1";
    return m;
  }
  if (f[0] == "drop") {
    auto dev = number<std::int64_t>(f[1]);
    auto channel = number<std::uint64_t>(f[2]);
    if (!dev || !channel) return std::nullopt;
    m.kind = ClusterMessage::Kind::kDrop;
    m.device_id = *dev;
    m.channel = *channel;
    return m;
  }
  if (f[0] == "notice") {
    auto subject = number<std::int64_t>(f[2]);
    const bool named = !f[1].empty() && f[1].size() <= 63 &&
                       f[1].find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
    if (!subject || !named) return std::nullopt;
    m.kind = ClusterMessage::Kind::kNotice;
    m.text = f[1];
    m.device_id = *subject;
    return m;
  }
  return std::nullopt;
}

}  // namespace orbivane::server
