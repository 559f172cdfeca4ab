// The transform layer: the platform's video codec objects ("transforms") behind small
// C++ interfaces, so that the H.264 encoder, decoder and recorder are written once.
// Transforms, media types, samples and buffers keep Media Foundation's shapes and
// status codes (HRESULTs); a backend supplies the transforms (FFmpeg on Linux, Media
// Foundation itself on Windows).
//
// Backends report failures as bare status codes; the free functions of this header
// turn them into errors that name the failed operation. Every object is used by one
// owner at a time; nothing here locks, except Startup.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orbivane::video::mf {

// ---- status codes -------------------------------------------------------------------

// A backend's result: the value, or the failing HRESULT (negative as int32).
template <class T>
using HResult = std::expected<T, std::uint32_t>;
inline std::unexpected<std::uint32_t> hr(std::uint32_t code) { return std::unexpected<std::uint32_t>(code); }

// The Media Foundation names are given in the comments; they are macros in the Windows
// headers, so the constants here cannot carry them.
inline constexpr std::uint32_t kNotAccepting = 0xC00D36B5;         // MF_E_NOTACCEPTING
inline constexpr std::uint32_t kInvalidMediaType = 0xC00D36B4;     // MF_E_INVALIDMEDIATYPE
inline constexpr std::uint32_t kInvalidStreamNumber = 0xC00D36B3;  // MF_E_INVALIDSTREAMNUMBER
inline constexpr std::uint32_t kNoMoreTypes = 0xC00D36B9;          // MF_E_NO_MORE_TYPES
inline constexpr std::uint32_t kInvalidStreamData = 0xC00D36CB;    // MF_E_INVALID_STREAM_DATA
inline constexpr std::uint32_t kAttributeNotFound = 0xC00D36E6;    // MF_E_ATTRIBUTENOTFOUND
inline constexpr std::uint32_t kInvalidType = 0xC00D36E7;          // MF_E_INVALIDTYPE
inline constexpr std::uint32_t kNoSampleTimestamp = 0xC00D36E9;    // MF_E_NO_SAMPLE_TIMESTAMP
inline constexpr std::uint32_t kNoEventsAvailable = 0xC00D3E80;    // MF_E_NO_EVENTS_AVAILABLE
inline constexpr std::uint32_t kTypeNotSet = 0xC00D6D60;           // MF_E_TRANSFORM_TYPE_NOT_SET
inline constexpr std::uint32_t kStreamChange = 0xC00D6D61;         // MF_E_TRANSFORM_STREAM_CHANGE
inline constexpr std::uint32_t kNeedMoreInput = 0xC00D6D72;        // MF_E_TRANSFORM_NEED_MORE_INPUT
inline constexpr std::uint32_t kNotPossibleForCurrentOutputMediaType = 0xC00D6D73;
inline constexpr std::uint32_t kAsyncLocked = 0xC00D6D77;     // MF_E_TRANSFORM_ASYNC_LOCKED
inline constexpr std::uint32_t kFail = 0x80004005;            // E_FAIL
inline constexpr std::uint32_t kNoInterface = 0x80004002;     // E_NOINTERFACE
inline constexpr std::uint32_t kNotImplemented = 0x80004001;  // E_NOTIMPL
inline constexpr std::uint32_t kOutOfMemory = 0x8007000E;     // E_OUTOFMEMORY
inline constexpr std::uint32_t kInvalidArg = 0x80070057;      // E_INVALIDARG
inline constexpr std::uint32_t kInsufficientBuffer =
    0x8007007A;  // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)

// Transform messages (MFT_MESSAGE_TYPE).
inline constexpr std::uint32_t kMessageCommandFlush = 0;  // MFT_MESSAGE_COMMAND_FLUSH
inline constexpr std::uint32_t kMessageCommandDrain = 1;  // MFT_MESSAGE_COMMAND_DRAIN
inline constexpr std::uint32_t kMessageNotifyBeginStreaming = 0x10000000;
inline constexpr std::uint32_t kMessageNotifyEndStreaming = 0x10000001;
inline constexpr std::uint32_t kMessageNotifyEndOfStream = 0x10000002;
inline constexpr std::uint32_t kMessageNotifyStartOfStream = 0x10000003;

