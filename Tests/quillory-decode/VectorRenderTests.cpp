#include "Decoding/VectorRender.hpp"

#include "TestSupport/DocumentFixtures.hpp"
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"


#include <gtest/gtest.h>


namespace {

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
