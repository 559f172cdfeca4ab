#include "client/frame_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace orbivane::client {

const base::ErrorId ErrMissingKeyframe{"缺少关键帧"};

namespace {

base::Error missingKeyframe() { return base::Error("缺少关键帧").with_id(ErrMissingKeyframe); }

std::size_t offset(const codec::Picture& p, int x, int y) {
  return (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.W) + static_cast<std::size_t>(x)) * 4;
}

// Replaces the pixels of dst under src placed at (x, y), cut at dst's edges.
void drawInto(codec::Picture& dst, const codec::Picture& src, int x, int y) {
  const std::int64_t x0 = std::max(x, 0), y0 = std::max(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + src.W, dst.W);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + src.H, dst.H);
  if (x0 >= x1 || y0 >= y1) return;
  const std::size_t rowBytes = static_cast<std::size_t>(x1 - x0) * 4;
  for (std::int64_t row = y0; row < y1; ++row) {
    std::memcpy(dst.RGBA.data() + offset(dst, static_cast<int>(x0), static_cast<int>(row)),
                src.RGBA.data() + offset(src, static_cast<int>(x0 - x), static_cast<int>(row - y)), rowBytes);
  }
}

}  // namespace

FrameBuffer::FrameBuffer(VideoDecoderFactory newDecoder, std::int64_t maxPixels)
    : newDecoder_(newDecoder ? std::move(newDecoder) : VideoDecoderFactory(video::NewDecoder)),
      maxPixels_(maxPixels) {}

FrameBuffer::~FrameBuffer() {
  if (dec_) dec_->Close();
}

bool FrameBuffer::stale(std::uint32_t seq) const { return gotAny_ && seq != 0 && lastSeq_ >= seq; }

base::Result<void> FrameBuffer::resize(int w, int h) {
  if (w < 0 || h < 0 || std::int64_t{w} * h > maxPixels_) {
    return base::fail(base::errorf("画面尺寸 {}x{} 超出上限", w, h));
  }
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  width_ = w;
  height_ = h;
  front_.emplace(codec::Picture{w, h, base::Bytes(n)});
  back_.emplace(codec::Picture{w, h, base::Bytes(n)});
  behind_.reset();
  gotAny_ = false;
  return {};
}

base::Result<void> FrameBuffer::drawJPEG(std::span<const std::uint8_t> jpeg, int x, int y) {
  auto r = decodeInto(jpeg, x, y);
  // TurboJPEG leaves a handle half-way through a header after some errors, and the
  // next header then reads as 0×0: start the next JPEG on a fresh one.
  if (!r) jpeg_ = codec::JpegDecoder();
  return r;
}

base::Result<void> FrameBuffer::decodeInto(std::span<const std::uint8_t> jpeg, int x, int y) {
  auto info = jpeg_.Header(jpeg);
  if (!info) return base::fail(info.error());
  const int jw = info->W, jh = info->H;
  if (jw <= 0 || jh <= 0) return base::fail(base::errorf("JPEG 尺寸 {}x{} 无效", jw, jh));
  codec::Picture& dst = *back_;
  {
    const std::int64_t x0 = std::max(x, 0), y0 = std::max(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + jw, dst.W);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + jh, dst.H);
    if (x0 < x1 && y0 < y1)
      drawn_.push_back({static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                        static_cast<int>(y1 - y0)});
  }
  // The usual case: the JPEG lies inside the picture and is decoded in place.
  if (x >= 0 && y >= 0 && std::int64_t{x} + jw <= dst.W && std::int64_t{y} + jh <= dst.H) {
    return jpeg_.DecodeRGBA(jpeg, jw, jh, dst.RGBA.data() + offset(dst, x, y), dst.W * 4);
  }
  // It reaches past the edge: decode it whole, then draw the part that fits.
  if (std::int64_t{jw} * jh > maxPixels_) {
    return base::fail(base::errorf("JPEG 尺寸 {}x{} 超出上限", jw, jh));
  }
  codec::Picture src{jw, jh, base::Bytes(static_cast<std::size_t>(jw) * static_cast<std::size_t>(jh) * 4)};
  if (auto r = jpeg_.DecodeRGBA(jpeg, jw, jh, src.RGBA.data(), jw * 4); !r) return r;
  drawInto(dst, src, x, y);
  return {};
}

void FrameBuffer::present(std::uint32_t seq) {
  std::swap(*front_, *back_);
  gotAny_ = true;
  lastSeq_ = seq;
}

// Makes the back picture equal to the front one.
void FrameBuffer::catchUp() {
  if (!behind_) {
    std::ranges::copy(front_->RGBA, back_->RGBA.begin());
    return;
  }
  for (const area& a : *behind_) {
    const std::size_t rowBytes = static_cast<std::size_t>(a.w) * 4;
    for (int row = a.y; row < a.y + a.h; ++row)
      std::memcpy(back_->RGBA.data() + offset(*back_, a.x, row), front_->RGBA.data() + offset(*front_, a.x, row),
                  rowBytes);
  }
}

base::Result<bool> FrameBuffer::Apply(const proto::DecodedFrame& frame) {
  std::unique_lock lock(mu_);
  if (stale(frame.Seq)) return false;
  const codec::Frame& f = frame.Frame;
  if (!back_ || width_ != f.W || height_ != f.H) {
    if (auto r = resize(f.W, f.H); !r) return base::fail(r.error());
  }
  drawn_.clear();
  if (f.Full) {
    // Whatever it does to the back picture, it is not known to match the front after.
    behind_.reset();
    if (auto r = drawJPEG(f.JPEG, 0, 0); !r) return base::fail(base::wrapf(r.error(), "整帧解码失败: {}"));
    present(frame.Seq);
    return true;
  }
  if (!gotAny_) return base::fail(missingKeyframe());
  // The tiles land on the latest complete picture.
  catchUp();
  behind_ = std::vector<area>{};
  for (const codec::Tile& t : f.Tiles) {
    if (auto r = drawJPEG(t.JPEG, t.X, t.Y); !r) {
      behind_ = std::move(drawn_);  // the back picture is the front one but for these
      drawn_ = {};
      return base::fail(base::wrapf(r.error(), "脏块解码失败: {}"));
    }
  }
  present(frame.Seq);
  behind_ = std::move(drawn_);
  drawn_ = {};
  return true;
}

base::Result<bool> FrameBuffer::ApplyH264(const proto::H264Frame& frame) {
  std::unique_lock lock(mu_);
  if (stale(frame.Seq)) return false;
  if (!dec_) {
    auto made = newDecoder_(frame.SeqHeader, frame.W, frame.H);
    if (!made) return base::fail(made.error());
    if (!*made) return base::fail("H.264 解码器未初始化");
    dec_ = std::move(*made);
  }
  auto pic = dec_->Decode(frame.AU, frame.SeqHeader, frame.W, frame.H);
  if (!pic) return base::fail(pic.error());
  if (!*pic) return false;
  const codec::Picture& p = **pic;
  if (!back_ || p.W != width_ || p.H != height_) {
    if (auto r = resize(p.W, p.H); !r) return base::fail(r.error());
  }
  const std::size_t n = std::min(p.RGBA.size(), back_->RGBA.size());
  std::copy_n(p.RGBA.begin(), n, back_->RGBA.begin());
  behind_.reset();
  present(frame.Seq);
  return true;
}

void FrameBuffer::Close() {
  std::unique_lock lock(mu_);
  if (dec_) {
    dec_->Close();
    dec_.reset();
  }
}

}  // namespace orbivane::client
