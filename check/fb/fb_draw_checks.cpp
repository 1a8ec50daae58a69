// The drawing helpers on plain cairo image surfaces, with no device: the
// pixels of fills, gradients and the test pattern, where text lands, images
// scaled into a rectangle; and the format table's look-ups.
//
// Pixels are compared without their X byte. Text is compared only by the
// bounding box of its ink, never glyph by glyph.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <drm_fourcc.h>

#include "vrk_fb.h"

namespace fs = std::filesystem;

namespace {

struct Box {
    int left = 0, top = 0, right = -1, bottom = -1; // inclusive; empty when right < left
    bool empty() const
    {
        return right < left;
    }
};

std::ostream &operator<<(std::ostream &os, const Box &b)
{
    return os << "[" << b.left << ".." << b.right << "] x [" << b.top << ".." << b.bottom << "]";
}

// An RGB24 image surface, zero-filled by cairo, and a context on it.
class Canvas {
  public:
    Canvas(int w, int h)
        : w_(w), h_(h), s_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)),
          cr(cairo_create(s_))
    {}
    ~Canvas()
    {
        cairo_destroy(cr);
        cairo_surface_destroy(s_);
    }
    Canvas(const Canvas &) = delete;
    Canvas &operator=(const Canvas &) = delete;

    uint32_t px(int x, int y) const
    {
        cairo_surface_flush(s_);
        const unsigned char *row =
            cairo_image_surface_get_data(s_) + (size_t)y * cairo_image_surface_get_stride(s_);
        return reinterpret_cast<const uint32_t *>(row)[x] & 0x00ffffff;
    }

    // The bounding box of the pixels within [x0, x1) x [y0, y1) that have a
    // channel above threshold.
    Box ink(int x0, int y0, int x1, int y1, int threshold = 0x40) const
    {
        Box b{x1, y1, x0 - 1, y0 - 1};
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                uint32_t p = px(x, y);
                if (((p >> 16) & 0xff) <= (uint32_t)threshold &&
                    ((p >> 8) & 0xff) <= (uint32_t)threshold && (p & 0xff) <= (uint32_t)threshold)
                    continue;
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
            }
        return b;
    }

    Box ink() const
    {
        return ink(0, 0, w_, h_);
    }

  private:
    int w_, h_;
    cairo_surface_t *s_;

  public:
    cairo_t *cr;
};

std::string hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%06x", v);
    return buf;
}

// Each channel of got within tol of want's.
::testing::AssertionResult near_rgb(uint32_t got, uint32_t want, int tol)
{
    for (int shift = 0; shift < 24; shift += 8) {
        int g = (got >> shift) & 0xff, w = (want >> shift) & 0xff;
        if (std::abs(g - w) > tol)
            return ::testing::AssertionFailure()
                   << hex(got) << " is not " << hex(want) << " +-" << tol;
    }
    return ::testing::AssertionSuccess();
}

uint32_t rgb(int r, int g, int b)
{
    return (uint32_t)r << 16 | (uint32_t)g << 8 | (uint32_t)b;
}

// What the gradient from (r, g, b) at (x, y) to black at (x + w, y + h)
// paints at the pixel (px, py): the colour scaled by how far the pixel's
// centre lies along the diagonal.
uint32_t gradient_at(int x, int y, int w, int h, int r, int g, int b, int px, int py)
{
    double t = ((px + 0.5 - x) * w + (py + 0.5 - y) * h) / ((double)w * w + (double)h * h);
    t = std::clamp(t, 0.0, 1.0);
    int v = (int)std::lround(255 * (1 - t));
    return rgb(r * v, g * v, b * v);
}

// ---- Fills and gradients ------------------------------------------------------

TEST(FbFill, FlatColourIsExactAndStaysInItsRectangle)
{
    Canvas c(64, 80);
    kmstest_paint_color(c.cr, 10, 20, 30, 40, 1, 0, 1);
    EXPECT_EQ(c.px(10, 20), 0xff00ffu);
    EXPECT_EQ(c.px(39, 59), 0xff00ffu);
    EXPECT_EQ(c.px(25, 40), 0xff00ffu);
    // One pixel out on each side.
    EXPECT_EQ(c.px(9, 20), 0u);
    EXPECT_EQ(c.px(40, 59), 0u);
    EXPECT_EQ(c.px(10, 19), 0u);
    EXPECT_EQ(c.px(39, 60), 0u);
}

