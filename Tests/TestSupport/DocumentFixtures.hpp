// Small vector documents written by the tests themselves (the peer tools refuse to write PDF).
#pragma once
#include <string>

namespace DocumentFixtures {

// A one-page PDF: a media box of 1000 x 1000 points, the given crop box and rotation, and a
// content stream that paints the crop box's lower-left quarter black.
std::string pagePDF(double cropWidth, double cropHeight, int rotation);

// A one-page PDF of width x height points whose content stream is `content`, with Helvetica as
// /F1, a fill opacity of one half as /Half and a red-to-blue axial shading across the page as /Sh1.
std::string drawnPDF(double width, double height, const std::string& content);

}  // namespace DocumentFixtures
