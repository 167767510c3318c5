/* The peer of scripts/bench's P2: a warm libvips service. Reads one file path a line on standard
 * input, makes a thumbnail that fits 512 x 512 (never enlarged) and encodes it as WebP at quality
 * 75, then answers one line: "ok BYTES" or "error". Camera raws (a path ending in ".dng"), which
 * vips cannot load, are developed by libraw at half size first, as a thumbnailer would. JPEG 2000
 * files are thumbnailed without "never enlarged": with it, vips judges them from a reduced
 * resolution level and makes a thumbnail of about a quarter of the size asked.
 * Built by the bench only; not part of the product. */
#include <libraw/libraw.h>
#include <stdio.h>
#include <string.h>
#include <vips/vips.h>

static VipsImage *developRaw(const char *path, libraw_data_t **keep, libraw_processed_image_t **image) {
    libraw_data_t *raw = libraw_init(0);
    if (!raw) return NULL;
    raw->params.half_size = 1;
    raw->params.use_camera_wb = 1;
    raw->params.output_bps = 8;
    int status = 0;
    libraw_processed_image_t *developed = NULL;
    if (libraw_open_file(raw, path) != LIBRAW_SUCCESS || libraw_unpack(raw) != LIBRAW_SUCCESS ||
        libraw_dcraw_process(raw) != LIBRAW_SUCCESS || !(developed = libraw_dcraw_make_mem_image(raw, &status))) {
        libraw_close(raw);
        return NULL;
    }
    *keep = raw;
    *image = developed;
    return vips_image_new_from_memory(developed->data, developed->data_size, developed->width, developed->height,
                                      developed->colors, VIPS_FORMAT_UCHAR);
}

int main(int argc, char **argv) {
    (void)argc;
    if (VIPS_INIT(argv[0])) return 1;
    vips_cache_set_max(0);
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = 0;
        VipsImage *out = NULL;
        int failed;
        size_t length = strlen(line);
        libraw_data_t *raw = NULL;
        libraw_processed_image_t *developed = NULL;
        if (length > 4 && strcmp(line + length - 4, ".dng") == 0) {
            VipsImage *in = developRaw(line, &raw, &developed);
            failed = !in || vips_thumbnail_image(in, &out, 512, "height", 512, "size", VIPS_SIZE_DOWN, NULL);
            if (in) g_object_unref(in);
        } else {
            int jpeg2000 = length > 4 && strcmp(line + length - 4, ".jp2") == 0;
            failed = vips_thumbnail(line, &out, 512, "height", 512, "size", jpeg2000 ? VIPS_SIZE_BOTH : VIPS_SIZE_DOWN, NULL);
        }
        void *webp = NULL;
        size_t size = 0;
        if (!failed) failed = vips_webpsave_buffer(out, &webp, &size, "Q", 75, NULL);
        if (out) g_object_unref(out);
        if (developed) libraw_dcraw_clear_mem(developed);
        if (raw) libraw_close(raw);
        if (failed) {
            vips_error_clear();
            printf("error\n");
        } else {
            printf("ok %zu\n", size);
            g_free(webp);
        }
        fflush(stdout);
    }
    return 0;
}
