/*
 * Runs one screen picture through capture, encoding, JPEG decoding and PNG writing, each stage
 * feeding the next. The first failure ends the run with its error, so the success line appears
 * only after the file has been closed. The saved picture is the decoded one, so it shows what the
 * JPEG step did to the screen.
 */
#include "app/selftest.hpp"

#include "base/file.hpp"
#include "codec/codec.hpp"
#include "codec/png.hpp"
#include "screen/capture.hpp"

#include <fmt/core.h>

namespace orbivane::app {

namespace {

// The frame's fields, for the complaint that it was not a whole picture.
std::string describe(const std::optional<codec::Frame>& f) {
  if (!f) return "<nil>";
  return fmt::format("&{{W:{} H:{} Full:{} JPEG:[{} 字节] Tiles:[{} 块] DirtyRatio:{}}}", f->W, f->H, f->Full,
                     f->JPEG.size(), f->Tiles.size(), f->DirtyRatio);
}

}  // namespace

base::Result<void> runSelfTest(const std::string& path, base::Writer& out) {
  auto cap = screen::New();
  if (!cap) return base::fail(cap.error());
  // Closes the capturer on every return path; being declared after cap, it is destroyed first,
  // while the capturer still exists.
  struct CloseCapturer {
    screen::Capturer& c;
    ~CloseCapturer() { c.Close(); }
  } closeCap{**cap};

  const auto [w, h] = (*cap)->Size();
  auto pixels = (*cap)->Grab();
  if (!pixels) return base::fail(pixels.error());

  codec::Encoder enc(60, 0.35, w, h);
  auto frame = enc.Encode(pixels->data(), w, h, w * 4);
  if (!frame) return base::fail(frame.error());
  // A new encoder has no earlier picture to compare with, so a missing or partial first frame
  // counts as a failure.
  if (!*frame || !(*frame)->Full)
    return base::fail(base::errorf("首帧应当整帧发送，实际 {}", describe(*frame)));
  const codec::Frame& full = **frame;

  auto pic = codec::DecodeJPEG(full.JPEG, full.W, full.H);
  if (!pic) return base::fail(base::wrapf(pic.error(), "解码自己编的 JPEG 失败: {}"));

  auto file = base::File::Open(
      path, base::File::kRead | base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0666);
  if (!file) return base::fail(file.error());
  auto png = codec::EncodePNG(*pic);
  if (!png) return base::fail(png.error());
  if (auto n = file->Write(std::string_view(reinterpret_cast<const char*>(png->data()), png->size())); !n) {
    return base::fail(n.error());
  }
  // Closed explicitly so that an error at close is reported instead of success.
  if (auto r = file->Close(); !r) return r;

  // Index of the centre pixel at 4 bytes each: for 1920x1080 it is (540 * 1920 + 960) * 4 =
  // 4151040.
  const std::size_t at = (static_cast<std::size_t>(h / 2) * pic->W + static_cast<std::size_t>(w / 2)) * 4;
  (void)out.Write(fmt::format("抓屏成功：{}x{}，JPEG {} KB，中心像素 #{:02X}{:02X}{:02X}，已写入 {}\n", w, h,
                              full.JPEG.size() / 1024, pic->RGBA[at], pic->RGBA[at + 1], pic->RGBA[at + 2],
                              path));
  return {};
}

}  // namespace orbivane::app
