// Small vector documents written by the tests themselves (the peer tools refuse to write PDF).
#pragma once
#include "../PlatformImage/PictureFixtures.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace DocumentFixtures {

// A one-page PDF: a media box of 1000 x 1000 points, the given crop box and rotation, and a
// content stream that paints the crop box's lower-left quarter black.
inline std::string pagePDF(double cropWidth, double cropHeight, int rotation) {
    char content[128];
    std::snprintf(content, sizeof content, "0 0 0 rg 0 0 %g %g re f\n", cropWidth / 2, cropHeight / 2);
    char page[256];
    std::snprintf(page, sizeof page,
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1000 1000] /CropBox [0 0 %g %g] /Rotate %d "
                  "/Contents 4 0 R >>",
                  cropWidth, cropHeight, rotation);
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        page,
        "<< /Length " + std::to_string(std::string(content).size()) + " >>\nstream\n" + content + "endstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    PictureFixtures::writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace DocumentFixtures
