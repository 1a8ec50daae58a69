// The display timer: vblank counters and timestamps, flips and events.
//
// Every CRTC's counter runs at its own rate, lit or not: vblank n of a CRTC
// comes at the nominal time t0 + (n - base) / rate, and every reply and
// event for it carries that time, truncated to microseconds, never the time
// it was delivered. One thread sleeps to the next vblank due on any CRTC
// (an absolute wait on the monotonic clock, woken early only to stop or
// when a modeset brings a vblank forward) and processes it under the model
// lock: counter and timestamp first, then the flip due, then the waits and
// events due; once every CRTC due has sent its events, the pictures of the
// lit ones are composed.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/model.h"
#include "core/server.h"
#include "display/desc.h"
#include "display/display.h"
#include "drm/drm.h"

namespace emu {

struct VblankTimer {
	std::thread thread;
	std::mutex mu; // guards stop and kicks, with cv
	std::condition_variable cv;
	bool stop = false;
	uint64_t kicks = 0; // bumped when a CRTC's next vblank moves
};

namespace {

using std::chrono::nanoseconds;

// A target is reached once the counter is at or past it; a counter more
// than 2^23 behind it is still short of it (the counter wraps at 2^32).
bool passed(uint32_t counter, uint32_t target) { return counter - target <= (1u << 23); }

bool active(const Crtc &c) { return c.enabled && c.dpms == DRM_MODE_DPMS_ON; }

// CLOCK_REALTIME minus CLOCK_MONOTONIC, taken once: real-time stamps keep
// the exact spacing of the monotonic ones.
int64_t real_offset_ns()
{
	static const int64_t off = [] {
		struct timespec r, mo;
		clock_gettime(CLOCK_REALTIME, &r);
		clock_gettime(CLOCK_MONOTONIC, &mo);
		return (static_cast<int64_t>(r.tv_sec) - mo.tv_sec) * 1000000000 + (r.tv_nsec - mo.tv_nsec);
	}();
	return off;
}

// The timestamp of a nominal vblank time, on the clock GET_CAP reports.
int64_t stamp_us(Model &m, Clock::time_point t)
{
	bool mono = m.machine.display.timestamp_monotonic;
	if (m.faults.inject(Fault::TimestampWrongClock))
		mono = !mono;
	int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
	if (!mono)
		ns += real_offset_ns();
	if (m.faults.inject(Fault::TimestampAhead))
		ns += static_cast<int64_t>(m.faults.number(Fault::TimestampAhead, 5)) * 1000000;
	return ns / 1000;
}

// The vblank rate of a CRTC: its mode's refresh, or the idle rate without
// a mode.
uint32_t rate_of(Model &m, const Crtc &c)
{
	if (c.enabled) {
		uint32_t hz = c.mode.vrefresh ? c.mode.vrefresh : display_mode_vrefresh(c.mode);
		if (hz >= 1 && hz <= 1000)
			return hz;
	}
	return m.machine.display.idle_refresh;
}

// Counting restarts from the vblank just processed at the CRTC's rate, so
// the counter goes on without a jump.
void rebase(Model &m, Crtc &c)
{
	c.t0 = c.last_vblank;
	c.base = c.counter;
	c.rate = rate_of(m, c);
	c.period = nanoseconds(1000000000 / c.rate);
}

// The sequence of the next vblank the timer processes and its nominal
// time. Under vblank-dropped, every Nth vblank passes unseen and the next
// one counts both.
Clock::time_point next_vblank(Model &m, const Crtc &c, uint32_t &seq)
{
	seq = c.counter + 1;
	if (m.faults.on(Fault::VblankDropped)) {
		uint64_t n = m.faults.number(Fault::VblankDropped, 20);
		if (n > 1 && seq % n == 0)
			seq++;
	}
	uint64_t frames = static_cast<uint32_t>(seq - c.base);
	return c.t0 + nanoseconds(frames * 1000000000 / c.rate);
}

// How long after sending events the device server polls for the requests
// that answer them: a program handles an event and asks again within a
// fraction of a millisecond, or a few when it was slow to wake.
constexpr uint64_t kAnswerWindowNs = 5000000;

// The events a vblank (or a request) produces, gathered per file so that
// each file gets all of its events of one vblank in one packet.
struct Outbox {
	std::map<uint64_t, std::vector<drm_event_vblank>> files;

