#include "Decoding/VectorRender.hpp"

#include "Encoding/Watermark.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "TestSupport/DocumentFixtures.hpp"
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using DocumentFixtures::drawnPDF;
using DocumentFixtures::pagePDF;
using TestSupport::writeText;
using TestSupport::TemporaryDirectory;

const std::uint8_t* pixel(const PlatformImage::Picture& picture, int x, int y) {
    return picture.row(y) + static_cast<std::size_t>(x) * picture.format().bytesPerPixel();
}

TEST(VectorRender, PageTypesArePDFAndIllustrator) {
    EXPECT_TRUE(VectorRender::isPage("com.adobe.pdf"));
    EXPECT_TRUE(VectorRender::isPage("com.adobe.illustrator.ai-image"));
    EXPECT_FALSE(VectorRender::isPage("public.svg-image"));
    EXPECT_FALSE(VectorRender::isPage("public.png"));
    EXPECT_FALSE(VectorRender::isPage("no.such.type"));
}

TEST(VectorRender, FittedEnlargesAndReducesToTheLongSide) {
    const std::tuple<double, double, std::int64_t, std::int64_t, std::int64_t> rows[] = {
        {800, 600, 1600, 1600, 1200}, {600, 800, 400, 300, 400}, {10000, 1, 100, 100, 1}, {3, 3, 7, 7, 7}};
    for (const auto& [width, height, maxPixel, fittedWidth, fittedHeight] : rows) {
        SCOPED_TRACE(maxPixel);
        auto size = VectorRender::fitted(width, height, maxPixel);
        EXPECT_EQ(size.width, fittedWidth);
        EXPECT_EQ(size.height, fittedHeight);
    }
}

TEST(VectorRender, TurnedPageIsMeasuredAndDrawnAsItDisplaysOverWhite) {
    TemporaryDirectory folder;
    auto path = folder / "turned.pdf";
    writeText(path, pagePDF(600, 800, 90));
    auto size = VectorRender::pageSize(path);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 800);
    EXPECT_EQ(size->height, 600);

    auto page = VectorRender::page(path, 1600);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->width(), 1600);
    EXPECT_EQ(page->height(), 1200);
    EXPECT_FALSE(page->hasAlpha());
    // Turned a quarter clockwise, the black lower-left quarter of the page lands top left.
    EXPECT_EQ(pixel(*page, 200, 200)[0], 0);
    EXPECT_EQ(pixel(*page, 1400, 1000)[0], 255);
    EXPECT_EQ(pixel(*page, 200, 1000)[0], 255);
}

TEST(VectorRender, APageIsMeasuredAndDrawnFromTheFileOpenedNotFromItsName) {
    TemporaryDirectory folder;
    auto path = folder / "page.pdf";
    writeText(path, pagePDF(600, 800, 0));
    auto file = Files::BoundedFile::open(path.string(), 0);
    ASSERT_TRUE(file);
    // Another document takes the name once the file is open.
    writeText(folder / "other.pdf", pagePDF(300, 200, 0));
    std::filesystem::rename(folder / "other.pdf", path);

    auto size = VectorRender::pageSize(file->descriptor());
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 600);
    EXPECT_EQ(size->height, 800);
    auto page = VectorRender::page(file->descriptor(), 80);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->width(), 60);
    EXPECT_EQ(page->height(), 80);
    // Read at offsets: the descriptor serves again, and the name gives the document it names now.
    EXPECT_TRUE(VectorRender::pageSize(file->descriptor()));
    auto now = VectorRender::pageSize(path);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->width, 300);
}

