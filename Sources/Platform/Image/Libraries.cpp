#include "Platform/Image/Libraries.hpp"
#include "Platform/Metadata/MetadataLibrary.hpp"

#include <glib.h>
#include <lcms2.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace PlatformImage {
namespace {

std::atomic<std::uint64_t> warnings{0};

void dropLog(const gchar*, GLogLevelFlags level, const gchar*, gpointer) {
    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) warnings.fetch_add(1);
}
void dropText(const gchar*) {}
void dropLcms(cmsContext, cmsUInt32Number, const char*) {}

}  // namespace

void ensureStarted() {
    static std::once_flag once;
    std::call_once(once, [] {
        armAssertionHook();
        vips_init("quillory");
        // vips would take its worker count from the environment; the programs take their
        // settings from nowhere, so it is fixed here.
        vips_concurrency_set(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
        // The thumbnails of one request are never asked again: an operation cache only holds memory.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        vips_leak_set(FALSE);

        // Warnings of vips and of the loaders under it (libjpeg, libtiff, libpng, libheif) reach
        // GLib's log; nothing of it belongs on standard error, which carries the program's own
        // lines only. Silencing here, not only in main, keeps every program that links the
        // picture layer quiet.
        g_log_set_default_handler(dropLog, nullptr);
        for (const char* domain : {"VIPS", "GLib", "GLib-GObject", "GModule", "GLib-GIO", "Pango", "Poppler", "rsvg"})
            g_log_set_handler(domain,
                              static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                              dropLog, nullptr);
        g_set_print_handler(dropText);
        g_set_printerr_handler(dropText);
        PlatformMetadata::silenceLibrary();
        cmsSetLogErrorHandler(dropLcms);
    });
}

void silenceLibraries() { ensureStarted(); }

std::uint64_t warningCount() { return warnings.load(); }

}  // namespace PlatformImage
