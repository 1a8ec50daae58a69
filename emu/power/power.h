// Power: runtime PM of the GPU and the audio function, the GPU's frequency
// limits, render C-state residency, and suspend to RAM.
#ifndef ZQ70_EMU_POWER_POWER_H
#define ZQ70_EMU_POWER_POWER_H

#include <cstdint>
#include <string>

#include "core/clock.h"

namespace emu {

class Model;
struct Ctx;

struct PowerState {
	std::string gpu_pm_control = "on", audio_pm_control = "on";
	long autosuspend_delay_ms = 10000;
	Clock::time_point last_gpu_activity = Clock::now();
	int forcewake_user = 0; // debugfs forcewake files held open
	int hda_power_save = 0;
	// GPU frequency limits (MHz), as the driver holds them.
	uint32_t freq_min = 0, freq_max = 0;
	uint64_t rc6_shown[3] = {0, 0, 0}; // what each counter last read: they never go back
	uint64_t rc6_reads = 0;             // reads of the RC6 counter, for a fixed gain per read
	uint64_t suspends = 0;
};

void power_init(Model &m);
// The device was used: runtime suspend waits its delay again.
void power_note_activity(Model &m);
// Suspend to RAM and resume, as the rtcwake stand-in asks.
void power_suspend(Ctx &x, int seconds);
std::string power_runtime_status(Model &m, bool gpu);
// The current frequency as gt_cur_freq_mhz shows it.
uint32_t power_freq_cur(Model &m);
// Render C-state residency (ms): state 0 RC6, 1 RC6p, 2 RC6pp.
uint64_t power_rc6_residency_ms(Model &m, int state);
// A request that runs over [s, e) keeps the GPU busy.
void power_note_busy(Model &m, Clock::time_point s, Clock::time_point e);
// The power files under the GPU's and the audio function's sysfs
// directories and the card's frequency and residency files.
void power_add_sysfs(Model &m);

} // namespace emu

#endif
