// Documents read from a caller's descriptor: the caller keeps the descriptor and its position.
#include "Platform/Graphics/PDFDocument.hpp"

#include "TestSupport/DocumentFixtures.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Each round seeks to a start, 0 or 7, opens a document on the descriptor, reads and renders the
// first page, then checks the offset is unchanged while the document lives and after it goes.
TEST(PDFDocument, ReadsADescriptorWithoutMovingItsPosition) {
    TestSupport::TemporaryDirectory folder;
    const auto path = folder.write("page.pdf", DocumentFixtures::pagePDF(300, 200, 0));
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    for (const off_t position : {off_t{0}, off_t{7}}) {
        SCOPED_TRACE(position);
        ASSERT_EQ(::lseek(descriptor, position, SEEK_SET), position);
        auto document = PlatformGraphics::PDFDocument::open(descriptor);
        ASSERT_TRUE(document);
        EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), position);
        ASSERT_TRUE(document->firstPageSize());
        EXPECT_EQ(document->firstPageSize()->width, 300);
        EXPECT_TRUE(document->renderFirstPage(30, 20));
        // The descriptor is reused by the next round and closed only after the loop, so releasing
        // the document must neither close it nor move it.
        document.reset();
        EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), position);
    }
    ::close(descriptor);
}

}  // namespace
