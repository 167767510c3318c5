// The pictures of a QuickTime VR node: JPEG tiles assembled into a cylinder or six cube faces, the
// faces put in slot order by their stored orientations, and the view limits that go with them.
#include "Decoding/QTVR.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <numbers>

namespace QTVR {

using PlatformImage::Picture;

namespace {

// The largest tile read from the file.
constexpr std::int64_t maxTileBytes = 32 << 20;

// The detail becomes the refused movie's message text; the other fields keep their defaults.
QTVRError malformed(std::string detail) { return QTVRError{QTVRError::Kind::malformed, std::move(detail)}; }
QTVRError undecodable(std::int64_t tile) { return QTVRError{QTVRError::Kind::tileUndecodable, {}, tile}; }
QTVRError tooLarge() { return malformed("its pictures are too large"); }
// The decode error has to be set here, as a QTVRError otherwise carries DecodeError::unreadable.
QTVRError noImage() {
    QTVRError failure{QTVRError::Kind::decodeFailed, {}};
    failure.decodeError = DecodeError::noImage;
    return failure;
}

// A tile opened from its bytes, its stored size known before any pixel is decoded.
struct OpenTile {
    // Opened but not yet decoded: the stored width and height below come from its properties, so a
    // picture's size can be refused before any pixel memory is taken.
    PlatformImage::PictureSource source;
    std::int64_t width = 0, height = 0;
};

// Nothing when the sample's offset or size is negative, or larger than maxTileBytes, or when the
// read returns fewer bytes than the sample's size (a tile running past the end of the file). It is
// also nothing when the bytes hold no picture, or when either stored side is missing or below 1.
// Sides arrive as doubles and are truncated to whole pixels.
std::optional<OpenTile> openTile(const AtomReader::ByteSource& file, const AtomReader::Sample& sample) {
    if (sample.offset < 0 || sample.size < 0 || sample.size > maxTileBytes) return std::nullopt;
    auto bytes = file.read(static_cast<std::uint64_t>(sample.offset), static_cast<std::size_t>(sample.size));
    if (static_cast<std::int64_t>(bytes.size()) != sample.size) return std::nullopt;
    auto source = PlatformImage::PictureSource::fromBytes(bytes);
    if (!source || source->count() < 1) return std::nullopt;
    const PropertyMap properties = source->properties(0);
    double width = 0, height = 0;
    auto w = properties.find("PixelWidth"), h = properties.find("PixelHeight");
    if (w == properties.end() || h == properties.end() || !w->second.number(width) || !h->second.number(height) ||
        width < 1 || height < 1)
        return std::nullopt;
    return OpenTile{std::move(source).value(), static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)};
}

// A grid of cells being filled, tile by tile, in 8-bit sRGB without alpha.
class Canvas {
public:
    // The pixel buffer starts zeroed, so any cell never drawn stays black. For example, 3 columns
    // and 2 rows of 100 × 50 cells take 3 × 100 × 2 × 50 × 3 = 90,000 bytes.
    Canvas(int columns, int rows, int cellWidth, int cellHeight)
        : columns_(columns), rows_(rows), cellWidth_(cellWidth), cellHeight_(cellHeight),
          pixels_(static_cast<std::size_t>(columns) * cellWidth * rows * cellHeight * 3, 0) {}

    // Draws picture `index` into its cell, scaled to the cell.
    bool draw(int index, const Picture& picture) {
        Picture rgb = PlatformImage::toSRGB8(picture, PlatformImage::Alpha::none);
        if (rgb.width() != cellWidth_ || rgb.height() != cellHeight_)
            rgb = PlatformImage::toSRGB8(PlatformImage::resized(rgb, cellWidth_, cellHeight_), PlatformImage::Alpha::none);
        if (rgb.format().bytesPerPixel() != 3 || rgb.width() != cellWidth_ || rgb.height() != cellHeight_) return false;
        // Byte offsets of the cell: with 3 columns of 100-pixel cells, index 4 lies in column 1
        // and row 1. So left is 300 bytes, top is one cell height of rows, and each canvas row is
        // 900 bytes.
        const std::size_t stride = static_cast<std::size_t>(columns_) * cellWidth_ * 3;
        const std::size_t left = static_cast<std::size_t>(index % columns_) * cellWidth_ * 3;
        const std::size_t top = static_cast<std::size_t>(index / columns_) * cellHeight_;
        for (int y = 0; y < cellHeight_; ++y)
            std::copy_n(rgb.row(y), static_cast<std::size_t>(cellWidth_) * 3, pixels_.data() + (top + y) * stride + left);
        return true;
    }

