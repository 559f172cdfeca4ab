// The sink writer of the transform layer (IMFSinkWriter): writes encoded media files.
// The caller declares a stream by its output type (what the file holds) and its input
// type (what it hands in), and the writer encodes and muxes by itself; the container
// follows the file name's extension. A backend supplies it (FFmpeg's libavformat and
// libx264 on Linux, the system's IMFSinkWriter on Windows). Used by one owner at a time;
// no locks.
#pragma once

#include "base/error.hpp"
#include "video/mf/mf.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orbivane::video::mf {

inline constexpr std::uint32_t kUnsupportedByteStreamType = 0xC00D36C4;  // MF_E_UNSUPPORTED_BYTESTREAM_TYPE
inline constexpr std::uint32_t kAccessDenied = 0x80070005;               // E_ACCESSDENIED
inline constexpr std::uint32_t kPathNotFound = 0x80070003;  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)

class SinkWriter {
 public:
  virtual ~SinkWriter() = default;
  SinkWriter(const SinkWriter&) = delete;
  SinkWriter& operator=(const SinkWriter&) = delete;

  // The stream's index.
  virtual HResult<std::uint32_t> AddStream(const MediaType& outputType) = 0;
  virtual HResult<void> SetInputMediaType(std::uint32_t stream, const MediaType& inputType) = 0;
  virtual HResult<void> BeginWriting() = 0;
  // One sample of the input type, with its time and duration (100 ns units).
  virtual HResult<void> WriteSample(std::uint32_t stream, const SamplePtr& sample) = 0;
  // Drains the encoders and completes the file; nothing is written after it.
  virtual HResult<void> Finalize() = 0;

 protected:
  SinkWriter() = default;
};

using SinkWriterPtr = std::unique_ptr<SinkWriter>;

// MFCreateSinkWriterFromURL: a writer for the file at path (UTF-8), created at once.
using SinkWriterFactory = std::function<HResult<SinkWriterPtr>(const std::string& path)>;

// This build's sink writer entry point, or the loader's error when the library that
// holds it is not there.
base::Result<SinkWriterFactory> loadSinkWriterFactory();
// That library's name, for error texts ("libavformat", "mfreadwrite").
std::string_view SinkLibraryName();

// The wrappers, one per platform call; failures are Errors with the call's Op.
inline base::Result<SinkWriterPtr> createSinkWriterFromURL(const SinkWriterFactory& create,
                                                           const std::string& path) {
  auto sw = create(path);
  if (!sw) return failHR("MFCreateSinkWriterFromURL", sw.error());
  if (!*sw) return failHR("MFCreateSinkWriterFromURL", kFail);
  return std::move(*sw);
}
inline base::Result<std::uint32_t> addStream(SinkWriter& sw, const MediaType& outputType) {
  auto r = sw.AddStream(outputType);
  if (!r) return failHR("IMFSinkWriter::AddStream", r.error());
  return *r;
}
inline base::Result<void> setInputMediaType(SinkWriter& sw, std::uint32_t stream,
                                            const MediaType& inputType) {
  if (auto r = sw.SetInputMediaType(stream, inputType); !r)
    return failHR("IMFSinkWriter::SetInputMediaType", r.error());
  return {};
}
inline base::Result<void> beginWriting(SinkWriter& sw) {
  if (auto r = sw.BeginWriting(); !r) return failHR("IMFSinkWriter::BeginWriting", r.error());
  return {};
}
inline base::Result<void> writeSample(SinkWriter& sw, std::uint32_t stream, const SamplePtr& sample) {
  if (auto r = sw.WriteSample(stream, sample); !r) return failHR("IMFSinkWriter::WriteSample", r.error());
  return {};
}
inline base::Result<void> finalize(SinkWriter& sw) {
  if (auto r = sw.Finalize(); !r) return failHR("IMFSinkWriter::Finalize", r.error());
  return {};
}

}  // namespace orbivane::video::mf