TEST(FbFill, AlphaBlendsOverWhatIsThere)
{
    Canvas c(32, 32);
    kmstest_paint_color(c.cr, 0, 0, 32, 32, 0, 0, 1);
    kmstest_paint_color_alpha(c.cr, 8, 8, 16, 16, 1, 0, 0, 0.5);
    EXPECT_TRUE(near_rgb(c.px(8, 8), rgb(0x80, 0, 0x80), 1));
    EXPECT_TRUE(near_rgb(c.px(23, 23), rgb(0x80, 0, 0x80), 1));
    EXPECT_EQ(c.px(7, 8), 0x0000ffu);
    EXPECT_EQ(c.px(24, 23), 0x0000ffu);
}

TEST(FbFill, GradientRunsAlongTheDiagonalToBlack)
{
    const int x = 10, y = 6, w = 100, h = 50;
    Canvas c(128, 64);
    kmstest_paint_color_gradient(c.cr, x, y, w, h, 0, 1, 0);
    for (int py = y; py < y + h; py += 7)
        for (int px = x; px < x + w; px += 9)
            ASSERT_TRUE(near_rgb(c.px(px, py), gradient_at(x, y, w, h, 0, 1, 0, px, py), 2))
                << "at (" << px << ", " << py << ")";
    EXPECT_TRUE(near_rgb(c.px(x, y), 0x00ff00, 2));
    EXPECT_TRUE(near_rgb(c.px(x + w - 1, y + h - 1), 0, 2));
    EXPECT_EQ(c.ink(0, 0, 128, 64, 0).left, x);
    EXPECT_EQ(c.ink(0, 0, 128, 64, 0).top, y);
    EXPECT_EQ(c.px(x - 1, y), 0u);
    EXPECT_EQ(c.px(x, y - 1), 0u);
}

// ---- The test pattern -----------------------------------------------------------

struct Bars {
    int width, height;
    int x, w, h;
    int tops[4];
};

const Bars kBars[] = {
    {1024, 768, 128, 768, 61, {76, 137, 198, 259}},
    {1920, 1080, 240, 1440, 86, {108, 194, 280, 366}},
};

const int kBarColour[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};

TEST(FbTestPattern, BarsSitWhereTheirGeometrySaysWithTheirGradients)
{
    for (const Bars &b : kBars) {
        SCOPED_TRACE(std::to_string(b.width) + "x" + std::to_string(b.height));
        Canvas c(b.width, b.height);
        kmstest_paint_test_pattern(c.cr, b.width, b.height);
        ASSERT_EQ(cairo_status(c.cr), CAIRO_STATUS_SUCCESS);

        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE("bar " + std::to_string(i));
            const int *col = kBarColour[i];
            int top = b.tops[i], mid = top + b.h / 2;
            for (int px : {b.x, b.x + b.w / 3, b.x + b.w / 2, b.x + b.w - 20})
                for (int py : {top, mid, top + b.h - 1})
                    EXPECT_TRUE(near_rgb(
                        c.px(px, py),
                        gradient_at(b.x, top, b.w, b.h, col[0], col[1], col[2], px, py), 2))
                        << "at (" << px << ", " << py << ")";
            // The edges are whole pixels: the pixel just outside is
            // background, the one just inside is the bar's colour.
            EXPECT_EQ(c.px(b.x - 1, mid), 0u);
            EXPECT_EQ(c.px(b.x + b.w, top), 0u);
            EXPECT_NE(c.px(b.x + b.w - 1, mid), 0u);
            uint32_t first = gradient_at(b.x, top, b.w, b.h, col[0], col[1], col[2], b.x, top);
            uint32_t last =
                gradient_at(b.x, top, b.w, b.h, col[0], col[1], col[2], b.x, top + b.h - 1);
            EXPECT_TRUE(near_rgb(c.px(b.x, top), first, 2));
            EXPECT_TRUE(near_rgb(c.px(b.x, top + b.h - 1), last, 2));
        }
        EXPECT_EQ(c.px(b.x + b.w / 2, b.tops[0] - 1), 0u);
        EXPECT_EQ(c.px(b.x + b.w / 2, b.tops[3] + b.h), 0u);
        // The background is not cleared, so it stays as it was.
        EXPECT_EQ(c.px(b.width / 2, b.height - 100), 0u);
    }
}

