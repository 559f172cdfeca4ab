/*
 * Turns the raw status codes of the transform layer into base::Result errors that name the failing
 * operation, and builds the media types, buffers and samples a transform works on. The thin
 * wrappers pass their call's result through check, so a failure arrives as an Error payload that
 * AsError and Is can find again in an error chain. Enumeration runs from eachTransform through
 * enumerateWith and Candidate::activateObject to the caller's callback, until one transform is
 * accepted. Samples hold their buffers by shared pointer, which lets fillSample refill a buffer
 * that is already attached.
 */
#include "video/mf/mf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace orbivane::video::mf {

namespace {

// A code without a hint gives an empty string, so Text() then ends at the hexadecimal number.
std::string_view suffix(std::uint32_t code) {
  switch (code) {
    case kInvalidMediaType: return "（媒体类型不被支持）";
    case kNoMoreTypes: return "（没有更多可用类型）";
    case kTypeNotSet: return "（尚未设置类型）";
    case kStreamChange: return "（流格式已变化）";
    default: return "";
  }
}

// A missing key and a value of another type fail with different codes. Nothing is converted: a
// value stored as 32 bits and read through GetUINT64 gives kInvalidType.
template <class T>
base::Result<T> valueOf(const std::map<Guid, Attributes::Value>& values, const Guid& key,
                        std::string_view op) {
  auto it = values.find(key);
  if (it == values.end()) return failHR(op, kAttributeNotFound);
  const T* v = std::get_if<T>(&it->second);
  if (v == nullptr) return failHR(op, kInvalidType);
  return *v;
}

}  // namespace

const base::ErrorId ErrUnavailable("video/mf: unavailable");

std::string Error::Text() const {
  return fmt::format("{} {} 失败: HRESULT 0x{:08X}{}", BackendName(), Op, Code, suffix(Code));
}

// The payload is a copy of this Error, so the code stays readable by AsError and Is and need not
// be parsed out of the text.
base::Error Error::ToError() const { return base::Error(Text()).with_payload(*this); }

const Error* AsError(const base::Error& err) { return base::find<Error>(err); }

bool Is(const base::Error& err, std::uint32_t code) {
  // Every Error of the chain counts, not only the first: a wrapper may carry its own.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (const Error* m = base::find<Error>(*e); m != nullptr && m->Code == code) return true;
  }
  return false;
}

std::string Guid::String() const {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", Data1,
                     Data2, Data3, Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6],
                     Data4[7]);
}

// ---- attributes ---------------------------------------------------------------------

base::Result<Guid> Attributes::GetGUID(const Guid& key) const {
  return valueOf<Guid>(values_, key, "GetGUID");
}

base::Result<std::uint32_t> Attributes::GetUINT32(const Guid& key) const {
  return valueOf<std::uint32_t>(values_, key, "GetUINT32");
}

base::Result<std::uint64_t> Attributes::GetUINT64(const Guid& key) const {
  return valueOf<std::uint64_t>(values_, key, "GetUINT64");
}

base::Result<base::Bytes> Attributes::blob(const Guid& key) const {
  return valueOf<base::Bytes>(values_, key, "GetBlobSize");
}

// A missing key and a value that is not a string both give an empty string, so a caller can't tell
// either from a stored empty one.
std::string Attributes::attrString(const Guid& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {};
  const std::string* s = std::get_if<std::string>(&it->second);
  return s != nullptr ? *s : std::string();
}

base::Result<std::pair<std::uint32_t, std::uint32_t>> Attributes::frameSize() const {
  auto v = GetUINT64(kMTFrameSize);
  if (!v) return base::fail(v.error());
  // The width is in the high 32 bits and the height in the low ones: 0x0000078000000438 is 1920 by
  // 1080.
  return std::pair{static_cast<std::uint32_t>(*v >> 32), static_cast<std::uint32_t>(*v)};
}

MediaType videoType(const Guid& subtype, std::uint32_t w, std::uint32_t h) {
  MediaType t;
  t.SetGUID(kMTMajorType, kMediaTypeVideo);
  t.SetGUID(kMTSubtype, subtype);
  // With either dimension zero the size attribute is left out, rather than stored as a size with a
  // zero in it.
  if (w > 0 && h > 0) t.setFrameSize(w, h);
  return t;
}

// ---- buffers and samples ------------------------------------------------------------

base::Result<void> MediaBuffer::setCurLength(std::size_t n) {
  // The current length may not pass the allocated size; a refused call leaves the old length in
  // place.
  if (n > data_.size()) return failHR("SetCurrentLength", kInvalidArg);
  cur_ = n;
  return {};
}

