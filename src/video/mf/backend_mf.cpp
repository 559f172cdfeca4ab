// The Media Foundation backend of the transform layer: the system's own transforms,
// listed by MFTEnumEx and driven through IMFTransform. The layer's values are copied
// into Media Foundation's objects at each call; the transform's attribute store is
// mirrored (the layer writes its copy, each call first brings the changes over).
#include "video/mf/backend_mf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbivane::video::mf {

using win::ComPtr;
using win::code;
using win::fromGUID;
using win::toGUID;

std::string_view BackendName() { return "Media Foundation"; }

base::Result<void> Startup() {
  // Once per process, never undone: transforms may live until the process ends, on
  // any thread. The counted multithreaded apartment lets threads that never called
  // CoInitializeEx use them (the implicit MTA).
  static const HRESULT started = [] {
    CO_MTA_USAGE_COOKIE cookie{};
    (void)CoIncrementMTAUsage(&cookie);
    return MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET);
  }();
  if (FAILED(started))
    return base::fail(base::Error(fmt::format("Media Foundation 不可用: HRESULT 0x{:08X}", code(started)))
                          .with_id(ErrUnavailable));
  return {};
}

namespace {

struct TaskMemFree {
  void operator()(void* p) const { CoTaskMemFree(p); }
};

// Where the shown picture lies in an NV12 output buffer of the current output type.
struct Layout {
  bool nv12 = false;
  std::uint32_t codedH = 0;  // rows of the luma plane in the buffer
  std::uint32_t stride = 0;  // bytes from one row to the next
  std::uint32_t w = 0, h = 0;  // the shown size (even)
  // True when the buffer holds exactly the shown picture, rows packed.
  bool packed() const { return stride == w && codedH == h; }
};

// The layout of an output type as the layer sees it (shown size, coded size beside).
HResult<Layout> layoutOf(const MediaType& type) {
  Layout l;
  if (type.GetGUID(kMTSubtype) != kVideoFormatNV12) return l;
  auto shown = type.frameSize();
  if (!shown || shown->first == 0 || shown->second == 0) return hr(kInvalidMediaType);
  std::uint64_t coded = type.GetUINT64(win::kCodedFrameSize).value_or(*type.GetUINT64(kMTFrameSize));
  const auto codedW = static_cast<std::uint32_t>(coded >> 32);
  l.nv12 = true;
  l.codedH = static_cast<std::uint32_t>(coded);
  const auto stride = type.GetUINT32(fromGUID(MF_MT_DEFAULT_STRIDE));
  l.stride = stride && static_cast<std::int32_t>(*stride) > 0 ? *stride : codedW;
  l.w = shown->first;
  l.h = shown->second;
  if (l.stride < l.w || l.codedH < l.h) return hr(kInvalidMediaType);
  return l;
}

// A transform of the system. Stream 0 of the layer is the transform's first input
// and first output stream.
class MFTransform final : public Transform {
 public:
  MFTransform(ComPtr<IMFTransform> tf, ComPtr<IMFActivate> activate, bool decoder)
      : tf_(std::move(tf)), activate_(std::move(activate)), decoder_(decoder) {
    if (SUCCEEDED(tf_->GetAttributes(&store_)) && store_) {
      attrs_ = std::make_shared<Attributes>();
      (void)win::readAttributes(*store_.Get(), *attrs_);
      pushed_ = *attrs_;
      // A picture for the access unit that carries it, as sessions want it (and as
      // the FFmpeg decoder does); MF_LOW_LATENCY 0 turns it off.
      if (decoder) attrs_->SetUINT32(kLowLatency, 1);
    }
    DWORD in = 0, out = 0;
    if (SUCCEEDED(tf_->GetStreamIDs(1, &in, 1, &out))) {
      inID_ = in;
      outID_ = out;
    }
  }

  ~MFTransform() override {
    store_.Reset();
    tf_.Reset();
    // The one that activated a transform shuts it down; a later activation of the
    // same candidate then makes a new one.
    if (activate_) activate_->ShutdownObject();
  }

