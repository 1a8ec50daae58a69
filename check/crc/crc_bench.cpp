// What a CRC capture costs the display timer: the time to compose a frame
// and its CRC words, for a 1920 x 1080 CRTC showing a linear or X-tiled
// primary, rotated, with a scaled sprite and a cursor. Not a test:
//   build/check/crc/crc_bench [FRAMES]
#include <drm_fourcc.h>
#include <drm_mode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "machine/machine.h"
#include "core/model.h"
#include "display/display.h"
#include "gem/gem.h"
#include "zq70_drm.h"

using namespace emu;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

// Fills the object's bytes directly and registers the framebuffer under the id given, which the
// cases then use to pick what the CRTC or the sprite shows.
uint32_t add_fb(Model &m, uint32_t id, uint32_t w, uint32_t h, uint32_t tiling)
{
	// Tiled rows are padded to whole 512-byte steps; 1920 pixels take 7680 bytes, already 15 of
	// them, so both big framebuffers have the same pitch.
	uint32_t pitch = tiling ? (w * 4 + 511) & ~511u : w * 4;
	int err = 0;
	Framebuffer f;
	f.id = id;
	// The height goes up to a multiple of 32 rows and the size to whole 4096-byte pages: 1080 rows
	// become 1088, and 7680 * 1088 is exactly 2040 pages.
	f.obj = gem_new_object(m, ((static_cast<uint64_t>(pitch) * ((h + 31) & ~31u)) + 4095) & ~4095ull, err);
	if (!f.obj) {
		fprintf(stderr, "no object: %d\n", err);
		exit(1);
	}
	f.obj->tiling = tiling;
	f.obj->stride = tiling ? pitch : 0;
	for (uint64_t i = 0; i < f.obj->size; i++)
		f.obj->map[i] = static_cast<char>(i * 7 + i / 4096);
	f.width = w;
	f.height = h;
	f.pitch = pitch;
	f.format = DRM_FORMAT_XRGB8888;
	f.tiling = tiling;
	m.display.fbs[id] = f;
	return id;
}

} // namespace

int main(int argc, char **argv)
{
	int frames = argc > 1 ? atoi(argv[1]) : 60;
	Model m(default_machine());
	m.display = DisplayState{};
	Crtc c;
	c.id = 41;
	c.enabled = true;
	c.mode.hdisplay = kW;
	c.mode.vdisplay = kH;
	m.display.crtcs.push_back(std::move(c));
	Plane primary, sprite;
	primary.id = 10;
	primary.type = PlaneType::Primary;
	primary.possible_crtcs = 1;
	sprite.id = 11;
	sprite.type = PlaneType::Overlay;
	sprite.possible_crtcs = 1;
	// The loop below reaches the planes by position: 0 is the primary, 1 the sprite.
	m.display.planes = {primary, sprite};
	uint32_t linear = add_fb(m, 200, kW, kH, ZQ70_TILING_NONE);
	uint32_t tiled = add_fb(m, 201, kW, kH, ZQ70_TILING_X);
	uint32_t small = add_fb(m, 202, 320, 240, ZQ70_TILING_NONE);
	Crtc &crtc = m.display.crtcs[0];
	crtc.crc.source = "pf";
	struct Case {
		const char *name;
		uint32_t fb;
		bool rotated, sprite, cursor;
	} cases[] = {
		{"linear", linear, false, false, false},
		{"X-tiled", tiled, false, false, false},
		{"linear, rotated by 180", linear, true, false, false},
		{"linear + 2x sprite + cursor", linear, false, true, true},
	};
	printf("%-32s %10s %10s\n", "1920x1080 XR24", "median ms", "max ms");
	for (const Case &k : cases) {
		crtc.fb = crtc.scan_fb = k.fb;
		m.display.planes[0].rotation = k.rotated ? DRM_MODE_ROTATE_180 : DRM_MODE_ROTATE_0;
		Plane &s = m.display.planes[1];
		// Plane and cursor state carries over from case to case, so a case without a sprite must
		// unbind it, and one without a cursor must drop the object.
		s.crtc = k.sprite ? crtc.id : 0;
		s.fb = k.sprite ? small : 0;
		s.crtc_x = s.crtc_y = 100;
		s.crtc_w = 640;
		s.crtc_h = 480;
		// Source sizes are 16.16 fixed point; 320 x 240 shown at 640 x 480 is the 2x upscale.
		s.src_w = 320 << 16;
		s.src_h = 240 << 16;
		int err = 0;
		crtc.cursor = k.cursor ? gem_new_object(m, 64 * 64 * 4, err) : nullptr;
		crtc.cursor_w = crtc.cursor_h = 64;
		crtc.cursor_x = crtc.cursor_y = 500;
		std::vector<double> ms;
		for (int i = 0; i < frames; i++) {
			crtc.counter++;
			auto t = Clock::now();
			// The vblank is stamped as happening now, since a frame handled too long after its
			// vblank can be left out, and its time would then not be that of composing.
			crtc.last_vblank = t;
			display_scanout(m, crtc);
			ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
		}
		std::sort(ms.begin(), ms.end());
		// After the sort the last entry is the maximum; with 60 frames the median is entry 30, the
		// upper of the middle two.
		printf("%-32s %10.2f %10.2f\n", k.name, ms[ms.size() / 2], ms.back());
	}
	return 0;
}
