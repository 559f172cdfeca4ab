// Test helpers for H.264 streams: cutting an Annex B file into access units with
// FFmpeg's own parser (outside the code under test), and making streams with the
// ffmpeg command-line tool.
#pragma once

#include "base/bytes.hpp"
#include "tests/support/process.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbivane::video::testutil {

inline base::Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The access units of an Annex B stream, as FFmpeg's h264 parser finds them.
inline std::vector<base::Bytes> splitAccessUnits(std::span<const std::uint8_t> stream) {
  std::vector<base::Bytes> aus;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  if (parser == nullptr || ctx == nullptr) return aus;
  const std::uint8_t* p = stream.data();
  std::size_t left = stream.size();
  for (;;) {
    std::uint8_t* out = nullptr;
    int outSize = 0;
    const int chunk = static_cast<int>(std::min<std::size_t>(left, 4096));
    const int used = av_parser_parse2(parser, ctx, &out, &outSize, left > 0 ? p : nullptr, chunk,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    p += used;
    left -= static_cast<std::size_t>(used);
    if (outSize > 0) aus.emplace_back(out, out + outSize);
    if (left == 0 && outSize == 0 && used == 0) break;
  }
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return aus;
}

inline const char* kFFmpeg = "/usr/bin/ffmpeg";

// Runs ffmpeg with the arguments (after "-v error -y"); true when it succeeded.
inline bool runFFmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kFFmpeg, "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::run_process(argv, std::chrono::seconds(60));
  return r.exit_code == 0;
}

// An Annex B stream of `frames` test pictures of size w×h, made by libx264 for low
// latency (no B-frames), as the session's encoder makes them.
inline std::optional<base::Bytes> makeTestStream(const std::filesystem::path& dir, int w, int h, int frames,
                                                 const std::string& pattern = "testsrc") {
  const auto out = dir / ("stream_" + std::to_string(w) + "x" + std::to_string(h) + ".h264");
  if (!runFFmpeg({"-f", "lavfi", "-i",
                  pattern + "=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=10", "-frames:v",
                  std::to_string(frames), "-c:v", "libx264", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                  "-bsf:v", "h264_mp4toannexb", "-f", "h264", out.string()}))
    return std::nullopt;
  return readFile(out);
}

}  // namespace orbivane::video::testutil