TEST(FbTestPattern, GradientValuesAt1024x768)
{
    Canvas c(1024, 768);
    kmstest_paint_test_pattern(c.cr, 1024, 768);
    EXPECT_TRUE(near_rgb(c.px(128, 76), 0xff0000, 2));
    EXPECT_TRUE(near_rgb(c.px(512, 106), 0x7f0000, 2));
    EXPECT_TRUE(near_rgb(c.px(895, 136), 0x000000, 2));
    EXPECT_TRUE(near_rgb(c.px(138, 142), 0x00fb00, 2));
    EXPECT_TRUE(near_rgb(c.px(138, 203), 0x0000fb, 2));
    EXPECT_TRUE(near_rgb(c.px(138, 264), 0xfbfbfb, 2));
}

TEST(FbTestPattern, CornerMarkersAreWhiteCrossesAndRingsWithABlackOutline)
{
    const int W = 1024, H = 768;
    Canvas c(W, H);
    kmstest_paint_test_pattern(c.cr, W, H);

    // On the lines of each corner's cross.
    for (auto [x, y] : {std::pair{0, 10},
                        {10, 0},
                        {0, 0},
                        {W - 1, H - 10},
                        {W - 10, H - 1},
                        {W - 1, 10},
                        {10, H - 1}})
        EXPECT_EQ(c.px(x, y), 0xffffffu) << "at (" << x << ", " << y << ")";
    // The line ends 20 pixels out plus the square cap of half its width.
    EXPECT_EQ(c.px(0, 20), 0xffffffu);
    EXPECT_EQ(c.px(0, 21), 0u);
    EXPECT_EQ(c.px(20, 0), 0xffffffu);
    EXPECT_EQ(c.px(21, 0), 0u);
    // Beside the white line is its black outline.
    EXPECT_EQ(c.px(1, 15), 0u);
    // The ring of radius 10, crossed at 45 degrees.
    EXPECT_TRUE(near_rgb(c.px(7, 7), 0xe3e3e3, 0x10));
    EXPECT_TRUE(near_rgb(c.px(W - 8, H - 8), 0xe3e3e3, 0x10));
    EXPECT_EQ(c.px(3, 3), 0u);
}

TEST(FbTestPattern, LabelsSit20PixelsInsideTheirCornerAndExtendAwayFromIt)
{
    const int W = 1024, H = 768;
    Canvas c(W, H);
    kmstest_paint_test_pattern(c.cr, W, H);

    // Each label alone in a window that leaves out its marker: its ink
    // starts next to the point 20 pixels in and extends away from the
    // corner, about a label's size.
    struct Label {
        int x0, y0, x1, y1;
        bool right, bottom;
        int ax, ay; // the point the label is aligned to
    } labels[] = {
        {14, 14, 200, 70, false, false, 20, 20},
        {W - 200, 14, W - 14, 70, true, false, W - 20, 20},
        {14, H - 70, 200, H - 14, false, true, 20, H - 20},
        {W - 200, H - 70, W - 14, H - 14, true, true, W - 20, H - 20},
    };
    for (const Label &l : labels) {
        Box b = c.ink(l.x0, l.y0, l.x1, l.y1);
        SCOPED_TRACE(::testing::Message() << "label at (" << l.ax << ", " << l.ay << "): " << b);
        ASSERT_FALSE(b.empty());
        // The glyphs' own side bearings and the outline move the ink a
        // pixel or two off the point.
        if (l.right) {
            EXPECT_LE(b.right, l.ax + 2);
            EXPECT_GE(b.right, l.ax - 5);
        } else {
            EXPECT_GE(b.left, l.ax - 2);
            EXPECT_LE(b.left, l.ax + 4);
        }
        if (l.bottom) {
            // Bottom-aligned is on the baseline: only what descends below
            // it ("(", ",") goes further down.
            EXPECT_LE(b.bottom, l.ay + 5);
            EXPECT_GE(b.bottom, l.ay - 2);
        } else {
            EXPECT_GE(b.top, l.ay);
            EXPECT_LE(b.top, l.ay + 6);
        }
        int w = b.right - b.left + 1, h = b.bottom - b.top + 1;
        EXPECT_GE(w, 30);
        EXPECT_LE(w, 140);
        EXPECT_GE(h, 10);
        EXPECT_LE(h, 26);
    }
    // The bottom-right label reads the wider "(1024, 768)", the top-left
    // one "(0, 0)".
    Box tl = c.ink(14, 14, 200, 70), br = c.ink(W - 200, H - 70, W - 14, H - 14);
    EXPECT_GT(br.right - br.left, (tl.right - tl.left) * 3 / 2);
}

