/*
 * Assembles QuickTime VR movie files in memory from big-endian pieces: u16, u32, f32 and join feed
 * atom for movie atoms and leaf, parent and container for atom-container data. build lays every
 * sample into one mdat first, recording each sample's absolute file offset, then describes the
 * scene, panorama and picture tracks in a moov that follows, so compressing or resizing the header
 * never moves a sample. Each TrackPlan gathers a track's samples, description entry, references
 * and damaged-table settings before track turns it into a trak atom. jpegTile makes JPEG tiles
 * with libvips, and cylinder and cube fill a Movie with them.
 */
#include "TestSupport/QTVRMovie.hpp"

#include <vips/vips.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <map>
#include <stdexcept>

namespace TestSupport::QTVRMovie {
namespace {

// A four-character code: shorter strings are padded with spaces and longer ones keep only their
// first four bytes, so "ab" becomes "ab  ".
Bytes text(const std::string& code) {
    Bytes out(code.begin(), code.end());
    out.resize(4, ' ');
    return out;
}

Bytes zeros(std::size_t count) { return Bytes(count, 0); }

// compressBound gives the largest possible output; compress2 at level 9 writes the real length
// back into length, which then trims the buffer. Any zlib failure throws.
Bytes zlibCompressed(const Bytes& plain) {
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(length);
    if (compress2(out.data(), &length, plain.data(), static_cast<uLong>(plain.size()), 9) != Z_OK)
        throw std::runtime_error("zlib could not compress the movie header");
    out.resize(length);
    return out;
}

// A track header of version 0: its ID at 12 and its 16.16 size in the last 8 of 84 bytes.
Bytes trackHeader(std::uint32_t id, double width, double height) {
    // The payload is 84 bytes: six words make 24, 52 zero bytes follow, then width and height as
    // 16.16 fixed point, so a width of 640 is stored as 0x02800000.
    return atom("tkhd", join({u32(0x0000000F), u32(0), u32(0), u32(id), u32(0), u32(0), zeros(8), zeros(8),
                              zeros(36), u32(static_cast<std::uint32_t>(width * 65536)),
                              u32(static_cast<std::uint32_t>(height * 65536))}));
}

Bytes handler(const std::string& subtype) {
    // Version and flags, the component type, the subtype, three zero words, then one zero byte as
    // an empty length-prefixed name.
    return atom("hdlr", join({u32(0), text("mhlr"), text(subtype), u32(0), u32(0), u32(0), Bytes{0}}));
}

// One data reference entry; its flag bit 0 says the media lies in this file.
Bytes dataReference(bool inFile) {
    // In-file entries carry only the flags word 1; the other kind has flags 0 followed by
    // text("elsewhere.mov"), which text cuts to four bytes. dref always counts one entry.
    Bytes entry = inFile ? atom("alis", u32(1)) : atom("alis", join({u32(0), text("elsewhere.mov")}));
    return atom("dinf", atom("dref", join({u32(0), u32(1), entry})));
}

// A sample description entry: size, format, 6 reserved bytes, data reference index, then data.
Bytes sampleEntry(const std::string& format, const Bytes& data) {
    // The 16 covers the size word, format code, six reserved bytes and index word, so the size
    // includes the data; the data reference index is always 1.
    return join({u32(static_cast<std::uint32_t>(16 + data.size())), text(format), zeros(6), u16(1), data});
}

// Parallel lists: offsets[i] is the absolute file offset of sample i and sizes[i] its byte length.
struct Samples {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> sizes;
};

// One sample a chunk, each at its own offset.
Bytes sampleTable(const Samples& samples, const std::optional<Bytes>& entry, bool offsets64,
                  std::optional<std::uint32_t> claimed, std::uint32_t claimedSize = 1000,
                  std::uint32_t claimedOffset = 8) {
    std::vector<Bytes> parts;
    // The description count is 1 only when an entry is given; otherwise stsd is empty.
    parts.push_back(atom("stsd", join({u32(0), u32(entry ? 1 : 0), entry.value_or(Bytes{})})));
    if (claimed) {
        // A fixed size and a count (which the file may not hold), in one chunk.
        parts.push_back(atom("stsz", join({u32(0), u32(claimedSize), u32(*claimed)})));
        // One chunk holding every claimed sample, described by entry 1, at one offset; the
        // recorded samples are not written in this form.
        parts.push_back(atom("stsc", join({u32(0), u32(1), u32(1), u32(*claimed), u32(1)})));
        parts.push_back(atom("stco", join({u32(0), u32(1), u32(claimedOffset)})));
        return atom("stbl", join(parts));
    }
    // Sample size 0 means each sample has its own size, listed after the count.
    Bytes sizes = join({u32(0), u32(0), u32(static_cast<std::uint32_t>(samples.sizes.size()))});
    for (std::uint32_t size : samples.sizes) sizes = join({sizes, u32(size)});
    parts.push_back(atom("stsz", sizes));
    // One stsc run from chunk 1 on: one sample per chunk with description 1, so chunk i is sample
    // i.
    parts.push_back(atom("stsc", join({u32(0), u32(1), u32(1), u32(1), u32(1)})));
    Bytes chunks = join({u32(0), u32(static_cast<std::uint32_t>(samples.offsets.size()))});
    for (std::uint64_t offset : samples.offsets) {
        // co64 writes each offset as a high word then a low word; stco keeps only the low 32 bits.
        chunks = offsets64 ? join({chunks, u32(static_cast<std::uint32_t>(offset >> 32)),
                                   u32(static_cast<std::uint32_t>(offset))})
                           : join({chunks, u32(static_cast<std::uint32_t>(offset))});
    }
    parts.push_back(atom(offsets64 ? "co64" : "stco", chunks));
    return atom("stbl", join(parts));
}

// Everything one trak needs: references maps a reference type to track IDs, and a set claimed,
// with claimedSize and claimedOffset, switches sampleTable to its one-chunk form.
struct TrackPlan {
    std::uint32_t id;
    std::string handler;
    double width = 0, height = 0;
    std::map<std::string, std::vector<std::uint32_t>> references;
    Samples samples;
    std::optional<Bytes> entry;
    bool inFile = true;
    std::optional<std::uint32_t> claimed;
    std::uint32_t claimedSize = 1000, claimedOffset = 8;
};

Bytes track(const TrackPlan& plan, bool offsets64) {
    // The track header comes first, then an optional tref, then mdia holding hdlr and minf (data
    // reference, then sample table).
    std::vector<Bytes> parts{trackHeader(plan.id, plan.width, plan.height)};
    if (!plan.references.empty()) {
        Bytes tref;
        // std::map iterates in key order, so tref children appear sorted by reference type, each
        // listing its IDs as words.
        for (const auto& [type, ids] : plan.references) {
            Bytes list;
            for (std::uint32_t id : ids) list = join({list, u32(id)});
            tref = join({tref, atom(type, list)});
        }
        parts.push_back(atom("tref", tref));
    }
    Bytes minf = atom("minf", join({dataReference(plan.inFile),
                                    sampleTable(plan.samples, plan.entry, offsets64, plan.claimed,
                                                plan.claimedSize, plan.claimedOffset)}));
    parts.push_back(atom("mdia", join({handler(plan.handler), minf})));
    return atom("trak", join(parts));
}

Bytes panoramaDescription(const Movie& movie) {
    // A zero word, the image track index, a zero word, the nine view floats, two zero words, the
    // frame counts as words, 12 zero bytes, the flags, then the panorama type or a zero word when
    // it is empty.
    Bytes pdat = join({u32(0), u32(movie.imageRefTrackIndex), u32(0)});
    for (float value : movie.view) pdat = join({pdat, f32(value)});
    pdat = join({pdat, u32(0), u32(0), u16(movie.framesX), u16(movie.framesY), zeros(12), u32(movie.flags),
                 movie.panoType.empty() ? u32(0) : text(movie.panoType)});
    std::vector<Bytes> atoms{leaf("pdat", 1, pdat)};
    if (movie.cubeOrientations) {
        Bytes cufa;
        for (const auto& q : *movie.cubeOrientations)
            cufa = join({cufa, f32(q[0]), f32(q[1]), f32(q[2]), f32(q[3]), zeros(16)});
        atoms.push_back(leaf("cufa", 1, cufa));
    }
    if (movie.cubeView) {
        Bytes cuvw;
        for (float value : *movie.cubeView) cuvw = join({cuvw, f32(value)});
        atoms.push_back(leaf("cuvw", 1, cuvw));
    }
    return container(atoms);
}

}  // namespace

// Big-endian; only the low 16 bits of value are kept.
Bytes u16(std::uint32_t value) { return {std::uint8_t(value >> 8), std::uint8_t(value)}; }
Bytes u32(std::uint32_t value) {
    return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}
// The float's IEEE bits written big-endian, so 1.0f becomes 3F 80 00 00.
Bytes f32(float value) { return u32(std::bit_cast<std::uint32_t>(value)); }

Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The size counts the 8-byte header, so an empty payload gives 8.
Bytes atom(const std::string& type, const Bytes& payload) {
    return join({u32(static_cast<std::uint32_t>(8 + payload.size())), text(type), payload});
}

Bytes leaf(const std::string& type, std::uint32_t id, const Bytes& data) {
    // The 20-byte header is size, type, ID, a zero word, a child count of 0 and a zero long word.
    return join({u32(static_cast<std::uint32_t>(20 + data.size())), text(type), u32(id), u16(0), u16(0), u32(0), data});
}

Bytes parent(const std::string& type, std::uint32_t id, const std::vector<Bytes>& children) {
    Bytes inside = join(children);
    // Same header as leaf, but the child count is the number of children and the size covers all
    // their bytes.
    return join({u32(static_cast<std::uint32_t>(20 + inside.size())), text(type), u32(id), u16(0),
                 u16(static_cast<std::uint32_t>(children.size())), u32(0), inside});
}

// Ten zero bytes and a zero word form the 12-byte header before the atoms.
Bytes container(const std::vector<Bytes>& atoms) { return join({zeros(10), u16(0), join(atoms)}); }

Bytes build(const Movie& movie) {
    // The media data: scene samples, panorama samples, then the tiles, all after the mdat header.
    Bytes media;
    auto place = [&](Samples& samples, const Bytes& bytes) {
        // Offsets are absolute: mdat is the file's first atom, so its 8-byte header precedes the
        // media. The first sample sits at 8; if it is 100 bytes, the next sits at 108.
        samples.offsets.push_back(8 + media.size());
        samples.sizes.push_back(static_cast<std::uint32_t>(bytes.size()));
        media = join({media, bytes});
    };
    // IDs are fixed per role whether or not that track is written.
    const std::uint32_t sceneID = 1, panoID = 2, pictureID = 3, objectID = 4, extraID = 5;
    TrackPlan scene{sceneID, "qtvr", movie.sceneWidth, movie.sceneHeight};
    TrackPlan pano{panoID, "pano"};
    TrackPlan picture{pictureID, "vide"};
    // The run is placed as one real sample so its bytes exist in mdat, while the claimed table
    // describes it as that many one-byte samples starting at the run's offset.
    if (movie.oneByteNodeSamples) {
        // One run of bytes, described as that many samples of one byte each.
        place(scene.samples, zeros(*movie.oneByteNodeSamples));
        scene.claimed = movie.oneByteNodeSamples;
        scene.claimedSize = 1;
        scene.claimedOffset = static_cast<std::uint32_t>(scene.samples.offsets.front());
    } else {
        for (int node = 0; node < movie.nodes; ++node) {
            const std::uint32_t id = movie.firstNodeID + static_cast<std::uint32_t>(node);
            // Each node sample is a container with one ndhd leaf holding the node ID at payload
            // offset 8.
            place(scene.samples, container({leaf("ndhd", 1, join({u32(0), u32(0), u32(id), u32(0)}))}));
        }
    }
    if (movie.panoTrack)
        for (int node = 0; node < movie.nodes; ++node) place(pano.samples, panoramaDescription(movie));
    for (const Bytes& tile : movie.tiles) place(picture.samples, tile);

    // vrsc holds the default node ID at payload offset 8; each vrni parent is keyed by node ID and
    // holds an nloc leaf naming its type, which is defaultNodeType only for the default node.
    std::vector<Bytes> nodeInfo{leaf("vrsc", 1, join({u32(0x00020000), u32(0), u32(movie.defaultNode), u32(0)}))};
    for (int node = 0; node < movie.nodes; ++node) {
        const std::uint32_t id = movie.firstNodeID + static_cast<std::uint32_t>(node);
        const std::string type = id == movie.defaultNode ? movie.defaultNodeType : "pano";
        nodeInfo.push_back(parent("vrni", id, {leaf("nloc", 1, join({u32(0), text(type), u32(0)}))}));
    }
    scene.entry = sampleEntry("qtvr", container(nodeInfo));
    // The scene refers to the pano track only when it exists; pano always refers to the picture
    // track as imgt.
    if (movie.panoTrack) scene.references["pano"] = {panoID};
    pano.entry = sampleEntry("pano", zeros(8));
    pano.references["imgt"] = {pictureID};
    // An empty tileCodec leaves entry unset, giving the picture track an empty stsd.
    if (!movie.tileCodec.empty()) picture.entry = sampleEntry(movie.tileCodec, zeros(70));
    picture.inFile = movie.pictureDataInFile;
    // A set claimedTileCount switches the picture track to the one-chunk table with size 1000 at
    // offset 8, whatever tiles were placed.
    picture.claimed = movie.claimedTileCount;

    // Version and flags, then creationTime twice, 600 twice and 80 zero bytes.
    Bytes mvhd = atom("mvhd", join({u32(0), u32(movie.creationTime), u32(movie.creationTime), u32(600), u32(600),
                                    zeros(80)}));
    std::vector<Bytes> moov{mvhd};
    if (movie.sceneTrack) moov.push_back(track(scene, movie.chunkOffsets64));
    if (movie.panoTrack) moov.push_back(track(pano, movie.chunkOffsets64));
    // The picture track is always written; the others follow their switches, in the order scene,
    // pano, picture, object, extra.
    moov.push_back(track(picture, movie.chunkOffsets64));
    if (movie.objectTrack) moov.push_back(track(TrackPlan{objectID, "obje"}, movie.chunkOffsets64));
    if (!movie.extraHandler.empty()) moov.push_back(track(TrackPlan{extraID, movie.extraHandler}, movie.chunkOffsets64));
    if (!movie.controllerType.empty()) moov.push_back(atom("udta", atom("ctyp", text(movie.controllerType))));

    Bytes header = atom("moov", join(moov));
    // cmvd stores the full moov atom's size, header included, ahead of its deflated bytes, and the
    // result is rewrapped in a new moov; with mdat first, this moves no sample offset.
    if (movie.compressHeader) {
        Bytes cmov = atom("cmov", join({atom("dcom", text("zlib")),
                                        atom("cmvd", join({u32(static_cast<std::uint32_t>(header.size())),
                                                           zlibCompressed(header)}))}));
        header = atom("moov", cmov);
    }
    // mdat first, then the header, as the offsets recorded by place assume.
    return join({atom("mdat", media), header});
}

Bytes jpegTile(int width, int height, std::array<std::uint8_t, 3> colour) {
    // A function-local static, so libvips starts once; if that fails every later call throws too.
    static const bool started = VIPS_INIT("quillory-tests") == 0;
    if (!started) throw std::runtime_error("vips could not start");
    Bytes pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The top height/8 rows are lightened halfway to white: a channel of 30 becomes 255 -
            // 225/2 = 143. Tiles under 8 rows high get no band.
            const bool band = y < height / 8;
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    band ? std::uint8_t(255 - (255 - colour[c]) / 2) : colour[c];
        }
    }
    // The pixels are copied into the image; the JPEG buffer vips allocates is copied into out and
    // then released with g_free.
    VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
    if (!image) throw std::runtime_error("vips could not hold the tile");
    void* buffer = nullptr;
    std::size_t length = 0;
    const int status = vips_jpegsave_buffer(image, &buffer, &length, "Q", 92, nullptr);
    g_object_unref(image);
    if (status != 0) throw std::runtime_error("vips could not write the tile");
    Bytes out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}

