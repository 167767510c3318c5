// Pictures computed from vips images: a computation that fails anywhere is a failure.
#include "Platform/Image/VipsPicture.hpp"

#include "Platform/Image/Libraries.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace PlatformImage;

// Gray rows, failing from row `failFrom` on as a loader fails that meets the end of its data.
int failingRows(VipsRegion* out, void* /*sequence*/, void* failFrom, void* /*unused*/, gboolean* /*stop*/) {
    const VipsRect& area = out->valid;
    if (VIPS_RECT_BOTTOM(&area) > *static_cast<int*>(failFrom)) {
        vips_error("test", "row past the data");
        return -1;
    }
    for (int y = area.top; y < VIPS_RECT_BOTTOM(&area); ++y)
        std::memset(VIPS_REGION_ADDR(out, area.left, y), 128, static_cast<std::size_t>(area.width));
    return 0;
}

Vips::Image failingPicture(int width, int height, int* failFrom) {
    Vips::Image image(vips_image_new());
    vips_image_init_fields(image.get(), width, height, 1, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           VIPS_INTERPRETATION_B_W, 1.0, 1.0);
    if (vips_image_pipelinev(image.get(), VIPS_DEMAND_STYLE_THINSTRIP, nullptr) ||
        vips_image_generate(image.get(), nullptr, failingRows, nullptr, failFrom, nullptr))
        return nullptr;
    return image;
}

// The picture shrunk by 4 as a thumbnail is, through the line cache a loader reading in stored
// order has: a failed strip is blacked out for the workers that wait on it.
Vips::Image shrunk(VipsImage* image) {
    VipsImage* ordered = nullptr;
    if (vips_sequential(image, &ordered, "tile_height", 16, nullptr)) return nullptr;
    Vips::Image holder(ordered);
    VipsImage* out = nullptr;
    if (vips_resize(ordered, &out, 0.25, nullptr)) return nullptr;
    return Vips::Image(out);
}

// vips' thread pool settles a computation once its last piece of work is handed out, and a worker
// failing after that went unheard: the picture came back with its rows black, on some runs or on
// all. Whatever the worker that fails, and however often, the picture fails.
TEST(VipsPicture, AComputationWhoseWorkerFailsIsAFailure) {
    ensureStarted();
    struct Row {
        std::string name;
        int failFrom;
        bool shrink;
    };
    const std::vector<Row> rows = {
        {"failing from the first row", 0, false},
        {"failing in the last strip", 1000, false},
        {"failing from the first row, shrunk", 0, true},
        {"failing in the last strip, shrunk", 1000, true},
    };
    const std::vector<std::pair<std::string, std::function<bool(VipsImage*)>>> conversions = {
        {"toPicture", [](VipsImage* image) { return static_cast<bool>(Vips::toPicture(image)); }},
        {"toSRGB8Picture", [](VipsImage* image) { return static_cast<bool>(Vips::toSRGB8Picture(image, Alpha::none)); }},
    };
    for (const Row& row : rows) {
        for (const auto& [conversion, converted] : conversions) {
            SCOPED_TRACE(row.name + ", " + conversion);
            int failFrom = row.failFrom;
            int answered = 0;
            for (int round = 0; round < 40; ++round) {
                Vips::Image picture = failingPicture(512, 1024, &failFrom);
                ASSERT_TRUE(picture);
                Vips::Image computed = row.shrink ? shrunk(picture.get()) : std::move(picture);
                ASSERT_TRUE(computed);
                if (converted(computed.get())) ++answered;
                vips_error_clear();
            }
            EXPECT_EQ(answered, 0);
        }
    }
    // A computation that fails nowhere is the picture.
    int never = 1 << 30;
    Vips::Image whole = failingPicture(512, 1024, &never);
    ASSERT_TRUE(whole);
    auto picture = Vips::toPicture(whole.get());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 512);
    EXPECT_EQ(picture->height(), 1024);
    EXPECT_EQ(picture->row(1023)[511], 128);
}

}  // namespace
