// Writes one QuickTime VR movie of a named kind, for the protocol tests and as seeds for fuzzing:
//   make-qtvr-movie KIND OUTPUT [TILE...]
// KIND is one of the names listed by running it without arguments. TILE files, when given, are JPEG
// pictures that replace the kind's own tiles in order (row by row from the top, a cube face after
// face in the order front, right, back, left, top, bottom); there must be as many as the kind has,
// and the first one's size is every tile's size. The demo draws its marked panoramas that way.
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/QTVRMovie.hpp"

#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>

using namespace TestSupport::QTVRMovie;

namespace {

const std::map<std::string, std::function<Movie()>> kinds{
    {"cylinder", [] { return cylinder(4, 1, 96, 128); }},
    {"cube", [] { return cube(2, 64); }},
    {"compressed", [] {
         Movie movie = cylinder(2, 1, 64, 64);
         movie.compressHeader = true;
         movie.creationTime = 3'786'912'000;  // 2024-01-01 00:00 UTC
         return movie;
     }},
    {"non-finite-view", [] {
         Movie movie = cylinder(2, 1, 64, 64);
         const float nan = std::numeric_limits<float>::quiet_NaN(), infinity = std::numeric_limits<float>::infinity();
         movie.view = {nan, infinity, -infinity, nan, nan, infinity, nan, infinity, -infinity};
         return movie;
     }},
    {"object", [] {
         Movie movie = cylinder(1, 1, 32, 32);
         movie.defaultNodeType = "obje";
         movie.objectTrack = true;
         return movie;
     }},
    {"version1", [] {
         Movie movie;
         movie.sceneTrack = false;
         movie.panoTrack = false;
         movie.extraHandler = "STpn";
         return movie;
     }},
    {"external", [] {
         Movie movie = cylinder(1, 1, 32, 32);
         movie.pictureDataInFile = false;
         return movie;
     }},
    {"cinepak", [] {
         Movie movie = cylinder(1, 1, 32, 32);
         movie.tileCodec = "cvid";
         return movie;
     }},
    {"damaged-tile", [] {
         Movie movie = cylinder(2, 1, 32, 32);
         movie.tiles[1] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F'};
         return movie;
     }},
    {"huge-grid", [] {
         Movie movie = cylinder(1, 1, 32, 32);
         movie.framesX = 65535, movie.framesY = 65535;
         return movie;
     }},
    {"long-scene", [] {
         Movie movie = cylinder(4, 2, 16, 16);
         movie.oneByteNodeSamples = 1 << 20;
         return movie;
     }},
    {"many-samples", [] {
         Movie movie = cylinder(1, 1, 32, 32);
         movie.claimedTileCount = 0xFFFFFFF0;
         return movie;
     }},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !kinds.count(argv[1])) {
        std::fputs("usage: make-qtvr-movie KIND OUTPUT [TILE...], KIND one of:", stderr);
        for (const auto& [name, make] : kinds) std::fprintf(stderr, " %s", name.c_str());
        std::fputc('\n', stderr);
        return 2;
    }
    Movie movie = kinds.at(argv[1])();
    if (argc > 3) {
        const auto given = static_cast<std::size_t>(argc - 3);
        if (given != movie.tiles.size()) {
            std::fprintf(stderr, "make-qtvr-movie: %s has %zu tiles, %zu given\n", argv[1], movie.tiles.size(), given);
            return 2;
        }
        for (std::size_t i = 0; i < given; ++i) {
            movie.tiles[i] = TestSupport::readBytes(argv[3 + i]);
            if (movie.tiles[i].empty()) {
                std::fprintf(stderr, "make-qtvr-movie: could not read %s\n", argv[3 + i]);
                return 1;
            }
        }
    }
    const auto bytes = build(movie);
    std::FILE* file = std::fopen(argv[2], "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "make-qtvr-movie: could not write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