// Output stream flags (MFT_OUTPUT_STREAM_*).
inline constexpr std::uint32_t kOutputWholeSamples = 0x1;
inline constexpr std::uint32_t kOutputSingleSamplePerBuffer = 0x2;
inline constexpr std::uint32_t kOutputFixedSampleSize = 0x4;
inline constexpr std::uint32_t kOutputProvidesSamples = 0x100;
inline constexpr std::uint32_t kOutputCanProvideSamples = 0x200;

// Enumeration flags (MFT_ENUM_FLAG_*) and the three passes, in the order they are tried.
inline constexpr std::uint32_t kEnumSyncMFT = 0x1;
inline constexpr std::uint32_t kEnumAsyncMFT = 0x2;
inline constexpr std::uint32_t kEnumHardware = 0x4;
inline constexpr std::uint32_t kEnumSortAndFilter = 0x40;
inline constexpr std::uint32_t kEnumAll = 0x3F;
inline constexpr std::array<std::uint32_t, 3> kEnumPasses = {0x45, 0x41, 0x3F};

// Media events (MediaEventType) and GetEvent's flag.
inline constexpr std::uint32_t kMETransformNeedInput = 601;
inline constexpr std::uint32_t kMETransformHaveOutput = 602;
inline constexpr std::uint32_t kMETransformDrainComplete = 603;
inline constexpr std::uint32_t kEventFlagNoWait = 1;  // MF_EVENT_FLAG_NO_WAIT

// ---- errors -------------------------------------------------------------------------

// The name of this build's backend, used in error texts ("FFmpeg", "Media Foundation").
std::string_view BackendName();

// A failed platform call. Carried as the payload of a base::Error whose text is
// "<backend> <Op> 失败: HRESULT 0x<Code><suffix>".
struct Error {
  std::string Op;
  std::uint32_t Code = 0;

  std::string Text() const;
  base::Error ToError() const;
};

// Error values match by Code; Op is not compared.
inline bool Is(const Error& a, const Error& b) { return a.Code == b.Code; }
// The first Error in err's cause chain, or nullptr.
const Error* AsError(const base::Error& err);
// True when err's cause chain holds an Error with this code.
bool Is(const base::Error& err, std::uint32_t code);

inline std::unexpected<base::Error> failHR(std::string_view op, std::uint32_t code) {
  return std::unexpected<base::Error>(Error{std::string(op), code}.ToError());
}

// "<backend> 不可用": the platform part could not be loaded. Startup's errors carry it.
extern const base::ErrorId ErrUnavailable;

// ---- GUIDs --------------------------------------------------------------------------

struct Guid {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0, Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  // From the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  static consteval Guid Parse(std::string_view s);
  friend constexpr bool operator==(const Guid&, const Guid&) = default;
  friend constexpr auto operator<=>(const Guid&, const Guid&) = default;
  std::string String() const;
};

namespace detail {
consteval std::uint32_t hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  throw "not a hexadecimal digit";
}
consteval std::uint32_t hexAt(std::string_view s, std::size_t pos, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 4 | hexDigit(s[pos + i]);
  return v;
}
}  // namespace detail

consteval Guid Guid::Parse(std::string_view s) {
  if (s.size() != 38 || s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' ||
      s[37] != '}')
    throw "not a GUID in registry form";
  Guid g;
  g.Data1 = detail::hexAt(s, 1, 8);
  g.Data2 = static_cast<std::uint16_t>(detail::hexAt(s, 10, 4));
  g.Data3 = static_cast<std::uint16_t>(detail::hexAt(s, 15, 4));
  g.Data4[0] = static_cast<std::uint8_t>(detail::hexAt(s, 20, 2));
  g.Data4[1] = static_cast<std::uint8_t>(detail::hexAt(s, 22, 2));
  for (std::size_t i = 0; i < 6; ++i)
    g.Data4[2 + i] = static_cast<std::uint8_t>(detail::hexAt(s, 25 + 2 * i, 2));
  return g;
}

inline constexpr Guid kGuidNull{};
inline constexpr Guid kIIDTransform =
    Guid::Parse("{BF94C121-5B05-4E6F-8000-BA598961414D}");  // IID_IMFTransform
inline constexpr Guid kIIDMediaEventGenerator =
    Guid::Parse("{2CD0BD52-BCD5-4B89-B62C-EADC0C031E7D}");  // IID_IMFMediaEventGenerator