    // Only callable on an rvalue because the pixel buffer is moved into the picture; the canvas
    // holds no pixels afterwards.
    Result<Picture, DecodeError> picture() && {
        auto made = Picture::make(columns_ * cellWidth_, rows_ * cellHeight_,
                                  {PlatformImage::ColorModel::rgb, PlatformImage::Sample::uint8, PlatformImage::Alpha::none},
                                  static_cast<std::size_t>(columns_) * cellWidth_ * 3, std::move(pixels_));
        if (!made) return fail(DecodeError::noImage);
        return std::move(made).value();
    }

private:
    int columns_, rows_, cellWidth_, cellHeight_;
    std::vector<std::uint8_t> pixels_;
};

// One picture assembled from `columns` × `rows` tiles of the track, starting at sample `first`.
// The tiles are decoded one at a time into the canvas; the pixels all pictures may take are
// drawn from `budget`. `numbering` gives the number an undecodable tile is reported under.
Result<Picture, QTVRError> assembleTiles(const AtomReader::ByteSource& file, const std::vector<AtomReader::Sample>& tiles,
                                         std::size_t first, std::int64_t columns, std::int64_t rows,
                                         std::int64_t& budget, const std::function<std::int64_t(std::int64_t)>& numbering) {
    // The first tile's stored size fixes the cell size for the whole grid. The budget is taken by
    // reference, so every picture of one node draws from the same allowance.
    const std::int64_t count = columns * rows;
    auto firstTile = openTile(file, tiles[first]);
    if (!firstTile) return fail(undecodable(numbering(0)));
    const std::int64_t width = firstTile->width, height = firstTile->height;
    // The picture's size is known from the first tile's header: refuse it before any canvas is made.
    if (width > PlatformImage::maxSide || height > PlatformImage::maxSide || columns * width > PlatformImage::maxSide ||
        rows * height > PlatformImage::maxSide || columns * width * rows * height > budget)
        return fail(tooLarge());
    // Example: 4 × 2 tiles of 512 × 512 take 2048 × 1024 = 2,097,152 pixels, leaving 64,991,712 of
    // the 2^26 a node starts with.
    budget -= columns * width * rows * height;
    // The first tile is decoded at full size with default options.
    auto decoded = firstTile->source.thumbnail(0, {});
    if (!decoded) return fail(undecodable(numbering(0)));
    // A single-tile picture is returned as decoded, without the canvas and without conversion to
    // 8-bit sRGB.
    if (count == 1) return std::move(decoded).value();

    Canvas canvas(static_cast<int>(columns), static_cast<int>(rows), static_cast<int>(width), static_cast<int>(height));
    if (!canvas.draw(0, decoded.value())) return fail(noImage());
    for (std::int64_t i = 1; i < count; ++i) {
        auto tile = openTile(file, tiles[first + static_cast<std::size_t>(i)]);
        // A later tile of another size is decoded no larger than its cell needs.
        if (!tile || tile->width * tile->height > PlatformImage::maxPixels) return fail(undecodable(numbering(i)));
        // Decoding is capped at the cell's longer side, so draw only ever scales down from at most
        // that size.
        auto picture = tile->source.thumbnail(0, {.maxPixelSize = static_cast<int>(std::max(width, height))});
        if (!picture) return fail(undecodable(numbering(i)));
        if (!canvas.draw(static_cast<int>(i), picture.value())) return fail(noImage());
    }
    auto picture = std::move(canvas).picture();
    if (!picture) return fail(noImage());
    return std::move(picture).value();
}

// Orientation 6 is applied to the whole assembled picture when the node asks for a quarter turn.
Picture turned(const Picture& picture, bool quarterTurn) {
    return quarterTurn ? PlatformImage::upright(picture, 6) : picture;
}

struct Vector3 {
    double x = 0, y = 0, z = 0;
};
Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// A vector turned by the unit quaternion (w, q): v + w t + q × t, with t = 2 (q × v).
Vector3 rotate(double w, const Vector3& q, const Vector3& v) {
    Vector3 t = cross(q, v);
    t = {2 * t.x, 2 * t.y, 2 * t.z};
    const Vector3 qt = cross(q, t);
    return {v.x + w * t.x + qt.x, v.y + w * t.y + qt.y, v.z + w * t.z + qt.z};
}

struct Slot {
    Vector3 normal, up;
};
// Indexed by Placement::slot: front, right, back, left, top, bottom. Each entry gives the outward
// direction a face looks along and the direction that is up on it. The top's up is +z and the
// bottom's is −z, because the four side faces already use +y.
constexpr Slot slots[6] = {
    {{0, 0, -1}, {0, 1, 0}}, {{1, 0, 0}, {0, 1, 0}}, {{0, 0, 1}, {0, 1, 0}},
    {{-1, 0, 0}, {0, 1, 0}}, {{0, 1, 0}, {0, 0, 1}}, {{0, -1, 0}, {0, 0, -1}},
};

// Reads a big-endian word, and gives 0 where fewer than four bytes remain at that position.
std::uint32_t u32(const std::vector<std::uint8_t>& data, std::size_t at) {
    return static_cast<std::uint32_t>(unsignedAt(data, at, 4, ByteOrder::big).value_or(0));
}

}  // namespace