  std::shared_ptr<Attributes> GetAttributes() override { return attrs_; }

  HResult<OutputStreamInfo> GetOutputStreamInfo(std::uint32_t stream) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (auto r = sync(); !r) return hr(r.error());
    MFT_OUTPUT_STREAM_INFO info{};
    if (HRESULT h = tf_->GetOutputStreamInfo(outID_, &info); FAILED(h)) return hr(code(h));
    return OutputStreamInfo{static_cast<std::uint32_t>(info.dwFlags), static_cast<std::uint32_t>(info.cbSize),
                            static_cast<std::uint32_t>(info.cbAlignment)};
  }

  HResult<void> SetInputType(std::uint32_t stream, const MediaType& type) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (auto r = sync(); !r) return r;
    auto t = win::toMFType(type);
    if (!t) return hr(t.error());
    if (HRESULT h = tf_->SetInputType(inID_, t->Get(), 0); FAILED(h)) return hr(code(h));
    opened_.reset();
    if (auto size = type.frameSize(); decoder_ && size) opened_ = *size;
    // A new input type may take the output type with it.
    setType_.reset();
    changed_ = false;
    return refreshLayout();
  }

  HResult<void> SetOutputType(std::uint32_t stream, const MediaType& type) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (auto r = sync(); !r) return r;
    auto t = win::toMFType(type);
    if (!t) return hr(t.error());
    if (HRESULT h = tf_->SetOutputType(outID_, t->Get(), 0); FAILED(h)) return hr(code(h));
    setType_ = type;
    changed_ = false;
    return refreshLayout();
  }

  HResult<MediaType> GetOutputAvailableType(std::uint32_t stream, std::uint32_t index) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (auto r = sync(); !r) return hr(r.error());
    ComPtr<IMFMediaType> t;
    if (HRESULT h = tf_->GetOutputAvailableType(outID_, index, &t); FAILED(h)) return hr(code(h));
    return win::fromMFType(*t.Get(), opened_);
  }

  HResult<MediaType> GetOutputCurrentType(std::uint32_t stream) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (auto r = sync(); !r) return hr(r.error());
    return currentType();
  }

  HResult<void> ProcessMessage(std::uint32_t message, std::uintptr_t param) override {
    if (auto r = sync(); !r) return r;
    if (HRESULT h = tf_->ProcessMessage(static_cast<MFT_MESSAGE_TYPE>(message), param); FAILED(h))
      return hr(code(h));
    return {};
  }

  HResult<void> ProcessInput(std::uint32_t stream, const SamplePtr& sample) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (!sample) return hr(kInvalidArg);
    if (auto r = sync(); !r) return r;
    auto s = win::toMFSample(*sample);
    if (!s) return hr(s.error());
    if (HRESULT h = tf_->ProcessInput(inID_, s->Get(), 0); FAILED(h)) return hr(code(h));
    return {};
  }

  HResult<void> ProcessOutput(std::uint32_t flags, OutputDataBuffer& out) override {
    if (out.StreamID != 0) return hr(kInvalidStreamNumber);
    if (auto r = sync(); !r) return r;
    MFT_OUTPUT_STREAM_INFO info{};
    if (HRESULT h = tf_->GetOutputStreamInfo(outID_, &info); FAILED(h)) return hr(code(h));
    // Without a sample of the caller's, a transform that can give its own does.
    const bool provides = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0 ||
                          (!out.Sample && (info.dwFlags & MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES) != 0);
    MFT_OUTPUT_DATA_BUFFER db{};
    db.dwStreamID = outID_;
    if (!provides) {
      auto s = outputSample(info);
      if (!s) return hr(s.error());
      db.pSample = *s;
    }
    DWORD status = 0;
    const HRESULT h = tf_->ProcessOutput(flags, 1, &db, &status);
    if (db.pEvents != nullptr) db.pEvents->Release();
    ComPtr<IMFSample> produced;
    if (provides) produced.Attach(db.pSample);  // the transform's own, ours to release
    out.Status = static_cast<std::uint32_t>(db.dwStatus);
    if (FAILED(h)) {
      if (h == MF_E_TRANSFORM_STREAM_CHANGE) {
        changed_ = true;
        setType_.reset();
        layout_.reset();
      }
      return hr(code(h));
    }
    IMFSample* got = provides ? produced.Get() : outSample_.Get();
    if (got == nullptr || (db.dwStatus & MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE) != 0) return hr(kNeedMoreInput);
    auto taken = take(*got, std::move(out.Sample));
    if (!taken) return hr(taken.error());
    out.Sample = std::move(*taken);
    return {};
  }

  HResult<std::shared_ptr<CodecAPI>> QueryCodecAPI() override { return win::codecAPIOf(*tf_.Get()); }

  HResult<std::shared_ptr<EventGenerator>> QueryEventGenerator() override {
    // MF_TRANSFORM_ASYNC_UNLOCK is written before this is asked for.
    if (auto r = sync(); !r) return hr(r.error());
    return win::eventsOf(*tf_.Get());
  }

 private:
  // Brings the layer's writes to the attribute store over to the transform's store.
  HResult<void> sync() {
    if (!attrs_) return {};
    const auto& now = attrs_->Items();
    const auto& before = pushed_.Items();
    if (now == before) return {};
    for (const auto& [key, value] : before) {
      if (!now.contains(key)) store_->DeleteItem(toGUID(key));
    }
    Attributes changed;
    for (const auto& [key, value] : now) {
      auto it = before.find(key);
      if (it == before.end() || it->second != value) {
        std::visit([&](const auto& v) { set(changed, key, v); }, value);
      }
    }
    if (auto r = win::writeAttributes(changed, *store_.Get()); !r) return r;
    pushed_ = *attrs_;
    return {};
  }

  static void set(Attributes& a, const Guid& k, std::uint32_t v) { a.SetUINT32(k, v); }
  static void set(Attributes& a, const Guid& k, std::uint64_t v) { a.SetUINT64(k, v); }
  static void set(Attributes& a, const Guid& k, const Guid& v) { a.SetGUID(k, v); }
  static void set(Attributes& a, const Guid& k, const base::Bytes& v) { a.SetBlob(k, v); }
  static void set(Attributes& a, const Guid& k, const std::string& v) { a.SetString(k, v); }

  // The transform's current output type; none after a stream change until one is set
  // (wine's decoder keeps offering the old one), the one last set where it cannot tell.
  HResult<MediaType> currentType() {
    if (changed_) return hr(kTypeNotSet);
    ComPtr<IMFMediaType> t;
    const HRESULT h = tf_->GetOutputCurrentType(outID_, &t);
    if (SUCCEEDED(h)) return win::fromMFType(*t.Get(), opened_);
    if (h == E_NOTIMPL && setType_) return *setType_;
    if (h == E_NOTIMPL) return hr(kTypeNotSet);
    return hr(code(h));
  }

  HResult<void> refreshLayout() {
    layout_.reset();
    auto t = currentType();
    if (!t) return {};  // no output type (yet)
    auto l = layoutOf(*t);
    if (!l) return hr(l.error());
    layout_ = *l;
    return {};
  }

  // The sample handed to a transform that writes into the caller's memory: one buffer
  // of the transform's output size, kept from call to call.
  HResult<IMFSample*> outputSample(const MFT_OUTPUT_STREAM_INFO& info) {
    DWORD size = info.cbSize;
    if (layout_ && layout_->nv12) {
      const std::uint64_t frame = std::uint64_t{layout_->stride} * layout_->codedH * 3 / 2;
      size = static_cast<DWORD>(std::max<std::uint64_t>(size, frame));
    }
    if (size == 0) size = 1 << 20;  // an encoder that does not know: far beyond a picture's bytes
    if (size > kMaxBufferSize) return hr(kOutOfMemory);
    if (!outSample_ || outSize_ < size) {
      outSample_.Reset();
      ComPtr<IMFSample> s;
      ComPtr<IMFMediaBuffer> b;
      const DWORD align = info.cbAlignment > 0 ? info.cbAlignment - 1 : 0;
      if (HRESULT h = MFCreateSample(&s); FAILED(h)) return hr(code(h));
      if (HRESULT h = MFCreateAlignedMemoryBuffer(size, align, &b); FAILED(h)) return hr(code(h));
      if (HRESULT h = s->AddBuffer(b.Get()); FAILED(h)) return hr(code(h));
      outSample_ = std::move(s);
      outSize_ = size;
    }
    ComPtr<IMFMediaBuffer> b;
    if (SUCCEEDED(outSample_->GetBufferByIndex(0, &b))) b->SetCurrentLength(0);
    return outSample_.Get();
  }

  // What the transform gave, in the caller's sample (a new one when there is none): an
  // NV12 picture as its shown part, rows packed; anything else as it is.
  HResult<SamplePtr> take(IMFSample& from, SamplePtr to) {
    ComPtr<IMFMediaBuffer> mb;
    if (HRESULT h = from.ConvertToContiguousBuffer(&mb); FAILED(h)) return hr(code(h));
    BYTE* p = nullptr;
    DWORD cur = 0;
    if (HRESULT h = mb->Lock(&p, nullptr, &cur); FAILED(h)) return hr(code(h));
    const bool crop = layout_ && layout_->nv12 && !layout_->packed();
    if (!to) {
      to = newSample();
      auto buf = newMemoryBuffer(crop ? std::size_t{layout_->w} * layout_->h * 3 / 2 : cur);
      if (!buf) {
        mb->Unlock();
        return hr(kOutOfMemory);
      }
      to->AddBuffer(std::move(*buf));
    }
    HResult<void> r;
    if (to->Buffers().empty()) {
      r = hr(kInvalidArg);
    } else if (MediaBuffer& dst = *to->Buffers().front(); crop) {
      r = cropNV12(*layout_, {p, cur}, dst);
    } else if (dst.maxLength() < cur) {
      r = hr(kInsufficientBuffer);
    } else {
      std::memcpy(dst.lock().data(), p, cur);
      (void)dst.setCurLength(cur);
    }
    mb->Unlock();
    if (!r) return hr(r.error());
    LONGLONG v = 0;
    if (SUCCEEDED(from.GetSampleTime(&v))) to->SetSampleTime(v);
    if (SUCCEEDED(from.GetSampleDuration(&v))) to->SetSampleDuration(v);
    (void)win::readAttributes(from, to->attributes());
    return to;
  }

  static HResult<void> cropNV12(const Layout& l, std::span<const std::uint8_t> src, MediaBuffer& dst) {
    const std::size_t stride = l.stride, w = l.w, h = l.h;
    const std::size_t chroma = stride * l.codedH;
    // The last byte read is the end of the last chroma row shown.
    if (src.size() < chroma + (h / 2 - 1) * stride + w) return hr(kInvalidStreamData);
    const std::size_t need = w * h * 3 / 2;
    if (dst.maxLength() < need) return hr(kInsufficientBuffer);
    std::uint8_t* out = dst.lock().data();
    for (std::size_t y = 0; y < h; ++y) std::memcpy(out + y * w, src.data() + y * stride, w);
    for (std::size_t y = 0; y < h / 2; ++y)
      std::memcpy(out + w * h + y * w, src.data() + chroma + y * stride, w);
    (void)dst.setCurLength(need);
    return {};
  }

  ComPtr<IMFTransform> tf_;
  ComPtr<IMFActivate> activate_;
  bool decoder_ = false;
  // A decoder's picture size as its input type gave it: what shows of an output type
  // that tells no aperture.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> opened_;
  ComPtr<IMFAttributes> store_;         // the transform's attribute store, when it has one
  std::shared_ptr<Attributes> attrs_;   // the layer's copy of it
  Attributes pushed_;                   // what the store holds of the copy
  DWORD inID_ = 0, outID_ = 0;
  std::optional<MediaType> setType_;    // the output type last set, until the stream changes
  bool changed_ = false;                // the stream changed since the output type was set
  std::optional<Layout> layout_;        // of the current output type
  ComPtr<IMFSample> outSample_;
  DWORD outSize_ = 0;
};

