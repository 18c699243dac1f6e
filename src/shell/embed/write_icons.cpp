// write_icons: a build step, not part of the program. Writes the icon files a desktop finds the
// program by, from the same drawing as the window's icon:
//   write_icons <output folder>
// gives 32x32.png, 128x128.png, 128x128@2x.png (256 pixels) and icon.png (512 pixels).

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>

#include "shell/app_icon.hpp"

namespace {

bool write_png(const qv::shell::AppIcon& icon, const std::string& path) {
    int n = static_cast<int>(icon.size);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, n,
                                                 n, n * 4, nullptr, nullptr);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    if (!ok) {
        std::fprintf(stderr, "write_icons: %s: %s\n", path.c_str(), error->message);
        g_error_free(error);
    }
    g_object_unref(pixbuf);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_icons <output folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    struct File {
        const char* name;
        uint32_t size;
    };
    for (File f : {File{"32x32.png", 32}, File{"128x128.png", 128}, File{"128x128@2x.png", 256},
                   File{"icon.png", 512}}) {
        if (!write_png(qv::shell::render_app_icon(f.size), folder + "/" + f.name)) return 1;
    }
    return 0;
}
