// The Linux icon's pieces: the drawn icon, and the two front ends (StatusNotifierItem,
// XEmbed) that the icon thread starts, one of them.
#pragma once

#include "tray/tray_internal.hpp"

#include <cairo.h>
#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orbivane::tray::detail {

// One size of the icon: ARGB32, not premultiplied, each pixel the bytes A, R, G, B.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// Draws the logo into the square (0, 0, size, size).
void DrawIcon(cairo_t* cr, double size);
// The icon at 22, 32 and 48 pixels.
std::vector<Pixmap> IconPixmaps();

// What a front end asks of the icon, on the icon's thread.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::string Tip() = 0;  // cut and valid
  virtual std::vector<MenuItem> Menu() = 0;
  virtual void Activate() = 0;      // status box or OnShow
  virtual void Choose(int id) = 0;  // a menu entry; unknown ids do nothing
};

// One icon on the desktop; destroying it (on the icon's thread) removes it.
class Frontend {
 public:
  virtual ~Frontend() = default;
  virtual void TipChanged() = 0;
};

// Both run on the icon's thread with ctx as its thread-default context; the error says
// why this kind of icon is not possible here.
base::Result<std::unique_ptr<Frontend>> StartSni(Host& host, GMainContext* ctx, int serial);
base::Result<std::unique_ptr<Frontend>> StartXEmbed(Host& host, GMainContext* ctx);

}  // namespace orbivane::tray::detail
