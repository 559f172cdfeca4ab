// The controller's store of the remote picture: two RGBA pictures, the next one built
// in the back and swapped to the front, fed by tile-JPEG and H.264 frames. Stale
// frames are dropped by sequence number.
#pragma once

#include "base/error.hpp"
#include "codec/jpeg.hpp"
#include "proto/h264.hpp"
#include "proto/proto.hpp"
#include "video/video.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <shared_mutex>
#include <span>
#include <utility>

namespace orbivane::client {

// "缺少关键帧": a tile frame came before a full picture of its size; the session asks
// the host for one.
extern const base::ErrorId ErrMissingKeyframe;

using VideoDecoderFactory = std::function<base::Result<std::unique_ptr<video::Decoder>>(
    std::span<const std::uint8_t> sequenceHeader, int width, int height)>;

// All operations may be called from any thread: Apply, ApplyH264 and Close exclude
// each other and With; several With calls may run at once.
class FrameBuffer {
 public:
  // The largest picture, in pixels, that a frame or a JPEG in it may make us allocate
  // (256 MiB a picture); anything larger is refused with an error.
  static constexpr std::int64_t kMaxPixels = std::int64_t{1} << 26;

  // newDecoder makes the H.264 decoder on the first H.264 frame (empty: video::NewDecoder).
  explicit FrameBuffer(VideoDecoderFactory newDecoder = video::NewDecoder,
                       std::int64_t maxPixels = kMaxPixels);
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // A tile-codec frame. True when the front picture changed; false without an error for
  // a stale frame. Errors: ErrMissingKeyframe, "整帧解码失败: …", "脏块解码失败: …",
  // and an oversized picture; the front picture stays as it was on every error.
  base::Result<bool> Apply(const proto::DecodedFrame& frame);

  // An H.264 frame. False without an error for a stale frame and while the decoder
  // needs more input; the decoder's errors (creation included) come back unchanged.
  base::Result<bool> ApplyH264(const proto::H264Frame& frame);

  // fn(front, gotAny) under the read lock; front is null before the first frame and
  // must not be kept after fn returns.
  template <class F>
  void With(F&& fn) const {
    std::shared_lock lock(mu_);
    std::forward<F>(fn)(front_ ? &*front_ : static_cast<const codec::Picture*>(nullptr), gotAny_);
  }

  // Closes and forgets the decoder; the pictures are kept.
  void Close();

 private:
  bool stale(std::uint32_t seq) const;
  base::Result<void> resize(int w, int h);
  base::Result<void> drawJPEG(std::span<const std::uint8_t> jpeg, int x, int y);
  base::Result<void> decodeInto(std::span<const std::uint8_t> jpeg, int x, int y);
  void present(std::uint32_t seq);
  void catchUp();

  // A rectangle of the picture, cut at its edges.
  struct area {
    int x = 0, y = 0, w = 0, h = 0;
  };

  mutable std::shared_mutex mu_;
  std::optional<codec::Picture> front_;
  std::optional<codec::Picture> back_;
  int width_ = 0;
  int height_ = 0;
  bool gotAny_ = false;
  std::uint32_t lastSeq_ = 0;
  // Where the back picture is behind the front one: the tiles of the last frame, so a
  // tile frame copies only those before it draws; nothing known: all of it.
  std::optional<std::vector<area>> behind_;
  std::vector<area> drawn_;  // by the frame being applied
  std::unique_ptr<video::Decoder> dec_;
  VideoDecoderFactory newDecoder_;
  std::int64_t maxPixels_;
  codec::JpegDecoder jpeg_;  // reused for every JPEG; used under the write lock only
};

}  // namespace orbivane::client
