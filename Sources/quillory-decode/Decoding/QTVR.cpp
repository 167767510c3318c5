#include "Decoding/QTVR.hpp"

namespace QTVR {

std::string QTVRError::description() const {
    switch (kind) {
    case Kind::unsupportedTiles: return "QuickTime VR panoramas with " + detail + " tiles are not supported";
    case Kind::malformed: return "the QuickTime VR panorama is damaged: " + detail;
    case Kind::tileUndecodable:
        return "tile " + std::to_string(tile + 1) + " of the QuickTime VR panorama could not be decoded";
    case Kind::objectMovie: return "QuickTime VR object movies are not supported";
    case Kind::version1: return "QuickTime VR 1.0 panoramas are not supported";
    case Kind::externalData: return "the panorama's pictures are stored in another file";
    case Kind::unreadableMovieHeader: return "the movie's compressed header could not be read";
    }
    return {};
}

std::optional<Sniffed> sniff(const std::filesystem::path&) { return std::nullopt; }

Result<Panorama, QTVRError> read(const std::filesystem::path&) {
    return fail(QTVRError{QTVRError::Kind::malformed, "it has no movie header"});
}

PropertyMap properties(const Panorama& panorama, const std::filesystem::path&) {
    PropertyMap map;
    if (!panorama.images.empty()) {
        map["PixelWidth"] = std::int64_t{panorama.images.front().width()};
        map["PixelHeight"] = std::int64_t{panorama.images.front().height()};
    }
    map["{QTVR}"] = PropertyMap{{"NodeType", panorama.kind == Kind::cube ? "cube" : "cylinder"},
                                {"NodeCount", panorama.nodeCount},
                                {"MinPan", panorama.view.minPan},
                                {"MaxPan", panorama.view.maxPan},
                                {"MinTilt", panorama.view.minTilt},
                                {"MaxTilt", panorama.view.maxTilt},
                                {"MinFOV", panorama.view.minFOV},
                                {"MaxFOV", panorama.view.maxFOV},
                                {"ViewAspect", panorama.aspect}};
    return map;
}

PanoramaPoster::Geometry geometry(const Panorama& panorama) {
    PanoramaPoster::Geometry geometry;
    geometry.kind = static_cast<int>(panorama.kind == Kind::cube ? PanoramaPoster::Kind::cube : PanoramaPoster::Kind::cylinder);
    if (!panorama.images.empty()) {
        geometry.width = panorama.images.front().width();
        geometry.height = panorama.images.front().height();
    }
    const View& view = panorama.view;
    geometry.minPan = view.minPan, geometry.maxPan = view.maxPan;
    geometry.minTilt = view.minTilt, geometry.maxTilt = view.maxTilt;
    geometry.minFOV = view.minFOV, geometry.maxFOV = view.maxFOV;
    geometry.defaultPan = view.defaultPan, geometry.defaultTilt = view.defaultTilt, geometry.defaultFOV = view.defaultFOV;
    geometry.aspect = panorama.aspect;
    return geometry;
}

}  // namespace QTVR