inline constexpr Guid kIIDCodecAPI = Guid::Parse("{901DB4C7-31CE-41A2-85DC-8FA0BF41B8DA}");  // IID_ICodecAPI
inline constexpr Guid kCategoryVideoEncoder =
    Guid::Parse("{F79EAC7D-E545-4387-BDEE-D647D7BDE42A}");  // MFT_CATEGORY_VIDEO_ENCODER
inline constexpr Guid kCategoryVideoDecoder =
    Guid::Parse("{D6C02D4B-6833-45B4-971A-05A4B04BAB91}");  // MFT_CATEGORY_VIDEO_DECODER
inline constexpr Guid kFriendlyNameAttribute =
    Guid::Parse("{314FFBAE-5B41-4C95-9C19-4E7D586FACE3}");  // MFT_FRIENDLY_NAME_Attribute
inline constexpr Guid kEnumHardwareURLAttribute =
    Guid::Parse("{2FB866AC-B078-4942-AB6C-003D05CDA674}");  // MFT_ENUM_HARDWARE_URL_Attribute
inline constexpr Guid kTransformAsyncUnlock =
    Guid::Parse("{E5666D6B-3422-4EB6-A421-DA7DB1F8E207}");  // MF_TRANSFORM_ASYNC_UNLOCK
// MF_LOW_LATENCY, the same GUID as CODECAPI_AVLowLatencyMode.
inline constexpr Guid kLowLatency = Guid::Parse("{9C27891A-ED7A-40E1-88E8-B22727A024EE}");
inline constexpr Guid kAVEncCommonLowLatency = Guid::Parse("{9D3ECD55-89E8-490A-970A-0C9548D5A56E}");
inline constexpr Guid kAVEncCommonRateControlMode = Guid::Parse("{1C0608E9-370C-4710-8A58-CB6181C42423}");
inline constexpr Guid kAVEncCommonMeanBitRate = Guid::Parse("{F7222374-2144-4815-B550-A37F8E12EE52}");
inline constexpr Guid kAVEncMPVDefaultBPictureCount = Guid::Parse("{8D390AAC-DC5C-4200-B57F-814D04BABAB2}");
inline constexpr Guid kAVEncMPVGOPSize = Guid::Parse("{95F31B26-95A4-41AA-9303-246A7FC6EEF1}");
inline constexpr Guid kMediaTypeVideo =
    Guid::Parse("{73646976-0000-0010-8000-00AA00389B71}");  // MFMediaType_Video
inline constexpr Guid kVideoFormatH264 =
    Guid::Parse("{34363248-0000-0010-8000-00AA00389B71}");  // MFVideoFormat_H264
inline constexpr Guid kVideoFormatNV12 =
    Guid::Parse("{3231564E-0000-0010-8000-00AA00389B71}");  // MFVideoFormat_NV12
inline constexpr Guid kMTMajorType = Guid::Parse("{48EBA18E-F8C9-4687-BF11-0A74C9F96A8F}");
inline constexpr Guid kMTSubtype = Guid::Parse("{F7E34C9A-42E8-4714-B74B-CB29D72C35E5}");
inline constexpr Guid kMTFrameSize = Guid::Parse("{1652C33D-D6B2-4012-B834-72030849A37D}");
inline constexpr Guid kMTFrameRate = Guid::Parse("{C459A2E8-3D2C-4E44-B132-FEE5156C7BB0}");
inline constexpr Guid kMTPixelAspectRatio = Guid::Parse("{C6376A1E-8D0A-4027-BE45-6D9A0AD39BB6}");
inline constexpr Guid kMTAvgBitrate = Guid::Parse("{20332624-FB0D-4D9E-BD0D-CBF6786C102E}");
inline constexpr Guid kMTInterlaceMode = Guid::Parse("{E2724BB8-E676-4806-B4B2-A8D6EFB44CCD}");
inline constexpr Guid kMTMpeg2Profile = Guid::Parse("{AD76A80B-2D5C-4E0B-B375-64E520137036}");
inline constexpr Guid kMTMpegSequenceHeader = Guid::Parse("{3C036DE7-3AD0-4E9E-9216-EE6D6AC21CB3}");
inline constexpr Guid kMTYuvMatrix = Guid::Parse("{3E23D450-2C75-4D25-A00E-B91670D12327}");
inline constexpr Guid kMTVideoNominalRange = Guid::Parse("{C21B8EE5-B956-4071-8DAF-325EDF5CAB11}");