// The first picture's size sets every cell, and the whole grid is limited to maxPanoramaPixels.
// Only the first columns × rows pictures are drawn; cells without a picture stay black.
Result<Picture, DecodeError> assemble(const std::vector<Picture>& pictures, int columns, int rows) {
    if (pictures.empty() || columns < 1 || rows < 1) return fail(DecodeError::noImage);
    if (pictures.size() == 1) return pictures.front();
    const std::int64_t width = pictures.front().width(), height = pictures.front().height();
    if (width * columns > PlatformImage::maxSide || height * rows > PlatformImage::maxSide ||
        width * columns * height * rows > maxPanoramaPixels)
        return fail(DecodeError::noImage);
    Canvas canvas(columns, rows, static_cast<int>(width), static_cast<int>(height));
    const std::size_t cells = static_cast<std::size_t>(columns) * rows;
    for (std::size_t i = 0; i < std::min(cells, pictures.size()); ++i)
        if (!canvas.draw(static_cast<int>(i), pictures[i])) return fail(DecodeError::noImage);
    return std::move(canvas).picture();
}

View cylinderView(const PanoramaData& pdat, double width, double height) {
    View view = pdat.view;
    // An empty or reversed pan range means a full turn.
    if (view.minPan >= view.maxPan) view.minPan = 0, view.maxPan = 360;
    if (view.minTilt >= view.maxTilt) {
        // Tilt is derived from the picture's proportions. Example: a 3600 × 1000 cylinder over
        // 360° gives 3600 / 2π ≈ 573 pixels a radian. The half-height of 500 then gives
        // atan(0.873) ≈ 41.1°, so tilt runs from −41.1 to 41.1.
        const double panRadians = (view.maxPan - view.minPan) * std::numbers::pi / 180;
        const double pixelsPerRadian = width / panRadians;
        view.maxTilt = std::atan((height / 2) / pixelsPerRadian) * 180 / std::numbers::pi;
        view.minTilt = -view.maxTilt;
    }
    // Tests the stored limits, not the filled ones, so a cylinder without a stored FOV gets the
    // full tilt span; 82.2° in the example above.
    if (pdat.view.maxFOV <= 0) view.maxFOV = view.maxTilt - view.minTilt;
    if (pdat.view.defaultFOV <= 0) view.defaultFOV = view.maxFOV;
    return view;
}