class MFActivate final : public Activate {
 public:
  MFActivate(ComPtr<IMFActivate> a, bool decoder) : activate_(std::move(a)), decoder_(decoder) {}

  HResult<TransformPtr> ActivateObject() override {
    ComPtr<IMFTransform> tf;
    if (HRESULT h = activate_->ActivateObject(__uuidof(IMFTransform), reinterpret_cast<void**>(tf.GetAddressOf()));
        FAILED(h))
      return hr(code(h));
    return TransformPtr(std::make_unique<MFTransform>(std::move(tf), activate_, decoder_));
  }

 private:
  ComPtr<IMFActivate> activate_;
  bool decoder_;
};

// The candidate's name: its friendly name, else the name it was registered with, else
// its class id.
std::string nameOf(IMFActivate& a) {
  WCHAR* raw = nullptr;
  UINT32 len = 0;
  if (SUCCEEDED(a.GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &raw, &len))) {
    std::unique_ptr<WCHAR, TaskMemFree> name(raw);
    return win::narrow(name.get());
  }
  GUID clsid{};
  if (FAILED(a.GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid))) return "?";
  LPWSTR registered = nullptr;
  if (SUCCEEDED(MFTGetInfo(clsid, &registered, nullptr, nullptr, nullptr, nullptr, nullptr)) &&
      registered != nullptr) {
    std::unique_ptr<WCHAR, TaskMemFree> name(registered);
    if (name.get()[0] != 0) return win::narrow(name.get());
  }
  return fromGUID(clsid).String();
}