	void add(uint64_t file, uint32_t type, uint64_t user_data, int64_t ts_us, uint32_t seq, uint32_t crtc)
	{
		drm_event_vblank e{};
		e.base.type = type;
		e.base.length = sizeof e;
		e.user_data = user_data;
		e.tv_sec = static_cast<uint32_t>(ts_us / 1000000);
		e.tv_usec = static_cast<uint32_t>(ts_us % 1000000);
		e.sequence = seq;
		e.crtc_id = crtc;
		files[file].push_back(e);
	}

	void send(Model &m)
	{
		display_send_events(m, files);
		// The programs answer events with requests (a flip, the next wait):
		// the device server is ready for them.
		if (!files.empty())
			server_expect_requests(kAnswerWindowNs, true);
		files.clear();
	}
};

void vblank_event(Model &m, Outbox &out, const Crtc &c, uint64_t file, uint64_t user_data, int64_t ts_us)
{
	if (m.faults.inject(Fault::VblankEventLost))
		return;
	out.add(file, DRM_EVENT_VBLANK, user_data, ts_us, c.counter, c.id);
}

// The CRTC shows fb, and so does the primary plane that mirrors it.
void show_fb(Model &m, Crtc &c, uint32_t fb)
{
	c.fb = fb;
	c.scan_fb = fb;
	for (Plane &p : m.display.planes)
		if (p.type == PlaneType::Primary && p.crtc == c.id)
			p.fb = fb;
}

// The pending flip completes at the vblank just processed: the scan-out
// switches and its event carries this vblank's sequence and time.
void complete_flip(Model &m, Crtc &c, Outbox &out)
{
	std::unique_ptr<PendingFlip> fl = std::move(c.flip);
	// A framebuffer removed while the flip was pending is not shown, nor
	// is the flip's over a mode set made after it.
	if (c.enabled && c.fb == fl->shown && display_fb(m.display, fl->fb))
		show_fb(m, c, fl->fb);
	m.display.flips++;
	if (!fl->event || m.faults.inject(Fault::FlipEventLost))
		return;
	int64_t ts = c.last_ts_us;
	if (m.faults.inject(Fault::TimestampInconsistent))
		ts += 1000;
	out.add(fl->file, DRM_EVENT_FLIP_COMPLETE, fl->user_data, ts, c.counter, c.id);
}

// Ends the waits of a CRTC that are due (all of them when `all`): an event
// goes out stamped ts_us, a blocking wait is marked done with the last
// vblank for its waiter to collect.
void end_waits(Model &m, Crtc &c, Outbox &out, bool all, int64_t ts_us)
{
	for (size_t i = 0; i < c.waits.size();) {
		VblankWait &w = c.waits[i];
		if (w.done || (!all && !passed(c.counter, w.target))) {
			i++;
			continue;
		}
		if (w.event) {
			vblank_event(m, out, c, w.file, w.user_data, ts_us);
			c.waits.erase(c.waits.begin() + static_cast<long>(i));
			continue;
		}
		w.done = true;
		w.reply_seq = c.counter;
		w.reply_ts_us = c.last_ts_us;
		i++;
	}
}

// Processes vblank `seq` of a CRTC, due at `when`: its counter and
// timestamp, the flip due, then the waits and events due.
void process_vblank(Model &m, Crtc &c, uint32_t seq, Clock::time_point when, Outbox &out)
{
	if (seq != c.counter + 1)
		m.faults.inject(Fault::VblankDropped);
	c.counter = seq;
	c.last_vblank = when;
	c.last_ts_us = stamp_us(m, when);
	m.display.vblanks++;
	if (c.flip && passed(c.counter, c.flip->target))
		complete_flip(m, c, out);
	// Waits left on a CRTC that went dark without a request to wait for
	// (a file's release took its framebuffer) end as at a switch-off.
	bool dark = !active(c) && !m.faults.on(Fault::WaitOnOffCrtc);
	end_waits(m, c, out, dark, dark ? 0 : c.last_ts_us);
	out.send(m);
	// A CRTC whose mode went ticks on at the idle rate.
	if (rate_of(m, c) != c.rate)
		rebase(m, c);
}

// Processes every vblank due by now, in rounds of one vblank per CRTC (a
// thread that slept through several processes each, late but with its own
// time): in a round, every CRTC's events go out before the pictures of the
// lit ones are composed. Returns when the next vblank is due.
Clock::time_point run_due(Model &m, Clock::time_point now)
{
	Outbox out;
	std::vector<Crtc *> shown;
	for (;;) {
		auto next = Clock::time_point::max();
		bool any = false;
		shown.clear();
		for (Crtc &c : m.display.crtcs) {
			uint32_t seq;
			auto due = next_vblank(m, c, seq);
			if (due <= now) {
				process_vblank(m, c, seq, due, out);
				any = true;
				if (c.lit())
					shown.push_back(&c);
				due = next_vblank(m, c, seq);
			}
			next = std::min(next, due);
		}
		if (!any)
			return next;
		m.notify();
		for (Crtc *c : shown)
			display_scanout(m, *c);
	}
}

// Whether the next vblanks complete something a program waits for (a flip,
// a wait or an event), which it will answer with its next request.
bool answers_due(const Model &m)
{
	for (const Crtc &c : m.display.crtcs)
		if (c.flip || !c.waits.empty())
			return true;
	return false;
}

// How long before such a vblank the device server starts polling: waking
// its threads costs a few hundred microseconds on a loaded machine.
constexpr auto kAnswerLead = std::chrono::microseconds(500);

void timer_loop(Model &m, VblankTimer &t)
{
	// Wake-ups as close to the due time as the kernel makes them, and ahead
	// of the machine's busy processes, as an interrupt comes: a real-time
	// thread that sleeps between vblanks (where the run may not have one,
	// it keeps its place among the others), above the device server's
	// threads that answer its events.
	prctl(PR_SET_TIMERSLACK, 1UL);
	struct sched_param sp = {};
	sp.sched_priority = 2;
	pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
	std::unique_lock<std::mutex> lk(m.mu);
	for (;;) {
		auto next = run_due(m, Clock::now());
		std::unique_lock<std::mutex> tl(t.mu);
		uint64_t kicks = t.kicks;
		lk.unlock();
		auto woken = [&] { return t.stop || t.kicks != kicks; };
		if (next == Clock::time_point::max()) {
			t.cv.wait(tl, woken); // no CRTC
		} else {
			// Shortly before the vblank: will it complete something a
			// program waits for? (Asked then, as programs queue their next
			// flip or wait after the timer went to sleep.)
			if (!t.cv.wait_until(tl, next - kAnswerLead, woken)) {
				tl.unlock();
				lk.lock();
				bool answers = answers_due(m);
				lk.unlock();
				if (answers)
					server_expect_requests(
						std::chrono::nanoseconds(kAnswerLead).count() + kAnswerWindowNs, false);
				tl.lock();
			}
			t.cv.wait_until(tl, next, woken);
		}
		if (t.stop)
			return;
		tl.unlock();
		lk.lock();
	}
}

// Wakes the timer: a CRTC's next vblank moved (the caller holds m.mu).
void kick(Model &m)
{
	VblankTimer *t = m.display.timer.get();
	if (!t)
		return;
	{
		std::lock_guard<std::mutex> tl(t->mu);
		t->kicks++;
	}
	t->cv.notify_one();
}

void write_reply(drm_wait_vblank &v, uint32_t seq, int64_t ts_us)
{
	v.reply.sequence = seq;
	v.reply.tval_sec = static_cast<long>(ts_us / 1000000);
	v.reply.tval_usec = static_cast<long>(ts_us % 1000000);
}

// How long a blocking wait waits at most.
constexpr auto kWaitTimeout = std::chrono::seconds(3);

// Names blocking waits, so that a waiter finds its own among the CRTC's.
std::atomic<uint64_t> g_next_wait{1};

} // namespace

void display_timer_start(Model &m)
{
	std::lock_guard<std::mutex> lk(m.mu);
	if (m.display.timer)
		return;
	auto now = Clock::now();
	for (Crtc &c : m.display.crtcs) {
		c.counter = m.machine.display.counter_start;
		c.last_vblank = now;
		c.last_ts_us = stamp_us(m, now);
		rebase(m, c);
	}
	auto t = std::make_shared<VblankTimer>();
	m.display.timer = t;
	t->thread = std::thread(timer_loop, std::ref(m), std::ref(*t));
}

void display_timer_stop(Model &m)
{
	std::shared_ptr<VblankTimer> t;
	{
		std::lock_guard<std::mutex> lk(m.mu);
		t = m.display.timer;
	}
	if (!t)
		return;
	{
		std::lock_guard<std::mutex> tl(t->mu);
		t->stop = true;
	}
	t->cv.notify_one();
	if (t->thread.joinable())
		t->thread.join();
	std::lock_guard<std::mutex> lk(m.mu);
	m.display.timer.reset();
}

long display_wait_vblank(DrmReq &r)
{
	Model &m = r.m;
	auto &v = r.rec<drm_wait_vblank>();
	// The type is the caller's word, whatever bits it has: it is read as
	// one and becomes the record's enumeration only once validated.
	uint32_t type;
	memcpy(&type, &v.request.type, sizeof type);
	if (type & ~(_DRM_VBLANK_TYPES_MASK | _DRM_VBLANK_EVENT | _DRM_VBLANK_SECONDARY | _DRM_VBLANK_HIGH_CRTC_MASK))
		return -EINVAL;
	uint32_t high = (type & _DRM_VBLANK_HIGH_CRTC_MASK) >> _DRM_VBLANK_HIGH_CRTC_SHIFT;
	if (high && m.faults.inject(Fault::HighCrtcIgnored))
		high = 0;
	// The high-CRTC field names the CRTC; without it, the secondary bit
	// names the second.
	uint32_t pipe = high ? high : (type & _DRM_VBLANK_SECONDARY) ? 1 : 0;
	if (!m.drm.nodes[drm_file(r.f).node].ours || pipe >= m.display.crtcs.size())
		return -EINVAL;
	Crtc &c = m.display.crtcs[pipe];
	if (!active(c) && !m.faults.inject(Fault::WaitOnOffCrtc))
		return -EINVAL;
	bool relative = type & _DRM_VBLANK_RELATIVE;
	uint32_t target = relative ? c.counter + v.request.sequence : v.request.sequence;
	// The request now names its vblank absolutely: a request interrupted
	// and made again waits for the same one.
	v.request.sequence = target;
	uint32_t absolute = type & ~_DRM_VBLANK_RELATIVE;
	memcpy(&v.request.type, &absolute, sizeof absolute);
	if (!relative && m.faults.inject(Fault::AbsoluteWaitEarly))
		target--;
	if (!relative && m.faults.inject(Fault::AbsoluteWaitLate))
		target++;
	// An event takes its room in the file's event space at the request,
	// however far off its vblank.
	if ((type & _DRM_VBLANK_EVENT) && display_reserve_event(m, r.f.id) != 0)
		return -ENOMEM;
	bool expired = passed(c.counter, target);
	if (expired && !relative && m.faults.inject(Fault::ExpiredWaitBlocks)) {
		target = c.counter + 1;
		expired = false;
	}
	// A vblank already seen is answered at once with the last one.
	if (expired && (type & _DRM_VBLANK_EVENT)) {
		Outbox out;
		vblank_event(m, out, c, r.f.id, v.request.signal, c.last_ts_us);
		out.send(m);
		v.reply.sequence = c.counter;
		return 0;
	}
	if (expired) {
		write_reply(v, c.counter, c.last_ts_us);
		return 0;
	}
	VblankWait w;
	w.file = r.f.id;
	w.target = target;
	if (type & _DRM_VBLANK_EVENT) {
		w.event = true;
		w.user_data = v.request.signal;
		c.waits.push_back(w);
		v.reply.sequence = target;
		return 0;
	}
	if (!m.display.timer)
		return -EBUSY; // no vblank will come, as the kernel's wait times out
	uint64_t id = g_next_wait++;
	w.seq = id;
	c.waits.push_back(w);
	auto find = [&c, id]() -> VblankWait * {
		for (VblankWait &x : c.waits)
			if (x.seq == id)
				return &x;
		return nullptr;
	};
	// The kernel gives a blocking wait up after 3 s, answering with the
	// vblank it has reached.
	auto deadline = Clock::now() + kWaitTimeout;
	int e = drm_block(r, [&] {
		VblankWait *x = find();
		return !x || x->done;
	}, &deadline);
	if (e == -EBADF)
		return e;
	VblankWait *x = find();
	if (!x)
		return -EINTR; // dropped with its file
	bool done = x->done;
	uint32_t seq = x->reply_seq;
	int64_t ts = x->reply_ts_us;
	c.waits.erase(c.waits.begin() + (x - c.waits.data()));
	if (!done && e == -ETIME) {
		write_reply(v, c.counter, c.last_ts_us);
		return -EBUSY;
	}
	if (!done)
		return e ? e : -EINTR;
	write_reply(v, seq, ts);
	return 0;
}

long display_page_flip(DrmReq &r)
{
	Model &m = r.m;
	auto &p = r.rec<drm_mode_crtc_page_flip>();
	if ((p.flags & ~DRM_MODE_PAGE_FLIP_EVENT) || p.reserved)
		return -EINVAL;
	Crtc *c = display_crtc(m.display, p.crtc_id);
	if (!c)
		return -ENOENT;
	// No framebuffer bound: the CRTC is off (a hot-unplug the program has
	// not seen yet, as the kernel puts it).
	if (!c->enabled || c->fb == 0)
		return -EBUSY;
	Framebuffer *fb = display_fb(m.display, p.fb_id);
	if (!fb)
		return -ENOENT;
	Framebuffer *cur = display_fb(m.display, c->fb);
	if (cur && cur->format != fb->format)
		return -EINVAL;
	if (c->x + c->mode.hdisplay > fb->width || c->y + c->mode.vdisplay > fb->height)
		return -ENOSPC;
	// The completion event takes its room in the event space first.
	if ((p.flags & DRM_MODE_PAGE_FLIP_EVENT) && display_reserve_event(m, r.f.id) != 0)
		return -ENOMEM;
	if (c->dpms != DRM_MODE_DPMS_ON && !m.faults.inject(Fault::WaitOnOffCrtc))
		return -EINVAL;
	if (c->flip)
		return -EBUSY;
	auto fl = std::make_unique<PendingFlip>();
	fl->file = r.f.id;
	fl->fb = p.fb_id;
	fl->event = p.flags & DRM_MODE_PAGE_FLIP_EVENT;
	fl->user_data = p.user_data;
	fl->shown = c->fb;
	fl->target = c->counter + 1;
	if (m.faults.inject(Fault::FlipLate))
		fl->target++;
	c->flip = std::move(fl);
	if (m.faults.inject(Fault::FlipImmediate)) {
		Outbox out;
		complete_flip(m, *c, out);
		out.send(m);
	}
	return 0;
}

int display_crtc_on(Ctx &x, Crtc &c)
{
	Model &m = x.m;
	if (m.faults.inject(Fault::CounterResetAtModeset))
		c.counter = 0;
	rebase(m, c);
	if (!m.display.timer)
		return 0;
	kick(m);
	// The first vblank after the request, however late the timer gets to
	// one that was due before it.
	auto asked = Clock::now();
	uint32_t start = c.counter;
	return x.block([&] { return c.counter != start && c.last_vblank >= asked; });
}

int display_crtc_off(Ctx &x, Crtc &c)
{
	Model &m = x.m;
	if (c.flip && m.display.timer) {
		int e = x.block([&] { return !c.flip; });
		if (e)
			return e;
	}
	// Waiting events go out at once, stamped 0: the vblank they wait for
	// will not be seen. Blocking waits return with the last vblank.
	Outbox out;
	end_waits(m, c, out, true, 0);
	out.send(m);
	m.notify();
	return 0;
}

void display_vblank_release(Model &m, File &f)
{
	m.display.events.erase(f.id);
	for (Crtc &c : m.display.crtcs) {
		std::erase_if(c.waits, [&](const VblankWait &w) { return w.file == f.id; });
		if (c.flip && c.flip->file == f.id)
			c.flip.reset();
	}
}

uint64_t display_timestamp_monotonic(Model &m) { return m.machine.display.timestamp_monotonic ? 1 : 0; }

} // namespace emu