View cubeView(const PanoramaData& pdat, const AtomContainer::Leaf& sample) {
    View view = pdat.view;
    // A cube view atom of at least 36 bytes replaces all nine limits with big-endian floats, in
    // the order of the array below. A non-finite float reads as 0 and so counts as open in the
    // defaults that follow.
    if (const auto* cuvw = sample.first("cuvw"); cuvw && cuvw->count() >= 36) {
        double* limits[] = {&view.minPan, &view.maxPan, &view.minTilt, &view.maxTilt, &view.minFOV,
                            &view.maxFOV, &view.defaultPan, &view.defaultTilt, &view.defaultFOV};
        for (std::size_t i = 0; i < 9; ++i) {
            const double value = std::bit_cast<float>(u32(cuvw->data, 4 * i));
            *limits[i] = std::isfinite(value) ? value : 0;
        }
    }
    // Open limits become a full sphere with a 90° field. The default field is 60°, or maxFOV when
    // that is smaller.
    if (view.minPan >= view.maxPan) view.minPan = 0, view.maxPan = 360;
    if (view.minTilt >= view.maxTilt) view.minTilt = -90, view.maxTilt = 90;
    if (view.maxFOV <= 0) view.maxFOV = 90;
    if (view.defaultFOV <= 0) view.defaultFOV = std::min(view.maxFOV, 60.0);
    return view;
}

std::vector<std::vector<double>> faceOrientations(const AtomContainer::Leaf& cufa) {
    std::vector<std::vector<double>> orientations;
    // Only the first 16 bytes of each 32-byte record are read. A partial record at the end is
    // dropped; 200 bytes give six records.
    for (std::size_t record = 0; (record + 1) * 32 <= cufa.data.size(); ++record) {
        std::vector<double> quaternion;
        for (std::size_t i = 0; i < 4; ++i) quaternion.push_back(std::bit_cast<float>(u32(cufa.data, record * 32 + 4 * i)));
        orientations.push_back(std::move(quaternion));
    }
    return orientations;
}

