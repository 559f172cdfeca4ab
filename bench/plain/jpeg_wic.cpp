// JPEG encoding through WIC against TurboJPEG (the codec's library) on the same
// screen-like pictures, quality 60: one 64×64 tile, one tile-codec step of 51 tiles,
// and a whole 1080p frame. Also prints each output's size and its mean absolute
// difference from the source, so speed is compared at a known quality. Windows only.
// Wine's WIC (its own, on libjpeg) ignores ImageQuality and writes libjpeg's default 75.
#include "bench/plain/timing.hpp"
#include "tests/support/pictures.hpp"

#include <objbase.h>
#include <oleauto.h>
#include <turbojpeg.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Microsoft::WRL::ComPtr;

// A borrowed view of 32-bit B, G, R, X pixels. It owns nothing, so the buffer behind px must
// outlive it. The stride is in bytes and may exceed w * 4: a tile cut from the frame keeps the
// frame's stride of 7680.
struct Picture {
  const std::uint8_t* px;
  int w, h, stride;
};

// Ends the process on a failed HRESULT, so callers carry on without error paths. std::exit does
// not unwind the stack, so locals such as ComInit in main are not destroyed then.
void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) {
    std::fprintf(stderr, "%s failed: 0x%08lx\n", what, static_cast<unsigned long>(hr));
    std::exit(1);
  }
}

// Ties COM's lifetime to a scope. A failed CoInitializeEx exits inside the constructor, so
// CoUninitialize only ever pairs with a successful start. Copying is deleted because a copy would
// uninitialize twice.
struct ComInit {
  ComInit() { Check(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "CoInitializeEx"); }
  ~ComInit() { CoUninitialize(); }
  ComInit(const ComInit&) = delete;
  ComInit& operator=(const ComInit&) = delete;
};

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using Tj = std::unique_ptr<void, TjDeleter>;

// One WIC encode into a fixed memory stream over `out`; returns the JPEG's size.
std::size_t WicEncode(IWICImagingFactory* factory, const Picture& p, std::vector<std::uint8_t>& out) {
  ComPtr<IWICStream> stream;
  Check(factory->CreateStream(&stream), "CreateStream");
  // The stream cannot grow past out.size(), so out must already be large enough for the whole
  // JPEG; a write that does not fit surfaces as a failed Check.
  Check(stream->InitializeFromMemory(out.data(), static_cast<DWORD>(out.size())), "InitializeFromMemory");
  ComPtr<IWICBitmapEncoder> encoder;
  Check(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, &encoder), "CreateEncoder");
  Check(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), "encoder Initialize");
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> props;
  Check(encoder->CreateNewFrame(&frame, &props), "CreateNewFrame");
  PROPBAG2 option{};
  option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
  VARIANT value;
  VariantInit(&value);
  // ImageQuality is a float from 0 to 1, so 0.60 is the counterpart of the 60 passed to
  // tjCompress2.
  value.vt = VT_R4;
  value.fltVal = 0.60f;
  Check(props->Write(1, &option, &value), "ImageQuality");
  // The options are read here, so the quality has to be in the property bag before this call.
  Check(frame->Initialize(props.Get()), "frame Initialize");
  Check(frame->SetSize(static_cast<UINT>(p.w), static_cast<UINT>(p.h)), "SetSize");
  // SetPixelFormat takes its argument in and out: it overwrites format with the one the encoder
  // will use, which is why format is compared again before any pixels are written.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
  Check(frame->SetPixelFormat(&format), "SetPixelFormat");
  const UINT size = static_cast<UINT>(p.stride) * static_cast<UINT>(p.h);
  auto* px = const_cast<BYTE*>(p.px);
  if (IsEqualGUID(format, GUID_WICPixelFormat32bppBGR)) {
    Check(frame->WritePixels(static_cast<UINT>(p.h), static_cast<UINT>(p.stride), size, px), "WritePixels");
  } else {  // the encoder wants another format (24bppBGR): WriteSource converts
    // Wrapping the pixels and converting them happen inside the timed call, so they count towards
    // WIC's time.
    ComPtr<IWICBitmap> bitmap;
    Check(factory->CreateBitmapFromMemory(static_cast<UINT>(p.w), static_cast<UINT>(p.h),
                                          GUID_WICPixelFormat32bppBGR, static_cast<UINT>(p.stride), size, px,
                                          &bitmap),
          "CreateBitmapFromMemory");
    Check(frame->WriteSource(bitmap.Get(), nullptr), "WriteSource");
  }
  // The frame must be committed before its encoder, and the JPEG is complete only after both.
  Check(frame->Commit(), "frame Commit");
  Check(encoder->Commit(), "encoder Commit");
  // Seeking by zero from the current position moves nothing and reports where the encoder stopped
  // writing, which is the JPEG's length. Bytes of out beyond it are left over from earlier use.
  ULARGE_INTEGER end{};
  Check(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &end), "Seek");
  return static_cast<std::size_t>(end.QuadPart);
}

