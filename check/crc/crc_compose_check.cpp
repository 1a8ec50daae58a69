// The compositor and its CRCs on a display filled by hand, without a
// running machine: one CRTC, its planes and framebuffers over real objects,
// and display_scanout computing a line per call.
//
// The pictures are compared by CRC only: two ways of showing one picture
// (another format, tiling, a pan, a rotation of a picture stored rotated, a
// cursor or a sprite over the primary) must give equal words, and a change
// that shows must change them.
#include <drm_fourcc.h>
#include <drm_mode.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "machine/machine.h"
#include "core/model.h"
#include "display/display.h"
#include "gem/gem.h"
#include "zq70_drm.h"

namespace {

using namespace emu;

using Words = std::array<uint32_t, 5>;
// A picture as a function of (x, y): 0xRRGGBB.
using Paint = std::function<uint32_t(uint32_t, uint32_t)>;

constexpr uint32_t kW = 64, kH = 48; // the mode
constexpr uint32_t kCrtcId = 41;
constexpr uint32_t kPrimary = 10, kSprite = 11, kCursorPlane = 12;

uint32_t pattern(uint32_t x, uint32_t y) { return (x * 37 + y * 11) << 16 | (x ^ y) << 8 | ((x * y) & 0xff); }

// A machine with one CRTC A (lit at kW x kH), its primary, sprite and
// cursor planes; framebuffers are added by the cases.
struct Display {
	Machine machine = default_machine();
	std::unique_ptr<Model> m;
	uint32_t next_fb = 200;

	explicit Display(const char *fault = nullptr)
	{
		std::string err;
		if (fault) {
			EXPECT_TRUE(machine.faults.set(fault, "", err)) << err;
		}
		m = std::make_unique<Model>(machine);
		DisplayState &d = m->display;
		d = DisplayState{};
		Crtc c;
		c.id = kCrtcId;
		c.index = 0;
		c.enabled = true;
		c.mode.hdisplay = kW;
		c.mode.vdisplay = kH;
		d.crtcs.push_back(std::move(c));
		auto plane = [&](uint32_t id, PlaneType t, bool rotates) {
			Plane p;
			p.id = id;
			p.type = t;
			p.possible_crtcs = 1;
			p.rotations = rotates ? DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180 : 0;
			d.planes.push_back(p);
		};
		plane(kPrimary, PlaneType::Primary, true);
		plane(kSprite, PlaneType::Overlay, true);
		plane(kCursorPlane, PlaneType::Cursor, false);
	}
	Crtc &crtc() { return m->display.crtcs[0]; }
	Plane &plane(uint32_t id) { return *display_plane(m->display, id); }

	ObjRef object(uint64_t size)
	{
		int err = 0;
		ObjRef o = gem_new_object(*m, (size + 4095) & ~4095ull, err);
		EXPECT_TRUE(o) << err;
		return o;
	}

	// Stores one pixel of 0xRRGGBB in a format (X bits as given).
	static void put(uint8_t *p, uint32_t format, uint32_t rgb, uint8_t x)
	{
		uint32_t r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
		switch (format) {
		case DRM_FORMAT_XRGB8888:
		case DRM_FORMAT_ARGB8888: p[0] = b, p[1] = g, p[2] = r, p[3] = x; break;
		case DRM_FORMAT_RGB888: p[0] = b, p[1] = g, p[2] = r; break;
		case DRM_FORMAT_XRGB2101010: {
			auto w = [](uint32_t v) { return v << 2 | v >> 6; };
			uint32_t v = static_cast<uint32_t>(x) << 30 | w(r) << 20 | w(g) << 10 | w(b);
			memcpy(p, &v, 4);
			break;
		}
		case DRM_FORMAT_RGB565: {
			uint16_t v = static_cast<uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
			memcpy(p, &v, 2);
			break;
		}
		}
	}

