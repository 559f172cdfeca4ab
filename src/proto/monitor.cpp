/*
 * Carries the monitor list and the monitor choice as JSON bodies behind the common header. Both
 * decoders go through the same header check, each with its own error texts, and pass JSON errors
 * on unchanged.
 */
#include "proto/monitor.hpp"

namespace orbivane::proto {

namespace {

struct MonitorSel {
  int Index = 0;
};
constexpr auto json_fields(std::type_identity<MonitorSel>) {
  return std::tuple{base::json::field("index", &MonitorSel::Index)};
}

// Covers length, magic and type; the version byte is not compared. The length check must come
// first, since frame[3] and the later body view rely on 16 bytes being there.
base::Result<void> checkFrame(std::span<const std::uint8_t> frame, std::uint8_t type, const char* shortText,
                              const char* otherText) {
  if (frame.size() < kHeaderSize) return base::fail(shortText);
  if (!detail::hasMagic(frame) || frame[3] != type) return base::fail(otherText);
  return {};
}

}  // namespace

base::Bytes EncodeMonitors(int current, std::span<const Monitor> monitors) {
  return encodeJSONFrame(TypeMonitors, MonitorList{current, {monitors.begin(), monitors.end()}});
}

base::Result<MonitorList> DecodeMonitors(std::span<const std::uint8_t> frame) {
  if (auto r = checkFrame(frame, TypeMonitors, "显示器帧长度不足", "不是显示器列表帧"); !r) {
    return base::fail(r.error());
  }
  MonitorList out;
  if (auto r = base::json::unmarshal_into(detail::body(frame), out); !r) return base::fail(r.error());
  return out;
}

base::Bytes EncodeMonitorSel(int index) { return encodeJSONFrame(TypeMonitorSelect, MonitorSel{index}); }

base::Result<int> DecodeMonitorSel(std::span<const std::uint8_t> frame) {
  if (auto r = checkFrame(frame, TypeMonitorSelect, "显示器切换帧长度不足", "不是显示器切换帧"); !r) {
    return base::fail(r.error());
  }
  // Starts at index 0, which is also the result when the JSON object has no index member.
  MonitorSel out;
  if (auto r = base::json::unmarshal_into(detail::body(frame), out); !r) return base::fail(r.error());
  return out.Index;
}

}  // namespace orbivane::proto
