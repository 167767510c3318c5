// The Road Pizza codec ("rpza"): 16-bit pixels (alpha bit set, five bits each of red, green and blue,
// big-endian) in 4 × 4 blocks, drawn in reading order by opcodes that skip blocks, fill them with one
// colour, draw them with 2 bits a pixel from two colours and two mixed between them, or give all 16
// pixels.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

struct RoadPizzaError : CodecError {
    static RoadPizzaError badMagic(std::int64_t magic) { return {{"badMagic", {{"magic", decimal(magic)}}}}; }
    // The opcode with its low 5 bits cleared.
    static RoadPizzaError unknownOpcode(std::int64_t opcode) { return {{"unknownOpcode", {{"opcode", decimal(opcode)}}}}; }
};

// The data starts with 0xE1 and a 24-bit chunk size that is not read; opcodes are read while two
// bytes remain. Fails with badMagic or unknownOpcode, with the reader's failure when the data ends
// inside an opcode's operands, with invalidBlockNumber for a block drawn past the picture's last
// (skipping past it is no failure), and with the block map's failures for a picture the data could
// not fill.
Result<CodecImage, PictureError> decodeRoadPizza(const CodecInput& input);

}  // namespace QuickDraw
