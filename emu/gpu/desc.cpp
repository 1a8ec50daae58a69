/*
 * Fills the GPU and timing sections of a machine from its description. For the GPU, a device ID
 * first sets the values its generation decides, then the description's own keys replace them one
 * by one, and the checks run last, on the combined result. Timing values are read over their
 * defaults, and its two pixel rates must be positive.
 */
#include "gpu/desc.h"

#include "core/desc.h"
#include "core/sections.h"
#include "zelto_pciids.h"

namespace emu {

void gpu_gen_defaults(GpuDesc &m)
{
	int g = zelto_pciid_gen(m.device_id);
	// A negative answer means the ID is not in the table, so the generation already in the struct
	// stands; that is why parse_gpu reads "gen" before it calls this.
	if (g < 0)
		g = m.gen;
	m.gen = g;
	m.has_bsd = g >= 5;
	m.has_blt = g >= 6;
	m.has_vebox = zelto_is_tolmark(m.device_id) || g >= 8;
	m.llc = g >= 6 && !zelto_is_gen8lp(m.device_id);
	m.aliasing_ppgtt = g >= 6;
	m.fences = g >= 4 ? 16 : 8;
	m.contexts = g >= 6;
	m.mmio_size = g < 5 ? 512u << 10 : 4u << 20;
}

namespace {

// What the description gives must be a GPU that can exist: sizes the
// addresses can hold, and the rings of its generation.
void check_gpu(Desc &d, const GpuDesc &g)
{
	if (g.gen < 2 || g.gen > 9)
		d.fail("gen", "generation " + std::to_string(g.gen) + " is outside 2 to 9");
	if (g.revision > 0xff)
		d.fail("revision", "out of range");
	if (g.fences < 0 || g.fences > 32)
		d.fail("fences", "must be 0 to 32");
	// The limit itself is allowed: a gtt_size of exactly 1 << 32 passes below generation 8.
	auto size = [&](const char *key, uint64_t v, uint64_t max) {
		if (v == 0 || v % 4096)
			d.fail(key, "must be a nonzero multiple of 4096");
		if (v > max)
			d.fail(key, "larger than the GPU's addresses reach");
	};
	// Below generation 8 GPU addresses are 32 bits; from 8 on, 48.
	size("gtt_size", g.gtt_size, g.gen >= 8 ? 1ull << 48 : 1ull << 32);
	size("aperture_size", g.aperture_size, 1ull << 32);
	size("mmio_size", g.mmio_size, 256ull << 20);
	if (g.aperture_size > g.gtt_size)
		d.fail("aperture_size", "larger than gtt_size");
	// A ring the generation does not have, or a generation-6 or later GPU
	// without the blitter ring, which is where 2D commands run from then on.
	if (g.has_bsd && g.gen < 5)
		d.fail("rings", "generation " + std::to_string(g.gen) + " has no video ring");
	if (g.has_blt && g.gen < 6)
		d.fail("rings", "generation " + std::to_string(g.gen) + " has no blitter ring");
	if (g.has_vebox && g.gen < 8 && !zelto_is_tolmark(g.device_id))
		d.fail("rings", "this device has no video enhancement ring");
	if (!g.has_blt && g.gen >= 6)
		d.fail("rings", "a generation-" + std::to_string(g.gen) + " GPU has a blitter ring");
}

} // namespace

void parse_gpu(Desc &d, MachineSections &mc)
{
	GpuDesc &g = mc.gpu;
	d.get("gen", g.gen);
	// Without a device ID nothing is derived from "gen": the other fields keep their struct
	// defaults unless a key below sets them.
	if (d.has("device_id")) {
		d.get("device_id", g.device_id);
		gpu_gen_defaults(g);
	}
	d.get("revision", g.revision);
	if (d.has("rings")) {
		std::vector<std::string> rings;
		d.get("rings", rings, {"render", "bsd", "blt", "vebox"});
		// A given list replaces the whole set, so a ring left out is absent. "render" sets no
		// flag, because gpu_start always gives that ring an engine.
		g.has_bsd = g.has_blt = g.has_vebox = false;
		for (const auto &s : rings) {
			g.has_bsd |= s == "bsd";
			g.has_blt |= s == "blt";
			g.has_vebox |= s == "vebox";
		}
	}
	d.get("llc", g.llc);
	d.get("aliasing_ppgtt", g.aliasing_ppgtt);
	d.get("fences", g.fences);
	d.get("mmap_version", g.mmap_version);
	d.get("wc_mmap", g.wc_mmap);
	d.get("contexts", g.contexts);
	d.get("gtt_size", g.gtt_size);
	d.get("aperture_size", g.aperture_size);
	d.get("mmio_size", g.mmio_size);
	check_gpu(d, g);
}

void parse_timing(Desc &d, MachineSections &mc)
{
	TimingDesc &t = mc.timing;
	d.latency("latency_us", t.latency_us, 1);
	d.get("fill_px_per_s", t.fill_px_per_s);
	d.get("copy_px_per_s", t.copy_px_per_s);
	d.latency("hangcheck_ms", t.hangcheck_ms, 1000);
	d.get("max_outstanding", t.max_outstanding);
	// Zero is raised to 1 here, not refused.
	if (t.max_outstanding < 1)
		t.max_outstanding = 1;
	d.get("copy_pixels", t.copy_pixels);
	// The executor divides pixel counts by these rates to get a cost in seconds, so zero would
	// give no finite end time.
	if (t.fill_px_per_s <= 0)
		d.fail("fill_px_per_s", "must be positive");
	if (t.copy_px_per_s <= 0)
		d.fail("copy_px_per_s", "must be positive");
}

} // namespace emu
