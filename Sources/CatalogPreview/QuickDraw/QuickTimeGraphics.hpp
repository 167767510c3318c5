// The QuickTime Graphics codec ("smc "): 8-bit indexed pixels in 4 × 4 blocks, drawn in reading order
// by one-byte opcodes that skip blocks, repeat the block or pair of blocks before them, fill blocks
// with one colour, pick each pixel from 2, 4 or 8 colours (remembered in rings of 256 colour sets that
// later opcodes name by number), or give all 16 pixels.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

// The first 4 bytes (the chunk size) are not read. Opcodes are read while a byte remains and blocks
// are left; blocks past the picture's last are counted but not drawn. Fails with the reader's failure
// when the data ends inside an opcode's operands, with invalidBlockNumber for a repeat before the first
// block, and with the block map's failures for a picture the data could not fill.
Result<CodecImage, PictureError> decodeQuickTimeGraphics(const CodecInput& input);

}  // namespace QuickDraw
