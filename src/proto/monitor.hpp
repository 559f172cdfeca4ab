// The host's monitor list (type 11) and the controller's choice of monitor (type 12).
#pragma once

#include "proto/proto.hpp"

#include <vector>

namespace orbivane::proto {

struct Monitor {
  int Index = 0;
  std::string Name;
  int X = 0, Y = 0, W = 0, H = 0;  // desktop coordinates and size in pixels
  bool Primary = false;

  friend bool operator==(const Monitor&, const Monitor&) = default;
};
constexpr auto json_fields(std::type_identity<Monitor>) {
  using namespace base::json;
  return std::tuple{field("index", &Monitor::Index),
                    field("name", &Monitor::Name),
                    field("x", &Monitor::X),
                    field("y", &Monitor::Y),
                    field("w", &Monitor::W),
                    field("h", &Monitor::H),
                    field("primary", &Monitor::Primary)};
}

struct MonitorList {
  int Current = 0;  // index of the shared monitor
  std::vector<Monitor> Monitors;

  friend bool operator==(const MonitorList&, const MonitorList&) = default;
};
constexpr auto json_fields(std::type_identity<MonitorList>) {
  using namespace base::json;
  return std::tuple{field("current", &MonitorList::Current), field("monitors", &MonitorList::Monitors)};
}

base::Bytes EncodeMonitors(int current, std::span<const Monitor> monitors);
base::Result<MonitorList> DecodeMonitors(std::span<const std::uint8_t> frame);

// index: position in the host's monitor list.
base::Bytes EncodeMonitorSel(int index);
base::Result<int> DecodeMonitorSel(std::span<const std::uint8_t> frame);

}  // namespace orbivane::proto