// Whether the WIC JPEG encoder takes 32bppBGR as is (otherwise it converts).
bool WicTakes32bppBGR(IWICImagingFactory* factory, std::vector<std::uint8_t>& out) {
  ComPtr<IWICStream> stream;
  Check(factory->CreateStream(&stream), "CreateStream");
  Check(stream->InitializeFromMemory(out.data(), static_cast<DWORD>(out.size())), "InitializeFromMemory");
  ComPtr<IWICBitmapEncoder> encoder;
  Check(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, &encoder), "CreateEncoder");
  Check(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), "encoder Initialize");
  ComPtr<IWICBitmapFrameEncode> frame;
  Check(encoder->CreateNewFrame(&frame, nullptr), "CreateNewFrame");
  Check(frame->Initialize(nullptr), "frame Initialize");
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
  Check(frame->SetPixelFormat(&format), "SetPixelFormat");
  return IsEqualGUID(format, GUID_WICPixelFormat32bppBGR);
}

std::size_t TjEncode(void* tj, const Picture& p, std::vector<std::uint8_t>& out) {
  unsigned char* dst = out.data();
  unsigned long size = static_cast<unsigned long>(out.size());
  // TJFLAG_NOREALLOC keeps the library writing into out, since it must not reallocate memory a
  // vector owns. That makes the caller responsible for room for the worst case. On return size
  // holds the JPEG's length.
  if (tjCompress2(tj, p.px, p.w, p.stride, p.h, TJPF_BGRX, &dst, &size, TJSAMP_420, 60, TJFLAG_NOREALLOC) !=
      0) {
    std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(tj));
    std::exit(1);
  }
  return size;
}

// The chroma subsampling a JPEG was written with, as "4:2:0" etc.
const char* Subsampling(void* tjd, const std::vector<std::uint8_t>& jpeg, std::size_t size) {
  // An unreadable header gives "?" instead of ending the run, as the result is only a label.
  int w = 0, h = 0, samp = -1, space = 0;
  if (tjDecompressHeader3(tjd, jpeg.data(), static_cast<unsigned long>(size), &w, &h, &samp, &space) != 0)
    return "?";
  switch (samp) {
    case TJSAMP_444: return "4:4:4";
    case TJSAMP_422: return "4:2:2";
    case TJSAMP_420: return "4:2:0";
    case TJSAMP_GRAY: return "gray";
    default: return "other";
  }
}

// Sum of |decoded - source| over the B, G and R bytes of one JPEG.
double AbsDiff(void* tjd, const Picture& p, const std::vector<std::uint8_t>& jpeg, std::size_t size) {
  // The decoded copy is packed at w * 4 bytes a row while the source keeps its own stride, hence
  // the two different offsets below.
  std::vector<std::uint8_t> decoded(static_cast<std::size_t>(p.w) * p.h * 4);
  if (tjDecompress2(tjd, jpeg.data(), static_cast<unsigned long>(size), decoded.data(), p.w, p.w * 4, p.h,
                    TJPF_BGRX, 0) != 0) {
    std::fprintf(stderr, "tjDecompress2: %s\n", tjGetErrorStr2(tjd));
    std::exit(1);
  }
  double sum = 0;
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      const std::uint8_t* a = p.px + static_cast<std::size_t>(y) * p.stride + static_cast<std::size_t>(x) * 4;
      const std::uint8_t* b = &decoded[(static_cast<std::size_t>(y) * p.w + x) * 4];
      // The bytes are promoted to int before subtracting, so 10 - 13 gives -3 and counts as 3. The
      // fourth byte is padding and is skipped.
      for (int c = 0; c < 3; ++c) sum += std::abs(a[c] - b[c]);
    }
  }
  return sum;
}

}  // namespace