// A single buffer is returned itself, not copied, so writes through the result change the sample.
// Several buffers are joined into a new one, and no buffers give null.
std::shared_ptr<MediaBuffer> Sample::ConvertToContiguousBuffer() const {
  if (buffers_.empty()) return nullptr;
  if (buffers_.size() == 1) return buffers_.front();
  auto joined = std::make_shared<MediaBuffer>(GetTotalLength());
  std::size_t at = 0;
  for (const auto& b : buffers_) {
    // Each part lands behind the one before: with lengths 100 and 50 the second is copied to
    // offset 100, and the joined length is 150.
    std::ranges::copy(b->bytes(), joined->lock().begin() + static_cast<std::ptrdiff_t>(at));
    at += b->curLength();
  }
  (void)joined->setCurLength(at);
  return joined;
}

std::size_t Sample::GetTotalLength() const {
  std::size_t n = 0;
  for (const auto& b : buffers_) n += b->curLength();
  return n;
}

base::Result<BufferPtr> newMemoryBuffer(std::size_t size) {
  // The limit is tested before allocating, so an oversized request comes back as an error result.
  if (size > kMaxBufferSize) return failHR("MFCreateMemoryBuffer", kOutOfMemory);
  return std::make_shared<MediaBuffer>(size);
}

// The returned buffer is the same one the sample holds, so the pair can be handed to fillSample
// for later data.
base::Result<SampleWithData> makeSampleWithData(std::span<const std::uint8_t> data) {
  SamplePtr sample = newSample();
  auto buf = newMemoryBuffer(data.size());
  if (!buf) return base::fail(buf.error());
  std::span<std::uint8_t> mem = (*buf)->lock();
  if (mem.size() < data.size()) {
    (*buf)->unlock();
    return base::fail(base::errorf("缓冲不足: {} < {}", mem.size(), data.size()));
  }
  std::ranges::copy(data, mem.begin());
  (*buf)->unlock();
  if (auto r = (*buf)->setCurLength(data.size()); !r) return base::fail(r.error());
  if (auto r = addBufferToSample(*sample, *buf); !r) return base::fail(r.error());
  return SampleWithData{std::move(sample), std::move(*buf)};
}

// The buffer must already belong to the sample and hold all of its data. A failure of the final
// length check comes after the bytes, length and times were written, so the sample is changed even
// then.
base::Result<void> fillSample(Sample& sample, MediaBuffer& buffer, std::span<const std::uint8_t> data,
                              std::int64_t time, std::int64_t duration) {
  std::span<std::uint8_t> mem = buffer.lock();
  if (mem.size() < data.size()) {
    buffer.unlock();
    return base::fail(base::errorf("样本缓冲不足: 需要 {}，实际 {}", data.size(), mem.size()));
  }
  std::ranges::copy(data, mem.begin());
  buffer.unlock();
  if (auto r = buffer.setCurLength(data.size()); !r) return r;
  sample.SetSampleTime(time);
  sample.SetSampleDuration(duration);
  // Other data in the sample shows up here: 300 bytes written beside another buffer of 100 give a
  // total of 400 and fail.
  if (const std::size_t total = sample.GetTotalLength(); total != data.size())
    return base::fail(base::errorf("样本长度异常: 期望 {}，实际 {}", data.size(), total));
  return {};
}

base::Result<base::Bytes> sampleBytes(const Sample& sample) {
  BufferPtr buf = sample.ConvertToContiguousBuffer();
  // A sample without data is a success with empty bytes, not an error.
  if (!buf || buf->curLength() == 0) return base::Bytes{};
  std::span<const std::uint8_t> mem = buf->lock().first(buf->curLength());
  base::Bytes out(mem.begin(), mem.end());
  buf->unlock();
  return out;
}

// Only an absent time fails; a time of 0 is valid.
base::Result<std::int64_t> sampleTime(const Sample& sample) {
  if (!sample.SampleTime()) return failHR("GetSampleTime", kNoSampleTimestamp);
  return *sample.SampleTime();
}

base::Result<void> addBufferToSample(Sample& sample, BufferPtr buffer) {
  if (!buffer) return failHR("AddBuffer", kInvalidArg);
  sample.AddBuffer(std::move(buffer));
  return {};
}

// ---- transform wrappers -------------------------------------------------------------

