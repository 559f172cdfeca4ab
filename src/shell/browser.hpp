// The browser transport: the page and a WebSocket for the bridge on a loopback port,
// for machines without a desktop window and for the tests.
//
// Only loopback addresses are accepted for listening. Every request must name this
// server in its Host header (127.0.0.1:PORT, localhost:PORT or [::1]:PORT); the
// WebSocket at /bridge also needs the run's 256-bit token (?token=…, from the address's
// fragment) and, when the browser sends one, an Origin of this same server. Anything
// else is refused (403) before the bridge sees it.
#pragma once

#include "base/error.hpp"
#include "shell/bridge.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace orbivane::shell {

class BrowserBridge {
 public:
  // listen: "127.0.0.1:PORT" (port 0 = any free one), "[::1]:PORT" or "localhost:PORT".
  // The bridge must outlive the server.
  static base::Result<std::unique_ptr<BrowserBridge>> Start(std::string_view listen, Bridge& bridge);
  // Stops listening and ends every page's connection.
  ~BrowserBridge();
  BrowserBridge(const BrowserBridge&) = delete;
  BrowserBridge& operator=(const BrowserBridge&) = delete;

  // "127.0.0.1:43117".
  std::string Address() const;
  // "http://127.0.0.1:43117/#<token>": what a browser opens.
  std::string Url() const;
  // The token alone (64 hex digits).
  std::string Token() const;

  struct Impl;

 private:
  explicit BrowserBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbivane::shell