// The check stays in every build type, this one's (without the platform's
// assertions) included.
TEST(FbTestPatternDeathTest, AContextInAnErrorStateStopsTheProcess)
{
    Canvas c(64, 64);
    cairo_restore(c.cr); // with no save: the context's error state
    ASSERT_NE(cairo_status(c.cr), CAIRO_STATUS_SUCCESS);
    EXPECT_DEATH(kmstest_paint_test_pattern(c.cr, 64, 64), "!cairo_status\\(cr\\)");
}

// ---- Text lines --------------------------------------------------------------------

struct AlignCase {
    const char *name;
    int align;
    double xfrac; // of the text's width, added to x
    double yfrac; // of the text's height, added to y
};

const AlignCase kAligns[] = {
    {"left|bottom", align_left | align_bottom, 0, 0},
    {"right", align_right, -1, 0},
    {"hcenter", align_hcenter, -0.5, 0},
    {"top", align_top, 0, 1},
    {"vcenter", align_vcenter, 0, 0.5},
    {"right|hcenter", align_right | align_hcenter, -1, 0},
    {"top|vcenter", align_top | align_vcenter, 0, 1},
    {"hcenter|vcenter", align_hcenter | align_vcenter, -0.5, 0.5},
    {"right|top", align_right | align_top, -1, 1},
};

TEST(FbTextLine, InkMovesWithTheAlignmentAndTheNextLineStartsBelow)
{
    const double x0 = 200, y0 = 100;
    for (const AlignCase &a : kAligns) {
        SCOPED_TRACE(a.name);
        Canvas c(400, 200);
        cairo_set_font_size(c.cr, 18);
        cairo_text_extents_t e;
        cairo_text_extents(c.cr, "Line 42 (x)", &e);
        cairo_move_to(c.cr, x0, y0);

        int ret = kmstest_cairo_printf_line(c.cr, (enum kmstest_text_align)a.align, 5,
                                            "Line %d (%s)", 42, "x");
        EXPECT_EQ(ret, (int)e.width);
        double cx, cy;
        cairo_get_current_point(c.cr, &cx, &cy);
        EXPECT_DOUBLE_EQ(cx, x0);
        EXPECT_DOUBLE_EQ(cy, y0 + e.height + 5);

        Box b = c.ink();
        double left = x0 + a.xfrac * e.width + e.x_bearing;
        double top = y0 + a.yfrac * e.height + e.y_bearing;
        EXPECT_NEAR(b.left, left, 2) << b;
        EXPECT_NEAR(b.top, top, 2) << b;
        EXPECT_NEAR(b.right + 1, left + e.width, 2) << b;
        EXPECT_NEAR(b.bottom + 1, top + e.height, 2) << b;
    }
}

TEST(FbTextLine, ConsecutiveLinesAreOneHeightPlusSpacingApart)
{
    Canvas c(300, 200);
    cairo_set_font_size(c.cr, 18);
    cairo_text_extents_t e;
    cairo_text_extents(c.cr, "first", &e);
    cairo_move_to(c.cr, 20, 40);
    kmstest_cairo_printf_line(c.cr, align_left, 5, "first");
    Box one = c.ink();
    kmstest_cairo_printf_line(c.cr, align_left, 5, "%s", "first");
    Box both = c.ink();
    // The same text one line further down.
    EXPECT_NEAR(both.bottom - one.bottom, e.height + 5, 1) << one << " " << both;
    EXPECT_EQ(both.left, one.left);
    EXPECT_EQ(both.top, one.top);
}

TEST(FbTextLine, WhiteTextWithABlackOutline)
{
    Canvas c(200, 80);
    kmstest_paint_color(c.cr, 0, 0, 200, 80, 0, 0, 1);
    cairo_set_font_size(c.cr, 40);
    cairo_set_line_width(c.cr, 4);
    cairo_move_to(c.cr, 10, 60);
    kmstest_cairo_printf_line(c.cr, align_left, 0, "I");
    // Across the stem of the "I": blue, a black outline, white ink.
    bool black = false, white = false;
    for (int x = 5; x < 40; x++) {
        uint32_t p = c.px(x, 45);
        black |= p == 0;
        white |= p == 0xffffff;
    }
    EXPECT_TRUE(black);
    EXPECT_TRUE(white);
}

