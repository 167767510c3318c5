/*
 * Turns FFmpeg's Dolby Vision side data into a DolbyVisionMetadata of doubles. It checks the side
 * data's size and offsets, the bit depth, the denominator and each curve's pivot count, then
 * scales the three reshaping curves and converts the colour matrices. A failed check drops the
 * whole result, even after some curves were filled.
 */
#include "DolbyVisionFrames.hpp"

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <cstdint>

namespace Media {

// Fixed-point coefficients over their denominator, pivots over the base layer's largest code.
std::optional<DolbyVisionMetadata> dolbyVisionOf(const AVFrame& frame) {
    const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_DOVI_METADATA);
    if (!side || side->size < sizeof(AVDOVIMetadata)) return std::nullopt;
    const auto* metadata = reinterpret_cast<const AVDOVIMetadata*>(side->data);
    // The offsets are checked before the av_dovi_get_* accessors read through them.
    if (metadata->header_offset >= side->size || metadata->mapping_offset >= side->size ||
        metadata->color_offset >= side->size)
        return std::nullopt;
    const AVDOVIRpuDataHeader& header = *av_dovi_get_header(metadata);
    const AVDOVIDataMapping& mapping = *av_dovi_get_mapping(metadata);
    const AVDOVIColorMetadata& color = *av_dovi_get_color(metadata);
    if (header.bl_bit_depth < 8 || header.bl_bit_depth > 16 || header.coef_log2_denom > 32) return std::nullopt;
    DolbyVisionMetadata result;
    result.baseBitDepth = header.bl_bit_depth;
    // At a 10-bit base layer this is 1023, so a pivot of 512 becomes about 0.5005.
    const double largest = double((1 << header.bl_bit_depth) - 1);
    // The shift is done in 64 bits, so a denominator of 32 is still allowed; at 23, a coefficient
    // of 8388608 scales to 1.0.
    const double scale = 1.0 / double(std::uint64_t{1} << header.coef_log2_denom);
    for (int c = 0; c < 3; ++c) {
        const AVDOVIReshapingCurve& curve = mapping.curves[c];
        // n pivots bound n − 1 pieces, so one piece needs at least 2 pivots.
        if (curve.num_pivots < 2 || curve.num_pivots > AV_DOVI_MAX_PIECES + 1) return std::nullopt;
        DolbyVisionMetadata::Curve& out = result.curves[c];
        for (int i = 0; i < curve.num_pivots; ++i) out.pivots.push_back(curve.pivots[i] / largest);
        for (int i = 0; i + 1 < curve.num_pivots; ++i) {
            DolbyVisionMetadata::Piece piece;
            piece.mmr = curve.mapping_idc[i] == AV_DOVI_MAPPING_MMR;
            if (piece.mmr) {
                // An MMR piece's order is clamped to 1–3, with 7 coefficients for each order; a
                // polynomial's order is clamped to 1–2 below, with order + 1 coefficients.
                piece.order = std::clamp<int>(curve.mmr_order[i], 1, 3);
                piece.constant = double(curve.mmr_constant[i]) * scale;
                for (int k = 0; k < piece.order; ++k)
                    for (int j = 0; j < 7; ++j) piece.mmrCoefficients[k][j] = double(curve.mmr_coef[i][k][j]) * scale;
            } else {
                piece.order = std::clamp<int>(curve.poly_order[i], 1, 2);
                for (int k = 0; k <= piece.order; ++k) piece.polynomial[k] = double(curve.poly_coef[i][k]) * scale;
            }
            out.pieces.push_back(piece);
        }
    }
    for (int i = 0; i < 9; ++i) {
        result.yccToRGB[i] = av_q2d(color.ycc_to_rgb_matrix[i]);
        result.rgbToLMS[i] = av_q2d(color.rgb_to_lms_matrix[i]);
    }
    for (int i = 0; i < 3; ++i) result.yccToRGBOffset[i] = av_q2d(color.ycc_to_rgb_offset[i]);
    return result;
}

}  // namespace Media
