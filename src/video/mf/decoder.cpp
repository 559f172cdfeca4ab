/*
 * Drives an H.264 decoder transform and converts its NV12 output to BGRA. NewDecoder sets up a
 * candidate's types and starts its stream; after that Decode feeds one access unit and drains
 * until a picture comes or nothing is left to do. Draining also negotiates the output type, so a
 * size change is handled inside the Decode call that meets it. Pictures share one buffer, bgra_,
 * whose size resize keeps in step with width_ and height_. Once closed_ is set, Decode and
 * SetSequenceHeader fail before reaching the transform.
 */
#include "video/mf/decoder.hpp"

#include <algorithm>

#include "yuv/yuv.hpp"

#include <fmt/format.h>

namespace orbivane::video::mf {

namespace {

// A full luma plane plus half as much interleaved chroma: 16x16 needs 256 + 128 = 384 bytes.
std::size_t nv12Bytes(int w, int h) {
  return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 / 2;
}

bool isNV12(const MediaType& t) {
  auto sub = t.GetGUID(kMTSubtype);
  return sub && *sub == kVideoFormatNV12;
}

bool sizeIs(const MediaType& t, int w, int h) {
  auto size = t.frameSize();
  // Compares in 64 bits so that a large unsigned size can't turn into a negative int.
  return size && static_cast<std::int64_t>(size->first) == w && static_cast<std::int64_t>(size->second) == h;
}

}  // namespace

Decoder::Decoder(TransformPtr tf, int width, int height, std::string name, bool hardware)
    : tf_(std::move(tf)), width_(width), height_(height), name_(std::move(name)), hardware_(hardware) {}

Decoder::~Decoder() { Close(); }

// Rounds down to even sizes, so 33x21 becomes 32x20, and ignores a size that ends up empty.
// Reallocating invalidates the span of a DecodedFrame handed out earlier.
void Decoder::resize(int w, int h) {
  w &= ~1;
  h &= ~1;
  if (w <= 0 || h <= 0) return;
  // The constructor sets the size without allocating, so an equal size counts as done only once
  // the buffer exists.
  if (w == width_ && h == height_ && !bgra_.empty()) return;
  width_ = w;
  height_ = h;
  bgra_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
}

base::Result<void> Decoder::setInput(std::span<const std::uint8_t> sequenceHeader, int w, int h) {
  // Negative sizes are clamped to 0, which stands for unknown.
  MediaType t = videoType(kVideoFormatH264, static_cast<std::uint32_t>(std::max(w, 0)),
                          static_cast<std::uint32_t>(std::max(h, 0)));
  if (!sequenceHeader.empty()) t.SetBlob(kMTMpegSequenceHeader, sequenceHeader);
  if (auto r = setInputType(*tf_, 0, t); !r)
    return base::fail(
        base::wrapf(r.error(), "设置 H.264 输入类型失败（seqHeader={} 字节）: {}", sequenceHeader.size()));
  return {};
}

// Takes the NV12 type of exactly w x h wherever it is in the list, else the first NV12 type. With
// 64x48 and 32x32 on offer, 32x32 picks the second and an unknown size the first.
base::Result<void> Decoder::pickOutputType(int w, int h) {
  std::optional<MediaType> fallback;
  for (std::uint32_t i = 0; i < 32; ++i) {
    auto t = getOutputAvailableType(*tf_, 0, i);
    if (!t) break;
    if (!isNV12(*t)) continue;
    if (w > 0 && h > 0 && sizeIs(*t, w, h)) {
      auto r = setOutputType(*tf_, 0, *t);
      resize(w, h);
      return r;
    }
    if (!fallback) fallback = std::move(*t);
  }
  if (!fallback) return base::fail("解码器没有提供 NV12 输出类型");
  // A fallback without a usable size leaves the picture size alone; the cap of 65536 keeps the
  // values within int.
  if (auto size = fallback->frameSize(); size && size->first > 0 && size->second > 0)
    resize(static_cast<int>(std::min<std::uint32_t>(size->first, 1 << 16)),
           static_cast<int>(std::min<std::uint32_t>(size->second, 1 << 16)));
  return setOutputType(*tf_, 0, *fallback);
}

bool Decoder::outputMatches(int w, int h) {
  auto t = getCurrentOutputType(*tf_, 0);
  return t && isNV12(*t) && sizeIs(*t, w, h);
}

base::Result<void> Decoder::feed(std::span<const std::uint8_t> accessUnit) {
  auto s = makeSampleWithData(accessUnit);
  if (!s) return base::fail(s.error());
  // Input is retried once, whatever drain reports short of an error; a second refusal goes to the
  // caller. A picture dropped in between still counts in decoded_.
  auto r = processInput(*tf_, 0, s->sample);
  if (!r && Is(r.error(), kNotAccepting)) {
    // Make room: the picture the transform still holds is dropped.
    if (auto d = drain(); !d) return base::fail(d.error());
    r = processInput(*tf_, 0, s->sample);
  }
  return r;
}

// Asks for one output. kTryAgain means an output type was just set and a further call may give a
// picture; kNothing ends the caller's loop.
base::Result<Decoder::Drained> Decoder::drain() {
  auto out = processOutput(*tf_, nv12Bytes(width_, height_));
  if (!out) {
    if (Is(out.error(), kTypeNotSet))
      return pickOutputType(width_, height_) ? Drained::kTryAgain : Drained::kNothing;
    if (Is(out.error(), kStreamChange)) {
      // With the right type still set there is nothing to renegotiate, so this call ends without a
      // picture.
      if (outputMatches(width_, height_)) return Drained::kNothing;
      return pickOutputType(width_, height_) ? Drained::kTryAgain : Drained::kNothing;
    }
    return base::fail(out.error());
  }
  if (!*out) return Drained::kNothing;
  auto bytes = sampleBytes(**out);
  out->reset();
  if (!bytes) return base::fail(bytes.error());
  if (bytes->empty()) return Drained::kNothing;

  int w = width_, h = height_;
  // The transform's current type decides the size; the stored one serves only when that type can't
  // be read or has no size.
  if (auto t = getCurrentOutputType(*tf_, 0); t) {
    if (auto size = t->frameSize(); size && size->first > 0 && size->second > 0) {
      w = static_cast<int>(std::min<std::uint32_t>(size->first, 1 << 16));
      h = static_cast<int>(std::min<std::uint32_t>(size->second, 1 << 16));
    }
  }
  if (w >= 2 && h >= 2) resize(w, h);
  // Computed after resize, from the even size. Extra bytes are accepted, but 100 bytes for a 16x16
  // picture fail against 384.
  const std::size_t need = nv12Bytes(width_, height_);
  if (bytes->size() < need) return base::fail(base::errorf("解码输出不足一帧: {} < {}", bytes->size(), need));
  if (auto r = yuv::NV12ToBGRA(bgra_, *bytes, width_, height_); !r) return base::fail(r.error());
  ++decoded_;
  return Drained::kPicture;
}

base::Result<std::optional<DecodedFrame>> Decoder::Decode(std::span<const std::uint8_t> accessUnit) {
  if (closed_) return base::fail("解码器已关闭");
  if (accessUnit.empty()) return std::nullopt;
  if (auto r = feed(accessUnit); !r) return base::fail(r.error());
  // A type request followed by a picture takes two rounds; the bound stops a transform that keeps
  // asking for types.
  for (int i = 0; i < 4; ++i) {
    auto d = drain();
    if (!d) return base::fail(d.error());
    if (*d == Drained::kPicture) return DecodedFrame{bgra_, width_, height_};
    if (*d == Drained::kNothing) break;
  }
  return std::nullopt;
}

base::Result<void> Decoder::SetSequenceHeader(std::span<const std::uint8_t> sequenceHeader, int width,
                                              int height) {
  if (closed_) return base::fail("解码器已关闭");
  // The flush discards what the transform holds of the old stream. The input type comes before the
  // output type because the available outputs depend on it.
  if (auto r = processMessage(*tf_, kMessageCommandFlush); !r) return r;
  if (auto r = setInput(sequenceHeader, width, height); !r) return r;
  if (auto r = pickOutputType(width, height); !r) return r;
  return processMessage(*tf_, kMessageNotifyStartOfStream);
}

void Decoder::Close() {
  if (closed_) return;
  // Set before the messages, whose failures are ignored, so a second call, such as the
  // destructor's, does nothing.
  closed_ = true;
  if (tf_) {
    (void)processMessage(*tf_, kMessageNotifyEndOfStream);
    (void)processMessage(*tf_, kMessageNotifyEndStreaming);
    tf_.reset();
  }
}

base::Result<std::unique_ptr<Decoder>> NewDecoder(const Enumerator& en,
                                                  std::span<const std::uint8_t> sequenceHeader, int width,
                                                  int height, LogFunc log) {
  if (auto r = Startup(); !r) return base::fail(r.error());
  std::unique_ptr<Decoder> chosen;
  auto r = eachTransform(
      en, kCategoryVideoDecoder, {kMediaTypeVideo, kVideoFormatH264}, {kMediaTypeVideo, kVideoFormatNV12},
      [&](TransformPtr tf, const std::string& name, bool hardware) -> base::Result<void> {
        std::unique_ptr<Decoder> dec(new Decoder(std::move(tf), width, height, name, hardware));
        // A rejected candidate is only released, never told to end its stream.
        auto reject = [&](base::Error err) {
          // Makes the destructor's Close return at once, so no end messages are sent.
          dec->closed_ = true;
          return base::fail(std::move(err));
        };
        if (auto s = dec->setInput(sequenceHeader, width, height); !s) return reject(s.error());
        // A failure is only logged, since some transforms offer output types only after the first
        // input; drain picks one when the transform reports kTypeNotSet.
        if (auto s = dec->pickOutputType(width, height); !s && log)
          log(fmt::format("[H264] 解码器初始输出类型不可用: {}", s.error()));
        if (auto s = processMessage(*dec->tf_, kMessageNotifyBeginStreaming); !s) return reject(s.error());
        if (auto s = processMessage(*dec->tf_, kMessageNotifyStartOfStream); !s) return reject(s.error());
        // Reached only when each required step has succeeded, so a rejected candidate is destroyed
        // with `dec` and never lands in `chosen`.
        chosen = std::move(dec);
        return {};
      });
  if (!r) return base::fail(r.error());
  return chosen;
}

}  // namespace orbivane::video::mf
