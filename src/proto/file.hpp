// File transfer frames: the announcement and the end (types 14 and 16, JSON FileMeta),
// the data chunks (type 15, binary) and the receiver's acknowledgements (type 17, JSON
// FileAck). Meta, end and ack frames go through encodeJSONFrame / decodeJSONFrame.
#pragma once

#include "proto/proto.hpp"

namespace orbivane::proto {

// Most data bytes a sender puts in one TypeFileData frame.
inline constexpr std::size_t kMaxFileChunk = 65536;

inline constexpr std::string_view FileDirUp = "up";  // controller to host

struct FileMeta {
  std::uint32_t ID = 0;
  std::string Name;  // without directories
  std::int64_t Size = 0;
  std::string Dir;    // FileDirUp in announcements, empty in end frames
  std::string Error;  // omitted when empty

  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};
constexpr auto json_fields(std::type_identity<FileMeta>) {
  using namespace base::json;
  return std::tuple{field("id", &FileMeta::ID), field("name", &FileMeta::Name),
                    field("size", &FileMeta::Size), field("dir", &FileMeta::Dir),
                    field("error", &FileMeta::Error, kOmitEmpty)};
}

struct FileAck {
  std::uint32_t ID = 0;
  std::int64_t Ack = 0;  // bytes received so far
  std::string Fail;      // omitted when empty

  friend bool operator==(const FileAck&, const FileAck&) = default;
};
constexpr auto json_fields(std::type_identity<FileAck>) {
  using namespace base::json;
  return std::tuple{field("id", &FileAck::ID), field("ack", &FileAck::Ack),
                    field("fail", &FileAck::Fail, kOmitEmpty)};
}

struct FileData {
  std::uint32_t ID = 0;
  std::span<const std::uint8_t> Data;  // views into the received frame
};

// The file id at 16, the data from 20. Senders keep data to kMaxFileChunk bytes.
base::Bytes EncodeFileData(std::uint32_t id, std::span<const std::uint8_t> data);
// nullopt for a frame shorter than 20 bytes or of another type (such frames are ignored).
std::optional<FileData> ReadFileData(std::span<const std::uint8_t> frame);

}  // namespace orbivane::proto
