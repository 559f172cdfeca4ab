// The parts of a host session that live beside the capture loop: clipboard sync,
// privacy screen, recording and virtual displays. Each is a small interface the
// session drives; the desktop makes them (a session without one of them runs
// without that feature).
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "link/relay.hpp"
#include "logging/log.hpp"
#include "proto/vdisplay.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orbivane::host {

using link::SendFrameFn;

// Keeps the two clipboards in step for one session.
class ClipboardSync {
 public:
  virtual ~ClipboardSync() = default;
  // Polls the local clipboard and sends changes until ctx ends (on its own thread).
  virtual void Run(const base::Context& ctx) = 0;
  // Text the controller copied (inbound reader thread).
  virtual void Apply(std::string_view text) = 0;
};

// The privacy screen over the host's monitors.
class PrivacyShield {
 public:
  virtual ~PrivacyShield() = default;
  virtual void Set(bool on) = 0;
  virtual void Close() = 0;
};

// Recording of the shared screen on the host.
class SessionRecorder {
 public:
  virtual ~SessionRecorder() = default;
  // Starts or stops; the state afterwards and, when stopping, the finished file.
  virtual std::pair<bool, std::string> Set(bool on) = 0;
  // Every captured picture while the session runs (loop thread).
  virtual void Feed(std::span<const std::uint8_t> pixels, int width, int height, int stride) = 0;
  // Whether pictures are wanted now (a start pending or a file open): only then does the
  // loop look at a still screen at the capture rate.
  virtual bool Recording() const { return true; }
  virtual void Close() = 0;
};

// What a virtual-display request did: the report for the controller, and the display
// it attached or detached (empty when none), so that a session takes back what it added.
struct VDisplayChange {
  proto::VDisplayState State;
  std::string Attached;
  std::string Detached;
};

// The virtual displays of the host.
class VirtualDisplays {
 public:
  virtual ~VirtualDisplays() = default;
  virtual proto::VDisplayState Snapshot() = 0;
  virtual VDisplayChange Apply(std::string_view op, logging::Logger* logger) = 0;
  // Detaches that display (a session ending takes its own ones back).
  virtual base::Result<void> Detach(std::string_view name) = 0;
};

}  // namespace orbivane::host
