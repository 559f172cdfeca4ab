/*
 * Adapts the transform layer's encoder, decoder and recorder to this namespace's Encoder, Decoder
 * and Recorder interfaces. Each adapter owns one mf object and adds what that lacks: scaling to a
 * maximum size, rebuilding on a changed header or size, RGBA output, or a check of the picture
 * size. The encoder and decoder are built in two steps: the constructor stores the settings and
 * rebuild creates the mf object, which the factories do before handing the adapter out. After
 * Close or a failed rebuild that object is null, and Encode or Decode returns an error.
 */
#include "video/video.hpp"

#include "codec/codec.hpp"
#include "video/mf/decoder.hpp"
#include "video/mf/encoder.hpp"
#include "video/mf/recorder.hpp"

#include <algorithm>
#include <tuple>

namespace orbivane::video {

namespace {

// The host's encoder: scales the captured picture down to the maximum size and
// rebuilds the transform encoder when that size or the bit rate changes.
class h264Encoder final : public Encoder {
 public:
  // Creates no encoder yet; rebuild must follow. An fps or bit rate of 0 or less falls back to 20
  // or 1,500,000.
  h264Encoder(int w, int h, int fps, int bitrate)
      : srcW_(w), srcH_(h), fps_(fps > 0 ? fps : 20), bitrate_(bitrate > 0 ? bitrate : 1'500'000) {
    std::tie(outW_, outH_) = codec::FitSize(w, h, 0, 0);
  }
  ~h264Encoder() override { Close(); }

  // The old encoder is closed and dropped before the new one is requested, so on failure enc_
  // stays null instead of keeping the old size.
  base::Result<void> rebuild() {
    if (enc_) {
      enc_->Close();
      enc_.reset();
    }
    auto e = mf::NewEncoder(outW_, outH_, fps_, bitrate_);
    if (!e) return base::fail(e.error());
    enc_ = std::move(*e);
    if (small_) small_->assign(static_cast<std::size_t>(outW_) * static_cast<std::size_t>(outH_) * 4, 0);
    return {};
  }

  void Close() override {
    if (enc_) {
      enc_->Close();
      enc_.reset();
    }
  }

  base::Result<EncodedPicture> Encode(std::span<const std::uint8_t> bgra, int stride,
                                      bool forceKeyframe) override {
    if (!enc_) return base::fail("H.264 编码器未初始化");
    base::Result<mf::Encoded> out;
    // The last row need not carry its padding: 1365x767 at stride 5472 needs 766 * 5472 + 5460 =
    // 4,197,012 bytes. The stride is tested first, so it is known to be positive when it is cast
    // to size_t.
    if (small_) {
      // The scaler reads the whole source: check it is all there first.
      if (stride < srcW_ * 4 ||
          bgra.size() < static_cast<std::size_t>(srcH_ - 1) * static_cast<std::size_t>(stride) +
                            static_cast<std::size_t>(srcW_) * 4)
        return base::fail(
            base::errorf("画面数据不足: {}x{}，行距 {}，{} 字节", srcW_, srcH_, stride, bgra.size()));
      codec::resizeBGRA(small_->data(), outW_, outH_, bgra.data(), srcW_, srcH_, stride);
      // The scaled picture is packed, so its stride is exactly outW_ * 4, whatever the source's
      // was.
      out = enc_->Encode(*small_, outW_ * 4, forceKeyframe);
    } else {
      out = enc_->Encode(bgra, stride, forceKeyframe);
    }
    if (!out) return base::fail(out.error());
    return EncodedPicture{std::move(out->data), out->keyframe};
  }

  bool Hardware() const override { return enc_ && enc_->Hardware(); }
  std::string Name() const override { return enc_ ? enc_->Name() : std::string(); }
  base::Bytes SequenceHeader() const override { return enc_ ? enc_->SequenceHeader() : base::Bytes(); }

  void SetBitrate(int b) override {
    // Without an encoder the call is dropped entirely and bitrate_ keeps its old value.
    if (b <= 0 || !enc_) return;
    // Kept here as well as in the encoder, because a later SetMaxSize builds a new one from
    // bitrate_.
    bitrate_ = b;
    // A failed rebuild shows in the next Encode.
    if (b != enc_->Bitrate()) (void)enc_->SetBitrate(b);
  }

