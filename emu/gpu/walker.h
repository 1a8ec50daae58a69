// The batch walker: one run of a request's batch, command by command
// through the per-generation command table, with GPU addresses resolved
// to the bound objects. Decoders see the run; what they copy or fill they
// hand to the executor (executor.h).
#ifndef ZQ70_EMU_GPU_WALKER_H
#define ZQ70_EMU_GPU_WALKER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/pipeline.h"

namespace emu {

class Model;

// What the walk does after a command.
enum class Step {
	Next,  // on to the command after it
	Jump,  // run.pc was set
	End,   // the batch ends here
	Stop,  // the run is over: run.loop, or run.fault complete
	Fault, // run.fault says why; the walker adds the command and its place
};

struct Run {
	Run(Model &model, GpuRequest &req, bool apply_effects) : m(model), r(req), apply(apply_effects) {}
	Model &m;
	GpuRequest &r;
	bool apply;        // effects land (false: only the cost and faults)
	double cost = 0;   // seconds
	std::string fault; // a GPU fault: the request is cut short
	std::string loop;  // the batch never ends

	int gen() const;
	// The object and offset of GPU address a, when [a, a + len) lies inside
	// one bound object.
	GpuStore *resolve(uint64_t a, uint64_t len, uint64_t &off);
	// The bytes the GPU sees of o (user memory: read once per run).
	char *mem(GpuStore *o);
	// Whether the GPU may write o; marks user memory for writing back.
	bool writable(GpuStore *o);
	bool read_dw(uint64_t a, uint32_t &v);
	// Records a GPU fault; false, for `return run.bad(...)`.
	bool bad(const std::string &why);
	// A malformed command at pc: the fault names it and its place.
	Step malformed(const char *why);
	// An address of a command: dword i, and from generation 8 the low 16
	// bits of dword i + 1 above it.
	uint64_t addr_at(const std::vector<uint32_t> &d, size_t i) const;

	// Walks the batch from its start.
	void execute();
	// Writes back the user memory the run wrote.
	void finish();

	// Where the walk is, for the commands that move it.
	uint64_t pc = 0;
	std::set<uint64_t> jumps;
	// The end of the batch as submitted: the walk may not pass it until a
	// batch start takes it elsewhere.
	uint64_t limit = 0;
	// The 3D and media pipelines' state.
	PipeState ps;

      private:
	std::map<GpuStore *, std::pair<std::vector<char>, bool>> user_;
	GpuStore *last_ = nullptr; // the last object resolved: a batch's dwords come from one object
	uint64_t last_base_ = 0;
};

} // namespace emu

#endif
