// The power section of a machine description.
#ifndef ZQ70_EMU_POWER_DESC_H
#define ZQ70_EMU_POWER_DESC_H

#include <cstdint>
#include <string>

namespace emu {

class Desc;
struct MachineSections;

struct PowerDesc {
	long autosuspend_delay_ms = 10000; // the GPU's initial autosuspend delay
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
	// Runtime PM: whether the kernel offers it (false: autosuspend delay
	// writes fail with EIO), the GPU's control at boot, and how long
	// suspending and resuming take (0: at once).
	bool runtime_pm = true;
	std::string control = "on";
	long suspend_latency_ms = 0, resume_latency_ms = 0;
	// Package C8+: whether the package has them (-1: a Tolmark GPU's
	// platform has), whether /dev/cpu/0/msr exists, and how long the
	// package takes to enter them once allowed.
	int pc8 = -1;
	bool msr = true;
	long pc8_entry_latency_ms = 0;
	// A foreign I2C adapter (the platform controller's) holding an EEPROM
	// at the display-data address.
	bool i2c_foreign = false;
	// The driver's user forcewake file in debugfs (false: a kernel from
	// before it).
	bool forcewake_user = true;
};

void parse_power(Desc &d, MachineSections &m);

} // namespace emu

#endif