Movie cylinder(int framesX, int framesY, int tileWidth, int tileHeight) {
    Movie movie;
    movie.framesX = static_cast<std::uint16_t>(framesX);
    movie.framesY = static_cast<std::uint16_t>(framesY);
    for (int i = 0; i < framesX * framesY; ++i) {
        // Shades run evenly from 40 to 240 in tile index order, with colour (shade, 255 - shade,
        // 90); std::max keeps one tile from dividing by zero and gives it 40. Four tiles get 40,
        // 106, 173, 240.
        const auto shade = static_cast<std::uint8_t>(40 + 200 * i / std::max(1, framesX * framesY - 1));
        movie.tiles.push_back(jpegTile(tileWidth, tileHeight, {shade, static_cast<std::uint8_t>(255 - shade), 90}));
    }
    return movie;
}

Movie cube(int side, int tileSize) {
    static const std::array<std::array<std::uint8_t, 3>, 6> colours{{
        {220, 30, 30}, {30, 200, 30}, {30, 30, 220}, {230, 230, 30}, {220, 30, 220}, {30, 220, 220}}};
    Movie movie;
    movie.panoType = "cube";
    // Faces follow the colours array order, each adding side × side tiles, so a cube holds 6 ×
    // side² tiles while framesX and framesY stay 1.
    for (const auto& colour : colours)
        for (int i = 0; i < side * side; ++i) movie.tiles.push_back(jpegTile(tileSize, tileSize, colour));
    return movie;
}

}  // namespace TestSupport::QTVRMovie
