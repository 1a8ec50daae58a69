// The engines: one thread per ring, taking its requests in order and
// completing each at its modelled time; hangs and their reset; retiring.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/model.h"
#include "core/usermem.h"
#include "gpu/desc.h"
#include "gpu/walker.h"
#include "power/power.h"
#include "zq70_debugfs.h"

namespace emu {

// Indexed by ring number, in the same order as present[] in gpu_start.
const char *const kRingNames[RING_COUNT] = {"render", "bsd", "blt", "vebox"};

bool gpu_obj_busy(GpuStore &o, bool any_access)
{
	auto now = Clock::now();
	if (o.last_write && gpu_done(*o.last_write, now))
		o.last_write.reset();
	if (o.last_write)
		return true;
	if (!any_access)
		return false;
	o.readers.erase(std::remove_if(o.readers.begin(), o.readers.end(),
				       [&](const GpuRequestRef &r) { return gpu_done(*r, now); }),
			o.readers.end());
	return !o.readers.empty();
}

void gpu_track_access(GpuStore &o, const GpuRequestRef &r, bool write)
{
	auto now = Clock::now();
	auto dep = [&](const GpuRequestRef &d) {
		if (d && d->ring != r->ring && !gpu_done(*d, now))
			r->deps.push_back(d);
	};
	gpu_obj_busy(o, true); // drops what is done
	dep(o.last_write);
	if (write) {
		for (auto &rd : o.readers)
			dep(rd);
		o.last_write = r;
		o.readers.clear();
	} else {
		o.readers.push_back(r);
	}
}

// Hung requests are left out because their end comes from the engine's reset, not from the clock
// alone. With nothing due, the answer is the largest time point.
Clock::time_point gpu_next_event(Model &m)
{
	auto now = Clock::now();
	auto best = Clock::time_point::max();
	for (Ring &rg : m.gpu.rings)
		for (auto &r : rg.active)
			if (r->started && !r->hang && r->end > now && r->end < best)
				best = r->end;
	return best;
}

namespace {

bool has_work(const Model &m)
{
	for (const Ring &rg : m.gpu.rings)
		if (!rg.queue.empty() || !rg.active.empty())
			return true;
	return false;
}

} // namespace

void gpu_retire(Model &m)
{
	auto now = Clock::now();
	for (Ring &rg : m.gpu.rings)
		while (!rg.active.empty() && gpu_done(*rg.active.front(), now) && !rg.active.front()->effects_pending) {
			rg.active.front()->objs.clear();
			rg.active.pop_front();
		}
	// The GPU holds its runtime-power reference while it has work: the
	// last request retired drops it.
	power_note_gpu_busy(m, has_work(m));
}

bool gpu_idle(Model &m)
{
	gpu_retire(m);
	return !has_work(m);
}

void gpu_capture_error(Model &m, const GpuRequest &r, const std::string &reason)
{
	if (!m.gpu.error_state.empty())
		return; // the first capture stays until it is cleared
	char b[256];
	std::string s = "zq70 GPU error state\n";
	uint64_t us = m.usec_now();
	snprintf(b, sizeof b, "Time: %llu.%06llu\n", static_cast<unsigned long long>(us / 1000000),
		 static_cast<unsigned long long>(us % 1000000));
	s += b;
	s += "Machine: " + m.machine.name + "\n";
	s += "Reason: " + reason + "\n";
	snprintf(b, sizeof b, "Ring: %s, request %llu, pid %d\nBatch: 0x%08llx, %u bytes\n", kRingNames[r.ring],
		 static_cast<unsigned long long>(r.serial), r.pid, static_cast<unsigned long long>(r.batch_addr),
		 r.batch_len);
	s += b;
	s += "Commands:\n";
	uint64_t base;
	if (GpuStore *o = m.gpu.gtt.find(r.batch_addr, base)) {
		uint64_t off = r.batch_addr - base;
		std::vector<uint32_t> dw;
		for (uint64_t a = off; a + 4 <= o->size && dw.size() < 32 && a < off + r.batch_len; a += 4) {
			uint32_t v = 0;
			if (o->userptr)
				user_read(o->upid, o->uaddr + a, &v, 4);
			else if (gpu_store(*o))
				memcpy(&v, gpu_store(*o) + a, 4);
			dw.push_back(v);
		}
		for (size_t i = 0; i < dw.size(); i++) {
			snprintf(b, sizeof b, "%s%08x", i % 8 ? " " : (i ? "\n  " : "  "), dw[i]);
			s += b;
		}
		s += "\n";
	}
	m.gpu.error_state = s;
}

void gpu_clear_error_state(Model &m) { m.gpu.error_state.clear(); }

void gpu_set_ban_period(GpuContext &c, uint64_t seconds) { c.ban_period = seconds; }

namespace {

// Rechecks after each wake, since the ring's condition variable is also signalled for submissions
// and kicks. The lock is released while waiting, so shared state may have changed on return.
void wait_until(Model &m, Ring &rg, std::unique_lock<std::mutex> &lk, Clock::time_point t)
{
	while (!m.gpu.stopping && Clock::now() < t) {
		if (t == Clock::time_point::max())
			rg.cv.wait(lk);
		else
			rg.cv.wait_until(lk, t);
	}
}

// Waits until request r of the ring may start: the other rings' work it
// depends on has started and ended, and its own start (its submission plus
// the pipeline latency, after the ring's previous request) has come. false:
// the machine is stopping.
bool wait_start(Model &m, Ring &rg, std::unique_lock<std::mutex> &lk, GpuRequest &r, Clock::time_point &start)
{
	// Other rings' work must have started, so that its end is known.
	rg.cv.wait(lk, [&] {
		return m.gpu.stopping || std::all_of(r.deps.begin(), r.deps.end(),
						     [](const GpuRequestRef &d) { return d->started; });
	});
	if (m.gpu.stopping)
		return false;
	start = std::max(r.submit + std::chrono::microseconds(m.machine.timing.latency_us), rg.last_end);
	for (auto &d : r.deps)
		start = std::max(start, d->end);
	wait_until(m, rg, lk, start);
	// A dependency that hangs ends by its reset.
	rg.cv.wait(lk, [&] {
		return m.gpu.stopping || std::all_of(r.deps.begin(), r.deps.end(), [&](const GpuRequestRef &d) {
			       return gpu_done(*d, Clock::now());
		       });
	});
	return !m.gpu.stopping;
}

// The request has started: it moves from the queue to the active list, and
// its end is known.
void publish(Model &m, Ring &rg, const GpuRequestRef &r)
{
	r->started = true;
	rg.queue.pop_front();
	rg.active.push_back(r);
	if (r->end != Clock::time_point::max())
		rg.last_end = r->end;
	// A request that never ends counts as busy until a reset would come.
	power_note_busy(m, r->start,
			std::min(r->end, Clock::now() + std::chrono::milliseconds(m.machine.timing.hangcheck_ms)));
	m.notify();
	gpu_kick(m);
}

// A request that ran to its end: a GPU fault it met is captured, and it
// completes its cost after its start (with early completion, its end is
// reported at its start and its effects land its cost later).
void complete(Model &m, Ring &rg, std::unique_lock<std::mutex> &lk, const GpuRequestRef &r, Run &run, int ri,
	      Clock::time_point start, bool early)
{
	auto cost = std::chrono::nanoseconds(static_cast<int64_t>(run.cost * 1e9));
	if (!run.fault.empty()) {
		r->error = true;
		m.gpu.gpu_faults++;
		gpu_capture_error(m, *r, "GPU fault: " + run.fault);
		kmsg_add(m, 3, std::string("zq70 0000:00:02.0: GPU fault on ") + kRingNames[ri] + " ring: " + run.fault);
	}
	if (early) {
		// The request reports its end before its effects land: they
		// come its cost after it says it is done (at least a
		// millisecond, so that even a small request shows it).
		m.faults.inject(Fault::EarlyCompletion);
		r->end = start;
		r->effects_pending = true;
		publish(m, rg, r);
		wait_until(m, rg, lk, Clock::now() + std::max<Clock::duration>(cost, std::chrono::milliseconds(1)));
		Run late{m, *r, true};
		late.execute();
		late.finish();
		r->effects_pending = false;
		m.notify();
	} else {
		r->end = start + cost;
		publish(m, rg, r);
	}
}

// The context that hung counts it; a second hang within the ban period
// bans it (0 never bans). A hang through a stopped ring counts only when
// the ring stop allows bans.
void count_hang(Model &m, const GpuRequest &r, bool ring_stopped)
{
	std::shared_ptr<GpuContext> c = r.context.lock();
	if (!c || (ring_stopped && !(m.gpu.ring_stop & STOP_RING_ALLOW_BAN)))
		return;
	GpuContext &cx = *c;
	auto now = Clock::now();
	if (cx.ban_period != 0 && cx.hung &&
	    now - cx.last_hang < std::chrono::seconds(static_cast<int64_t>(cx.ban_period))) {
		cx.banned = true;
		char b[128];
		snprintf(b, sizeof b, "zq70 0000:00:02.0: context %u of pid %d banned", r.ctx, r.pid);
		kmsg_add(m, 6, b);
	}
	cx.hung = true;
	cx.last_hang = now;
}

// A hang: nothing more happens on this ring until the hang check resets
// it. false: the machine is stopping.
bool hang_reset(Model &m, Ring &rg, std::unique_lock<std::mutex> &lk, const GpuRequestRef &r, int ri,
		Clock::time_point start, const std::string &hang_reason, bool ring_stopped)
{
	r->hang = true;
	bool undetected = m.faults.inject(Fault::HangUndetected);
	r->end = undetected ? Clock::time_point::max()
			    : start + std::chrono::milliseconds(m.machine.timing.hangcheck_ms);
	publish(m, rg, r);
	wait_until(m, rg, lk, r->end);
	if (m.gpu.stopping)
		return false;
	m.gpu.hangs++;
	r->error = true;
	gpu_capture_error(m, *r, "GPU hang: " + hang_reason);
	char b[256];
	snprintf(b, sizeof b,
		 "zq70 0000:00:02.0: GPU HANG on %s ring: request %llu of pid %d, reason: %s, action: reset",
		 kRingNames[ri], static_cast<unsigned long long>(r->serial), r->pid, hang_reason.c_str());
	kmsg_add(m, 6, b);
	if (ring_stopped && !(m.gpu.ring_stop & STOP_RING_ALLOW_ERRORS))
		kmsg_add(m, 3,
			 std::string("zq70 0000:00:02.0: ") + kRingNames[ri] + " ring stopped, resetting the GPU");
	count_hang(m, *r, ring_stopped);
	r->end = Clock::now();
	rg.last_end = r->end;
	r->finished = true;
	m.notify();
	gpu_kick(m);
	return true;
}

// One ring's engine: takes its requests in order, starts each at its
// modelled time, runs its batch, and completes it or resets it after a
// hang.
void engine(Model &m, int ri)
{
	Ring &rg = m.gpu.rings[ri];
	std::unique_lock<std::mutex> lk(m.mu);
	for (;;) {
		rg.cv.wait(lk, [&] { return m.gpu.stopping || !rg.queue.empty(); });
		if (m.gpu.stopping)
			return;
		GpuRequestRef r = rg.queue.front();
		Clock::time_point start;
		if (!wait_start(m, rg, lk, *r, start))
			return;
		r->start = start;
		std::string hang_reason;
		bool ring_stopped = (m.gpu.ring_stop >> ri) & 1;
		bool early = m.faults.on(Fault::EarlyCompletion);
		Run run{m, *r, !early};
		if (ring_stopped) {
			hang_reason = std::string(kRingNames[ri]) + " ring stopped";
		} else {
			run.execute();
			run.finish();
			if (!run.loop.empty())
				hang_reason = run.loop;
		}
		if (hang_reason.empty())
			complete(m, rg, lk, r, run, ri, start, early);
		else if (!hang_reset(m, rg, lk, r, ri, start, hang_reason, ring_stopped))
			return;
		gpu_retire(m);
	}
}

} // namespace

// Only a ring whose front request has dependencies can be waiting on another ring's progress. With
// all set, idle rings wake too, which gpu_stop needs.
void gpu_kick(Model &m, bool all)
{
	for (Ring &rg : m.gpu.rings)
		if (all || (!rg.queue.empty() && !rg.queue.front()->deps.empty()))
			rg.cv.notify_all();
}

uint32_t gpu_ring_stop(const Model &m) { return m.gpu.ring_stop; }

void gpu_set_ring_stop(Model &m, uint32_t v)
{
	m.gpu.ring_stop = v;
	gpu_kick(m, true);
}

void gpu_start(Model &m)
{
	const GpuDesc &g = m.machine.gpu;
	bool present[RING_COUNT] = {true, g.has_bsd, g.has_blt, g.has_vebox};
	for (int i = 0; i < RING_COUNT; i++) {
		Ring &rg = m.gpu.rings[i];
		rg.name = kRingNames[i];
		rg.present = present[i];
		if (present[i])
			rg.engine = std::thread([&m, i] { engine(m, i); });
	}
}

void gpu_stop(Model &m)
{
	{
		// Setting the flag under the lock keeps an engine from missing it between its test and its
		// sleep. The lock must be released before the joins, because an engine has to retake it to
		// leave its wait.
		std::lock_guard<std::mutex> lk(m.mu);
		m.gpu.stopping = true;
		m.changed.notify_all();
		gpu_kick(m, true);
	}
	for (Ring &rg : m.gpu.rings)
		if (rg.engine.joinable())
			rg.engine.join();
}

namespace {

// A request never retired (a fault): from the first batch submitted, or
// from the Nth, the GPU keeps a runtime-power reference it never drops.
void never_retired(Model &m)
{
	FaultSet &f = m.faults;
	uint64_t from = f.on(Fault::RequestNeverRetired)       ? 1
			: f.on(Fault::RequestNeverRetiredFrom) ? std::max<uint64_t>(1, f.number(Fault::RequestNeverRetiredFrom, 5))
							       : 0;
	if (!from || m.gpu.never_retired_ref)
		return;
	uint64_t submitted = 0;
	for (const Ring &rg : m.gpu.rings)
		submitted += rg.submitted;
	if (submitted >= from && (f.inject(Fault::RequestNeverRetired) || f.inject(Fault::RequestNeverRetiredFrom))) {
		m.gpu.never_retired_ref = true;
		power_get_noresume(m);
	}
}

} // namespace

void gpu_submit(Model &m, GpuRequestRef r)
{
	Ring &rg = m.gpu.rings[r->ring];
	r->serial = ++rg.submitted;
	rg.queue.push_back(std::move(r));
	power_note_gpu_busy(m, true);
	never_retired(m);
	rg.cv.notify_one();
}

} // namespace emu