// ---- attribute stores and media types ----------------------------------------------

// A key → value store (IMFAttributes). Writes cannot fail; reads fail with
// kAttributeNotFound or kInvalidType under the Op of the platform method.
class Attributes {
 public:
  using Value = std::variant<std::uint32_t, std::uint64_t, Guid, base::Bytes, std::string>;

  void SetGUID(const Guid& key, const Guid& v) { values_[key] = v; }
  void SetUINT32(const Guid& key, std::uint32_t v) { values_[key] = v; }
  void SetUINT64(const Guid& key, std::uint64_t v) { values_[key] = v; }
  void SetBlob(const Guid& key, std::span<const std::uint8_t> v) {
    values_[key] = base::Bytes(v.begin(), v.end());
  }
  void SetString(const Guid& key, std::string v) { values_[key] = std::move(v); }
  void DeleteItem(const Guid& key) { values_.erase(key); }

  base::Result<Guid> GetGUID(const Guid& key) const;
  base::Result<std::uint32_t> GetUINT32(const Guid& key) const;
  base::Result<std::uint64_t> GetUINT64(const Guid& key) const;
  // The bytes; empty (no error) for an empty blob.
  base::Result<base::Bytes> blob(const Guid& key) const;
  // The text; empty when missing or not a text.
  std::string attrString(const Guid& key) const;
  // MF_MT_FRAME_SIZE: width in the high, height in the low 32 bits.
  base::Result<std::pair<std::uint32_t, std::uint32_t>> frameSize() const;
  void setFrameSize(std::uint32_t w, std::uint32_t h) { SetUINT64(kMTFrameSize, std::uint64_t{w} << 32 | h); }

  bool Has(const Guid& key) const { return values_.contains(key); }
  std::size_t Count() const { return values_.size(); }
  // Every item, in key order (for a backend that copies the store into the platform's).
  const std::map<Guid, Value>& Items() const { return values_; }

 private:
  std::map<Guid, Value> values_;
};

// A media type is an attribute store (IMFMediaType); copied by value.
using MediaType = Attributes;
inline MediaType newMediaType() { return {}; }
// A video media type of the given subtype, with a frame size when both are above 0.
MediaType videoType(const Guid& subtype, std::uint32_t w = 0, std::uint32_t h = 0);

// ---- buffers and samples ------------------------------------------------------------

// A block of memory of fixed maximum length with a current length (IMFMediaBuffer).
class MediaBuffer {
 public:
  explicit MediaBuffer(std::size_t maxLength) : data_(maxLength) {}
  // The whole memory (its size is the maximum length).
  std::span<std::uint8_t> lock() { return data_; }
  void unlock() {}
  std::size_t curLength() const { return cur_; }
  base::Result<void> setCurLength(std::size_t n);
  std::size_t maxLength() const { return data_.size(); }
  std::span<const std::uint8_t> bytes() const { return {data_.data(), cur_}; }

 private:
  base::Bytes data_;
  std::size_t cur_ = 0;
};

// Buffers with a time stamp and a duration in 100-nanosecond units (IMFSample).
class Sample {
 public:
  void AddBuffer(std::shared_ptr<MediaBuffer> b) { buffers_.push_back(std::move(b)); }
  const std::vector<std::shared_ptr<MediaBuffer>>& Buffers() const { return buffers_; }
  // The sample's bytes in one buffer: its only buffer, or a new one joining them all;
  // nullptr without buffers.
  std::shared_ptr<MediaBuffer> ConvertToContiguousBuffer() const;
  std::size_t GetTotalLength() const;
  void SetSampleTime(std::int64_t t) { time_ = t; }
  void SetSampleDuration(std::int64_t d) { duration_ = d; }
  std::optional<std::int64_t> SampleTime() const { return time_; }
  std::optional<std::int64_t> SampleDuration() const { return duration_; }
  Attributes& attributes() { return attrs_; }
  const Attributes& attributes() const { return attrs_; }

 private:
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
  std::optional<std::int64_t> time_, duration_;
  Attributes attrs_;
};

