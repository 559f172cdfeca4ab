/*
 * Places an XImage over a System V shared memory segment, has the X server attach the same
 * segment, and takes both apart at destruction. Creation goes from image header to segment, local
 * mapping and server attach, and each failure undoes the steps before it. image_ is set only at
 * the end, so it tells the destructor whether there is anything to release.
 */
#include "x11/shared_image.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>

namespace orbivane::x11 {

std::unique_ptr<SharedImage> SharedImage::Attach(Connection& conn, Visual* visual, int depth, int width,
                                                 int height) {
  Display* dpy = conn.get();
  std::unique_ptr<SharedImage> self(new SharedImage(conn));
  XShmSegmentInfo& info = self->info_;
  XImage* img = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (img == nullptr) return nullptr;
  // The size follows Xlib's row length, which may include padding beyond the pixels.
  const std::size_t size = static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(img->height);
  info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (info.shmid < 0) {
    XDestroyImage(img);
    return nullptr;
  }
  void* addr = shmat(info.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(info.shmid, IPC_RMID, nullptr);
    XDestroyImage(img);
    return nullptr;
  }
  info.shmaddr = img->data = static_cast<char*>(addr);
  info.readOnly = False;
  conn.clear();
  XShmAttach(dpy, &info);
  // XShmAttach only queues a request; a refusal becomes visible after this round trip, which must
  // also precede the segment's removal.
  const auto err = conn.sync();
  // From here the segment disappears with its last user, whatever becomes of us.
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (err) {
    img->data = nullptr;
    XDestroyImage(img);
    shmdt(addr);
    return nullptr;
  }
  self->image_ = img;
  return self;
}

SharedImage::~SharedImage() {
  if (image_ == nullptr) return;  // never attached
  if (!conn_.lost()) XShmDetach(conn_.get(), &info_);
  image_->data = nullptr;  // the mapping is released by shmdt, not by Xlib
  XDestroyImage(image_);
  shmdt(info_.shmaddr);
}

}  // namespace orbivane::x11