TEST(VectorRender, AFIFOInADocumentsPlaceIsAbsentAtOnce) {
    TemporaryDirectory folder;
    const auto path = folder / "waiting.pdf";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Should a reader wait on the FIFO, a writer comes and goes after a few seconds to free it, so
    // that the test fails on the time taken instead of hanging.
    std::promise<void> finished;
    std::thread freer([&path, done = finished.get_future()] {
        if (done.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return;
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(VectorRender::pageSize(path));
    EXPECT_FALSE(VectorRender::page(path, 64));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    finished.set_value();
    freer.join();
}

TEST(VectorRender, UnreadableDocumentsAreAbsent) {
    TemporaryDirectory folder;
    auto broken = folder / "broken.pdf";
    writeText(broken, "%PDF-1.4\nnothing else\n");
    auto tiny = folder / "tiny.pdf";
    writeText(tiny, pagePDF(0.5, 0.5, 0));  // a page smaller than a point
    for (const auto& path : {broken, tiny, folder / "missing.pdf"}) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_FALSE(VectorRender::pageSize(path));
        EXPECT_FALSE(VectorRender::page(path, 256));
    }
    auto notSVG = folder / "not.svg";
    writeText(notSVG, "<html>not a drawing</html>");
    EXPECT_FALSE(VectorRender::svg(notSVG, 256));
}

TEST(VectorRender, SVGIsDrawnAtTheAskedSizeOverTransparency) {
    TemporaryDirectory folder;
    auto path = folder / "disc.svg";
    writeText(path, R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20">)"
                    R"(<rect x="0" y="0" width="20" height="20" fill="#ff0000"/></svg>)");
    auto drawn = VectorRender::svg(path, 4000);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->width(), 4000);
    EXPECT_EQ(drawn->height(), 2000);
    ASSERT_TRUE(drawn->hasAlpha());
    EXPECT_EQ(pixel(*drawn, 1000, 1000)[0], 255);  // the red square, scaled up
    EXPECT_EQ(pixel(*drawn, 1000, 1000)[3], 255);
    EXPECT_EQ(pixel(*drawn, 3000, 1000)[3], 0);    // nothing drawn: transparent

    // A drawing with only a view box takes its proportions.
    auto boxed = folder / "boxed.svg";
    writeText(boxed, R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 30"><circle cx="5" cy="5" r="4"/></svg>)");
    auto tall = VectorRender::svg(boxed, 300);
    ASSERT_TRUE(tall);
    EXPECT_EQ(tall->width(), 100);
    EXPECT_EQ(tall->height(), 300);
}

}  // namespace

namespace {

using PlatformImage::DocumentFit;
using PlatformImage::ThumbnailError;

std::string svgOf(const std::string& attributes, const std::string& body = R"(<rect width="4" height="4"/>)") {
    return R"(<svg xmlns="http://www.w3.org/2000/svg" )" + attributes + ">" + body + "</svg>";
}

// A document measures as the picture vips made of it: a page's points rounded halves to even, a
// drawing's pixels at 72 dpi rounded halves up.
TEST(VectorRender, DocumentsMeasureAsPicturesAt72Dpi) {
    TemporaryDirectory folder;
    const struct {
        const char* name;
        std::string contents;
        const char* kind;
        std::int64_t width, height;
    } rows[] = {
        {"page.pdf", pagePDF(100.5, 200.5, 0), "pdf", 100, 200},
        {"rounded.pdf", pagePDF(100.4, 200.6, 0), "pdf", 100, 201},
        {"turned.pdf", pagePDF(600, 800, 90), "pdf", 800, 600},
        {"halves.svg", svgOf(R"(width="100.5" height="200.5")"), "svg", 101, 201},
        {"units.svg", svgOf(R"(width="10mm" height="2in")"), "svg", 28, 144},
        {"boxed.svg", svgOf(R"(viewBox="0 0 300.7 150.2")"), "svg", 301, 150},
        {"wide.svg", svgOf(R"(width="300" viewBox="0 0 40 30")"), "svg", 300, 225},
        {"sizeless.svg", svgOf("", R"(<rect x="5" y="5" width="10" height="12" stroke="blue" stroke-width="4"/>)"), "svg",
         14, 16},
        // Past the largest side a picture has: that side, in the document's shape.
        {"past.svg", svgOf(R"(width="70000" height="100")"), "svg", 65535, 94},
        {"past.pdf", drawnPDF(100, 70000, ""), "pdf", 94, 65535},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeText(folder / row.name, row.contents);
        auto measured = VectorRender::document(folder / row.name, row.kind, 0, 0, DocumentFit::measure);
        ASSERT_TRUE(measured);
        EXPECT_EQ(measured->facts.width, row.width);
        EXPECT_EQ(measured->facts.height, row.height);
        EXPECT_EQ(measured->facts.count, 1u);
        EXPECT_FALSE(measured->picture);
    }
}

// Drawn to fit, a picture takes the sizes vips' shrink gives: 612 x 792 at 77 is 59 x 77 (the
// scale 1 / (792 / 77) takes 612 just below 59.5).
TEST(VectorRender, DocumentsAreDrawnToFitNeverEnlarged) {
    TemporaryDirectory folder;
    writeText(folder / "letter.pdf", pagePDF(612, 792, 0));
    writeText(folder / "narrow.svg", svgOf(R"(width="17.5" height="30.5")"));
    writeText(folder / "wide.svg", svgOf(R"(width="40000" height="400")"));
    writeText(folder / "past.svg", svgOf(R"(width="70000" height="100")"));
    writeText(folder / "wide.pdf", drawnPDF(40000, 400, "0 0 0 rg 0 0 20000 400 re f"));
    const struct {
        const char* name;
        const char* kind;
        int maxPixel;
        int width, height;
    } rows[] = {
        {"letter.pdf", "pdf", 77, 59, 77},      {"letter.pdf", "pdf", 2048, 612, 792},
        {"letter.pdf", "pdf", 0, 612, 792},     {"narrow.svg", "svg", 20, 11, 20},
        {"narrow.svg", "svg", 512, 18, 31},
        // A document declaring more than the renderer draws is drawn at the largest it draws, in its
        // shape, whatever is asked: its long side at the largest side of a surface.
        {"wide.svg", "svg", 0, 32767, 328},     {"wide.svg", "svg", 65535, 32767, 328},
        {"wide.svg", "svg", 20000, 20000, 200}, {"past.svg", "svg", 0, 32767, 47},
        {"wide.pdf", "pdf", 0, 32767, 328},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(row.maxPixel));
        auto drawn = VectorRender::document(folder / row.name, row.kind, 0, row.maxPixel, DocumentFit::down);
        ASSERT_TRUE(drawn);
        ASSERT_TRUE(drawn->picture);
        EXPECT_EQ(drawn->picture->width(), row.width);
        EXPECT_EQ(drawn->picture->height(), row.height);
        EXPECT_EQ(drawn->picture->format().alpha, PlatformImage::Alpha::straight);
        EXPECT_FALSE(drawn->enlarged);
    }
    // A page is opaque white where nothing is drawn: its lower-left quarter is black.
    auto page = VectorRender::document(folder / "letter.pdf", "pdf", 0, 77, DocumentFit::down);
    ASSERT_TRUE(page && page->picture);
    EXPECT_EQ(pixel(*page->picture, 10, 70)[0], 0);
    EXPECT_EQ(pixel(*page->picture, 50, 10)[0], 255);
    EXPECT_EQ(pixel(*page->picture, 50, 10)[3], 255);
}

// A document within a bitmap's side keeps its own size however many pixels it has, as every
// document there was always drawn; only one past that side is brought to the largest drawn, in its
// shape.
TEST(VectorRender, DrawnAtMostKeepsDocumentsWithinABitmapsSide) {
    const struct {
        const char* name;
        VectorRender::Size declared, drawn;
    } rows[] = {
        {"small", {2400, 1600}, {2400, 1600}},
        {"many pixels within the side", {10000, 10000}, {10000, 10000}},
        {"at the side", {16384, 16384}, {16384, 16384}},
        {"past the side, in its shape", {40000, 2000}, {25905, 1295}},
        {"past the side, tall", {400, 40000}, {328, 32767}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const VectorRender::Size drawn = VectorRender::drawnAtMost(row.declared);
        EXPECT_EQ(drawn.width, row.drawn.width);
        EXPECT_EQ(drawn.height, row.drawn.height);
    }
}

TEST(VectorRender, SmallPagesAreEnlargedInTheSameJob) {
    TemporaryDirectory folder;
    writeText(folder / "small.pdf", pagePDF(300, 200, 0));
    writeText(folder / "small.svg", svgOf(R"(width="30" height="20")"));
    auto enlarged = VectorRender::document(folder / "small.pdf", "pdf", 0, 600, DocumentFit::enlargedPages);
    ASSERT_TRUE(enlarged && enlarged->picture);
    EXPECT_TRUE(enlarged->enlarged);
    EXPECT_EQ(enlarged->picture->width(), 600);
    EXPECT_EQ(enlarged->picture->height(), 400);
    EXPECT_FALSE(enlarged->picture->hasAlpha());
    EXPECT_EQ(enlarged->facts.pointWidth, 300);

    auto reduced = VectorRender::document(folder / "small.pdf", "pdf", 0, 256, DocumentFit::enlargedPages);
    ASSERT_TRUE(reduced && reduced->picture);
    EXPECT_FALSE(reduced->enlarged);
    EXPECT_EQ(reduced->picture->width(), 256);
    EXPECT_TRUE(reduced->picture->hasAlpha());

    // Only pages are enlarged.
    auto drawing = VectorRender::document(folder / "small.svg", "svg", 0, 600, DocumentFit::enlargedPages);
    ASSERT_TRUE(drawing && drawing->picture);
    EXPECT_FALSE(drawing->enlarged);
    EXPECT_EQ(drawing->picture->width(), 30);
}

TEST(VectorRender, DocumentsThatCannotBeMeasuredOrHaveNoSuchPictureFail) {
    TemporaryDirectory folder;
    writeText(folder / "broken.pdf", "%PDF-1.4\nnothing else\n");
    writeText(folder / "tiny.pdf", pagePDF(0.4, 0.4, 0));
    writeText(folder / "page.pdf", pagePDF(300, 200, 0));
    writeText(folder / "dot.svg", svgOf(R"(width="0.4" height="0.4")"));
    writeText(folder / "empty.svg", svgOf("", ""));
    writeText(folder / "not.svg", "<html>not a drawing</html>");
    const struct {
        const char* name;
        const char* kind;
        std::size_t index;
        ThumbnailError error;
    } rows[] = {
        {"broken.pdf", "pdf", 0, ThumbnailError::undecodable}, {"tiny.pdf", "pdf", 0, ThumbnailError::undecodable},
        {"page.pdf", "pdf", 1, ThumbnailError::noPicture},     {"dot.svg", "svg", 0, ThumbnailError::undecodable},
        {"empty.svg", "svg", 0, ThumbnailError::undecodable},  {"not.svg", "svg", 0, ThumbnailError::undecodable},
        {"page.pdf", "svg", 0, ThumbnailError::undecodable},   {"page.pdf", "png", 0, ThumbnailError::undecodable},
        {"missing.svg", "svg", 0, ThumbnailError::undecodable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " as " + row.kind);
        auto drawn = VectorRender::document(folder / row.name, row.kind, row.index, 64, DocumentFit::down);
        ASSERT_FALSE(drawn);
        EXPECT_EQ(drawn.error(), row.error);
    }
    // A page below half a point measures one pixel, as vips measured it, but is not drawn.
    auto tiny = VectorRender::document(folder / "tiny.pdf", "pdf", 0, 0, DocumentFit::measure);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->facts.width, 1);
}

// A watermark's drawing is drawn only where it lands on the export: the rectangle of it drawn alone at
// its own size holds every byte the whole drawing has there, wherever it is placed (at a corner, an
// edge or the centre, at a fractional offset, turned) and wherever the rectangle lies (touching the
// drawing's edges, one pixel, the whole). A drawing of fractional size fills its rounded size. (A
// radial gradient is sampled from where the band of rows holding the part begins, and may land a
// level apart: none is drawn here.)
TEST(VectorRender, APartOfADocumentIsDrawnAsTheWholeDocumentHasIt) {
    TemporaryDirectory folder;
    writeText(folder / "logo.svg",
              svgOf(R"(width="301.4" height="157.6")",
                    R"svg(<defs><linearGradient id="g"><stop offset="0" stop-color="#c03"/><stop offset="1" stop-color="#09f" stop-opacity="0.4"/></linearGradient>)svg"
                    R"svg(</defs>)svg"
                    R"svg(<rect x="3.3" y="2.7" width="290.1" height="140.9" rx="17.5" fill="url(#g)"/>)svg"
                    R"svg(<circle cx="221.7" cy="77.2" r="61.3" fill="#0a3" stroke="#222" stroke-width="3.3"/>)svg"
                    R"svg(<g opacity="0.6" transform="rotate(7.5 100 80)"><path d="M10.5 150.2 C 60 -20, 120 190, 180.3 20.7 S 260 140, 300 5" fill="none" stroke="#40f" stroke-width="7.7" stroke-linecap="round"/></g>)svg"
                    R"svg(<text x="18.4" y="96.6" font-family="DejaVu Sans" font-size="41.3" fill="#fff" fill-opacity="0.8">Quillory</text>)svg"));
    writeText(folder / "logo.pdf",
              drawnPDF(301.6, 157.4,
                       "q 3.3 2.7 290.1 140.9 re W n /Sh1 sh Q\n"
                       "q 0.9 0.2 0.1 0.9 12.25 7.5 cm 0 0.4 0 rg 20 20 m 80 150 150 -30 230.5 120.25 c 180 20 l h f Q\n"
                       "q /Half gs 1 0.6 0 rg 150.5 40.5 110.3 90.7 re f Q\n"
                       "0.2 0.1 0.9 RG 4.3 w 1 J 10 140 m 290.7 12.3 l S\n"
                       "BT /F1 37.3 Tf 0.95 0.95 0.95 rg 21.4 58.9 Td (Quillory) Tj ET\n"));
    struct Document {
        const char* name;
        const char* kind;
        int width, height;  // its own size as a picture
    };
    for (const Document document : {Document{"logo.svg", "svg", 301, 158}, Document{"logo.pdf", "pdf", 302, 157}}) {
        SCOPED_TRACE(document.name);
        auto whole = VectorRender::document(folder / document.name, document.kind, 0, 0, DocumentFit::down);
        ASSERT_TRUE(whole && whole->picture);
        const PlatformImage::Picture& all = *whole->picture;
        ASSERT_EQ(all.width(), document.width);
        ASSERT_EQ(all.height(), document.height);

        // The parts that land on an export of 173 x 96 as a watermark places the drawing, and others.
        std::vector<PlatformGraphics::PixelRect> parts{{0, 0, document.width, document.height},
                                                       {0, 0, 1, 1},
                                                       {document.width - 1, document.height - 1, 1, 1},
                                                       {document.width - 40, 0, 40, document.height},
                                                       {0, document.height - 9, document.width, 9},
                                                       {97, 41, 61, 37}};
        Watermark::Options options;
        options.mode = "image";
        for (const char* horizontal : {"left", "center", "right"})
            for (const char* vertical : {"top", "middle", "bottom"})
                for (const double offset : {0.0, 12.5, 37.0})
                    for (const std::int64_t angle : {0, 90, 180, 270}) {
                        options.horizontal = horizontal, options.vertical = vertical;
                        options.offset = offset, options.angle = angle;
                        if (auto part = Watermark::visiblePart(options, document.width, document.height, 173, 96))
                            parts.push_back(*part);
                    }
        for (const PlatformGraphics::PixelRect& rect : parts) {
            SCOPED_TRACE(std::to_string(rect.x) + "," + std::to_string(rect.y) + " " + std::to_string(rect.width) +
                         "x" + std::to_string(rect.height));
            auto drawn = VectorRender::document(folder / document.name, document.kind, 0, 0, DocumentFit::down,
                                                PlatformImage::DocumentPart{rect.x, rect.y, rect.width, rect.height});
            ASSERT_TRUE(drawn && drawn->picture);
            EXPECT_EQ(drawn->facts.width, document.width);
            const PlatformImage::Picture expected = PlatformImage::cropped(all, rect.x, rect.y, rect.width, rect.height);
            const PlatformImage::Picture& part = *drawn->picture;
            ASSERT_EQ(part.width(), rect.width);
            ASSERT_EQ(part.height(), rect.height);
            ASSERT_TRUE(part.format() == expected.format());
            for (int y = 0; y < rect.height; ++y)
                ASSERT_EQ(std::memcmp(part.row(y), expected.row(y), static_cast<std::size_t>(rect.width) * 4), 0)
                    << "row " << y;
        }
        // A part that leaves the drawing is not drawn.
        for (const PlatformImage::DocumentPart outside :
             {PlatformImage::DocumentPart{document.width - 3, 0, 4, 4}, PlatformImage::DocumentPart{0, 0, 0, 5},
              PlatformImage::DocumentPart{-1, 0, 4, 4}}) {
            auto drawn = VectorRender::document(folder / document.name, document.kind, 0, 0, DocumentFit::down, outside);
            ASSERT_FALSE(drawn);
            EXPECT_EQ(drawn.error(), ThumbnailError::undecodable);
        }
    }
}

}  // namespace