std::optional<Placement> placement(const std::vector<double>& quaternion) {
    if (quaternion.size() != 4) return std::nullopt;
    const double norm = std::sqrt(quaternion[0] * quaternion[0] + quaternion[1] * quaternion[1] +
                                  quaternion[2] * quaternion[2] + quaternion[3] * quaternion[3]);
    // Also rejects NaN, since !(NaN > 0.5) is true. Otherwise the quaternion is normalised, so
    // scaled inputs place the same.
    if (!(norm > 0.5) || !std::isfinite(norm)) return std::nullopt;
    const double w = quaternion[0] / norm;
    const Vector3 q{quaternion[1] / norm, quaternion[2] / norm, quaternion[3] / norm};
    // The face's outward direction (−z) and its up (+y) are turned by the orientation. Example:
    // the identity leaves them as they are, which gives slot 0 with turn 1.
    const Vector3 forward = rotate(w, q, {0, 0, -1});
    const Vector3 up = rotate(w, q, {0, 1, 0});
    for (int slot = 0; slot < 6; ++slot) {
        // The slot normals are orthogonal unit vectors, so at most one can lie within the 0.9
        // cosine (about 26°) of forward.
        if (dot(slots[slot].normal, forward) <= 0.9) continue;
        const Vector3& slotUp = slots[slot].up;
        // The slot's right-hand direction; for the front, (0, 0, −1) × (0, 1, 0) = (1, 0, 0). Up
        // lying along it gives turn 6, and lying against it gives turn 8.
        const Vector3 right = cross(slots[slot].normal, slotUp);
        if (dot(up, slotUp) > 0.9) return Placement{slot, 1};
        if (dot(up, slotUp) < -0.9) return Placement{slot, 3};
        if (dot(up, right) > 0.9) return Placement{slot, 6};
        if (dot(up, right) < -0.9) return Placement{slot, 8};
        // A face pointing at a slot but tilted off every axis is not placed.
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<Picture> canonicalFaces(std::vector<Picture> faces,
                                    const std::optional<std::vector<std::vector<double>>>& orientations) {
    if (!orientations || faces.size() != 6 || orientations->size() != 6) return faces;
    std::optional<Placement> placements[6];
    bool taken[6] = {};
    for (std::size_t i = 0; i < 6; ++i) {
        placements[i] = placement((*orientations)[i]);
        if (!placements[i] || taken[placements[i]->slot]) return faces;
        taken[placements[i]->slot] = true;
    }
    std::vector<std::optional<Picture>> slotted(6);
    for (std::size_t i = 0; i < 6; ++i) {
        const Placement& place = *placements[i];
        slotted[static_cast<std::size_t>(place.slot)] = place.turn == 1 ? faces[i] : PlatformImage::upright(faces[i], place.turn);
    }
    std::vector<Picture> ordered;
    for (auto& face : slotted) ordered.push_back(std::move(*face));
    return ordered;
}

Result<NodePictures, QTVRError> nodePictures(const AtomReader::ByteSource& file,
                                             const std::vector<AtomReader::Sample>& tiles, std::int64_t nodeIndex,
                                             std::int64_t nodeCount, const PanoramaData& pdat, Kind kind,
                                             bool quarterTurn, const AtomContainer::Leaf& sample) {
    const auto count = static_cast<std::int64_t>(tiles.size());
    // One pixel budget covers the cylinder or all six cube faces together.
    std::int64_t budget = maxPanoramaPixels;
    if (kind == Kind::cylinder) {
        // framesX and framesY below 1 count as 1.
        const std::int64_t columns = std::max<std::int64_t>(pdat.framesX, 1), rows = std::max<std::int64_t>(pdat.framesY, 1);
        const std::int64_t perNode = columns * rows;
        // The node's own block of tiles when the track holds it, and otherwise the track's first
        // block. With 4 tiles a node, node 2 of an 8-tile track starts at tile 0.
        const std::int64_t first = (nodeIndex + 1) * perNode <= count ? nodeIndex * perNode : 0;
        if (count < first + perNode)
            return fail(malformed("it has " + std::to_string(count) + " tiles where " + std::to_string(perNode) +
                                  " were expected"));
        if (perNode > maxTilesPerPicture) return fail(tooLarge());
        auto picture = assembleTiles(file, tiles, static_cast<std::size_t>(first), columns, rows, budget,
                                     [](std::int64_t i) { return i; });
        if (!picture) return fail(picture.error());
        Picture cylinder = turned(picture.value(), quarterTurn);
        // The view is derived from the turned picture, so a quarter turn swaps the sides used for
        // tilt.
        return NodePictures{{cylinder}, cylinderView(pdat, cylinder.width(), cylinder.height())};
    }

    const std::int64_t nodes = std::max<std::int64_t>(nodeCount, 1);
    std::int64_t perFace = 1;
    // Tiles per face is the count shared evenly over six faces of each node when that is at least
    // 2, and otherwise 1. For 96 tiles and one node that is 16, a side of 4. Twelve tiles give 2,
    // whose rounded root of 1 fails the square test.
    if (count % (6 * nodes) == 0 && count / (6 * nodes) >= 2) perFace = count / (6 * nodes);
    const auto side = static_cast<std::int64_t>(std::round(std::sqrt(static_cast<double>(perFace))));
    if (side * side != perFace || count < 6 * perFace)
        return fail(malformed("it has " + std::to_string(count) + " cube tiles"));
    if (perFace > maxTilesPerPicture) return fail(tooLarge());
    const std::int64_t first = (nodeIndex + 1) * 6 * perFace <= count ? nodeIndex * 6 * perFace : 0;
    std::vector<Picture> faces;
    for (std::int64_t face = 0; face < 6; ++face) {
        const std::int64_t start = first + face * perFace;
        auto picture = assembleTiles(file, tiles, static_cast<std::size_t>(start), side, side, budget,
                                     [start](std::int64_t i) { return start + i; });
        if (!picture) return fail(picture.error());
        faces.push_back(turned(picture.value(), quarterTurn));
    }
    // Faces are already turned when they are put in slot order by the orientation atom.
    if (const auto* cufa = sample.first("cufa")) faces = canonicalFaces(std::move(faces), faceOrientations(*cufa));
    return NodePictures{std::move(faces), cubeView(pdat, sample)};
}

}  // namespace QTVR
