// Power: runtime PM of the GPU and the audio function, the GPU's frequency
// limits, render C-state residency, and suspend to RAM.
#ifndef ZQ70_EMU_POWER_POWER_H
#define ZQ70_EMU_POWER_POWER_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace emu {

class Model;
struct Ctx;

// A connector's DDC lines, as the display wires them: the pin bus (0-5) or,
// pin -1, an AUX channel of its own named after the connector.
struct DdcPort {
	std::string name;
	int pin = -1;
};

// The GPU's identity and the features the driver's information file lists,
// as the machine describes them (the board fills it in before power_init).
struct PowerGpuInfo {
	uint32_t vendor_id = 0, device_id = 0, revision = 0;
	int gen = 0, fences = 0;
	bool has_bsd = false, has_blt = false, has_vebox = false, llc = false, aliasing_ppgtt = false;
};

// The GPU's runtime PM state, as runtime_status names it.
enum class Rpm { Active, Suspending, Suspended, Resuming };

struct PowerState {
	std::string gpu_pm_control = "on", audio_pm_control = "on";
	long autosuspend_delay_ms = 10000;
	int forcewake_user = 0;              // debugfs forcewake files held open
	Clock::time_point forcewake_since{}; // when the first of them was opened
	// Runtime PM: the state, the last moment the usage count was seen
	// above 0 (the autosuspend delay runs from there), when the current
	// suspend started and when a resume ends.
	Rpm rpm = Rpm::Active;
	Clock::time_point idle_since = Clock::now(), suspend_at{}, resume_until{}, suspended_since{};
	// The references the GPU's users hold: each lit CRTC (the display's),
	// the GPU while it has work (the GPU's), and the short ones of
	// operations that touch the hardware; and what leaked.
	int refs = 0;
	uint64_t runtime_suspends = 0, runtime_resumes = 0;
	// Package C8+: whether the package is in them (the GPU's registers are
	// then lost), since when it has been allowed, and the residency
	// counters (MSR 0x630-0x632) with the moment they were last brought up
	// to date.
	bool has_pc8 = false; // the package has the deep states
	bool pc8 = false, pc8_allowed = false;
	Clock::time_point pc8_allowed_since{}, residency_at = Clock::now();
	uint64_t residency[3] = {0, 0, 0};
	uint64_t pc8_entries = 0;
	uint64_t pc8_lit_exits = 0; // exits for a screen lit
	// I2C transfers on the GPU's adapters and on the others (the report's).
	uint64_t i2c_transfers = 0, i2c_foreign_transfers = 0;
	// Each bus's display-data EEPROM: the offset its next read starts at.
	std::map<int, size_t> i2c_offset;
	// The display's side of the buses, which the board binds: each
	// connector's lines in resource order, and the EDID its monitor answers
	// with at 0x50 (empty: no monitor).
	std::vector<DdcPort> (*ddc_ports)(Model &m) = nullptr;
	std::vector<uint8_t> (*ddc_edid)(Model &m, int connector) = nullptr;
	PowerGpuInfo gpu_info;
	// What the GPU and the display last told: whether the GPU has work,
	// and how many CRTCs are lit.
	bool gpu_busy = false;
	int crtcs_lit = 0;
	// When the GPU has been busy: the total length of the union of its
	// requests' [start, end) intervals, and where the last of them ends
	// (it may lie ahead of now).
	Clock::duration busy_total{};
	Clock::time_point busy_until{};
	// What the others do as the GPU runtime-suspends and resumes, in order
	// (the board binds them): GEM's contents, the display's blobs and
	// properties.
	std::vector<void (*)(Model &m)> runtime_suspend_hooks, runtime_resume_hooks;
	// Submissions counted for the fault that strikes every Nth one.
	uint64_t submissions = 0;
	int hda_power_save = 0;
	std::string link_power_policy = "max_performance"; // the SATA host's
	// power_device_settings() as the machine booted.
	std::vector<std::pair<std::string, std::string>> boot_settings;
	// GPU frequency limits (MHz), as the driver holds them.
	uint32_t freq_min = 0, freq_max = 0;
	uint64_t rc6_shown[3] = {0, 0, 0}; // what each counter last read: they never go back
	uint64_t rc6_reads = 0;            // reads of the RC6 counter, for a fixed gain per read
	uint64_t suspends = 0;
};

