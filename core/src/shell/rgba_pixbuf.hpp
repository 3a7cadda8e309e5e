#pragma once

#include "shell/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace cq::shell {

// The image's pixels as a new pixbuf (copied); the caller owns the reference.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

}  // namespace cq::shell