	// A framebuffer of w x h holding the picture; tiled ones are written
	// in the tile layout of their object's pages.
	uint32_t fb(uint32_t w, uint32_t h, const Paint &paint, uint32_t format = DRM_FORMAT_XRGB8888,
		    uint32_t tiling = ZQ70_TILING_NONE, uint8_t x = 0)
	{
		int cpp = format == DRM_FORMAT_RGB565 ? 2 : format == DRM_FORMAT_RGB888 ? 3 : 4;
		uint32_t pitch = (w * cpp + 63) & ~63u;
		if (tiling)
			pitch = (w * cpp + 511) & ~511u;
		uint32_t rows = tiling ? (h + 31) & ~31u : h;
		Framebuffer f;
		f.id = next_fb++;
		f.obj = object(static_cast<uint64_t>(pitch) * rows);
		f.obj->tiling = tiling;
		f.obj->stride = tiling ? pitch : 0;
		f.width = w;
		f.height = h;
		f.pitch = pitch;
		f.format = format;
		f.tiling = tiling;
		for (uint32_t yy = 0; yy < h; yy++)
			for (uint32_t xx = 0; xx < w; xx++) {
				uint64_t at = tiling ? tiled_offset(m->machine.gpu.gen, tiling, pitch, xx * cpp, yy)
						     : static_cast<uint64_t>(yy) * pitch + xx * cpp;
				put(reinterpret_cast<uint8_t *>(f.obj->map) + at, format, paint(xx, yy), x);
			}
		m->display.fbs[f.id] = f;
		return f.id;
	}

	void show(uint32_t fb_id, uint32_t x = 0, uint32_t y = 0)
	{
		crtc().fb = crtc().scan_fb = fb_id;
		crtc().x = x;
		crtc().y = y;
	}

	void sprite(uint32_t fb_id, int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t sw, uint32_t sh)
	{
		Plane &p = plane(kSprite);
		p.crtc = kCrtcId;
		p.fb = fb_id;
		p.crtc_x = x;
		p.crtc_y = y;
		p.crtc_w = w;
		p.crtc_h = h;
		p.src_x = p.src_y = 0;
		p.src_w = sw << 16;
		p.src_h = sh << 16;
	}

	// A 64 x 64 ARGB cursor (premultiplied) from a function of (x, y) to
	// 0xAARRGGBB.
	void cursor(const std::function<uint32_t(uint32_t, uint32_t)> &argb, int32_t x, int32_t y)
	{
		Crtc &c = crtc();
		c.cursor = object(64 * 64 * 4);
		c.cursor_w = c.cursor_h = 64;
		c.cursor_x = x;
		c.cursor_y = y;
		for (uint32_t yy = 0; yy < 64; yy++)
			for (uint32_t xx = 0; xx < 64; xx++) {
				uint32_t v = argb(xx, yy);
				memcpy(c.cursor->map + (yy * 64 + xx) * 4, &v, 4);
			}
	}

