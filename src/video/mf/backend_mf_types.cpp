// Copies between the transform layer's values and Media Foundation's objects.
#include "video/mf/backend_mf.hpp"

#include "base/utf.hpp"

#include <algorithm>
#include <cstring>

namespace orbivane::video::mf::win {

namespace {

// Rounds up to an even number, since NV12 stores one chroma pair for each 2x2 block of pixels:
// 1079 becomes 1080, and 1080 stays.
std::uint32_t evenUp(std::uint32_t n) { return n + (n & 1); }

// Blobs beyond this are no media type attribute (sequence headers are a few dozen bytes).
constexpr UINT32 kMaxBlob = 1 << 20;

}  // namespace

// A null pointer gives an empty string, so an unset PROPVARIANT string can be passed straight in.
// The static_assert holds the cast to UTF-16 to platforms whose wchar_t is 16 bits wide.
std::string narrow(const wchar_t* s) {
  if (s == nullptr) return {};
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return base::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), std::wcslen(s)));
}

std::wstring widen(const std::string& s) {
  const std::u16string w = base::utf8_to_utf16(s);
  return std::wstring(reinterpret_cast<const wchar_t*>(w.data()), w.size());
}

// Stops at the first item that can't be read, leaving in `to` what was stored before it. Variant
// types without a case are skipped without an error.
HResult<void> readAttributes(IMFAttributes& from, Attributes& to) {
  UINT32 count = 0;
  if (HRESULT h = from.GetCount(&count); FAILED(h)) return hr(code(h));
  for (UINT32 i = 0; i < count; ++i) {
    GUID key{};
    PROPVARIANT v;
    PropVariantInit(&v);
    if (HRESULT h = from.GetItemByIndex(i, &key, &v); FAILED(h)) return hr(code(h));
    const Guid k = fromGUID(key);
    switch (v.vt) {
      case VT_UI4: to.SetUINT32(k, v.ulVal); break;
      case VT_UI8: to.SetUINT64(k, v.uhVal.QuadPart); break;
      case VT_CLSID:
        if (v.puuid != nullptr) to.SetGUID(k, fromGUID(*v.puuid));
        break;
      case VT_LPWSTR: to.SetString(k, narrow(v.pwszVal)); break;
      case VT_VECTOR | VT_UI1:
        // An oversized blob is skipped here, while writeAttributes fails on one.
        if (v.caub.cElems <= kMaxBlob) to.SetBlob(k, {v.caub.pElems, v.caub.cElems});
        break;
      default: break;  // doubles and objects: nothing of the layer's
    }
    // Frees the string, GUID or blob that GetItemByIndex allocated, so it has to follow the switch
    // that reads from it.
    PropVariantClear(&v);
  }
  return {};
}

HResult<void> writeAttributes(const Attributes& from, IMFAttributes& to) {
  for (const auto& [key, value] : from.Items()) {
    // The coded size is the layer's own note from fromMFType; toMFType turns it back into
    // MF_MT_FRAME_SIZE.
    if (key == kCodedFrameSize) continue;
    const GUID k = toGUID(key);
    HRESULT h = S_OK;
    if (const auto* u = std::get_if<std::uint32_t>(&value)) {
      h = to.SetUINT32(k, *u);
    } else if (const auto* u64 = std::get_if<std::uint64_t>(&value)) {
      h = to.SetUINT64(k, *u64);
    } else if (const auto* g = std::get_if<Guid>(&value)) {
      h = to.SetGUID(k, toGUID(*g));
    } else if (const auto* b = std::get_if<base::Bytes>(&value)) {
      // The limit also keeps the cast to UINT32 below from cutting the size short.
      if (b->size() > kMaxBlob) return hr(kInvalidArg);
      h = to.SetBlob(k, b->data(), static_cast<UINT32>(b->size()));
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      h = to.SetString(k, widen(*s).c_str());
    }
    if (FAILED(h)) return hr(code(h));
  }
  return {};
}

HResult<ComPtr<IMFMediaType>> toMFType(const MediaType& type) {
  ComPtr<IMFMediaType> t;
  if (HRESULT h = MFCreateMediaType(&t); FAILED(h)) return hr(code(h));
  if (auto r = writeAttributes(type, *t.Get()); !r) return hr(r.error());
  // Has to follow writeAttributes, so that the coded size replaces the shown one. A type that
  // fromMFType reduced from 1920x1088 to 1920x1080 goes back to the transform as 1920x1088.
  if (auto coded = type.GetUINT64(kCodedFrameSize); coded) {
    if (HRESULT h = t->SetUINT64(MF_MT_FRAME_SIZE, *coded); FAILED(h)) return hr(code(h));
  }
  return t;
}

