#include "gpu/desc.h"

#include "core/desc.h"
#include "core/machine.h"
#include "zelto_pciids.h"

namespace emu {

void gpu_gen_defaults(GpuDesc &m)
{
	int g = zelto_pciid_gen(m.device_id);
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

void parse_gpu(Desc &d, Machine &mc)
{
	GpuDesc &g = mc.gpu;
	d.get("gen", g.gen);
	if (d.has("device_id")) {
		d.get("device_id", g.device_id);
		gpu_gen_defaults(g);
	}
	d.get("revision", g.revision);
	if (d.has("rings")) {
		std::vector<std::string> rings;
		d.get("rings", rings, {"render", "bsd", "blt", "vebox"});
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
}

void parse_timing(Desc &d, Machine &mc)
{
	TimingDesc &t = mc.timing;
	d.get("latency_us", t.latency_us);
	d.get("fill_px_per_s", t.fill_px_per_s);
	d.get("copy_px_per_s", t.copy_px_per_s);
	d.get("hangcheck_ms", t.hangcheck_ms);
	d.get("max_outstanding", t.max_outstanding);
	if (t.max_outstanding < 1)
		t.max_outstanding = 1;
	d.get("copy_pixels", t.copy_pixels);
	if (t.fill_px_per_s <= 0)
		d.fail("fill_px_per_s", "must be positive");
	if (t.copy_px_per_s <= 0)
		d.fail("copy_px_per_s", "must be positive");
}

} // namespace emu