// ---- Images --------------------------------------------------------------------------

// A 100 x 50 picture of four quadrants: red, green / blue, white.
const uint32_t kQuadrants[2][2] = {{0xff0000, 0x00ff00}, {0x0000ff, 0xffffff}};

void write_quadrants(const std::string &path)
{
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 100, 50);
    cairo_t *cr = cairo_create(s);
    for (int qy = 0; qy < 2; qy++)
        for (int qx = 0; qx < 2; qx++) {
            uint32_t v = kQuadrants[qy][qx];
            kmstest_paint_color(cr, qx * 50, qy * 25, 50, 25, (v >> 16 & 0xff) / 255.0,
                                (v >> 8 & 0xff) / 255.0, (v & 0xff) / 255.0);
        }
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
}

TEST(FbImage, IsStretchedOverTheRectangle)
{
    std::string png = ::testing::TempDir() + "fb-quadrants-" + std::to_string(getpid()) + ".png";
    write_quadrants(png);
    Canvas c(300, 260);
    // 100 x 50 into 200 x 200: twice as wide, four times as high.
    kmstest_paint_image(c.cr, png.c_str(), 50, 20, 200, 200);
    for (int qy = 0; qy < 2; qy++)
        for (int qx = 0; qx < 2; qx++) {
            int cx = 50 + qx * 100 + 50, cy = 20 + qy * 100 + 50;
            EXPECT_EQ(c.px(cx, cy), kQuadrants[qy][qx]) << "quadrant " << qx << "," << qy;
            // Well inside the quadrant, a few pixels from its edges.
            EXPECT_EQ(c.px(cx - 45, cy - 45), kQuadrants[qy][qx]);
            EXPECT_EQ(c.px(cx + 45, cy + 45), kQuadrants[qy][qx]);
        }
    // Nothing lands outside the rectangle, a few pixels off its edges.
    Box b = c.ink(0, 0, 300, 260, 0x10);
    EXPECT_GE(b.left, 48);
    EXPECT_LE(b.right, 251);
    EXPECT_GE(b.top, 18);
    EXPECT_LE(b.bottom, 221);
    // The context's transformation is back as it was.
    cairo_matrix_t m;
    cairo_get_matrix(c.cr, &m);
    EXPECT_EQ(m.xx, 1.0);
    EXPECT_EQ(m.yy, 1.0);
    EXPECT_EQ(m.x0, 0.0);
    EXPECT_EQ(m.y0, 0.0);
    fs::remove(png);
}

// ---- The format table ----------------------------------------------------------------

struct FormatRow {
    uint32_t fourcc;
    const char *name;
    uint32_t bpp;
};

const FormatRow kFormats[] = {
    {DRM_FORMAT_RGB565, "RGB565", 16},     {DRM_FORMAT_RGB888, "RGB888", 24},
    {DRM_FORMAT_XRGB8888, "XRGB8888", 32}, {DRM_FORMAT_XRGB2101010, "XRGB2101010", 32},
    {DRM_FORMAT_ARGB8888, "ARGB8888", 32},
};

TEST(FbFormats, TableInOrderWithNamesAndDepths)
{
    const uint32_t *formats = nullptr;
    int count = 0;
    kmstest_get_all_formats(&formats, &count);
    ASSERT_EQ(count, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(formats[i], kFormats[i].fourcc) << i;
        EXPECT_STREQ(kmstest_format_str(kFormats[i].fourcc), kFormats[i].name);
        EXPECT_EQ(drm_format_to_bpp(kFormats[i].fourcc), kFormats[i].bpp);
    }
    // The fourccs are the four characters, first in the low byte.
    EXPECT_EQ(DRM_FORMAT_XRGB8888, 0x34325258u);
    EXPECT_EQ(DRM_FORMAT_RGB888, 0x34324752u);

    const uint32_t *again = nullptr;
    int count2 = 0;
    kmstest_get_all_formats(&again, &count2);
    EXPECT_EQ(again, formats);
    EXPECT_EQ(count2, 5);
}

TEST(FbFormats, UnknownFourcc)
{
    EXPECT_STREQ(kmstest_format_str(DRM_FORMAT_XBGR8888), "invalid");
    EXPECT_STREQ(kmstest_format_str(0), "invalid");
    EXPECT_DEATH(drm_format_to_bpp(DRM_FORMAT_NV12), "");
}

} // namespace
