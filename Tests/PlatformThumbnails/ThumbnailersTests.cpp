// Thumbnailer entries: finding the one for a MIME type, and turning its command line into an
// argument vector that no file name can reshape.
#include "Platform/Thumbnails/Thumbnailers.hpp"

#include "ThumbnailFixtures.hpp"

#include <optional>

namespace {

using Arguments = std::optional<std::vector<std::string>>;

TEST(Thumbnailers, expandsFieldCodesInsideTheirOwnArguments) {
    // Each field holds text that a shell would act on or split, so any argument that differs from
    // its field has been reshaped.
    const Thumbnailers::Substitutions hostile{"/tmp/a b;$(touch x)`id`\"'.png", "file:///tmp/a%20b.png",
                                              "/tmp/out dir/thumbnail.png", 256};
    struct Row {
        const char* exec;
        Arguments arguments;
    } rows[] = {
        {"/usr/bin/gdk-pixbuf-thumbnailer -s %s %u %o",
         std::vector<std::string>{"/usr/bin/gdk-pixbuf-thumbnailer", "-s", "256", "file:///tmp/a%20b.png",
                                  "/tmp/out dir/thumbnail.png"}},
        {"thumb --input=%i", std::vector<std::string>{"thumb", "--input=" + hostile.input}},
        {"thumb   -s%s\t%%literal%%", std::vector<std::string>{"thumb", "-s256", "%literal%"}},
        {R"(thumb "two words" "say \"hi\" \$HOME \\ \`x\`" %i)",
         std::vector<std::string>{"thumb", "two words", R"(say "hi" $HOME \ `x`)", hostile.input}},
        {R"(thumb "%o")", std::vector<std::string>{"thumb", hostile.output}},
        {"thumb \"\"", std::vector<std::string>{"thumb", ""}},
        {"thumb %f", std::nullopt},
        {"thumb %", std::nullopt},
        {"thumb \"unterminated", std::nullopt},
        {"   ", std::nullopt},
        {"%i -x", std::nullopt},  // a program named by the file itself is a different program each time
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.exec);
        EXPECT_EQ(Thumbnailers::arguments(row.exec, hostile), row.arguments);
    }
}

class ThumbnailerEntries : public ThumbnailFixtures::ScratchFolder {};

TEST_F(ThumbnailerEntries, findsTheFirstInstalledEntryForAType) {
    auto user = folder_ / "user", system = folder_ / "system";
    write("user/b.thumbnailer", "[Thumbnailer Entry]\nTryExec=/nonexistent/tool\nExec=tool %i %o\nMimeType=image/png;\n");
    write("user/c.thumbnailer", "# A comment\n[Thumbnailer Entry]\nExec = /bin/true\\s%i %o\nMimeType = image/x-one;image/png;\n");
    write("system/c.thumbnailer", "[Thumbnailer Entry]\nExec=hidden %i %o\nMimeType=image/png;image/gif;\n");
    write("system/a.thumbnailer", "[Thumbnailer Entry]\nTryExec=true\nExec=system-tool %i %o\nMimeType=image/tiff\n");
    write("system/d.thumbnailer", "[Other Group]\nExec=wrong %i\nMimeType=image/bmp;\n");
    write("system/e.txt", "[Thumbnailer Entry]\nExec=not-an-entry %i\nMimeType=image/bmp;\n");
    // Earlier directories win, and the missing one is passed over without failing the search.
    std::vector<std::filesystem::path> directories{user, folder_ / "missing", system};

    // user/c shows that a comment line, spaces around = and a missing closing semicolon are all
    // accepted. system/d is ignored for its wrong group, and system/e.txt for its extension.
    struct Row {
        const char* type;
        std::optional<std::string> exec;
    } rows[] = {
        {"image/png", "/bin/true %i %o"},  // b's program is not installed; c's line unescaped
        {"image/gif", std::nullopt},       // only in an entry that user/c.thumbnailer hides
        {"image/tiff", "system-tool %i %o"},
        {"image/bmp", std::nullopt},
        {"image/PNG", std::nullopt},
    };
    // MIME types match case-sensitively, so image/PNG finds nothing.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        auto entry = Thumbnailers::find(row.type, directories);
        ASSERT_EQ(entry.has_value(), row.exec.has_value());
        if (entry) {
            EXPECT_EQ(entry->exec, *row.exec);
        }
    }
}

// An absolute path that can run is returned as given, and a bare name is searched for. A file
// without execute permission, an unknown name and an empty string all give nothing.
TEST(Thumbnailers, findsProgramsOnlyWhenTheyCanRun) {
    EXPECT_EQ(Thumbnailers::program("/bin/sh"), std::filesystem::path("/bin/sh"));
    EXPECT_TRUE(Thumbnailers::program("sh").has_value());
    EXPECT_FALSE(Thumbnailers::program("/etc/passwd").has_value());
    EXPECT_FALSE(Thumbnailers::program("no-such-program-anywhere").has_value());
    EXPECT_FALSE(Thumbnailers::program("").has_value());
}

}  // namespace
