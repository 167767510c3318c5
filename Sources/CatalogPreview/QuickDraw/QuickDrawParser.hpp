// The picture parser: the header, then one opcode after another, each loaded from the reader and,
// for the few that describe the picture itself, applied to it at once. Drawing is the renderer's.
// An error inside the opcode stream, or the reader's clock running out, is logged and ends the
// list; what was read before it stays.
#pragma once
#include "CatalogPreview/QuickDraw/QuickDrawOpcodes.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QuickDraw {

// Every opcode takes at least one byte of file but a few hundred bytes of memory: a picture keeps at
// most this many (far more than drawings hold), so a file of no-ops cannot exhaust memory.
constexpr std::size_t maxPictureOpcodes = 1u << 18;

struct QDPicture {
    std::int64_t size = 0;  // the header's size word
    QDRect srcRect;
    QDRect frame;
    QDResolution resolution = QDResolution::defaultResolution();
    int version = 1;
    std::vector<OpCode> opcodes;
    std::optional<std::string> filename;

    // The clip rectangle of the first rectangle or region opcode, if that one has one.
    std::optional<QDRect> firstClip() const;
    std::string description() const;
};

class QDParser {
public:
    // Over a reader positioned at the picture's first byte.
    explicit QDParser(QuickDrawDataReader reader) : dataReader_(std::move(reader)) {}

    // The whole picture. Only a header that cannot be read fails; an error in the opcodes is
    // logged and ends the list.
    Result<QDPicture, QuickDrawError> parse();
    // One opcode into the picture: false after the end opcode, true otherwise.
    Result<bool, PictureError> parseOne(QDPicture& picture);
    // The empty opcode for a number: every number has one.
    static OpCode decode(std::uint16_t opcode);

    const QuickDrawDataReader& dataReader() const { return dataReader_; }
    // The error that ended the opcode list of the last parse, if one did.
    const std::optional<PictureError>& stopError() const { return stopError_; }
    // Whether the last parse ended because the reader's clock ran out (setDeadline on the reader).
    bool ranOutOfTime() const { return dataReader_.clock().ranOut(); }

private:
    QuickDrawDataReader dataReader_;
    std::optional<PictureError> stopError_;
};

}  // namespace QuickDraw
