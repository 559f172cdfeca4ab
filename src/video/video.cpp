#include "video/video.hpp"

#include "codec/codec.hpp"
#include "video/mf/decoder.hpp"

#include <algorithm>
#include <tuple>

namespace orbivane::video {

base::Result<std::unique_ptr<Encoder>> NewEncoder(int width, int height, int, int) {
  if (width < 16 || height < 16) return base::fail(base::errorf("编码尺寸过小: {}x{}", width, height));
  // The transform layer (FFmpeg) is not part of this build yet.
  return base::fail("此版本未包含 H.264 编码器");
}

namespace {

// B,G,R,A → R,G,B,A of n pixels.
void bgraToRGBA(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, dst += 4, src += 4) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
    dst[3] = src[3];
  }
}

// The controller's decoder: rebuilds the transform decoder whenever the sequence
// header or the (even) picture size changes.
class h264Decoder final : public Decoder {
 public:
  h264Decoder(std::span<const std::uint8_t> seq, int w, int h) : seq_(seq.begin(), seq.end()) {
    std::tie(w_, h_) = codec::FitSize(w, h, 0, 0);
  }
  ~h264Decoder() override { Close(); }

  base::Result<void> rebuild() {
    if (dec_) {
      dec_->Close();
      dec_.reset();
    }
    auto d = mf::NewDecoder(seq_, w_, h_);
    if (!d) return base::fail(d.error());
    dec_ = std::move(*d);
    img_.reset();
    return {};
  }

  void Close() override {
    if (dec_) {
      dec_->Close();
      dec_.reset();
    }
  }

  base::Result<std::optional<codec::Picture>> Decode(std::span<const std::uint8_t> accessUnit,
                                                     std::span<const std::uint8_t> sequenceHeader, int width,
                                                     int height) override {
    if (!dec_) return base::fail("H.264 解码器未初始化");
    const auto [w, h] = codec::FitSize(width, height, 0, 0);
    const bool newHeader = !sequenceHeader.empty() && !std::ranges::equal(sequenceHeader, seq_);
    if (newHeader || w != w_ || h != h_) {
      if (!sequenceHeader.empty()) seq_.assign(sequenceHeader.begin(), sequenceHeader.end());
      w_ = w;
      h_ = h;
      if (auto r = rebuild(); !r) return base::fail(r.error());
    }
    auto pic = dec_->Decode(accessUnit);
    if (!pic) return base::fail(pic.error());
    if (!*pic) return std::nullopt;
    const mf::DecodedFrame& f = **pic;
    const std::size_t n = static_cast<std::size_t>(f.Width) * static_cast<std::size_t>(f.Height);
    if (!img_ || img_->W != f.Width || img_->H != f.Height)
      img_ = codec::Picture{f.Width, f.Height, base::Bytes(n * 4)};
    bgraToRGBA(img_->RGBA.data(), f.BGRA.data(), n);
    return img_;
  }

 private:
  std::unique_ptr<mf::Decoder> dec_;
  int w_ = 0, h_ = 0;
  base::Bytes seq_;
  std::optional<codec::Picture> img_;  // reused while the size stays
};

}  // namespace

base::Result<std::unique_ptr<Decoder>> NewDecoder(std::span<const std::uint8_t> sequenceHeader, int width,
                                                  int height) {
  if (auto r = mf::Startup(); !r) return base::fail(r.error());
  auto dec = std::make_unique<h264Decoder>(sequenceHeader, width, height);
  if (auto r = dec->rebuild(); !r) return base::fail(r.error());
  return std::unique_ptr<Decoder>(std::move(dec));
}

}  // namespace orbivane::video