	// One frame's line with the source given.
	CrcEntry scan(const char *source = "pf")
	{
		Crtc &c = crtc();
		c.crc.source = source;
		c.counter++;
		c.last_vblank = Clock::now(); // on time
		size_t before = c.crc.entries.size();
		display_scanout(*m, c);
		EXPECT_EQ(c.crc.entries.size(), std::min<size_t>(before + 1, m->machine.display.crc_entries));
		return c.crc.entries.empty() ? CrcEntry{} : c.crc.entries.back();
	}
	Words words(const char *source = "pf") { return scan(source).words; }
};

uint32_t black(uint32_t, uint32_t) { return 0; }

TEST(Compose, BlackFrameIsNotNullAndTheFrameIsTheCounter)
{
	Display d;
	d.show(d.fb(kW, kH, black));
	d.crtc().counter = 41;
	CrcEntry e = d.scan();
	EXPECT_EQ(e.frame, 42u);
	for (int i = 0; i < 4; i++)
		EXPECT_NE(e.words[i], 0u) << "word " << i;
	EXPECT_EQ(e.words[4], 0u);
	// Nothing bound scans out black too.
	d.show(0);
	EXPECT_EQ(d.words(), e.words);
}

TEST(Compose, EqualPicturesEqualAndOnePixelDiffers)
{
	Display d;
	uint32_t a = d.fb(kW, kH, pattern), b = d.fb(kW, kH, pattern);
	uint32_t c = d.fb(kW, kH, [](uint32_t x, uint32_t y) { return x == 63 && y == 47 ? 1 : pattern(x, y); });
	d.show(a);
	Words wa = d.words();
	d.show(b);
	EXPECT_EQ(d.words(), wa);
	d.show(c);
	EXPECT_NE(d.words(), wa);
	// The same picture shown again gives the same words, frame after frame.
	d.show(a);
	EXPECT_EQ(d.words(), wa);
	// Each frame reads the memory anew: a pixel drawn into the shown
	// framebuffer shows at the next frame, and one drawn back goes.
	uint8_t *px = reinterpret_cast<uint8_t *>(d.m->display.fbs[a].obj->map) + (kH - 1) * d.m->display.fbs[a].pitch +
		      9 * 4;
	px[1] ^= 0x40;
	EXPECT_NE(d.words(), wa);
	px[1] ^= 0x40;
	EXPECT_EQ(d.words(), wa);
}

TEST(Compose, FormatsShowOnePictureAlikeAndIgnoreXBits)
{
	// Full and empty channels widen to the same 10-bit values from every
	// format.
	auto bars = [](uint32_t x, uint32_t y) -> uint32_t {
		static const uint32_t c[] = {0xffffff, 0xff0000, 0x00ff00, 0x0000ff, 0x000000, 0xffff00};
		return c[(x / 8 + y / 8) % 6];
	};
	Display d;
	d.show(d.fb(kW, kH, bars));
	Words ref = d.words();
	struct Case {
		uint32_t format;
		uint8_t x;
	} cases[] = {
		{DRM_FORMAT_XRGB8888, 0xff}, {DRM_FORMAT_ARGB8888, 0x00}, {DRM_FORMAT_ARGB8888, 0x80},
		{DRM_FORMAT_RGB888, 0},      {DRM_FORMAT_XRGB2101010, 0}, {DRM_FORMAT_XRGB2101010, 3},
		{DRM_FORMAT_RGB565, 0},
	};
	for (const Case &c : cases) {
		d.show(d.fb(kW, kH, bars, c.format, ZQ70_TILING_NONE, c.x));
		EXPECT_EQ(d.words(), ref) << std::hex << "format " << c.format << " x " << unsigned(c.x);
	}
	// A colour 8 bits can hold and 5 cannot shows in RG16 as another one.
	d.show(d.fb(kW, kH, pattern));
	Words p = d.words();
	d.show(d.fb(kW, kH, pattern, DRM_FORMAT_RGB565));
	EXPECT_NE(d.words(), p);
}

TEST(Compose, TiledFramebuffersShowTheirPicture)
{
	Display d;
	d.show(d.fb(200, kH, pattern));
	Words lin = d.words();
	for (uint32_t t : {ZQ70_TILING_X, ZQ70_TILING_Y}) {
		d.show(d.fb(200, kH, pattern, DRM_FORMAT_XRGB8888, t));
		EXPECT_EQ(d.words(), lin) << "tiling " << t;
		// Read as linear, the tiles would be another picture.
		Framebuffer &f = d.m->display.fbs[d.crtc().scan_fb];
		f.tiling = ZQ70_TILING_NONE;
		EXPECT_NE(d.words(), lin) << "tiling " << t;
	}
	// RG24 pixels straddle the tiles' runs.
	d.show(d.fb(200, kH, pattern, DRM_FORMAT_RGB888, ZQ70_TILING_X));
	EXPECT_EQ(d.words(), lin);
}

TEST(Compose, TiledObjectWrittenThroughTheAperture)
{
	// A program's GTT mapping of a tiled object shows its detiled view:
	// what it draws there is what the display scans out, whether it drew
	// in the CPU domain (as after a set-domain to the CPU) or in the GTT's,
	// and after the object moved on.
	Display d;
	d.show(d.fb(200, kH, pattern));
	Words lin = d.words();
	uint32_t id = d.fb(200, kH, black, DRM_FORMAT_XRGB8888, ZQ70_TILING_X);
	Framebuffer &f = d.m->display.fbs[id];
	int fd = gem_gtt_view_fd(*d.m, *f.obj);
	ASSERT_GE(fd, 0);
	close(fd);
	auto draw = [&](const Paint &paint) {
		for (uint32_t y = 0; y < kH; y++)
			for (uint32_t x = 0; x < 200; x++)
				Display::put(reinterpret_cast<uint8_t *>(f.obj->view_map) + y * f.pitch + x * 4,
					     DRM_FORMAT_XRGB8888, paint(x, y), 0);
	};
	d.show(id);
	Words blank = d.words();
	draw(pattern);
	EXPECT_EQ(d.words(), lin);
	draw(black);
	gem_move_to(*d.m, *f.obj, Domain::GTT);
	EXPECT_EQ(d.words(), blank);
	draw(pattern);
	EXPECT_EQ(d.words(), lin);
	gem_move_to(*d.m, *f.obj, Domain::CPU);
	EXPECT_EQ(d.words(), lin);
	gem_move_to(*d.m, *f.obj, Domain::GPU);
	EXPECT_EQ(d.words(), lin);
}

TEST(Compose, PanShowsTheRegionAtTheOffset)
{
	Display d;
	auto right = [](uint32_t x, uint32_t y) { return pattern(x + 100, y + 7); };
	uint32_t wide = d.fb(2 * kW + 40, kH + 10, pattern);
	d.show(d.fb(kW, kH, right));
	Words want = d.words();
	d.show(wide, 100, 7);
	EXPECT_EQ(d.words(), want);
	d.show(wide, 99, 7);
	EXPECT_NE(d.words(), want);
	d.show(wide, 100, 6);
	EXPECT_NE(d.words(), want);
}

TEST(Compose, Rotation180)
{
	Display d;
	uint32_t upright = d.fb(kW, kH, pattern);
	uint32_t turned = d.fb(kW, kH, [](uint32_t x, uint32_t y) { return pattern(kW - 1 - x, kH - 1 - y); });
	d.show(upright);
	Words plain = d.words();
	d.plane(kPrimary).rotation = DRM_MODE_ROTATE_180;
	Words rot = d.words();
	EXPECT_NE(rot, plain);
	d.plane(kPrimary).rotation = DRM_MODE_ROTATE_0;
	d.show(turned);
	EXPECT_EQ(d.words(), rot);
	// A rotated sprite, scaled, is its source turned.
	d.show(0);
	uint32_t small = d.fb(16, 8, pattern);
	uint32_t small_turned = d.fb(16, 8, [](uint32_t x, uint32_t y) { return pattern(15 - x, 7 - y); });
	d.sprite(small_turned, 5, 3, 32, 16, 16, 8);
	Words want = d.words();
	d.sprite(small, 5, 3, 32, 16, 16, 8);
	d.plane(kSprite).rotation = DRM_MODE_ROTATE_180;
	EXPECT_EQ(d.words(), want);
}

TEST(Compose, RotationIgnoredFault)
{
	Display d("rotation-ignored");
	d.show(d.fb(kW, kH, pattern));
	Words plain = d.words();
	EXPECT_EQ(d.m->faults.hits(Fault::RotationIgnored), 0u);
	d.plane(kPrimary).rotation = DRM_MODE_ROTATE_180;
	EXPECT_EQ(d.words(), plain);
	EXPECT_EQ(d.m->faults.hits(Fault::RotationIgnored), 1u);
}

TEST(Compose, SpritesScaleAndSourcesSelectPlanes)
{
	Display d;
	uint32_t bg = d.fb(kW, kH, pattern);
	// A 2x upscale of a 10 x 6 source at (7, 9) is blocks of 2 x 2.
	auto spr = [](uint32_t x, uint32_t y) { return 0x102030u * (x + 1) + y; };
	uint32_t src = d.fb(10, 6, spr);
	uint32_t drawn = d.fb(kW, kH, [&](uint32_t x, uint32_t y) {
		if (x >= 7 && x < 27 && y >= 9 && y < 21)
			return spr((x - 7) / 2, (y - 9) / 2);
		return pattern(x, y);
	});
	d.show(drawn);
	Words want = d.words();
	d.show(bg);
	Words primary_only = d.words();
	d.sprite(src, 7, 9, 20, 12, 10, 6);
	EXPECT_EQ(d.words("pf"), want);
	EXPECT_EQ(d.words("auto"), want);
	EXPECT_EQ(d.words("plane1"), primary_only);
	// An ARGB sprite blends: where it is transparent the primary shows,
	// where opaque it covers.
	uint32_t clear = d.fb(10, 6, black, DRM_FORMAT_ARGB8888, ZQ70_TILING_NONE, 0x00);
	d.sprite(clear, 7, 9, 20, 12, 10, 6);
	EXPECT_EQ(d.words(), primary_only);
	uint32_t opaque = d.fb(10, 6, spr, DRM_FORMAT_ARGB8888, ZQ70_TILING_NONE, 0xff);
	d.sprite(opaque, 7, 9, 20, 12, 10, 6);
	EXPECT_EQ(d.words(), want);
	d.sprite(src, 7, 9, 20, 12, 10, 6);
	// plane2 is the sprite alone, on black.
	Words sprite_alone = d.words("plane2");
	d.show(0);
	EXPECT_EQ(d.words("pf"), sprite_alone);
	// Downscaling by 2 takes every second pixel; a sprite off the edge is
	// clipped.
	uint32_t big = d.fb(40, 24, [&](uint32_t x, uint32_t y) { return spr(x / 2, y / 2); });
	d.sprite(big, 7, 9, 10, 6, 20, 12);
	Words down = d.words();
	d.sprite(src, 7, 9, 10, 6, 10, 6);
	EXPECT_EQ(d.words(), down);
	d.sprite(src, kW - 4, kH - 2, 10, 6, 10, 6);
	Words clipped = d.words();
	d.show(d.fb(kW, kH, [&](uint32_t x, uint32_t y) {
		return x >= kW - 4 && y >= kH - 2 ? spr(x - (kW - 4), y - (kH - 2)) : 0;
	}));
	d.plane(kSprite).fb = 0;
	EXPECT_EQ(d.words(), clipped);
}

TEST(Compose, CursorBlendsAtItsPlaceAlsoOffScreen)
{
	Display d;
	uint32_t bg = d.fb(kW, kH, pattern);
	d.show(bg);
	Words none = d.words();
	// An opaque red square in the cursor's top-left 16 x 16, the rest
	// transparent; at (-8, -4) only its bottom-right 8 x 12 shows.
	auto red = [](uint32_t x, uint32_t y) { return x < 16 && y < 16 ? 0xffff0000u : 0u; };
	d.cursor(red, -8, -4);
	Words with = d.words();
	EXPECT_NE(with, none);
	EXPECT_EQ(d.words("plane1"), none);
	d.crtc().cursor.reset();
	d.show(d.fb(kW, kH, [](uint32_t x, uint32_t y) { return x < 8 && y < 12 ? 0xff0000u : pattern(x, y); }));
	EXPECT_EQ(d.words(), with);
	// A cursor wholly off the screen, or wholly transparent, shows nothing.
	d.show(bg);
	d.cursor(red, kW, 0);
	EXPECT_EQ(d.words(), none);
	d.cursor([](uint32_t, uint32_t) { return 0u; }, 3, 3);
	EXPECT_EQ(d.words(), none);
	// Moving it by a pixel changes the picture.
	d.cursor(red, 3, 3);
	Words at3 = d.words();
	d.crtc().cursor_x = 4;
	EXPECT_NE(d.words(), at3);
	// Half alpha lies between the two.
	d.cursor([](uint32_t x, uint32_t y) { return x < 16 && y < 16 ? 0x80800000u : 0u; }, 3, 3);
	Words half = d.words();
	EXPECT_NE(half, at3);
	EXPECT_NE(half, none);
}

TEST(Compose, EntriesAreBoundedAndNoneComputesNothing)
{
	Display d;
	d.show(d.fb(kW, kH, pattern));
	Crtc &c = d.crtc();
	c.crc.source = "none";
	display_scanout(*d.m, c);
	EXPECT_TRUE(c.crc.entries.empty());
	uint32_t cap = d.m->machine.display.crc_entries;
	for (uint32_t i = 0; i < cap + 5; i++)
		d.scan();
	ASSERT_EQ(c.crc.entries.size(), cap);
	EXPECT_EQ(c.crc.entries.back().frame, c.counter);
	EXPECT_EQ(c.crc.entries.front().frame, c.counter - cap + 1);
}

TEST(Compose, ALateTimerLeavesSingleFramesOut)
{
	Display d;
	d.show(d.fb(kW, kH, pattern));
	Crtc &c = d.crtc();
	c.crc.source = "pf";
	// A vblank processed more than half a frame after its time gets no
	// line, but the next one does however late it is.
	for (uint32_t i = 1; i <= 4; i++) {
		c.counter = i;
		c.last_vblank = Clock::now() - c.period;
		display_scanout(*d.m, c);
	}
	ASSERT_EQ(c.crc.entries.size(), 2u);
	EXPECT_EQ(c.crc.entries[0].frame, 2u);
	EXPECT_EQ(c.crc.entries[1].frame, 4u);
	// On time, every frame.
	EXPECT_EQ(d.scan().frame, 5u);
	EXPECT_EQ(d.scan().frame, 6u);
}

// Each CRC fault changes the words as it says and nothing else: the
// frame numbers stay, and without the fault the same frames differ.
TEST(Compose, CrcFaults)
{
	auto run = [](const char *fault, Words out[3]) {
		Display d(fault);
		uint32_t a = d.fb(kW, kH, pattern), b = d.fb(kW, kH, black);
		d.show(a);
		out[0] = d.words();
		d.show(b);
		CrcEntry e = d.scan();
		EXPECT_EQ(e.frame, 2u) << (fault ? fault : "none");
		out[1] = e.words;
		d.show(a);
		out[2] = d.words();
		return d.m->faults.hits(Fault::CrcConstant) + d.m->faults.hits(Fault::CrcStale) +
		       d.m->faults.hits(Fault::CrcAllOnes);
	};
	Words ok[3], w[3];
	EXPECT_EQ(run(nullptr, ok), 0u);
	ASSERT_NE(ok[0], ok[1]);
	EXPECT_EQ(ok[0], ok[2]);

	EXPECT_EQ(run("crc-constant", w), 3u);
	EXPECT_EQ(w[0], w[1]);
	EXPECT_EQ(w[1], w[2]);
	EXPECT_NE(w[0], ok[0]);

	EXPECT_EQ(run("crc-stale", w), 2u);
	EXPECT_EQ(w[0], ok[0]); // nothing before the first frame
	EXPECT_EQ(w[1], ok[0]);
	EXPECT_EQ(w[2], ok[1]);

	EXPECT_EQ(run("crc-all-ones", w), 3u);
	for (const Words &x : w)
		EXPECT_EQ(x, (Words{~0u, ~0u, ~0u, ~0u, ~0u}));
}

} // namespace
