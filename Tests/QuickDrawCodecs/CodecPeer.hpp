// FFmpeg as a black-box peer of the legacy codecs: encode a frame made in code, decode image data
// into pixels laid out as our decoders lay them out.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

enum class PeerCodec { animation, planar, targa, cinepak, dv, h263, smc, rpza };
enum class PeerPixels { rgb24, argb32, rgb555be, gray8, pal8 };

// The value of byte `c` of pixel (x, y) in the peer format (pal8: the index; palette separately).
using PixelSource = std::function<std::uint8_t(int x, int y, int c)>;

struct PeerFrame {
    Bytes pixels;   // our layout: rows of width × bytes per pixel, top first
    Bytes palette;  // pal8: 256 entries of red, green, blue
};

// One frame encoded by FFmpeg's encoder of the codec ("rle ", Targa or Cinepak); options as "key=value".
Bytes peerEncode(PeerCodec codec, PeerPixels format, int width, int height, const PixelSource& source,
                 const std::vector<std::string>& options = {});
// Frames encoded in a row by one encoder (inter-coded after the first, as its options allow): one
// packet each.
std::vector<Bytes> peerEncodeFrames(PeerCodec codec, PeerPixels format, int width, int height,
                                    const std::vector<PixelSource>& sources, const std::vector<std::string>& options = {});
// FFmpeg's decoding of the data, converted to our layout for `format`; nullopt when FFmpeg refuses it.
std::optional<PeerFrame> peerDecode(PeerCodec codec, const Bytes& data, int width, int height, int depth,
                                    PeerPixels format);
// FFmpeg's decoding of the data into its own frame (for timing); false when refused. With `toRGB` the
// frame is then converted to rows of red, green, blue by FFmpeg's scaler (bicubic, as FFmpeg's own
// command-line tool converts), into one buffer kept for the run.
bool peerTimedDecode(PeerCodec codec, const Bytes& data, int width, int height, int depth, bool toRGB = false);
// The conversion alone, as peerTimedDecode's `toRGB` does it, of one frame decoded from the data once.
bool peerTimedConvert(PeerCodec codec, const Bytes& data, int width, int height, int depth);
// Video frames (DV, H.263): one frame of the RGB picture `source` (bytes red, green, blue) encoded by
// FFmpeg's encoder in `encoderFormat` (an FFmpeg pixel format name such as "yuv411p").
Bytes peerEncodeVideo(PeerCodec codec, const char* encoderFormat, int width, int height, const PixelSource& source);
// FFmpeg's decoding of one video frame, converted to rows of red, green, blue by FFmpeg's scaler.
std::optional<PeerFrame> peerDecodeVideo(PeerCodec codec, const Bytes& data);
// PackBits of one row (repeats of 3 or more as runs), as a planar encoder writes it.
Bytes packBits(const Bytes& row);
// Planar ("8BPS") data of `planes` planes made by hand (FFmpeg has no encoder for it): the table of
// compressed row lengths, then every row of every plane.
Bytes planarData(int width, int height, int planes, const PixelSource& source);
