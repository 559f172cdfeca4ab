/*
 * Wraps TurboJPEG handles in move-only owners and turns its failures into base::Result errors. The
 * encoder compresses into one buffer that it keeps and grows, handing out a view of it; the
 * decoder checks the header first, then writes into memory the caller supplies. A constructor
 * cannot report a failed handle, so the first call that needs the handle does.
 */
#include "codec/jpeg.hpp"

#include <turbojpeg.h>

#include <utility>

namespace orbivane::codec {

namespace {

// Memory from tjAlloc must go back through tjFree, not delete[], hence the custom deleter.
void freeJpegBuf(std::uint8_t* p) { tjFree(p); }

// The text is read from the handle, so call this before the handle is destroyed or used again.
base::Error tjError(void* handle, const char* op) {
  return base::errorf("{} 失败: {}", op, tjGetErrorStr2(static_cast<tjhandle>(handle)));
}

}  // namespace

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()), buf_(nullptr, freeJpegBuf) {}

JpegEncoder::~JpegEncoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

// The source is left with no handle and zero capacity, so its destructor frees nothing and its
// Encode returns an error.
JpegEncoder::JpegEncoder(JpegEncoder&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), buf_(std::move(o.buf_)), cap_(std::exchange(o.cap_, 0)) {}

// Swapping hands the old handle and buffer to the other object, whose destructor releases them;
// self-assignment is harmless.
JpegEncoder& JpegEncoder::operator=(JpegEncoder&& o) noexcept {
  std::swap(handle_, o.handle_);
  std::swap(buf_, o.buf_);
  std::swap(cap_, o.cap_);
  return *this;
}

void JpegEncoder::Reserve(int w, int h) {
  const unsigned long need = tjBufSize(w, h, TJSAMP_420);
  // tjBufSize returns −1 for sizes it cannot handle. The buffer only ever grows, and growing it
  // ends the life of any span Encode returned earlier.
  if (need == static_cast<unsigned long>(-1) || need <= cap_) return;
  buf_.reset(tjAlloc(static_cast<int>(need)));
  // Zero after a failed allocation makes the next call try again.
  cap_ = buf_ ? need : 0;
}

base::Result<std::span<const std::uint8_t>> JpegEncoder::Encode(const std::uint8_t* bgrx, int w, int h,
                                                                int stride, int quality) {
  if (handle_ == nullptr) return base::fail(base::Error("tjInitCompress 失败"));
  Reserve(w, h);
  if (!buf_) return base::fail(base::Error("tjAlloc 失败"));
  unsigned char* out = buf_.get();
  // A copy, because TurboJPEG overwrites it with the compressed length while cap_ must keep the
  // capacity. TJFLAG_NOREALLOC forbids replacing the buffer, so Reserve has to come first.
  unsigned long size = cap_;
  if (tjCompress2(static_cast<tjhandle>(handle_), bgrx, w, stride, h, TJPF_BGRX, &out, &size, TJSAMP_420,
                  quality, TJFLAG_NOREALLOC) != 0) {
    return base::fail(tjError(handle_, "tjCompress2"));
  }
  return std::span<const std::uint8_t>(out, size);
}

JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {}

JpegDecoder::~JpegDecoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

JpegDecoder::JpegDecoder(JpegDecoder&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

JpegDecoder& JpegDecoder::operator=(JpegDecoder&& o) noexcept {
  std::swap(handle_, o.handle_);
  return *this;
}

base::Result<JpegInfo> JpegDecoder::Header(std::span<const std::uint8_t> jpeg) {
  if (handle_ == nullptr) return base::fail(base::Error("tjInitDecompress 失败"));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(static_cast<tjhandle>(handle_), jpeg.data(), jpeg.size(), &w, &h, &subsamp,
                          &colorspace) != 0) {
    // Take the message first: reset destroys the handle that holds it.
    auto err = tjError(handle_, "tjDecompressHeader3");
    reset();
    return base::fail(std::move(err));
  }
  if (w <= 0 || h <= 0) return base::fail(base::errorf("JPEG 尺寸 {}x{} 无效", w, h));
  return JpegInfo{w, h};
}

base::Result<void> JpegDecoder::DecodeRGBA(std::span<const std::uint8_t> jpeg, int w, int h,
                                           std::uint8_t* dst, int pitch) {
  auto info = Header(jpeg);
  if (!info) return base::fail(info.error());
  // The caller sized dst for w×h, so any other size is refused before a pixel is written.
  if (info->W != w || info->H != h) {
    return base::fail(base::errorf("JPEG 尺寸 {}x{} 与声明的 {}x{} 不符", info->W, info->H, w, h));
  }
  // Scan limits keep a hostile progressive file from running for minutes.
  if (tjDecompress2(static_cast<tjhandle>(handle_), jpeg.data(), jpeg.size(), dst, w, pitch, h, TJPF_RGBA,
                    TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING) != 0) {
    // TJFLAG_STOPONWARNING brings damaged data that would only cause a warning here too; dst may
    // already be partly written.
    auto err = tjError(handle_, "tjDecompress2");
    reset();
    return base::fail(std::move(err));
  }
  return {};
}

// TurboJPEG leaves a handle whose last call failed half-way through a stream; the
// next header it reads then comes out as 0×0. A fresh handle starts clean.
void JpegDecoder::reset() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
  // If this fails the handle is null, and the next Header call reports it.
  handle_ = tjInitDecompress();
}

base::Result<Picture> DecodeJPEG(std::span<const std::uint8_t> jpeg, int maxW, int maxH) {
  JpegDecoder dec;
  auto info = dec.Header(jpeg);
  if (!info) return base::fail(info.error());
  if (info->W <= 0 || info->H <= 0 || info->W > maxW || info->H > maxH) {
    return base::fail(base::errorf("JPEG 尺寸 {}x{} 超出 {}x{}", info->W, info->H, maxW, maxH));
  }
  // Widening the first factor makes the whole product size_t, so it cannot overflow int.
  Picture pic{info->W, info->H, base::Bytes(static_cast<std::size_t>(info->W) * info->H * 4)};
  if (auto r = dec.DecodeRGBA(jpeg, pic.W, pic.H, pic.RGBA.data(), pic.W * 4); !r)
    return base::fail(r.error());
  return pic;
}

}  // namespace orbivane::codec
