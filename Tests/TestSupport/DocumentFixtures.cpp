/*
 * Writes minimal one-page PDFs as strings. The public functions format a page dictionary and a
 * content stream, and withPage places them as objects 3 and 4 after a fixed catalog and page tree,
 * then records where every object starts in the cross-reference table.
 */
#include "TestSupport/DocumentFixtures.hpp"

#include <cstdio>
#include <vector>

namespace DocumentFixtures {

namespace {

std::string withPage(const std::string& page, const std::string& content) {
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        page,
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        // Offsets are taken before each object is appended, so each one points at that object's
        // number.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // Entry 0 heads the free list; the snprintf format makes each in-use entry exactly 20 bytes: a
    // ten-digit offset, generation 00000 and n.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    // startxref gives the offset of the xref keyword, taken before the table was appended.
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace

std::string pagePDF(double cropWidth, double cropHeight, int rotation) {
    char content[128];
    // For a 400 × 300 crop box this paints a 200 × 150 rectangle from the origin.
    std::snprintf(content, sizeof content, "0 0 0 rg 0 0 %g %g re f\n", cropWidth / 2, cropHeight / 2);
    char page[256];
    std::snprintf(page, sizeof page,
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1000 1000] /CropBox [0 0 %g %g] /Rotate %d "
                  "/Contents 4 0 R >>",
                  cropWidth, cropHeight, rotation);
    return withPage(page, content);
}

std::string drawnPDF(double width, double height, const std::string& content) {
    char page[768];
    std::snprintf(page, sizeof page,
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %g %g] /Contents 4 0 R /Resources << "
                  "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
                  "/ExtGState << /Half << /ca 0.5 >> >> "
                  "/Shading << /Sh1 << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 %g %g] "
                  "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >> >> >>",
                  width, height, width, height);
    return withPage(page, content);
}

}  // namespace DocumentFixtures
