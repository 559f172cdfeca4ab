// Shared by the Media Foundation backend's files: COM ownership, and the copies between
// the transform layer's values (media types, samples) and Media Foundation's objects.
#pragma once

#include "video/mf/mf.hpp"

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orbivane::video::mf::win {

using Microsoft::WRL::ComPtr;

inline std::uint32_t code(HRESULT h) { return static_cast<std::uint32_t>(h); }

inline GUID toGUID(const Guid& g) {
  GUID out{g.Data1, g.Data2, g.Data3, {}};
  for (std::size_t i = 0; i < 8; ++i) out.Data4[i] = g.Data4[i];
  return out;
}

inline Guid fromGUID(const GUID& g) {
  Guid out{static_cast<std::uint32_t>(g.Data1), g.Data2, g.Data3, {}};
  for (std::size_t i = 0; i < 8; ++i) out.Data4[i] = g.Data4[i];
  return out;
}

// A UTF-16 text of Media Foundation (may be null) as UTF-8.
std::string narrow(const wchar_t* s);
std::wstring widen(const std::string& s);

// The items of a Media Foundation store that the layer can hold (numbers, GUIDs, texts,
// blobs) copied into `to`; doubles and objects are left out.
HResult<void> readAttributes(IMFAttributes& from, Attributes& to);
// The items of `from` written into a Media Foundation store.
HResult<void> writeAttributes(const Attributes& from, IMFAttributes& to);

// The picture size a decoder's NV12 type is coded at, when it differs from the size
// it shows (MF_MT_MINIMUM_DISPLAY_APERTURE): the layer's types carry the shown size,
// even, as MF_MT_FRAME_SIZE, and this one beside it, so that the platform gets its
// own type back. A key of this backend, never given to Media Foundation.
inline constexpr Guid kCodedFrameSize = Guid::Parse("{6A1C2F4E-91B3-4D8A-B7E5-3C0D2A9F4B61}");

// A media type of the layer as a new Media Foundation media type, and back.
HResult<ComPtr<IMFMediaType>> toMFType(const MediaType& type);
// opened: the picture size a decoder's input type gave, for an output type that
// tells no aperture.
HResult<MediaType> fromMFType(IMFMediaType& type,
                              std::optional<std::pair<std::uint32_t, std::uint32_t>> opened = {});

// A sample of the layer (its bytes in one buffer, its times and attributes) as a new
// Media Foundation sample, and back.
HResult<ComPtr<IMFSample>> toMFSample(const Sample& sample);
HResult<SamplePtr> fromMFSample(IMFSample& sample);

// The codec settings (ICodecAPI) and the event queue (IMFMediaEventGenerator) of a
// transform; kNoInterface when it has none (backend_mf_encoder.cpp).
HResult<std::shared_ptr<CodecAPI>> codecAPIOf(IUnknown& object);
HResult<std::shared_ptr<EventGenerator>> eventsOf(IUnknown& object);

}  // namespace orbivane::video::mf::win
