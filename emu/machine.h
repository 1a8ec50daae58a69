// Machine descriptions: the built-in default laptop and the JSON
// descriptions that change it field by field.
#ifndef ZQ70_EMU_MACHINE_H
#define ZQ70_EMU_MACHINE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu {

struct CardDesc {
	int index = 0;              // /dev/dri/card<index>
	std::string driver = "zq70"; // another name: a node of another driver
	bool render = true;          // a render node renderD<128 + index> beside it
};

struct Machine {
	std::string name = "default";
	// GPU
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
	// DRM nodes
	std::vector<CardDesc> cards = {CardDesc{}};
	// PCI functions beside the GPU
	bool audio = true;
	bool pch = true;
	uint32_t audio_device_id = 0x0c0c;
	uint32_t audio_class = 0x040300; // what 03.0 is: an audio controller unless told otherwise
	uint32_t pch_device_id = 0;
	// Module parameters
	bool prefault_param = true;
	bool lowmemorykiller = false;
	bool hda_power_save = true;
	// Power
	long autosuspend_delay_ms = 10000;
	// GPU frequency points (MHz): the lowest, the most efficient and the
	// highest the hardware runs at. The limits start at the lowest and the
	// highest.
	uint32_t freq_rpn = 350, freq_rp1 = 650, freq_rp0 = 1150;
	// Render C-states: the rc6_enable value (0: disabled, residency stays
	// put), which deeper states the generation has, and the share of idle
	// time the counters gain together (1: all of it).
	int rc6_enable = 1;
	bool rc6p = true, rc6pp = true;
	double rc6_ratio = 1.0;
	// GPU timing: a request starts no earlier than its submission plus the
	// latency and ends after the pixels it touches at these rates.
	uint64_t latency_us = 300;
	double fill_px_per_s = 167772160.0; // an 8 MiB 32-bit fill costs 12.5 ms
	double copy_px_per_s = 1e9;
	uint64_t hangcheck_ms = 1000;
	unsigned max_outstanding = 256; // requests per ring before a submission waits
	bool copy_pixels = true;        // false: copies are parsed and checked, not done
	// Kernel log
	size_t kmsg_capacity = 1024; // records
	// Faults switched on for the run: name -> argument ("" when none)
	std::map<std::string, std::string> faults;
};

// The faults the model knows, with what each breaks.
struct FaultInfo {
	const char *name;
	const char *what;
};
extern const FaultInfo kFaults[];
bool known_fault(const std::string &name);

Machine default_machine();
// Applies a JSON description on top of m. Returns false with err on a bad
// description.
bool apply_description(Machine &m, const std::string &text, std::string &err);
// FILE or NAME: a path, or a name looked up in the machines directory.
bool load_machine(Machine &m, const std::string &file_or_name, std::string &err);

} // namespace emu

#endif