HResult<MediaType> fromMFType(IMFMediaType& type,
                              std::optional<std::pair<std::uint32_t, std::uint32_t>> opened) {
  MediaType t;
  if (auto r = readAttributes(type, t); !r) return hr(r.error());
  // A decoder's picture coded larger than it shows (macroblock rows below 1080, say):
  // the layer sees the shown part, as FFmpeg gives it.
  auto sub = t.GetGUID(kMTSubtype);
  auto size = t.frameSize();
  // Only NV12 types with a frame size are adjusted; the rest pass through as read.
  if (!sub || *sub != kVideoFormatNV12 || !size) return t;
  const auto [w, h] = *size;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> shown;
  auto area = t.blob(fromGUID(MF_MT_MINIMUM_DISPLAY_APERTURE));
  if (area && area->size() == sizeof(MFVideoArea)) {
    MFVideoArea a;
    std::memcpy(&a, area->data(), sizeof a);
    // Only an aperture at the top left corner can be expressed as a smaller frame size. With any
    // other offset the type keeps its full size, and `opened` is not consulted either.
    if (a.OffsetX.value == 0 && a.OffsetY.value == 0 && a.Area.cx > 0 && a.Area.cy > 0)
      shown.emplace(static_cast<std::uint32_t>(a.Area.cx), static_cast<std::uint32_t>(a.Area.cy));
  } else if (opened && opened->first > 0 && opened->second > 0) {
    // No aperture (wine 8's decoder): a size that is the opened one padded to whole
    // macroblocks shows as the opened one.
    const auto [ow, oh] = *opened;
    // The >= tests come first because the subtractions are unsigned and would wrap. With 1920x1088
    // coded and 1920x1080 opened the differences are 0 and 8, so the opened size is shown; a
    // difference of 16 would be a real size change.
    if (w >= ow && h >= oh && w - ow < 16 && h - oh < 16) shown = opened;
  }
  if (!shown) return t;
  // Rounding up must not reach past the coded picture, hence the min.
  const std::uint32_t sw = std::min(evenUp(shown->first), w);
  const std::uint32_t sh = std::min(evenUp(shown->second), h);
  if (sw != w || sh != h) {
    // Saves the coded size before setFrameSize overwrites it.
    t.SetUINT64(kCodedFrameSize, *t.GetUINT64(kMTFrameSize));
    t.setFrameSize(sw, sh);
  }
  return t;
}

HResult<ComPtr<IMFSample>> toMFSample(const Sample& sample) {
  ComPtr<IMFSample> s;
  if (HRESULT h = MFCreateSample(&s); FAILED(h)) return hr(code(h));
  // A sample without a buffer is treated as zero bytes: it still gets an empty memory buffer, and
  // the copy is skipped.
  const BufferPtr buf = sample.ConvertToContiguousBuffer();
  const std::size_t n = buf ? buf->curLength() : 0;
  if (n > kMaxBufferSize) return hr(kOutOfMemory);
  ComPtr<IMFMediaBuffer> mb;
  if (HRESULT h = MFCreateMemoryBuffer(static_cast<DWORD>(n), &mb); FAILED(h)) return hr(code(h));
  if (n > 0) {
    BYTE* p = nullptr;
    DWORD max = 0;
    if (HRESULT h = mb->Lock(&p, &max, nullptr); FAILED(h)) return hr(code(h));
    if (max < n) {
      mb->Unlock();
      return hr(kInsufficientBuffer);
    }
    std::memcpy(p, buf->bytes().data(), n);
    mb->Unlock();
  }
  // A new memory buffer reports a current length of 0 whatever was copied into it, so readers
  // would see no data without this call.
  if (HRESULT h = mb->SetCurrentLength(static_cast<DWORD>(n)); FAILED(h)) return hr(code(h));
  if (HRESULT h = s->AddBuffer(mb.Get()); FAILED(h)) return hr(code(h));
  if (auto t = sample.SampleTime()) s->SetSampleTime(*t);
  if (auto d = sample.SampleDuration()) s->SetSampleDuration(*d);
  if (auto r = writeAttributes(sample.attributes(), *s.Get()); !r) return hr(r.error());
  return s;
}

HResult<SamplePtr> fromMFSample(IMFSample& sample) {
  SamplePtr out = newSample();
  ComPtr<IMFMediaBuffer> mb;
  if (HRESULT h = sample.ConvertToContiguousBuffer(&mb); FAILED(h)) return hr(code(h));
  BYTE* p = nullptr;
  DWORD cur = 0;
  if (HRESULT h = mb->Lock(&p, nullptr, &cur); FAILED(h)) return hr(code(h));
  // The bytes at p may be read only between Lock and Unlock, so the new sample is made before
  // unlocking, and its result is checked afterwards to unlock on failure too.
  auto made = makeSampleWithData({p, cur});
  mb->Unlock();
  if (!made) return hr(kOutOfMemory);
  out = std::move(made->sample);
  LONGLONG v = 0;
  // The getters fail when a sample carries no time or duration; the field is then left unset
  // instead of becoming 0.
  if (SUCCEEDED(sample.GetSampleTime(&v))) out->SetSampleTime(v);
  if (SUCCEEDED(sample.GetSampleDuration(&v))) out->SetSampleDuration(v);
  if (auto r = readAttributes(sample, out->attributes()); !r) return hr(r.error());
  return out;
}

}  // namespace orbivane::video::mf::win