namespace {

template <class T>
base::Result<T> check(HResult<T> r, std::string_view op) {
  if (!r) return failHR(op, r.error());
  // A void result has no value to move out, so that branch must be chosen at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

base::Result<std::shared_ptr<Attributes>> attributes(Transform& tf) {
  auto a = tf.GetAttributes();
  if (!a) return base::fail("对象没有属性接口");
  return a;
}

base::Result<OutputStreamInfo> getOutputStreamInfo(Transform& tf, std::uint32_t stream) {
  return check(tf.GetOutputStreamInfo(stream), "GetOutputStreamInfo");
}

base::Result<void> setInputType(Transform& tf, std::uint32_t stream, const MediaType& type) {
  return check(tf.SetInputType(stream, type), "SetInputType");
}

base::Result<void> setOutputType(Transform& tf, std::uint32_t stream, const MediaType& type) {
  return check(tf.SetOutputType(stream, type), "SetOutputType");
}

base::Result<MediaType> getOutputAvailableType(Transform& tf, std::uint32_t stream, std::uint32_t index) {
  return check(tf.GetOutputAvailableType(stream, index), "GetOutputAvailableType");
}

base::Result<MediaType> getCurrentOutputType(Transform& tf, std::uint32_t stream) {
  return check(tf.GetOutputCurrentType(stream), "GetOutputCurrentType");
}

base::Result<void> processMessage(Transform& tf, std::uint32_t message, std::uintptr_t param) {
  return check(tf.ProcessMessage(message, param), "ProcessMessage");
}

base::Result<void> processInput(Transform& tf, std::uint32_t stream, const SamplePtr& sample) {
  return check(tf.ProcessInput(stream, sample), "ProcessInput");
}

base::Result<std::shared_ptr<CodecAPI>> queryCodecAPI(Transform& tf) {
  return check(tf.QueryCodecAPI(), "QueryInterface");
}

base::Result<std::shared_ptr<EventGenerator>> queryEventGenerator(Transform& tf) {
  return check(tf.QueryEventGenerator(), "QueryInterface");
}

// Success may carry a null sample, meaning no output for now, so callers must test the pointer as
// well as the result.
base::Result<SamplePtr> processOutput(Transform& tf, std::size_t fallbackSize) {
  auto info = getOutputStreamInfo(tf, 0);
  if (!info) return base::fail(info.error());
  OutputDataBuffer out;
  // A transform that can supply its own samples gets an empty slot to fill. Otherwise the sample
  // is allocated here, with fallbackSize used when the transform reports a size of 0.
  if ((info->Flags & (kOutputProvidesSamples | kOutputCanProvideSamples)) == 0) {
    auto buf = newMemoryBuffer(info->Size != 0 ? info->Size : fallbackSize);
    if (!buf) return base::fail(buf.error());
    out.Sample = newSample();
    out.Sample->AddBuffer(std::move(*buf));
  }
  auto r = tf.ProcessOutput(0, out);
  if (!r) {
    // These two statuses become the null sample. Others, kStreamChange among them, stay failures
    // that a caller can recognise with Is.
    if (r.error() == kNeedMoreInput || r.error() == kNotPossibleForCurrentOutputMediaType) return SamplePtr{};
    return failHR("ProcessOutput", r.error());
  }
  return std::move(out.Sample);
}

// ---- enumeration --------------------------------------------------------------------

base::Result<TransformPtr> Candidate::activateObject() {
  if (!activate) return failHR("IMFActivate::ActivateObject", kInvalidArg);
  auto tf = activate->ActivateObject();
  if (!tf) return failHR("IMFActivate::ActivateObject", tf.error());
  // A successful activation with a null transform counts as a failure, so the callback in
  // eachTransform never receives null.
  if (!*tf) return failHR("IMFActivate::ActivateObject", kFail);
  return std::move(*tf);
}

base::Result<std::vector<Candidate>> enumerateWith(const Enumerator& en, std::uint32_t flags,
                                                   const Guid& category, const TypeInfo& input,
                                                   const TypeInfo& output) {
  auto list = en.Enum(flags, category, input, output);
  if (!list) return failHR("MFTEnumEx", list.error());
  // Entries without an activation object could only fail later, and would then replace a more
  // useful last error in eachTransform.
  std::erase_if(*list, [](const Candidate& c) { return !c.activate; });
  return std::move(*list);
}

// Passes run in the order of kEnumPasses, and the first transform that tryOne accepts ends the
// search. A failed enumeration, activation or trial is remembered and the search goes on.
base::Result<void> eachTransform(const Enumerator& en, const Guid& category, const TypeInfo& input,
                                 const TypeInfo& output, const TryTransform& tryOne) {
  std::optional<base::Error> last;
  for (std::uint32_t flags : kEnumPasses) {
    auto list = enumerateWith(en, flags, category, input, output);
    if (!list) {
      last = list.error();
      continue;
    }
    for (Candidate& c : *list) {
      auto tf = c.activateObject();
      // Name and Hardware are still read below, so Release must leave them intact.
      c.Release();
      if (!tf) {
        last = tf.error();
        continue;
      }
      auto r = tryOne(std::move(*tf), c.Name, c.Hardware);
      if (r) return {};
      last = r.error();
    }
  }
  // The latest error wins, and an empty pass doesn't clear it: if one pass fails to enumerate and
  // the rest list nothing, that failure is returned. The general message is left for passes that
  // all came back empty.
  if (last) return base::fail(*last);
  return base::fail("本机没有可用的变换器");
}

}  // namespace orbivane::video::mf
