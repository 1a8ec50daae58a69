// The emulated machine's model: every subsystem's state behind one lock.
//
// Each subsystem keeps its state in one struct of its own folder (DrmState,
// GemState, GpuState, PowerState, DisplayState, RegsState); the board
// (machine/board.h) owns one of each and binds the model's references to
// them. The model itself holds the core's own parts: the machine
// description's sections, the faults, the kernel log, the open files of the
// nodes, and the hooks by which the core reaches the parts above it.
#ifndef ZQ70_EMU_CORE_MODEL_H
#define ZQ70_EMU_CORE_MODEL_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/faults.h"
#include "core/file.h"
#include "core/kmsg.h"
#include "core/sections.h"

namespace emu {

struct Board;
struct Machine;
struct NodeKind;
struct Ctx;
struct DrmState;
struct GemState;
struct GpuState;
struct PowerState;
struct DisplayState;
struct RegsState;

class Model {
	// The parts, owned by the board; declared first, so that the references
	// below are bound to them.
	std::unique_ptr<Board> board_;

      public:
	// Built by the board (machine/board.cpp), which knows every part: it
	// builds the model from the description in order and stops it in order.
	explicit Model(Machine m);
	~Model();
	Model(const Model &) = delete;
	Model &operator=(const Model &) = delete;

	MachineSections machine;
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
	DrmState &drm;
	GemState &gem;
	GpuState &gpu;
	PowerState &power;
	DisplayState &display;
	RegsState &regs;

	// What the core asks of the parts above it, filled by the board.
	struct Hooks {
		// Retires the GPU work that has ended (every wait does first).
		void (*retire)(Model &m);
		// When the next started GPU request ends: a waiter wakes then.
		Clock::time_point (*next_event)(Model &m);
		// Suspends the machine to RAM for the given seconds and resumes it.
		void (*suspend)(Ctx &x, int seconds);
		// Adds the machine's nodes to the sysfs tree as it is built.
		void (*add_sysfs)(Model &m);
	} hooks;
	// The node kinds the model serves, tried in this order at an open.
	std::span<const NodeKind *const> node_kinds;

	File *file(uint64_t id);
	// Microseconds since boot, as the kernel log stamps its records.
	uint64_t usec_now() const;
	// Tells every waiter that state changed (the caller holds mu).
	void notify();
};

} // namespace emu

#endif
