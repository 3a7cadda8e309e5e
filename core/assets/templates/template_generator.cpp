// Draws the detector's two template images and writes them as PNG files:
//   template-generator <folder>  ->  <folder>/template_a.png, <folder>/template_b.png
// The output depends on nothing but this file (and the PNG encoder), so the committed images
// can be regenerated and checked at any time.
#include <spng.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

// Holds the pixels row by row at three bytes each, zero-filled (black) until drawn, so pixel (2,
// 1) on a 140-wide canvas starts at byte (1 * 140 + 2) * 3 = 426.
struct Canvas {
    int width;
    int height;
    std::vector<std::uint8_t> rgb;

    Canvas(int w, int h) : width(w), height(h), rgb(static_cast<std::size_t>(w) * h * 3) {}
    void set(int x, int y, Rgb c) {
        // Points off the canvas are dropped silently, so the drawing code may run past an edge
        // without checking.
        if (x < 0 || y < 0 || x >= width || y >= height)
            return;
        std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
};

// A 4 x 7 capital font: seven rows of four columns, "#" set.
struct Glyph {
    char letter;
    // Every row must have at least four characters, since draw_text reads columns 0 to 3 of each.
    std::array<std::string_view, 7> rows;
};

constexpr std::array<Glyph, 15> kFont{{
    {'A', {".##.", "#..#", "#..#", "####", "#..#", "#..#", "#..#"}},
    {'B', {"###.", "#..#", "#..#", "###.", "#..#", "#..#", "###."}},
    {'C', {".###", "#...", "#...", "#...", "#...", "#...", ".###"}},
    {'D', {"###.", "#..#", "#..#", "#..#", "#..#", "#..#", "###."}},
    {'E', {"####", "#...", "#...", "###.", "#...", "#...", "####"}},
    {'F', {"####", "#...", "#...", "###.", "#...", "#...", "#..."}},
    {'G', {".###", "#...", "#...", "#.##", "#..#", "#..#", ".###"}},
    {'I', {"###.", ".#..", ".#..", ".#..", ".#..", ".#..", "###."}},
    {'J', {"..##", "...#", "...#", "...#", "...#", "#..#", ".##."}},
    {'M', {"#..#", "####", "####", "#..#", "#..#", "#..#", "#..#"}},
    {'N', {"#..#", "##.#", "##.#", "#.##", "#.##", "#..#", "#..#"}},
    {'O', {".##.", "#..#", "#..#", "#..#", "#..#", "#..#", ".##."}},
    {'R', {"###.", "#..#", "#..#", "###.", "#.#.", "#..#", "#..#"}},
    {'T', {"####", ".#..", ".#..", ".#..", ".#..", ".#..", ".#.."}},
    {'U', {"#..#", "#..#", "#..#", "#..#", "#..#", "#..#", ".##."}},
}};

constexpr int kLetterAdvance = 5;  // four columns and a gap
constexpr int kSpaceAdvance = 3;

// Searches the font linearly; null means the letter has no glyph.
const Glyph* find_glyph(char c) {
    for (const Glyph& g : kFont) {
        if (g.letter == c)
            return &g;
    }
    return nullptr;
}

// Draws capitals from the font; returns the x after the last letter.
int draw_text(Canvas& canvas, int x, int y, std::string_view text, Rgb colour) {
    // Each letter takes five columns and a space takes three: "DE" drawn from x = 30 fills 30–33
    // and 35–38 and returns 40.
    for (char c : text) {
        if (c == ' ') {
            x += kSpaceAdvance;
            continue;
        }
        const Glyph* g = find_glyph(c);
        if (!g) {
            // Ends the program rather than leave a gap, so a letter missing from the font cannot
            // yield a quietly different image.
            std::fprintf(stderr, "no glyph for '%c'\n", c);
            std::exit(1);
        }
        for (int row = 0; row < 7; ++row) {
            for (int col = 0; col < 4; ++col) {
                if (g->rows[row][col] == '#')
                    canvas.set(x + col, y + row, colour);
            }
        }
        x += kLetterAdvance;
    }
    return x;
}

// Dark blue-grey strip, a mouse between two angle brackets, then "CAMBIAR DE JUGADOR".
Canvas draw_template_a() {
    Canvas c(140, 16);
    for (int y = 0; y < c.height; ++y) {
        // Darkens by one step every two rows through integer division: row 0 is (46, 54, 68), row
        // 15 is (39, 47, 61).
        const Rgb bg{static_cast<std::uint8_t>(46 - y / 2), static_cast<std::uint8_t>(54 - y / 2),
                     static_cast<std::uint8_t>(68 - y / 2)};
        for (int x = 0; x < c.width; ++x)
            c.set(x, y, bg);
    }
    const Rgb icon{196, 202, 210};
    // The left bracket's arms meet at x = 4 on rows 7 and 8, and the right bracket's arms meet at
    // x = 24.
    for (int i = 0; i < 4; ++i) {  // "<" and ">"
        c.set(7 - i, 4 + i, icon);
        c.set(7 - i, 11 - i, icon);
        c.set(21 + i, 4 + i, icon);
        c.set(21 + i, 11 - i, icon);
    }
    // Mouse: rounded outline 7 x 10, the button split and the wheel.
    for (int x = 12; x <= 16; ++x) {
        c.set(x, 3, icon);
        c.set(x, 12, icon);
    }
    for (int y = 4; y <= 11; ++y) {
        c.set(11, y, icon);
        c.set(17, y, icon);
    }
    for (int x = 12; x <= 16; ++x)
        c.set(x, 7, icon);
    for (int y = 4; y <= 6; ++y)
        c.set(14, y, icon);
    // Sixteen letters and two spaces take 86 columns, ending at x = 116 inside the 140-wide strip;
    // rows 5 to 11 fit the 16-row height.
    draw_text(c, 30, 5, "CAMBIAR DE JUGADOR", Rgb{236, 236, 230});
    return c;
}

// "INFORME DE COMBATE" in light capitals on near-black.
Canvas draw_template_b() {
    Canvas c(90, 11);
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x)
            c.set(x, y, Rgb{14, 15, 18});
    }
    // The same 86 columns from x = 2 put the last letter at x 83 to 86, inside the 90-wide canvas.
    draw_text(c, 2, 2, "INFORME DE COMBATE", Rgb{226, 226, 220});
    return c;
}

