// The GPU's and the engines' sections of a machine description.
#ifndef ZQ70_EMU_GPU_DESC_H
#define ZQ70_EMU_GPU_DESC_H

#include <cstdint>

namespace emu {

class Desc;
struct MachineSections;

// "gpu": the device and what its generation gives.
struct GpuDesc {
	uint32_t vendor_id = 0;
	uint32_t device_id = 0;
	uint32_t revision = 9;
	int gen = 7; // used when the device ID is outside the table
	bool has_bsd = true, has_blt = true, has_vebox = true;
	bool llc = true;
	bool aliasing_ppgtt = true;
	int fences = 16;
	int mmap_version = 1; // < 0: the parameter is unknown
	bool wc_mmap = true;
	bool contexts = true;
	uint64_t gtt_size = 2ull << 30;
	uint64_t aperture_size = 256ull << 20;
	uint64_t mmio_size = 4ull << 20;
};

// "timing": a request starts no earlier than its submission plus the
// latency and ends after the pixels it touches at these rates.
struct TimingDesc {
	uint64_t latency_us = 300;
	double fill_px_per_s = 167772160.0; // an 8 MiB 32-bit fill costs 12.5 ms
	double copy_px_per_s = 1e9;
	uint64_t hangcheck_ms = 1000;
	uint32_t max_outstanding = 256; // requests per ring before a submission waits
	bool copy_pixels = true;        // false: copies are parsed and checked, not done
};

// The fields the device ID's generation decides, until a description says
// otherwise.
void gpu_gen_defaults(GpuDesc &g);
void parse_gpu(Desc &d, MachineSections &m);
void parse_timing(Desc &d, MachineSections &m);

} // namespace emu

#endif