int main() {
  using orbivane::bench::timeMedian;
  constexpr int kW = 1920, kH = 1080, kStride = kW * 4, kTile = 64;
  const auto frame = orbivane::testing::ScreenLikePicture(kW, kH, kStride);
  auto tileAt = [&](int index) {  // tiles in place in the frame, as the tile codec reads them
    // A 1920-pixel row holds 30 tiles, so index 100 is column 10, row 3, and starts at pixel (640,
    // 192).
    const int x = (index % 30) * kTile, y = (index / 30) * kTile;
    return Picture{&frame[(static_cast<std::size_t>(y) * kW + x) * 4], kTile, kTile, kStride};
  };
  std::vector<Picture> step;  // every tenth tile: text, panel, gradient and title bar
  for (int i = 0; i < 51; ++i) step.push_back(tileAt(i * 10));
  struct Case {
    const char* name;
    std::vector<Picture> pictures;
    int reps;
  };
  const Case cases[] = {
      {"one 64x64 tile", {tileAt(3 * 30 + 10)}, 300},
      {"51 tiles of 64x64", step, 40},
      {"1920x1080 frame", {Picture{frame.data(), kW, kH, kStride}}, 15},
  };

  // Declared before factory so that it is destroyed after it: COM pointers have to be released
  // before CoUninitialize.
  ComInit com;
  ComPtr<IWICImagingFactory> factory;
  Check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory)),
        "CoCreateInstance(WICImagingFactory)");
  const Tj tj(tjInitCompress()), tjd(tjInitDecompress());
  if (!tj || !tjd) return std::fprintf(stderr, "tjInit failed\n"), 1;
  // One raw frame plus 64 KiB, 8,359,936 bytes, shared by both encoders and never resized, so
  // allocating the output is not part of the timings.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kStride) * kH + 65536);
  std::printf("WIC JPEG encoder takes 32bppBGR as is: %s\n",
              WicTakes32bppBGR(factory.Get(), out) ? "yes" : "no (converts)");

  for (const Case& c : cases) {
    char label[64];
    std::snprintf(label, sizeof label, "WIC:        %s", c.name);
    // One repetition encodes all of the case's pictures, so the 51-tile figure is for the whole
    // step and not per tile.
    timeMedian(label, c.reps, [&] {
      for (const Picture& p : c.pictures) (void)WicEncode(factory.Get(), p, out);
    });
    std::snprintf(label, sizeof label, "TurboJPEG:  %s", c.name);
    timeMedian(label, c.reps, [&] {
      for (const Picture& p : c.pictures) (void)TjEncode(tj.get(), p, out);
    });
    // Sizes and differences come from a separate, untimed pass, which keeps the decoding out of
    // the measurements.
    std::size_t wicBytes = 0, tjBytes = 0;
    double wicDiff = 0, tjDiff = 0, samples = 0;
    const char* wicSamp = "";
    for (const Picture& p : c.pictures) {
      std::size_t n = WicEncode(factory.Get(), p, out);
      wicBytes += n;
      // Both encoders write to out, so the WIC JPEG has to be measured before TjEncode overwrites
      // it.
      wicDiff += AbsDiff(tjd.get(), p, out, n);
      wicSamp = Subsampling(tjd.get(), out, n);
      n = TjEncode(tj.get(), p, out);
      tjBytes += n;
      tjDiff += AbsDiff(tjd.get(), p, out, n);
      // Three colour bytes per pixel: a 64×64 tile adds 12,288 samples. Dividing the summed
      // differences by the total gives a mean over the whole case.
      samples += 3.0 * p.w * p.h;
    }
    std::printf(
        "  %s: WIC %zu bytes (%s), mean abs diff %.3f; TurboJPEG %zu bytes (4:2:0), mean abs diff %.3f\n",
        c.name, wicBytes, wicSamp, wicDiff / samples, tjBytes, tjDiff / samples);
  }
  return 0;
}
