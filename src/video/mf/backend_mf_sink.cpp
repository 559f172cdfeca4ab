// The Media Foundation backend's sink writer: the system's own IMFSinkWriter, which
// picks the container by the file name's extension and an encoder transform for the
// stream's input type by itself (hardware ones allowed).
#include "video/mf/backend_mf.hpp"
#include "video/mf/sink.hpp"

#include <mfreadwrite.h>

namespace orbivane::video::mf {

using win::ComPtr;
using win::code;

namespace {

// Writes samples to a media file through IMFSinkWriter. createFromURL opens the writer; then come
// AddStream, SetInputMediaType with the index it returned, BeginWriting, WriteSample per sample
// and Finalize. Types and samples are copied into new Media Foundation objects first, and a failed
// copy returns before the writer is called.
class MFSinkWriter final : public SinkWriter {
 public:
  explicit MFSinkWriter(ComPtr<IMFSinkWriter> w) : w_(std::move(w)) {}

  HResult<std::uint32_t> AddStream(const MediaType& outputType) override {
    auto t = win::toMFType(outputType);
    if (!t) return hr(t.error());
    DWORD index = 0;
    if (HRESULT h = w_->AddStream(t->Get(), &index); FAILED(h)) return hr(code(h));
    return static_cast<std::uint32_t>(index);
  }

  HResult<void> SetInputMediaType(std::uint32_t stream, const MediaType& inputType) override {
    auto t = win::toMFType(inputType);
    if (!t) return hr(t.error());
    // The null argument passes no extra encoder settings.
    if (HRESULT h = w_->SetInputMediaType(stream, t->Get(), nullptr); FAILED(h)) return hr(code(h));
    return {};
  }

  HResult<void> BeginWriting() override {
    if (HRESULT h = w_->BeginWriting(); FAILED(h)) return hr(code(h));
    return {};
  }

  HResult<void> WriteSample(std::uint32_t stream, const SamplePtr& sample) override {
    if (!sample) return hr(kInvalidArg);
    // Checked before the copy, so an untimed sample costs no buffer and never reaches the writer.
    if (!sample->SampleTime()) return hr(kNoSampleTimestamp);
    auto s = win::toMFSample(*sample);
    if (!s) return hr(s.error());
    if (HRESULT h = w_->WriteSample(stream, s->Get()); FAILED(h)) return hr(code(h));
    return {};
  }

  // Completes the file. The class has no destructor that does this, so the owner must call it
  // after the last sample.
  HResult<void> Finalize() override {
    if (HRESULT h = w_->Finalize(); FAILED(h)) return hr(code(h));
    return {};
  }

 private:
  ComPtr<IMFSinkWriter> w_;
};

HResult<SinkWriterPtr> createFromURL(const std::string& path) {
  if (path.empty()) return hr(kUnsupportedByteStreamType);
  ComPtr<IMFAttributes> attrs;
  // The 1 is the initial capacity, not a limit.
  if (HRESULT h = MFCreateAttributes(&attrs, 1); FAILED(h)) return hr(code(h));
  // Without this attribute the sink writer uses software transforms only.
  attrs->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, TRUE);
  ComPtr<IMFSinkWriter> w;
  const std::wstring url = win::widen(path);
  // With no byte stream given, the writer creates the file at url itself.
  if (HRESULT h = MFCreateSinkWriterFromURL(url.c_str(), nullptr, attrs.Get(), &w); FAILED(h))
    return hr(code(h));
  return SinkWriterPtr(std::make_unique<MFSinkWriter>(std::move(w)));
}

}  // namespace

std::string_view SinkLibraryName() { return "mfreadwrite"; }

// Always succeeds, since it only wraps a function; errors appear when the factory is called with a
// path.
base::Result<SinkWriterFactory> loadSinkWriterFactory() {
  // Linked in with the program: there whenever Media Foundation is.
  return SinkWriterFactory(createFromURL);
}

}  // namespace orbivane::video::mf
