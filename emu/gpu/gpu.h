// The GPU: one engine per ring, requests on their way through it, hangs,
// and the error state. The commands a batch holds are executed by the batch
// walker (walker.h) through the per-generation command table (commands.h).
//
// Time is real time. A request starts no earlier than its submission plus
// the pipeline latency, the end of the ring's previous request and the end of
// the other rings' work it depends on; its effects are applied at its start
// and it is busy until start + cost, the cost coming from the pixels it
// touches at the machine's rates. Completion is a matter of the clock: a
// request whose end has passed is done without its engine having to wake
// up, so a ring of small requests runs at its modelled rate and not at the
// rate the engine thread gets scheduled.
#ifndef ZQ70_EMU_GPU_GPU_H
#define ZQ70_EMU_GPU_GPU_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "gpu/gtt.h"

namespace emu {

class Model;
struct Obj;
using ObjRef = std::shared_ptr<Obj>;

struct GpuRequest;
using GpuRequestRef = std::shared_ptr<GpuRequest>;

// The rings, by the index the model uses for them.
enum RingId : int { RING_RENDER = 0, RING_BSD = 1, RING_BLT = 2, RING_VEBOX = 3, RING_COUNT = 4 };
extern const char *const kRingNames[RING_COUNT];

// A hardware context as the GPU's hang accounting sees it. The driver
// keeps one for each context of a file and hands it with each request; the
// GPU alone writes it, at a hang.
struct GpuContext {
	uint64_t ban_period = 12; // seconds; 0 never bans
	bool hung = false;
	Clock::time_point last_hang;
	bool banned = false;
};

// One execbuffer on its way through a ring.
struct GpuRequest {
	uint64_t serial = 0; // per ring, from 1
	int ring = 0;
	Clock::time_point submit, start, end;
	bool started = false;         // start, end and the effects are in place
	bool hang = false;            // ends by the reset at `end`
	bool finished = false;        // the reset (if any) is done
	bool error = false;           // cut short by a GPU fault or reset
	bool effects_pending = false; // reported done, effects still to come: not retired yet
	std::vector<ObjRef> objs;     // kept alive until retired
	uint64_t batch_addr = 0;
	uint32_t batch_len = 0;
	std::vector<GpuRequestRef> deps; // other rings' work that must end first
	// The context it runs in (gone when the file closed it or went) and
	// its id, for the kernel log.
	std::weak_ptr<GpuContext> context;
	uint32_t ctx = 0;
	pid_t pid = 0;
};

struct Ring {
	const char *name = "";
	bool present = false;
	std::deque<GpuRequestRef> queue;  // submitted, not yet started
	std::deque<GpuRequestRef> active; // started, not yet retired
	Clock::time_point last_end{};
	uint64_t submitted = 0;
	std::condition_variable cv; // the engine's: submissions, and what its next request waits for
	// Blitter state that survives commands: the clip rectangle.
	int32_t clip_x1 = 0, clip_y1 = 0, clip_x2 = 0, clip_y2 = 0;
	std::thread engine;
};

struct GpuState {
	// Declared first: the requests below keep objects alive, and an object
	// going away leaves the map.
	GttMap gtt;
	Ring rings[RING_COUNT];
	uint64_t hangs = 0, gpu_faults = 0;
	std::map<uint32_t, uint32_t> registers; // written by load-register commands
	std::string error_state;
	bool stopping = false;
	// The runtime-power reference a request never retired keeps (a fault)
	// has been taken.
	bool never_retired_ref = false;
	// The stop-rings control: bit i stops ring i (its requests hang), the
	// high bits allow a stopped ring's hang to log errors and to ban.
	uint32_t ring_stop = 0;
};

// Starts one engine thread per ring present; gpu_stop stops and joins them.
void gpu_start(Model &m);
void gpu_stop(Model &m);
// Wakes the engines whose next request waits for another ring (all of
// them when `all`).
void gpu_kick(Model &m, bool all = false);
inline bool gpu_done(const GpuRequest &r, Clock::time_point now)
{
	return r.finished || (r.started && !r.hang && now >= r.end);
}
// Whether the GPU still writes o (or, with any_access, still uses it at all).
bool gpu_obj_busy(GpuStore &o, bool any_access);
// Request r, about to be submitted, uses store o (writes it when write): r
// comes after the other rings' unfinished access to it that must go first,
// and becomes the store's outstanding access.
void gpu_track_access(GpuStore &o, const GpuRequestRef &r, bool write);
// The earliest moment a started request ends, for waiters' time-outs.
Clock::time_point gpu_next_event(Model &m);
void gpu_retire(Model &m);
bool gpu_idle(Model &m);
void gpu_capture_error(Model &m, const GpuRequest &r, const std::string &reason);
// Clears the captured error state, so that the next error is captured.
void gpu_clear_error_state(Model &m);
// A context's ban period (seconds; 0 never bans), set through the driver's
// context parameter.
void gpu_set_ban_period(GpuContext &c, uint64_t seconds);
// The stop-rings control, set through the driver's debugfs file: setting
// it wakes every engine so that a stopped ring's waiting request hangs (and
// a released one runs).
uint32_t gpu_ring_stop(const Model &m);
void gpu_set_ring_stop(Model &m, uint32_t v);
// Queues a validated request on its ring.
void gpu_submit(Model &m, GpuRequestRef r);

} // namespace emu

#endif
