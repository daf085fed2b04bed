/*
 * Embeds two PNG images in a read-only data section with assembler .incbin, exposes their begin
 * and end symbols to C++, decodes each with a PNG pixbuf loader, and gives the window every image
 * that decoded as its icon list. An image that fails to decode is skipped; when none decodes, the
 * window's icons are left unchanged.
 */
#include "shell/icon.hpp"

#include <utility>

// The 128 x 128 and 32 x 32 icons, embedded at build time.
asm(R"(
    .section .rodata.brevanto_icons,"a"
    .balign 16
    .global brevanto_icon_128_begin
brevanto_icon_128_begin:
    .incbin ")" BREVANTO_ICON_DIR R"(/128x128.png"
    .global brevanto_icon_128_end
brevanto_icon_128_end:
    .balign 16
    .global brevanto_icon_32_begin
brevanto_icon_32_begin:
    .incbin ")" BREVANTO_ICON_DIR R"(/32x32.png"
    .global brevanto_icon_32_end
brevanto_icon_32_end:
    .previous
)");

extern "C" {
extern const unsigned char brevanto_icon_128_begin[], brevanto_icon_128_end[];
extern const unsigned char brevanto_icon_32_begin[], brevanto_icon_32_end[];
}

namespace shell {
namespace {

// Returns a pixbuf the caller owns, or null when the loader cannot be made or the bytes do not
// decode; the extra reference keeps the pixbuf alive once the loader is released.
GdkPixbuf* decode(const unsigned char* begin, const unsigned char* end) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, begin, static_cast<gsize>(end - begin), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

void set_window_icon(GtkWindow* window) {
  GList* icons = nullptr;
  using Bytes = const unsigned char*;
  const std::pair<Bytes, Bytes> files[] = {{brevanto_icon_128_begin, brevanto_icon_128_end},
                                           {brevanto_icon_32_begin, brevanto_icon_32_end}};
  for (const auto& [begin, end] : files) {
    if (GdkPixbuf* p = decode(begin, end)) icons = g_list_append(icons, p);
  }
  if (icons != nullptr) gtk_window_set_icon_list(window, icons);
  // The window keeps its own references to the icons, so the list and ours are released here.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace shell