  void SetMaxSize(int maxW, int maxH) override {
    maxW_ = maxW;
    maxH_ = maxH;
    // Fitted from the source size, not the current output, so raising the limit again can bring
    // back a larger picture.
    const auto [w, h] = codec::FitSize(srcW_, srcH_, maxW, maxH);
    // An unchanged result keeps the running encoder and its stream.
    if (w == outW_ && h == outH_) return;
    outW_ = w;
    outH_ = h;
    // Must have the new size before the next Encode scales into it. small_ is never cleared again,
    // so from here on pictures go through the scaler even if the size returns to the source's.
    small_.emplace(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
    (void)rebuild();  // without an encoder, Encode says so
  }

  std::pair<int, int> Size() const override { return {outW_, outH_}; }

 private:
  std::unique_ptr<mf::Encoder> enc_;
  int srcW_ = 0, srcH_ = 0;
  int outW_ = 0, outH_ = 0;
  int maxW_ = 0, maxH_ = 0;
  int fps_ = 20;
  int bitrate_ = 1'500'000;
  std::optional<base::Bytes> small_;  // the scaled picture, once the size differs from the source's
};

}  // namespace

base::Result<std::unique_ptr<Encoder>> NewEncoder(int width, int height, int fps, int bitrate) {
  if (width < 16 || height < 16) return base::fail(base::errorf("编码尺寸过小: {}x{}", width, height));
  if (auto r = mf::Startup(); !r) return base::fail(r.error());
  auto enc = std::make_unique<h264Encoder>(width, height, fps, bitrate);
  if (auto r = enc->rebuild(); !r) return base::fail(r.error());
  return std::unique_ptr<Encoder>(std::move(enc));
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

  // Drops the old decoder first, so a failure leaves dec_ null. The kept picture goes too, and the
  // next decoded one allocates afresh.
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
    // An empty header means no change, and a repeat of the current one does not count as new, so
    // the decoder keeps its state between pictures.
    const bool newHeader = !sequenceHeader.empty() && !std::ranges::equal(sequenceHeader, seq_);
    if (newHeader || w != w_ || h != h_) {
      // When only the size changed and no header came along, the rebuild uses the stored one.
      if (!sequenceHeader.empty()) seq_.assign(sequenceHeader.begin(), sequenceHeader.end());
      w_ = w;
      h_ = h;
      if (auto r = rebuild(); !r) return base::fail(r.error());
    }
    auto pic = dec_->Decode(accessUnit);
    if (!pic) return base::fail(pic.error());
    // No picture for this access unit is a success with an empty value, not an error.
    if (!*pic) return std::nullopt;
    const mf::DecodedFrame& f = **pic;
    const std::size_t n = static_cast<std::size_t>(f.Width) * static_cast<std::size_t>(f.Height);
    // Compared with the size the decoder delivered, which need not be the w_ and h_ it was created
    // with.
    if (!img_ || img_->W != f.Width || img_->H != f.Height)
      img_ = codec::Picture{f.Width, f.Height, base::Bytes(n * 4)};
    bgraToRGBA(img_->RGBA.data(), f.BGRA.data(), n);
    // Returns a copy, so the next Decode can overwrite img_ without touching the caller's picture.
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

namespace {

// The host's session recording: refuses pictures of another size than it was made for.
class mp4Recorder final : public Recorder {
 public:
  mp4Recorder(std::unique_ptr<mf::Recorder> rec, int w, int h) : rec_(std::move(rec)), w_(w), h_(h) {}

  base::Result<void> Close() override { return rec_->Close(); }
  std::string Path() const override { return rec_->Path(); }

  base::Result<void> WriteFrame(std::span<const std::uint8_t> bgra, int width, int height,
                                int stride) override {
    // Compared with the requested size: a recorder made for 1365x767 accepts 1365x767 although its
    // file is 1364x766. A refusal writes nothing and leaves rec_ open, so Close can still finalise
    // what was recorded.
    if (width != w_ || height != h_) return base::fail("录制中分辨率发生变化，已停止录制");
    return rec_->WriteFrame(bgra, stride);
  }

 private:
  std::unique_ptr<mf::Recorder> rec_;
  int w_ = 0, h_ = 0;  // as asked for, before rounding to even
};

}  // namespace

base::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string& path, int width, int height, int fps) {
  auto rec = mf::NewRecorder(path, width, height, fps);
  if (!rec) return base::fail(rec.error());
  // Passes on the size as requested; taking rec->Size() here would refuse every picture with an
  // odd side.
  return std::unique_ptr<Recorder>(std::make_unique<mp4Recorder>(std::move(*rec), width, height));
}

}  // namespace orbivane::video