// Lets unique_ptr free the libspng context on every return path of write_png.
struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Prints the failed step's label with libspng's message, so a failure names the chunk or stage
// involved.
bool check(int rc, const char* what) {
    if (rc != 0)
        std::fprintf(stderr, "%s: %s\n", what, spng_strerror(rc));
    return rc == 0;
}

// 8-bit RGB, not interlaced, tagged BT.709 / sRGB: cICP 1,1,0,1, cHRM BT.709 with D65, gAMA 1/2.2.
bool write_png(const Canvas& canvas, const std::string& path) {
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx)
        return false;
    spng_ctx* c = ctx.get();
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(canvas.width);
    ihdr.height = static_cast<std::uint32_t>(canvas.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    ihdr.interlace_method = SPNG_INTERLACE_NONE;
    // Chromaticities are scaled by 100000: white (0.3127, 0.329), then red, green and blue, as
    // libspng's integer form expects.
    spng_chrm_int chrm{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    std::uint8_t cicp[4] = {1, 1, 0, 1};
    spng_unknown_chunk cicp_chunk{};
    std::memcpy(cicp_chunk.type, "cICP", 4);
    cicp_chunk.length = sizeof cicp;
    cicp_chunk.data = cicp;
    cicp_chunk.location = SPNG_AFTER_IHDR;

    // Encoding goes to memory so the finished PNG is written with one fwrite; the chain stops at
    // the first call that fails.
    if (!check(spng_set_option(c, SPNG_ENCODE_TO_BUFFER, 1), "buffer") ||
        !check(spng_set_ihdr(c, &ihdr), "IHDR") || !check(spng_set_chrm_int(c, &chrm), "cHRM") ||
        !check(spng_set_gama_int(c, 45455), "gAMA") ||
        !check(spng_set_unknown_chunks(c, &cicp_chunk, 1), "cICP") ||
        !check(spng_encode_image(c, canvas.rgb.data(), canvas.rgb.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE),
               "encode")) {
        return false;
    }
    std::size_t size = 0;
    int rc = 0;
    // The buffer is released with free; a null buffer with a zero code is still reported, as code
    // 1.
    std::unique_ptr<void, decltype(&std::free)> png(spng_get_png_buffer(c, &size, &rc), &std::free);
    if (!png)
        return check(rc ? rc : 1, "buffer");

    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"),
                                                         &std::fclose);
    // A short write counts as a failure; the file is closed by its unique_ptr either way.
    if (!f || std::fwrite(png.get(), 1, size, f.get()) != size) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The second image is not drawn or written if the first fails; exit code 2 means bad usage, 1
    // a failed write.
    if (!write_png(draw_template_a(), dir + "/template_a.png") ||
        !write_png(draw_template_b(), dir + "/template_b.png")) {
        return 1;
    }
    return 0;
}