using SamplePtr = std::shared_ptr<Sample>;
using BufferPtr = std::shared_ptr<MediaBuffer>;

inline SamplePtr newSample() { return std::make_shared<Sample>(); }
// Fails with Op "MFCreateMemoryBuffer" and kOutOfMemory beyond kMaxBufferSize.
inline constexpr std::size_t kMaxBufferSize = std::size_t{256} << 20;
base::Result<BufferPtr> newMemoryBuffer(std::size_t size);

struct SampleWithData {
  SamplePtr sample;
  BufferPtr buffer;
};
// A new sample holding a copy of data in one buffer of exactly that length; no time.
base::Result<SampleWithData> makeSampleWithData(std::span<const std::uint8_t> data);
// Refills a sample that owns the one buffer `buffer`, and stamps it.
base::Result<void> fillSample(Sample& sample, MediaBuffer& buffer, std::span<const std::uint8_t> data,
                              std::int64_t time, std::int64_t duration);
// A copy of the sample's contiguous data (empty for no data).
base::Result<base::Bytes> sampleBytes(const Sample& sample);
// Op "GetSampleTime" (kNoSampleTimestamp) when the sample has none.
base::Result<std::int64_t> sampleTime(const Sample& sample);
base::Result<void> addBufferToSample(Sample& sample, BufferPtr buffer);

// ---- transforms ---------------------------------------------------------------------

struct OutputStreamInfo {
  std::uint32_t Flags = 0;  // kOutput*
  std::uint32_t Size = 0;   // cbSize: bytes of one output sample, 0 when not known
  std::uint32_t Alignment = 0;
  friend bool operator==(const OutputStreamInfo&, const OutputStreamInfo&) = default;
};

// One MFT_OUTPUT_DATA_BUFFER: the caller's sample, or none for a transform that
// provides its own (it stores it here).
struct OutputDataBuffer {
  std::uint32_t StreamID = 0;
  SamplePtr Sample;
  std::uint32_t Status = 0;
};

// The codec settings of an encoder (ICodecAPI). Values are VT_EMPTY, VT_BOOL or VT_UI4.
using CodecValue = std::variant<std::monostate, bool, std::uint32_t>;
class CodecAPI {
 public:
  virtual ~CodecAPI() = default;
  // True for S_OK only.
  virtual bool IsSupported(const Guid& property) = 0;
  virtual HResult<void> SetValue(const Guid& property, const CodecValue& value) = 0;
  virtual HResult<CodecValue> GetValue(const Guid& property) = 0;
};

// One event of an asynchronous transform's queue (IMFMediaEvent); Type fails when
// the event's type cannot be read.
struct MediaEvent {
  HResult<std::uint32_t> Type;
};
// The event queue of an asynchronous transform (IMFMediaEventGenerator).
class EventGenerator {
 public:
  virtual ~EventGenerator() = default;
  // With kEventFlagNoWait an empty queue fails with kNoEventsAvailable.
  virtual HResult<MediaEvent> GetEvent(std::uint32_t flags) = 0;
};

// A transform (IMFTransform) with one input and one output stream (stream 0). Backends
// implement it; callers use the free functions below, which give the errors their Op.
class Transform {
 public:
  virtual ~Transform() = default;
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;

  // The transform's own attribute store, shared with it; nullptr when it has none.
  virtual std::shared_ptr<Attributes> GetAttributes() { return nullptr; }
  virtual HResult<OutputStreamInfo> GetOutputStreamInfo(std::uint32_t stream) = 0;
  virtual HResult<void> SetInputType(std::uint32_t stream, const MediaType& type) = 0;
  virtual HResult<void> SetOutputType(std::uint32_t stream, const MediaType& type) = 0;
  // kNoMoreTypes past the last one.
  virtual HResult<MediaType> GetOutputAvailableType(std::uint32_t stream, std::uint32_t index) = 0;
  virtual HResult<MediaType> GetOutputCurrentType(std::uint32_t stream) = 0;
  virtual HResult<void> ProcessMessage(std::uint32_t message, std::uintptr_t param) = 0;
  virtual HResult<void> ProcessInput(std::uint32_t stream, const SamplePtr& sample) = 0;
  // kNeedMoreInput when there is no output; a success fills buffer.Sample.
  virtual HResult<void> ProcessOutput(std::uint32_t flags, OutputDataBuffer& buffer) = 0;
  // The other interfaces of the object (QueryInterface); kNoInterface when absent.
  virtual HResult<std::shared_ptr<CodecAPI>> QueryCodecAPI() { return hr(kNoInterface); }
  virtual HResult<std::shared_ptr<EventGenerator>> QueryEventGenerator() { return hr(kNoInterface); }

