// The parts of a Media Foundation transform that encoders use: the codec settings
// (ICodecAPI, VARIANTs of VT_BOOL and VT_UI4) and the event queue of an asynchronous
// (hardware) transform.
#include "video/mf/backend_mf.hpp"

#include <oleauto.h>
#include <strmif.h>

namespace orbivane::video::mf::win {

namespace {

// Two thin adapters put a transform's ICodecAPI and IMFMediaEventGenerator behind the layer's
// CodecAPI and EventGenerator. codecAPIOf and eventsOf query the object for the interface and hand
// the reference to a shared wrapper, whose ComPtr keeps it alive. Failed HRESULTs come back as
// error codes.
class MFCodecAPI final : public CodecAPI {
 public:
  explicit MFCodecAPI(ComPtr<ICodecAPI> api) : api_(std::move(api)) {}

  // Only S_OK means yes: S_FALSE would pass SUCCEEDED, yet gives false here.
  bool IsSupported(const Guid& property) override {
    const GUID g = toGUID(property);
    return api_->IsSupported(&g) == S_OK;
  }

  HResult<void> SetValue(const Guid& property, const CodecValue& value) override {
    const GUID g = toGUID(property);
    VARIANT v;
    VariantInit(&v);
    if (const bool* b = std::get_if<bool>(&value)) {
      v.vt = VT_BOOL;
      // VARIANT_TRUE is -1, not 1, so the bool is mapped rather than cast.
      v.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (const std::uint32_t* n = std::get_if<std::uint32_t>(&value)) {
      v.vt = VT_UI4;
      v.ulVal = *n;
    }
    // A value that is neither bool nor uint32 goes out as VT_EMPTY. Nothing stored in v owns
    // memory, so no VariantClear is needed.
    const HRESULT h = api_->SetValue(&g, &v);
    if (FAILED(h)) return hr(code(h));
    return {};
  }

  HResult<CodecValue> GetValue(const Guid& property) override {
    const GUID g = toGUID(property);
    VARIANT v;
    VariantInit(&v);
    if (HRESULT h = api_->GetValue(&g, &v); FAILED(h)) return hr(code(h));
    CodecValue out;
    switch (v.vt) {
      case VT_EMPTY: break;
      case VT_BOOL: out = v.boolVal != VARIANT_FALSE; break;
      case VT_UI4:
      case VT_UINT: out = static_cast<std::uint32_t>(v.ulVal); break;
      // Signed values keep their bits: -1 comes out as 4294967295.
      case VT_I4:
      case VT_INT: out = static_cast<std::uint32_t>(v.lVal); break;
      default:
        // An unhandled type may own memory, such as a BSTR, so it is released before the error
        // return.
        VariantClear(&v);
        return hr(kInvalidType);
    }
    VariantClear(&v);
    return out;
  }

 private:
  ComPtr<ICodecAPI> api_;
};

class MFEvents final : public EventGenerator {
 public:
  explicit MFEvents(ComPtr<IMFMediaEventGenerator> gen) : gen_(std::move(gen)) {}

  HResult<MediaEvent> GetEvent(std::uint32_t flags) override {
    ComPtr<IMFMediaEvent> ev;
    if (HRESULT h = gen_->GetEvent(flags, &ev); FAILED(h)) return hr(code(h));
    MediaEventType type = 0;
    // The event has already left the queue by now, so this failure travels inside a MediaEvent,
    // not as GetEvent's own error.
    if (HRESULT h = ev->GetType(&type); FAILED(h)) return MediaEvent{hr(code(h))};
    return MediaEvent{static_cast<std::uint32_t>(type)};
  }

 private:
  ComPtr<IMFMediaEventGenerator> gen_;
};

}  // namespace

HResult<std::shared_ptr<CodecAPI>> codecAPIOf(IUnknown& object) {
  ComPtr<ICodecAPI> api;
  const GUID iid = toGUID(kIIDCodecAPI);
  // QueryInterface adds the reference that api then owns; the move below passes it on without
  // another AddRef.
  if (HRESULT h = object.QueryInterface(iid, reinterpret_cast<void**>(api.GetAddressOf())); FAILED(h))
    return hr(code(h));
  return std::shared_ptr<CodecAPI>(std::make_shared<MFCodecAPI>(std::move(api)));
}

HResult<std::shared_ptr<EventGenerator>> eventsOf(IUnknown& object) {
  ComPtr<IMFMediaEventGenerator> gen;
  const GUID iid = toGUID(kIIDMediaEventGenerator);
  if (HRESULT h = object.QueryInterface(iid, reinterpret_cast<void**>(gen.GetAddressOf())); FAILED(h))
    return hr(code(h));
  return std::shared_ptr<EventGenerator>(std::make_shared<MFEvents>(std::move(gen)));
}

}  // namespace orbivane::video::mf::win
