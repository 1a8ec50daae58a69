// The board: the one place that knows every part of the machine, as a
// machine file does that creates each device and connects it. It owns each
// subsystem's state and binds the model's references to them, builds the
// model from the description in order (board.cpp) and stops it in order,
// fills the core's hooks, and holds the lists that name every subsystem: the
// node kinds, the sysfs and debugfs builders (board.cpp), the description's
// sections (machine.cpp) and the report (report.cpp). Nothing below the
// board includes it.
#ifndef ZQ70_EMU_MACHINE_BOARD_H
#define ZQ70_EMU_MACHINE_BOARD_H

#include <string>

#include "core/model.h"
#include "display/display.h"
#include "drm/drm.h"
#include "gem/gem.h"
#include "gpu/gpu.h"
#include "machine/machine.h"
#include "power/power.h"
#include "regs/regs.h"

namespace emu {

struct Board {
	explicit Board(Machine m) : machine(std::move(m)) {}

	Machine machine;
	DrmState drm;
	GemState gem;
	GpuState gpu;
	PowerState power;
	DisplayState display;
	RegsState regs;
};

// The report written at the end of a run (the caller holds mu).
std::string report_json(Model &m, int status);

} // namespace emu

#endif