 protected:
  Transform() = default;
};

using TransformPtr = std::unique_ptr<Transform>;

// The wrappers, one per platform method; failures are Errors with the method's Op.
base::Result<std::shared_ptr<Attributes>> attributes(Transform& tf);  // "对象没有属性接口" without one
base::Result<OutputStreamInfo> getOutputStreamInfo(Transform& tf, std::uint32_t stream);
base::Result<void> setInputType(Transform& tf, std::uint32_t stream, const MediaType& type);
base::Result<void> setOutputType(Transform& tf, std::uint32_t stream, const MediaType& type);
base::Result<MediaType> getOutputAvailableType(Transform& tf, std::uint32_t stream, std::uint32_t index);
base::Result<MediaType> getCurrentOutputType(Transform& tf, std::uint32_t stream);
base::Result<void> processMessage(Transform& tf, std::uint32_t message, std::uintptr_t param = 0);
base::Result<void> processInput(Transform& tf, std::uint32_t stream, const SamplePtr& sample);
base::Result<std::shared_ptr<CodecAPI>> queryCodecAPI(Transform& tf);
base::Result<std::shared_ptr<EventGenerator>> queryEventGenerator(Transform& tf);

// One ProcessOutput on stream 0 under the output-buffer rule: a transform that
// provides samples gets none; otherwise it gets a sample with one buffer of its cbSize
// bytes, or fallbackSize when cbSize is 0. The produced sample, or nullptr when there
// is no output (kNeedMoreInput, kNotPossibleForCurrentOutputMediaType); any other
// failure is an Error "ProcessOutput" with its code.
base::Result<SamplePtr> processOutput(Transform& tf, std::size_t fallbackSize);

// ---- enumeration and activation -----------------------------------------------------

// Creates the transform of one candidate (IMFActivate).
class Activate {
 public:
  virtual ~Activate() = default;
  virtual HResult<TransformPtr> ActivateObject() = 0;
};

struct Candidate {
  std::string Name;
  bool Hardware = false;
  std::unique_ptr<Activate> activate;

  void Release() { activate.reset(); }
  // Op "IMFActivate::ActivateObject".
  base::Result<TransformPtr> activateObject();
};

// (major type, subtype) of MFT_REGISTER_TYPE_INFO; kGuidNull matches any.
struct TypeInfo {
  Guid Major;
  Guid Subtype;
};

// What MFTEnumEx lists: the transforms of a category for an input and output type.
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual HResult<std::vector<Candidate>> Enum(std::uint32_t flags, const Guid& category,
                                               const TypeInfo& input, const TypeInfo& output) const = 0;
};

// This build's transforms (the backend's).
const Enumerator& platformEnumerator();

// One enumeration (Op "MFTEnumEx").
base::Result<std::vector<Candidate>> enumerateWith(const Enumerator& en, std::uint32_t flags,
                                                   const Guid& category, const TypeInfo& input,
                                                   const TypeInfo& output);

// try takes the activated transform; returning success keeps it (it is the caller's
// now), returning an error drops it and goes on.
using TryTransform =
    std::function<base::Result<void>(TransformPtr tf, const std::string& name, bool hardware)>;

// Walks the three passes and activates each candidate until try accepts one. Fails
// with the last error, or "本机没有可用的变换器" when nothing was listed.
base::Result<void> eachTransform(const Enumerator& en, const Guid& category, const TypeInfo& input,
                                 const TypeInfo& output, const TryTransform& tryOne);
inline base::Result<void> eachTransform(const Guid& category, const TypeInfo& input, const TypeInfo& output,
                                        const TryTransform& tryOne) {
  return eachTransform(platformEnumerator(), category, input, output, tryOne);
}

// ---- start-up -----------------------------------------------------------------------

// Prepares the backend once per process; safe from any thread. Call before anything
// else of this layer.
base::Result<void> Startup();

}  // namespace orbivane::video::mf
