/*
 * Fills the power section of a machine from its description, key by key, and reports unacceptable
 * values under the key at fault. Each check follows the reads it depends on.
 */
#include "power/desc.h"

#include "core/desc.h"
#include "core/sections.h"

namespace emu {

void parse_power(Desc &d, MachineSections &mc)
{
	PowerDesc &p = mc.power;
	// The delay is the device's int (a negative one keeps it awake).
	int delay = static_cast<int>(p.autosuspend_delay_ms);
	d.get("autosuspend_delay_ms", delay);
	p.autosuspend_delay_ms = delay;
	d.get("freq_rpn", p.freq_rpn);
	d.get("freq_rp1", p.freq_rp1);
	d.get("freq_rp0", p.freq_rp0);
	// Checked once all three are read, since they bound each other: 350, 650, 1150 passes, 700,
	// 650, 1150 fails. Equal points pass, and a nonzero RPn keeps the other two nonzero.
	if (!(p.freq_rpn <= p.freq_rp1 && p.freq_rp1 <= p.freq_rp0) || p.freq_rpn == 0)
		d.fail("freq_rpn", "frequencies must satisfy 0 < RPn <= RP1 <= RP0");
	d.get("rc6_enable", p.rc6_enable);
	d.get("rc6p", p.rc6p);
	d.get("rc6pp", p.rc6pp);
	d.get("rc6_ratio", p.rc6_ratio);
	if (p.rc6_ratio < 0)
		d.fail("rc6_ratio", "must not be negative");
	d.get("runtime_pm", p.runtime_pm);
	d.get("control", p.control);
	if (p.control != "on" && p.control != "auto")
		d.fail("control", "must be \"on\" or \"auto\"");
	d.latency("suspend_latency_ms", p.suspend_latency_ms, 1000);
	d.latency("resume_latency_ms", p.resume_latency_ms, 1000);
	d.get("pc8", p.pc8);
	// An int, not a bool, as -1 is a third state.
	if (p.pc8 < -1 || p.pc8 > 1)
		d.fail("pc8", "must be -1 (by the device), 0 or 1");
	d.get("msr", p.msr);
	d.latency("pc8_entry_latency_ms", p.pc8_entry_latency_ms, 1000);
	d.get("i2c_foreign", p.i2c_foreign);
	d.get("forcewake_user", p.forcewake_user);
}

} // namespace emu
