// The emulated machine's model: every subsystem's state behind one lock.
//
// Each subsystem keeps its state in one struct of its own folder (DrmState,
// GemState, GpuState, PowerState, KmsgState); the model holds one of each,
// the machine description, the faults and the open files of the nodes.
#ifndef ZQ70_EMU_CORE_MODEL_H
#define ZQ70_EMU_CORE_MODEL_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/faults.h"
#include "core/file.h"
#include "core/kmsg.h"
#include "core/machine.h"
#include "display/display.h"
#include "drm/drm.h"
#include "gem/gem.h"
#include "gpu/gpu.h"
#include "power/power.h"
#include "regs/regs.h"

namespace emu {

class Model {
      public:
	explicit Model(Machine m);
	~Model();
	Model(const Model &) = delete;
	Model &operator=(const Model &) = delete;

	Machine machine;
	FaultSet faults{machine.faults};
	std::mutex mu;
	std::condition_variable changed; // any state change a waiter may want
	Clock::time_point start = Clock::now();
	std::string run_dir; // the run's private files

	// Open files of the owned nodes, in open order.
	std::map<uint64_t, std::unique_ptr<File>> files;
	uint64_t next_file = 1, next_order = 1;
	// Every control a program wrote, with its last value (for the report).
	std::map<std::string, std::string> settings_changed;

	KmsgState kmsg;
	DrmState drm;
	GemState gem;
	GpuState gpu;
	PowerState power;
	DisplayState display;
	RegsState regs;

	File *file(uint64_t id);
	// Microseconds since boot, as the kernel log stamps its records.
	uint64_t usec_now() const;
	// Tells every waiter that state changed (the caller holds mu).
	void notify();
};

// The report written at the end of a run (the caller holds mu).
std::string report_json(Model &m, int status);

} // namespace emu

#endif
