// fuzz-seeds FOLDER: writes the starting corpus of each fuzz target into FOLDER/NAME/, with the
// tests' builders (pictures, zip archives, catalog bundles) and FFmpeg's encoders of the codecs.
// Seeds that need a peer program (ImageMagick, ffmpeg, exiftool) are made by scripts/fuzz.
#include "CodecPeer.hpp"
#include "FuzzSupport.hpp"
#include "TestSupport/CatalogPreviewFixtures.hpp"
#include "TestSupport/IviewCatalogFixture.hpp"
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QTVRMovie.hpp"
#include "TestSupport/StereoFixtures.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using CatalogPreviewFixtures::readme;
using CatalogPreviewFixtures::records;
using CatalogPreviewFixtures::ZipBuilder;
using CatalogPreviewFixtures::ZipItem;

// Set from the command line in main before any seed function runs; every seed is written beneath
// it.
std::filesystem::path root;

Bytes asBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The target's folder is made on demand. create_directories throws on failure, which ends the
// program from main. An existing seed with the same name is truncated and replaced.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(root / target);
    std::ofstream(root / target / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

// Codec input: width, height and depth words, then the data.
Bytes codecInput(int width, int height, int depth, const Bytes& data) {
    // Each of the three words is big-endian. Example: width 576 gives the bytes 0x02 0x40, then
    // height and depth follow the same way.
    Bytes out{std::uint8_t(width >> 8), std::uint8_t(width), std::uint8_t(height >> 8), std::uint8_t(height),
              std::uint8_t(depth >> 8), std::uint8_t(depth)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// FFmpeg's encoding, or nothing where its encoder takes no such pixels.
Bytes encoded(PeerCodec codec, PeerPixels pixels, int width, int height, const std::vector<std::string>& options = {});

// A deterministic pattern over x, y and channel c that the encoders and planarData take as pixel
// source; values wrap at 256.
std::uint8_t gradient(int x, int y, int c) { return static_cast<std::uint8_t>(x * 16 + y * 8 + c * 40 + (x / 3) * (y / 2)); }

// Any exception from the peer encoder becomes an empty result, which callers check so that the
// seed is skipped rather than written empty.
Bytes encoded(PeerCodec codec, PeerPixels pixels, int width, int height, const std::vector<std::string>& options) {
    try {
        return peerEncode(codec, pixels, width, height, gradient, options);
    } catch (const std::exception&) {
        return {};
    }
}

void envelopeSeeds() {
    const char* lines[] = {
        R"({"id":"1","op":"decode","path":"/tmp/a.jpg","maxPixel":512,"quality":80,"thumbnailOnly":true,"source":{"path":"/tmp/a.jpg","orientation":6,"exif":{"FNumber":2.8,"GPS":[1,2,3]}}})",
        R"({"id":"2","op":"export","sourcePath":"/tmp/a.jpg","targetPath":"/tmp/b.webp","format":"webp","quality":80,"maxWidth":100,"watermark":{"text":"x","opacity":0.5}})",
        R"({"id":"3","op":"writeMetadata","path":"/tmp/a.jpg","output":"/tmp/c.jpg","set":{"title":"t","keywords":["a","b"],"rating":3}})",
        R"({"id":"4","op":"swap","a":"/tmp/a","b":"/tmp/b"})",
        R"({"id":"5","op":"canSwap","path":"/tmp/a"})",
        R"({"id":"6","op":"classify","paths":["/tmp/a.jpg"],"admit":0.5})",
        R"({"id":"7","op":"path","devices":["2049"],"inodes":["1234"]})",
        R"({"id":"8","op":"release","catalogDb":"/tmp/x.qlry"})",
        R"({"id":"9","op":"preview","path":"/tmp/x.quillory"})",
        R"({"id":"10","op":"copyAttributes","from":"/tmp/a","to":"/tmp/b"})",
        R"({"id":"11","op":"analyze","warmUp":true,"paths":["/tmp/a.jpg"]})",
        R"({"id":"12","op":"decode","path":"/tmp/v.mov","crop":{"x":0.1,"y":0.2,"width":0.5,"height":0.5},"poster":{"pan":10,"tilt":-5,"fov":60},"framePacking":{"layout":"side-by-side","leftFirst":false},"projection":{"projection":"equirectangular","leveling":[[1,0,0],[0,1,0],[0,0,1]]}})",
        R"({"id":"13","op":"ubiquity","path":"/tmp/a","download":true})",
        R"({"id":"14","op":null})",
    };
    int index = 0;
    // Each request becomes its own file, request0 to request13, holding one JSON line with no
    // trailing newline.
    for (const char* line : lines) seed("envelope", "request" + std::to_string(index++), asBytes(line));
}

void pictSeeds() {
    auto lines = PictBuilder::version1(0, 0, 40, 60);
    lines.op(0x0020).point(1, 1).point(30, 50).op(0x0030).rect(5, 5, 20, 25).op(0x0031).rect(10, 10, 30, 40).end();
    seed("pict", "version1-shapes", lines.picture());

    auto colours = PictBuilder::version2(0, 0, 32, 48);
    colours.op(0x001A).u16(0xFFFF).u16(0).u16(0).op(0x0030).rect(2, 2, 20, 30).op(0x0070).u16(22).rect(0, 0, 30, 40)
        .point(0, 0).point(30, 40).point(0, 40).op(0x0051).rect(4, 4, 28, 44).end();
    seed("pict", "version2-colours", colours.picture());

    auto text = PictBuilder::version2(0, 0, 30, 80);
    text.op(0x0003).u16(3).op(0x000D).u16(12).op(0x0028).point(20, 5).text("Quillory").end();
    seed("pict", "version2-text", text.picture());

    auto region = PictBuilder::version2(0, 0, 20, 20);
    region.op(0x0001).region(0, 0, 20, 20).op(0x0081).region(2, 2, 10, 10, {2, 2, 10, 0x7FFF, 10, 2, 10, 0x7FFF, 0x7FFF}).end();
    seed("pict", "version2-region", region.picture());

    // A packed bits rectangle of 8-bit indexed pixels with its colour table.
    auto pixels = PictBuilder::version2(0, 0, 4, 4);
    pixels.op(0x0098).u16(0x8000 | 4).rect(0, 0, 4, 4).pixMap(0, 8, 1, 8).clut({0x000000, 0xFF0000, 0x00FF00, 0x0000FF})
        .rect(0, 0, 4, 4).rect(0, 0, 4, 4).u16(0);
    for (int row = 0; row < 4; ++row) pixels.bytes({0, 1, 2, 3});
    pixels.end();
    seed("pict", "version2-pixmap", pixels.picture());
}

void codecSeeds() {
    struct Format {
        PeerPixels pixels;
        int depth;
    };
    // The depth word written into each codec input comes from this table, not from the pixel
    // format, so grey pixels carry 40 as in the cinepak grey seed.
    const Format formats[] = {{PeerPixels::rgb24, 24}, {PeerPixels::argb32, 32}, {PeerPixels::rgb555be, 16}, {PeerPixels::pal8, 8}, {PeerPixels::gray8, 40}};
    for (const auto& format : formats) {
        // Two sizes per format, the second with an odd width and height.
        for (auto [width, height] : {std::pair{16, 8}, std::pair{33, 7}}) {
            // Example: 24-bit pixels at 33 by 7 give the name "24-33x7".
            std::string name = std::to_string(format.depth) + "-" + std::to_string(width) + "x" + std::to_string(height);
            Bytes animation = encoded(PeerCodec::animation, format.pixels, width, height);
            if (!animation.empty()) seed("codec-animation", name, codecInput(width, height, format.depth, animation));
            // rgb555be pixels only go to the animation target; the targa encoder is never tried
            // for them.
            if (format.pixels == PeerPixels::rgb555be) continue;
            Bytes targa = encoded(PeerCodec::targa, format.pixels, width, height, {"rle=1"});
            if (!targa.empty()) seed("codec-targa", name, codecInput(width, height, format.depth, targa));
        }
    }
    for (int planes : {1, 3, 4}) {
        // Depth is 8 for one plane and eight bits a plane otherwise: 3 planes give 24 and 4 give
        // 32.
        int depth = planes == 1 ? 8 : planes * 8;
        seed("codec-planar", std::to_string(planes) + "-planes", codecInput(13, 6, depth, planarData(13, 6, planes, gradient)));
    }
    // The block codecs, from FFmpeg's encoders.
    for (auto [width, height] : {std::pair{16, 8}, std::pair{36, 20}}) {
        std::string name = std::to_string(width) + "x" + std::to_string(height);
        // Colour and grey encodings of one size share the codec-cinepak folder, told apart by the
        // "-grey" suffix.
        if (Bytes cinepak = encoded(PeerCodec::cinepak, PeerPixels::rgb24, width, height); !cinepak.empty())
            seed("codec-cinepak", name, codecInput(width, height, 24, cinepak));
        if (Bytes grey = encoded(PeerCodec::cinepak, PeerPixels::gray8, width, height); !grey.empty())
            seed("codec-cinepak", name + "-grey", codecInput(width, height, 40, grey));
        if (Bytes smc = encoded(PeerCodec::smc, PeerPixels::pal8, width, height); !smc.empty())
            seed("codec-smc", name, codecInput(width, height, 8, smc));
        if (Bytes rpza = encoded(PeerCodec::rpza, PeerPixels::rgb555be, width, height); !rpza.empty())
            seed("codec-roadpizza", name, codecInput(width, height, 16, rpza));
    }
    // Dividing by 8 makes the gradient step every 8 pixels, so pixel (17, 9) is coloured like (2,
    // 1).
    auto rgb = [](int x, int y, int c) { return gradient(x / 8, y / 8, c); };
    // If the dv encode throws, neither video seed is written. If only h263 throws, the dv seed,
    // already written, stays.
    try {
        seed("codec-dv", "525-lines", codecInput(720, 480, 24, peerEncodeVideo(PeerCodec::dv, "yuv411p", 720, 480, rgb)));
        seed("codec-h263", "qcif", codecInput(176, 144, 24, peerEncodeVideo(PeerCodec::h263, "yuv420p", 176, 144, rgb)));
    } catch (const std::exception&) {
    }
    // MacPaint: 720 rows of 72 bytes, each row PackBits.
    Bytes paint;
    for (int row = 0; row < 720; ++row) {
        Bytes line(72);
        // Every seventh row (0, 7, 14 and so on) is all 0xFF. Other bytes keep only the bits 0x81
        // of x * row: row 3, x 5 gives 15 & 0x81 = 1.
        for (int x = 0; x < 72; ++x) line[x] = static_cast<std::uint8_t>(row % 7 == 0 ? 0xFF : (x * row) & 0x81);
        Bytes packed = packBits(line);
        paint.insert(paint.end(), packed.begin(), packed.end());
    }
    // 576 one-bit pixels are 72 bytes, the length of each row before packing.
    seed("codec-macpaint", "picture", codecInput(576, 720, 1, paint));
    // The same packed rows behind 512 zero bytes, so a reader must cope with data that does not
    // start at the first byte.
    seed("codec-macpaint", "with-header", codecInput(576, 720, 1, [&] { Bytes withHeader(512, 0); withHeader.insert(withHeader.end(), paint.begin(), paint.end()); return withHeader; }()));
    // Intel Raw (YVU9): the Y plane, then V and U at a quarter of each side.
    for (auto [width, height] : {std::pair{16, 8}, std::pair{13, 5}}) {
        Bytes yvu;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) yvu.push_back(gradient(x, y, 0));
        for (int plane = 0; plane < 2; ++plane)
            for (int i = 0; i < ((width + 3) / 4) * ((height + 3) / 4); ++i) yvu.push_back(static_cast<std::uint8_t>(100 + plane * 50 + i));
        seed("codec-intelraw", std::to_string(width) + "x" + std::to_string(height), codecInput(width, height, 24, yvu));
    }
}

// The QuickTime opcode's bytes after its length: placement, mask, image description, atoms, data.
Bytes quickTimeOpcode(const std::string& codec, int width, int height, int depth, const Bytes& atoms, const Bytes& data) {
    // Bytes come from a version-1 builder, but only those added after start are returned, so
    // whatever header version1() writes is sliced off.
    PictBuilder b = PictBuilder::version1();
    std::size_t start = b.size();
    b.i16(0);
    // Nine fixed values with 1 at positions 0, 4 and 8, the diagonal of a 3 by 3 grid, and 0
    // elsewhere.
    for (int i = 0; i < 9; ++i) b.fixed(i % 4 == 0 ? 1 : 0);
    b.u32(0).rect(0, 0, 0, 0).u16(0x40).rect(0, 0, height, width).u32(0).u32(0);
    // 86 counts this length word and every fixed field written up to and including the depth and
    // -1 words, so the length covers the atoms but not the data.
    b.u32(static_cast<std::uint32_t>(86 + atoms.size()));
    for (char c : codec) b.u8(static_cast<unsigned char>(c));
    b.u32(0).u16(0).u16(1).u16(1).u16(1).bytes({'a', 'p', 'p', 'l'}).u32(0).u32(512);
    b.i16(width).i16(height).fixed(72).fixed(72).u32(static_cast<std::uint32_t>(data.size())).i16(1);
    // A length byte of 4 followed by 31 'N' bytes fills a 32-byte field.
    b.u8(4);
    for (int i = 0; i < 31; ++i) b.u8('N');
    b.i16(depth).i16(-1).bytes(atoms).bytes(data);
    Bytes all = b.picture();
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
}

void routingSeeds() {
    // 26 bytes in all, matching the size word at its start; it is added only to the animation
    // opcode seeds.
    const Bytes metaAtom{0, 0, 0, 26, 'm', 'e', 't', 'a', 0, 0, 0, 0, 0xA9, 'c', 'p', 'y', 0, 4, 0, 0, 'Q', 'u', 'i', 'l', 0, 0};
    Bytes animation = encoded(PeerCodec::animation, PeerPixels::rgb24, 16, 8);
    seed("quicktime-routing", "animation", quickTimeOpcode("rle ", 16, 8, 24, metaAtom, animation));
    Bytes targa = encoded(PeerCodec::targa, PeerPixels::rgb24, 16, 8, {"rle=1"});
    seed("quicktime-routing", "targa", quickTimeOpcode("tga ", 16, 8, 24, {}, targa));
    seed("quicktime-routing", "planar", quickTimeOpcode("8BPS", 13, 6, 24, {}, planarData(13, 6, 3, gradient)));
    // The data is constant bytes sized to 4 by 4 pixels at the given depth: 16 at 8 bits, 48 at 24
    // and 64 at 32. The jpeg2000 seed has 20 bytes.
    seed("quicktime-routing", "bmp", quickTimeOpcode("WRLE", 4, 4, 8, {}, Bytes(16, 7)));
    seed("quicktime-routing", "sgi", quickTimeOpcode(".SGI", 4, 4, 24, {}, Bytes(48, 9)));
    seed("quicktime-routing", "raw", quickTimeOpcode("raw ", 4, 4, 32, {}, Bytes(64, 3)));
    seed("quicktime-routing", "jpeg2000", quickTimeOpcode("mjp2", 4, 4, 24, {}, Bytes(20, 1)));
    // The same opcode inside a picture, for the picture target.
    Bytes payload = quickTimeOpcode("rle ", 16, 8, 24, metaAtom, animation);
    auto picture = PictBuilder::version2(0, 0, 8, 16);
    // The payload follows its 32-bit length and is the same byte sequence as the animation seed in
    // quicktime-routing.
    picture.op(0x8200).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload).end();
    seed("pict", "version2-quicktime", picture.picture());
    // Raw pixels at 24 bits, 3 bytes a pixel.
    Bytes raw;
    // Sixteen pixels of three bytes, 48 in all, whose third byte is always 40.
    for (int pixel = 0; pixel < 16; ++pixel) raw.insert(raw.end(), {gradient(pixel % 4, pixel / 4, 0), gradient(pixel % 4, pixel / 4, 1), 40});
    Bytes rawPayload = quickTimeOpcode("raw ", 4, 4, 24, {}, raw);
    auto rawPicture = PictBuilder::version2(0, 0, 4, 4);
    rawPicture.op(0x8200).u32(static_cast<std::uint32_t>(rawPayload.size())).bytes(rawPayload).end();
    // This seed is written with file() rather than picture(), like the pictFileSeeds seeds, so it
    // carries the whole-file header.
    seed("pict", "version2-quicktime-raw24", rawPicture.file());
}

// Three content files plus one thumbnail per id under Contents/Thumbnails/t/, all stored or all
// deflated as asked.
std::vector<ZipItem> bundleItems(const std::string& root, bool deflated) {
    std::vector<std::string> ids{"t1", "t2", "t3"};
    std::vector<ZipItem> items{
        {root + "/Contents/manifest.json", asBytes(R"({"name":"Holidays","imageCount":40,"sections":[1,2]})"), deflated},
        {root + "/Contents/README.md", asBytes(readme(R"({"format":"quillory","bundle":{"shardLen":1,"thumbnailRule":"{id}.png"}})")), deflated},
        {root + "/Contents/records.ndjson", asBytes(records(ids)), deflated},
    };
    for (const auto& id : ids) items.push_back({root + "/Contents/Thumbnails/t/" + id + ".png", asBytes("picture " + id), deflated});
    return items;
}

void catalogSeeds() {
    seed("zip", "stored", ZipBuilder::build(bundleItems("Trip.quillory", false)));
    seed("zip", "deflated", ZipBuilder::build(bundleItems("Trip.quillory", true)));
    // The same deflated items as the "deflated" seed, with the zip64 option of the builder set.
    seed("zip", "zip64", ZipBuilder::build(bundleItems("Trip.quillory", true), {.zip64 = true}));
    seed("zip", "comment", ZipBuilder::build({{"a.txt", asBytes("line one\nline two\n"), true}}, {.comment = "a comment"}));

    std::string marker(FuzzSupport::sectionMarker);
    // These bundle seeds follow the bundle target's layout: manifest, README and records, then
    // sections of a relative path, a newline and file bytes. The record "out" gets no file section
    // here.
    std::string bundle = std::string(R"({"name":"Holidays","imageCount":40,"sections":[1,2]})") + marker +
                         readme(R"({"format":"quillory","bundle":{"shardLen":1,"thumbnailRule":"{id}.png"}})") + marker +
                         records({"t1", "t2", "out"}) + marker + "Contents/Thumbnails/t/t1.png\npicture t1" + marker +
                         "Contents/Thumbnails/t/t2.png\npicture t2";
    seed("bundle", "rule", asBytes(bundle));
    // The README names "Out" as the thumbnails path, and the bundle target links Contents/Out to a
    // folder outside the bundle.
    std::string folder = std::string(R"({"imageCount":3})") + marker +
                         readme(R"({"format":"quillory","bundle":{"paths":{"thumbnails":"Out"}}})") + marker + records({"a", "b"}) +
                         marker + "Contents/Thumbnails/a.jpg\njpeg a";
    seed("bundle", "folder", asBytes(folder));
}

void legacySeeds() {
    auto small = PictBuilder::version2(0, 0, 12, 16);
    small.op(0x0030).rect(2, 2, 10, 14).end();
    Bytes picture = small.picture();
    // Both items reuse one small picture, so the catalog holds it twice.
    seed("iview", "two-items", IviewCatalogFixture::build({{1, picture}, {2, picture}}));
    seed("iview", "eight-byte-offsets", IviewCatalogFixture::build({{7, picture}}, {.tag = "030i"}));
    namespace QTVR = TestSupport::QTVRMovie;
    // A QTVR builder that throws skips the remaining qtvr seeds without stopping the program.
    try {
        seed("qtvr", "cylinder", QTVR::build(QTVR::cylinder(2, 1, 16, 16)));
        seed("qtvr", "cube", QTVR::build(QTVR::cube(1, 16)));
        auto compressed = QTVR::cylinder(1, 1, 16, 16);
        // Same cylinder as above at one by one, differing only in this flag.
        compressed.compressHeader = true;
        seed("qtvr", "compressed-header", QTVR::build(compressed));
    } catch (const std::exception&) {
    }
}

void xmpSeeds() {
    seed("xmp", "packet", asBytes(R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"
 xmlns:exif="http://ns.adobe.com/exif/1.0/" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" xmlns:lr="http://ns.adobe.com/lightroom/1.0/"
 photoshop:City="Lyon" tiff:Orientation="6" exif:GPSLatitude="45,45.5N" exif:GPSLongitude="4,50.2E" photoshop:DateCreated="2021-06-01T10:20:30+02:00">
<dc:title><rdf:Alt><rdf:li xml:lang="x-default">Title</rdf:li></rdf:Alt></dc:title>
<dc:subject><rdf:Bag><rdf:li>one</rdf:li><rdf:li>two</rdf:li></rdf:Bag></dc:subject>
<dc:creator><rdf:Seq><rdf:li>Someone</rdf:li></rdf:Seq></dc:creator>
<lr:hierarchicalSubject><rdf:Bag><rdf:li>a|b|c</rdf:li></rdf:Bag></lr:hierarchicalSubject>
</rdf:Description></rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>)"));
}

void pictFileSeeds() {
    // Whole files behind their 512-byte header, as the service reads them.
    auto shapes = PictBuilder::version2(0, 0, 30, 40);
    shapes.op(0x001A).u16(0).u16(0x8000).u16(0xFFFF).op(0x0031).rect(4, 4, 26, 36).op(0x0040).rect(8, 8, 20, 30).end();
    seed("pict", "file-version2", shapes.file());
    // A direct-colour pixmap (32 bits a pixel, unpacked) of one colour.
    auto direct = PictBuilder::version2(0, 0, 3, 4);
    // A row of 16 bytes holds four 4-byte pixels; the loop writes 12 pixels, three such rows.
    direct.op(0x009A).u32(0xFF).u16(0x8000 | 16).rect(0, 0, 3, 4).pixMap(1, 32, 3, 8).rect(0, 0, 3, 4).rect(0, 0, 3, 4).u16(0);
    for (int pixel = 0; pixel < 12; ++pixel) direct.bytes({0, 2, 2, 2});
    direct.end();
    seed("pict", "file-direct", direct.file());
}

// Atoms as the QuickTime VR movie builder writes them: size, type, payload.
using TestSupport::QTVRMovie::atom;
using TestSupport::QTVRMovie::join;

// A movie of one track whose first sample description is `format` with these extension atoms,
// and a media data atom of one sample.
Bytes movieWith(const std::string& format, const Bytes& extensions, const Bytes& sample) {
    Bytes tkhd(12, 0);
    tkhd.insert(tkhd.end(), {0, 0, 0, 1});
    // Zero-padded to 84 bytes, with bytes 12 to 15 holding the big-endian value 1.
    tkhd.resize(84, 0);
    // 78 zero bytes come ahead of the extension atoms inside the sample entry.
    Bytes entry = atom(format, join({Bytes(78, 0), extensions}));
    // Eight bytes ending in the big-endian value 1, followed by the single entry.
    Bytes stsd = join({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, entry});
    Bytes trak = join({atom("tkhd", tkhd), atom("mdia", atom("minf", atom("stbl", atom("stsd", stsd))))});
    return join({atom("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 0, 0}), atom("moov", atom("trak", trak)), atom("mdat", sample)});
}

void hdrVideoSeeds() {
    Bytes hvcC(23, 0);
    hvcC[0] = 1;
    hvcC[21] = 0xFC | 3;  // 4-byte NAL lengths
    Bytes mdcv(24, 0);
    mdcv[16] = 0x00, mdcv[17] = 0x98, mdcv[18] = 0x96, mdcv[19] = 0x80;  // 1000 cd/m²
    // Two big-endian 16-bit values: 1000 and 400.
    const Bytes clli{0x03, 0xE8, 0x01, 0x90};
    Bytes dolbyVision(24, 0);
    dolbyVision[0] = 1, dolbyVision[2] = 8 << 1, dolbyVision[3] = 0x35, dolbyVision[4] = 1 << 4;
    const Bytes eyes = atom("vexu", atom("eyes", join({atom("stri", {0, 0, 0, 0, 0x03}), atom("hero", {0, 0, 0, 0, 1})})));
    // One NAL unit: a prefix SEI with a mastering display and a content light level message.
    Bytes sei = {0x4E, 0x01, 137, 24};
    sei.insert(sei.end(), 16, 0);
    sei.insert(sei.end(), {0x00, 0x98, 0x96, 0x80, 0, 0, 0, 1, 144, 4, 0x03, 0xE8, 0x01, 0x90, 0x80});
    // A 4-byte big-endian length, matching hvcC's 4-byte lengths, ahead of the SEI unit: 4 + 16 +
    // 15 = 35 bytes, which fits the last byte.
    const Bytes sample = join({Bytes{0, 0, 0, std::uint8_t(sei.size())}, sei});
    seed("hdr-video", "hdr10", movieWith("hvc1", join({atom("hvcC", hvcC), atom("mdcv", mdcv), atom("clli", clli)}), sample));
    seed("hdr-video", "dolby-vision", movieWith("dvh1", join({atom("hvcC", hvcC), atom("dvcC", dolbyVision)}), sample));
    // The multiview seed has an empty media data atom.
    seed("hdr-video", "multiview", movieWith("hvc1", join({atom("hvcC", hvcC), eyes}), {}));
    std::string marker(FuzzSupport::sectionMarker);
    // Here the movie's mdat is empty and the NAL sample follows the section marker instead.
    seed("hdr-video", "sample-section", join({movieWith("hvc1", atom("hvcC", hvcC), {}), asBytes(marker), sample}));
}

void metadataBlocksSeeds() {
    // Found by fuzzing: a TIFF header and directory count with no room for one entry.
    seed("metadata-blocks", "tiff-shorter-than-an-entry", Bytes{'I', 'I', '*', 0, 8, 0, 0, 0, 'W', 'I', 'E'});
}

void thumbnailDecodingSeeds() {
    // Found by fuzzing: a GIF whose one frame, 6155 x 4096, lies behind a 24 x 16 screen, for a cell
    // of 139 (the first byte picks the side).
    seed("thumbnail-decoding", "frame-beyond-screen.gif",
         Bytes{69,   'G', 'I', 'F', '8', '9', 'a', 24, 0, 16, 0, 0x80, 0, 0,   255, 0, 0,    0,
               0,    255, 0x2C, 0,  0,   0,   0,   0x0B, 0x18, 0x00, 0x10, 0, 2, 2, 0x44, 0x01, 0, 0x3B});
}

void stereoSeeds() {
    // Streams of a few segments: the index walk needs no picture data.
    const Bytes stream{0xFF, 0xD8, 0xFF, 0xDB, 0, 4, 1, 2, 0xFF, 0xDA, 0, 2, 0xFF, 0xD9};
    // The same stream serves as both images; only the last two numbers differ between these two
    // seeds.
    seed("stereo", "pair", StereoFixtures::stereoPair(stream, stream, 2, 1));
    seed("stereo", "pair-unnumbered", StereoFixtures::stereoPair(stream, stream, 0, 0));
    // Seeds jps-1 to jps-3, each the stream with one extra 0xE3 segment holding a descriptor of
    // that layout.
    for (std::uint8_t layout : {1, 2, 3})
        seed("stereo", "jps-" + std::to_string(layout),
             StereoFixtures::withSegment(stream, 0xE3, StereoFixtures::jpsDescriptor(0x07, layout)));
}

}  // namespace

int main(int argc, char** argv) {
    // Any other argument count prints the usage and exits with 2 before anything is written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seeds FOLDER\n");
        return 2;
    }
    root = argv[1];
    // Seed functions write to disjoint names, including the three that add to "pict", so their
    // order does not change the result.
    envelopeSeeds();
    pictSeeds();
    codecSeeds();
    routingSeeds();
    catalogSeeds();
    legacySeeds();
    xmpSeeds();
    pictFileSeeds();
    hdrVideoSeeds();
    stereoSeeds();
    thumbnailDecodingSeeds();
    metadataBlocksSeeds();
    return 0;
}