void power_init(Model &m);
// A request of the device that needs no hardware: the power state is
// brought up to date (finished requests retire, a suspend that is due
// happens), and nothing is kept awake by it.
void power_note_activity(Model &m);

// ---- runtime PM (rpm.cpp) ---------------------------------------------------
// The GPU's usage count: the references held (lit CRTCs, the GPU while it
// has work, short ones), forcewake holds and control "on".
int power_usage(Model &m);
// Brings runtime PM and the package C-states up to date with the clock and
// the usage count: a device in use resumes, an idle one suspends once its
// delay has passed, the residency counters advance while the package may
// be in PC8+.
void power_update(Model &m);
// A short reference for an operation that touches the hardware: the device
// resumes (waiting out the resume latency) before the call returns, and
// stays awake until power_put.
void power_get(Ctx &x);
void power_put(Model &m);
// A hardware-touching operation that is over at once (a probe, a register
// read): get and put.
void power_touch(Ctx &x);
// A reference taken or dropped without bringing the state up to date: the
// next look at it resumes or lets the GPU suspend. The display holds one
// per lit CRTC, the GPU one while it has work.
void power_get_noresume(Model &m);
void power_put_noidle(Model &m);
// What the GPU and the display tell as it changes: the GPU has work (it
// holds a reference while it has), and how many CRTCs are lit.
void power_note_gpu_busy(Model &m, bool busy);
void power_note_display(Model &m, int crtcs_lit);
// Whether the GPU has work left, its finished requests retired first.
bool power_gpu_idle(Model &m);
// Whether the Nth operation of a kind (count: how many so far) leaks its
// reference (the fault that strikes every Nth modeset or submission).
bool power_leaks_every_nth(Model &m, uint64_t count);
// Where the driver takes its reference for a batch submitted: a short
// reference, and the place where the faults of its path strike.
// 1: the submission runs; 0: it is dropped, -errno: it fails (faults).
long power_submit(Ctx &x);
// Whether a PWRITE is lost, or a PREAD reads zeroes (faults while the GPU
// is suspended).
bool power_write_lost(Model &m);
bool power_read_zeroed(Model &m);
// Whether the GPU is between a runtime resume's start and its end.
bool power_resuming(Model &m);
bool power_suspended(Model &m);
// Whether the package is in PC8+ now, its residency counters moving
// (zq70_pc8_status's "Enabled").
bool power_pc8(Model &m);
// The residency counter of MSR 0x630 + i.
uint64_t power_residency(Model &m, int i);
// Whether any CRTC is lit, as the display last told (the package's
// "Display off" is its negation).
bool power_display_lit(Model &m);
// The runtime PM and package C-state files, the MSR device and the I2C
// buses (msr.cpp, i2c.cpp, trees.cpp).
void power_add_trees(Model &m);
// The driver's information, package C-state, runtime PM and register files
// in a debugfs directory of one of its nodes (trees.cpp).
void power_add_debugfs(Model &m, const std::string &dir);
// Suspend to RAM (the board's sequence): power counts each one.
void power_suspend(Model &m);
std::string power_runtime_status(Model &m, bool gpu);
// The current frequency as gt_cur_freq_mhz shows it.
uint32_t power_freq_cur(Model &m);
// Render C-state residency (ms): state 0 RC6, 1 RC6p, 2 RC6pp.
uint64_t power_rc6_residency_ms(Model &m, int state);
// A request that runs over [s, e) keeps the GPU busy.
void power_note_busy(Model &m, Clock::time_point s, Clock::time_point e);
// The user forcewake file of a debugfs directory: held while open.
void power_add_forcewake(const std::string &dir);
// The power files under the GPU's and the audio function's sysfs
// directories and, in each of card_dirs (the driver's primary nodes), the
// card's frequency and residency files.
void power_add_sysfs(Model &m, const std::vector<std::string> &card_dirs);
// The power settings of the devices beside the GPU that a program may
// change (the SCSI hosts' link policies, the audio driver's power_save, the
// audio function's runtime PM control), as their files under /sys read,
// without the newline: those the machine has, by path.
std::vector<std::pair<std::string, std::string>> power_device_settings(Model &m);

} // namespace emu

#endif