bool isHardware(IMFActivate& a) {
  UINT32 flags = 0;
  if (SUCCEEDED(a.GetUINT32(MF_TRANSFORM_FLAGS_Attribute, &flags)) && (flags & MFT_ENUM_FLAG_HARDWARE) != 0)
    return true;
  UINT32 len = 0;
  return SUCCEEDED(a.GetStringLength(MFT_ENUM_HARDWARE_URL_Attribute, &len));
}

class MFEnumerator final : public Enumerator {
 public:
  HResult<std::vector<Candidate>> Enum(std::uint32_t flags, const Guid& category, const TypeInfo& input,
                                       const TypeInfo& output) const override {
    const MFT_REGISTER_TYPE_INFO in{toGUID(input.Major), toGUID(input.Subtype)};
    const MFT_REGISTER_TYPE_INFO out{toGUID(output.Major), toGUID(output.Subtype)};
    const bool anyIn = input.Major == kGuidNull && input.Subtype == kGuidNull;
    const bool anyOut = output.Major == kGuidNull && output.Subtype == kGuidNull;
    IMFActivate** raw = nullptr;
    UINT32 count = 0;
    const HRESULT h =
        MFTEnumEx(toGUID(category), flags, anyIn ? nullptr : &in, anyOut ? nullptr : &out, &raw, &count);
    std::unique_ptr<IMFActivate*, TaskMemFree> list(raw);
    if (FAILED(h)) return hr(code(h));
    std::vector<ComPtr<IMFActivate>> owned;
    for (UINT32 i = 0; i < count; ++i) {
      ComPtr<IMFActivate> a;
      a.Attach(list.get()[i]);
      owned.push_back(std::move(a));
    }
    std::vector<Candidate> candidates;
    const bool decoder = category == kCategoryVideoDecoder;
    for (ComPtr<IMFActivate>& a : owned) {
      if (!a) continue;
      std::string name = nameOf(*a.Get());
      const bool hw = isHardware(*a.Get());
      candidates.push_back(Candidate{std::move(name), hw, std::make_unique<MFActivate>(std::move(a), decoder)});
    }
    return candidates;
  }
};

}  // namespace

const Enumerator& platformEnumerator() {
  static const MFEnumerator en;
  return en;
}

}  // namespace orbivane::video::mf
