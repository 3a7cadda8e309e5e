/*
 * Copies the RGBA bytes into GBytes and wraps them as an 8-bit RGB pixbuf with alpha, four bytes
 * per pixel, each row width × 4 bytes.
 */
#include "shell/rgba_pixbuf.hpp"

namespace cq::shell {

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                              image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pb;
}

}  // namespace cq::shell
