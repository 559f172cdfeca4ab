// An image in a shared memory segment that the X server writes pictures into
// (MIT-SHM), so a capture reads them without copying them through the socket.
#pragma once

#include "x11/connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <memory>

namespace orbivane::x11 {

// Used on its connection's thread; must not outlive the connection.
class SharedImage {
 public:
  // A width × height image of the depth and visual attached to the server; nothing when
  // shared memory does not work with it (e.g. it runs on another machine).
  static std::unique_ptr<SharedImage> Attach(Connection& conn, Visual* visual, int depth, int width, int height);
  ~SharedImage();
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  XImage* get() const { return image_; }

 private:
  explicit SharedImage(Connection& conn) : conn_(conn) {}

  Connection& conn_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};  // Xlib keeps its address in the image
};

}  // namespace orbivane::x11
