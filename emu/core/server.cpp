#include "core/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <set>
#include <thread>

#include "core/model.h"
#include "core/nodes.h"
#include "shim/channel.h"

namespace emu {

using namespace proto;

namespace {

// Without CPUs to spare, both sides of a channel sleep between requests,
// and a thread woken on another CPU costs tens of microseconds of that
// CPU's time on these machines, against a few on its own: the connection's
// thread then waits for the next request on the CPU its process posts
// from, so that each hand-over is a switch on one CPU. It lets go of the
// CPU for a request that blocks, which must wake wherever it can.
//
// A thread that serves at real-time priority follows its process's CPU
// while the machine has CPUs to spare: woken there, it takes the CPU at
// once and hands it back to its process, the only other thread there. A
// CPU that has gone idle takes a hundred microseconds or more to wake on
// these machines, whereas the poster's CPU is awake. Without CPUs to spare
// it keeps off that CPU instead: after it, a busy process there may get the
// CPU before its process, for milliseconds; elsewhere it preempts whatever
// ordinary thread runs, while its process polls for the reply.
struct Follower {
	cpu_set_t all;
	int cpu = -1;     // the CPU followed, -1: all of the process's
	int avoided = -1; // the CPU kept off, -1: none
	Follower() { sched_getaffinity(0, sizeof all, &all); }
	void to(int want)
	{
		if ((want == cpu && avoided < 0) || (want >= 0 && !CPU_ISSET(want, &all)))
			return;
		cpu_set_t one;
		CPU_ZERO(&one);
		if (want >= 0)
			CPU_SET(want, &one);
		if (sched_setaffinity(0, sizeof all, want >= 0 ? &one : &all) == 0) {
			cpu = want;
			avoided = -1;
		}
	}
	void away(int from)
	{
		if (from < 0 || !CPU_ISSET(from, &all) || CPU_COUNT(&all) < 2) {
			to(-1);
			return;
		}
		if (from == avoided)
			return;
		cpu_set_t rest = all;
		CPU_CLR(from, &rest);
		if (sched_setaffinity(0, sizeof rest, &rest) == 0) {
			cpu = -1;
			avoided = from;
		}
	}
};

// A connection from one process. It is the waiter of the requests it
// serves: a blocked request watches it for the shim giving the request up.
struct Conn final : Waiter {
	int fd = -1;
	pid_t pid = 0;
	uid_t uid = 0;
	int wake = -1;           // eventfd written when state changes
	Channel *chan = nullptr; // the process's shared channel, once attached
	Follower follow;
	// Without a channel: requests read while blocked. With one: descriptors
	// that came ahead of their requests (OP_FD).
	std::deque<std::pair<proto::Request, int>> pending;
	int wait(Model &m, std::unique_lock<std::mutex> &lk, uint64_t seq, const std::function<bool()> &ready,
		 const Clock::time_point *deadline) override;
};

int g_listen = -1;
int g_watch_wake = -1;
std::atomic<bool> g_stop{false};
std::set<Conn *> g_waiters;        // under the model lock
std::map<uint64_t, int> g_watched; // file id -> socket, under the model lock
std::thread g_accept, g_watch;
// The connections' threads, joined at the stop; each sets its done flag as
// it ends so that finished ones are joined as new ones come.
struct ConnThread {
	std::thread t;
	int fd;
	std::atomic<bool> done{false};
	// The connection's channel, mapped until the thread is joined, so that
	// the stop can wake a thread asleep on it.
	std::atomic<Channel *> chan{nullptr};
	size_t chan_size = 0;
	pid_t tid = 0; // the thread's, set before the channel
	// Whether the thread serves at real-time priority (answering a display
	// event): changed together with the thread's policy under policy_mu,
	// by the display timer (raising it) and the thread itself (lowering it).
	std::mutex policy_mu;
	std::atomic<bool> rt{false};
};
std::mutex g_conns_mu;
std::list<ConnThread> g_conns;

bool recv_request(int fd, Request &rq, int &passed, int flags = 0)
{
	struct iovec iov = {&rq, sizeof rq};
	struct msghdr mh;
	memset(&mh, 0, sizeof mh);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof cbuf;
	passed = -1;
	ssize_t n;
	do
		n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC | flags);
	while (n < 0 && errno == EINTR);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
		rq.op = 0;
		errno = EAGAIN;
		return false;
	}
	if (n == 0)
		errno = ECONNRESET;
	if (n <= 0)
		return false;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		int nfd = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
		int fds[4];
		memcpy(fds, CMSG_DATA(c), sizeof(int) * static_cast<size_t>(std::min(nfd, 4)));
		for (int i = 0; i < nfd && i < 4; i++) {
			if (passed < 0)
				passed = fds[i];
			else
				close(fds[i]);
		}
	}
	if (n != static_cast<ssize_t>(sizeof rq) || rq.magic != kMagic) {
		if (passed >= 0)
			close(passed);
		passed = -1;
		rq.op = 0;
	}
	return true;
}

void send_reply(int fd, Reply &rp, int pass)
{
	rp.magic = kMagic;
	struct iovec iov = {&rp, sizeof rp};
	struct msghdr mh;
	memset(&mh, 0, sizeof mh);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
	if (pass >= 0) {
		memset(cbuf, 0, sizeof cbuf);
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof cbuf;
		struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &pass, sizeof(int));
	}
	ssize_t n;
	do
		n = sendmsg(fd, &mh, MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
}

// Serves one request: false when it has no reply (a cancellation that
// found nothing pending). out_fd: a descriptor that goes with the reply.
bool handle(Model &m, Conn &c, Request &rq, int passed, Reply &rp, int &out_fd)
{
	memset(&rp, 0, sizeof rp);
	rp.magic = kMagic;
	rp.seq = rq.seq;
	out_fd = -1;
	long ret;
	{
		std::unique_lock<std::mutex> lk(m.mu);
		Ctx x{m, lk, c.pid, c.uid, rq.seq, &c};
		rq.path[sizeof rq.path - 1] = 0;
		File *f = rq.op == OP_OPEN || rq.op == OP_SUSPEND ? nullptr : m.file(rq.file);
		switch (rq.op) {
		case OP_OPEN:
			ret = passed < 0 ? -EINVAL : node_open(x, rq.path, static_cast<int>(rq.a[0]), passed, rp);
			break;
		case OP_IOCTL:
			ret = !f ? -EBADF
			      : !f->ops->ioctl
				      ? -ENOTTY
				      : f->ops->ioctl(x, *f, static_cast<uint32_t>(rq.a[0]), rq.a[1], rp, out_fd,
						      rq.data,
						      static_cast<uint32_t>(std::min<uint64_t>(rq.a[2], kInlineMax)));
			break;
		case OP_READ:
			ret = !f              ? -EBADF
			      : !f->ops->read ? -EINVAL
					      : f->ops->read(x, *f, rq.a[0], rq.a[1], rq.a[2] != 0);
			break;
		case OP_WRITE:
			ret = !f ? -EBADF : !f->ops->write ? -EINVAL : f->ops->write(x, *f, rq.a[0], rq.a[1]);
			break;
		case OP_PREAD:
			ret = !f ? -EBADF : !f->ops->pread ? -ESPIPE : f->ops->pread(x, *f, rq.a[0], rq.a[1], rq.a[2]);
			break;
		case OP_LSEEK:
			ret = !f ? -EBADF
			      : !f->ops->seek
				      ? -ESPIPE
				      : f->ops->seek(x, *f, static_cast<int64_t>(rq.a[0]), static_cast<int>(rq.a[1]));
			break;
		case OP_MMAP:
			ret = !f ? -EBADF : !f->ops->mmap ? -ENODEV : f->ops->mmap(x, *f, rq.a[0], rq.a[1], rp, out_fd);
			break;
		case OP_SUSPEND: {
			// The machine sleeps whatever its caller does meanwhile.
			Ctx sx{m, lk, c.pid, c.uid, rq.seq, nullptr};
			m.hooks.suspend(sx, static_cast<int>(rq.a[0]));
			ret = 0;
			break;
		}
		case OP_CANCEL: // nothing of it is pending: the request was answered
		case OP_FD:     // a descriptor whose request was left by a long jump
			if (passed >= 0)
				close(passed);
			return false;
		default: ret = -EINVAL;
		}
		rp.ret = ret;
		if (ret < 0 && out_fd >= 0) {
			close(out_fd);
			out_fd = -1;
			rp.action = ACT_NONE;
		}
	}
	if (passed >= 0)
		close(passed);
	return true;
}

// Until when (channel_now_ns) the connections poll for requests that an
// event is about to bring.
std::atomic<uint64_t> g_expect_until{0};

// Whether the machine has CPUs to spare for polling: the runnable tasks
// (the fourth field of /proc/loadavg, an instant count that includes the
// pollers themselves) against the CPUs this process may use, sampled every
// few milliseconds by whichever connection asks first. When every run on
// the machine polls and they outnumber the CPUs, pollers take the CPUs
// their partners need and everybody waits for time slices to end.
bool spare_cpus()
{
	static std::atomic<int64_t> sampled{0};
	static std::atomic<bool> spare{true};
	static const long cpus = [] {
		cpu_set_t set;
		return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
	}();
	int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
	int64_t at = sampled.load(std::memory_order_relaxed);
	constexpr int64_t kPeriodNs = 10 * 1000 * 1000;
	if (now - at < kPeriodNs || !sampled.compare_exchange_strong(at, now))
		return spare.load(std::memory_order_relaxed);
	int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return spare.load(std::memory_order_relaxed);
	char b[128];
	ssize_t n = read(fd, b, sizeof b - 1);
	close(fd);
	long running = 0;
	if (n > 0) {
		b[n] = 0;
		const char *p = b;
		for (int field = 0; field < 3 && p; field++)
			if ((p = strchr(p, ' ')))
				p++;
		if (p)
			running = strtol(p, nullptr, 10);
	}
	spare.store(running <= cpus, std::memory_order_relaxed);
	return running <= cpus;
}

// The display's clients answer its events with requests (the next flip, a
// wait for a vblank that has passed) that they expect back within a
// fraction of a millisecond, also on a machine whose CPUs are all busy:
// there a thread woken by a request waits for a busy process's time slice
// to end, some milliseconds. For the events' answers the connections'
// threads serve at real-time priority (above every ordinary process, below
// the display timer): each is raised by the timer when it sends or is about
// to send events, and lowers itself when it next waits for a request once
// the display has sent none for kAnswerHoldNs: a program busy elsewhere may
// read its event and answer it most of a frame late, and a thread that
// sleeps at real-time priority costs nothing. A real-time thread never
// polls: it would keep every ordinary thread off its CPU, among them the
// display clients of the other machines on the host. Where the machine may
// not use real-time priority (not run as root), the threads poll instead,
// as far as there are CPUs to spare.
constexpr int kAnswerPriority = 1;
constexpr uint64_t kAnswerHoldNs = 100 * 1000 * 1000;
std::atomic<bool> g_rt_refused{false};
// When (channel_now_ns) the display last sent events.
std::atomic<uint64_t> g_events_sent{0};

bool set_policy(pid_t tid, bool rt)
{
	struct sched_param sp = {};
	sp.sched_priority = rt ? kAnswerPriority : 0;
	return sched_setscheduler(tid, rt ? SCHED_FIFO : SCHED_OTHER, &sp) == 0;
}

// Raises a connection's thread to real-time priority: false where it
// could not be.
bool raise_to_answer(ConnThread &ct)
{
	if (g_rt_refused.load(std::memory_order_relaxed))
		return false;
	std::lock_guard<std::mutex> pl(ct.policy_mu);
	if (ct.done)
		return false;
	if (ct.rt.load(std::memory_order_relaxed))
		return true;
	// Marked first, so that a thread polling at the ordinary priority
	// stops before it is raised.
	ct.rt.store(true, std::memory_order_relaxed);
	if (set_policy(ct.tid, true))
		return true;
	ct.rt.store(false, std::memory_order_relaxed);
	if (errno == EPERM)
		g_rt_refused.store(true, std::memory_order_relaxed);
	return false;
}

// Whether the connections serve at real-time priority at `now`.
bool answering(uint64_t now)
{
	return g_expect_until.load(std::memory_order_relaxed) > now ||
	       g_events_sent.load(std::memory_order_relaxed) + kAnswerHoldNs > now;
}

// The thread itself, once its answers are served; not while the display
// has raised it again meanwhile.
void lower_after_answers(ConnThread &ct)
{
	std::lock_guard<std::mutex> pl(ct.policy_mu);
	if (answering(channel_now_ns()))
		return;
	if (set_policy(ct.tid, false))
		ct.rt.store(false, std::memory_order_relaxed);
}

// Maps the memfd of an OP_ATTACH: the channel, or null.
Channel *map_channel(int memfd, uint64_t size)
{
	if (memfd < 0 || size < sizeof(Channel) || size > (1u << 20))
		return nullptr;
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
	if (p == MAP_FAILED)
		return nullptr;
	auto *ch = static_cast<Channel *>(p);
	if (__atomic_load_n(&ch->magic, __ATOMIC_ACQUIRE) != kChannelMagic) {
		munmap(p, size);
		return nullptr;
	}
	return ch;
}

// With a channel, the socket carries only notes: the descriptor that goes
// with a request (OP_FD, sent before the request is posted) and
// cancellations (OP_CANCEL). The request a note is about:
uint64_t note_target(const Request &rq) { return rq.op == OP_CANCEL ? rq.a[0] : rq.seq; }

// Keeps a note about a request after `answered` (every request of the
// channel up to it is answered) and drops the rest: cancellations that came
// after their reply, descriptors of requests left by long jumps.
void keep_note(Conn &c, const Request &rq, int passed, uint64_t answered)
{
	if ((rq.op == OP_FD || rq.op == OP_CANCEL) && note_target(rq) > answered)
		c.pending.emplace_back(rq, passed);
	else if (passed >= 0)
		close(passed);
}

// Reads the notes on the socket without waiting, and drops those about
// requests up to `answered`. False when the process hung up.
bool drain_notes(Conn &c, uint64_t answered)
{
	for (auto it = c.pending.begin(); it != c.pending.end();) {
		if (note_target(it->first) > answered) {
			++it;
			continue;
		}
		if (it->second >= 0)
			close(it->second);
		it = c.pending.erase(it);
	}
	for (;;) {
		Request rq;
		int passed;
		if (!recv_request(c.fd, rq, passed, MSG_DONTWAIT))
			return errno == EAGAIN;
		keep_note(c, rq, passed, answered);
	}
}

// Takes the note of kind op about request seq from those read: whether
// there was one, and its descriptor in *passed (else closed).
bool take_note(Conn &c, uint32_t op, uint64_t seq, int *passed = nullptr)
{
	for (auto it = c.pending.begin(); it != c.pending.end(); ++it) {
		if (it->first.op != op || note_target(it->first) != seq)
			continue;
		if (passed)
			*passed = it->second;
		else if (it->second >= 0)
			close(it->second);
		c.pending.erase(it);
		return true;
	}
	return false;
}

// Serves the requests posted on the connection's channel until the process
// hangs up or the server stops. The thread polls for the next request while
// requests have been coming quickly and the machine has CPUs to spare, and
// otherwise sleeps on the channel, waking now and then to see whether the
// process is still there.
//
// At real-time priority (answering display events) it sleeps until the
// request comes, on or off the CPU its process posts from (Follower).
void serve_channel(Model &m, Conn &c, ConnThread &ct, uint32_t &drained_cancels)
{
	Channel &ch = *c.chan;
	uint64_t served = 0;
	SpinBudget budget;
	const struct timespec kLivenessCheck = {0, 100 * 1000 * 1000};
	for (;;) {
		uint64_t t0 = channel_now_ns();
		uint64_t expect = g_expect_until.load(std::memory_order_relaxed);
		// Past the answers to the display's events, the thread goes back
		// among the machine's other threads.
		if (ct.rt.load(std::memory_order_relaxed) && !answering(t0))
			lower_after_answers(ct);
		bool rt = ct.rt.load(std::memory_order_relaxed);
		bool spare = spare_cpus();
		uint64_t spin;
		if (rt) {
			spin = 0;
			if (spare)
				c.follow.to(ch.cpu);
			else
				c.follow.away(ch.cpu);
		} else {
			spin = budget.allowance(spare);
			if (spare && expect > t0)
				spin = std::max(spin, expect - t0);
		}
		int r = channel_wait(&ch.request_gen, &ch.model_asleep, 1, spin, true, &kLivenessCheck, [&] {
			return __atomic_load_n(&ch.posted, __ATOMIC_ACQUIRE) != served || g_stop.load() ||
			       g_expect_until.load(std::memory_order_relaxed) > expect ||
			       ct.rt.load(std::memory_order_relaxed) != rt;
		});
		if (g_stop)
			return;
		uint32_t cancels = __atomic_load_n(&ch.cancels, __ATOMIC_ACQUIRE);
		if (r != 0 || cancels != drained_cancels) {
			drained_cancels = cancels;
			if (!drain_notes(c, served))
				return;
			if (r != 0)
				continue;
		}
		if (__atomic_load_n(&ch.posted, __ATOMIC_ACQUIRE) == served)
			continue; // woken to poll for requests to come
		budget.took(channel_now_ns() - t0);
		served = __atomic_load_n(&ch.posted, __ATOMIC_ACQUIRE);
		Request rq = ch.rq;
		rq.seq = served;
		int passed = -1;
		if (rq.op == OP_OPEN && drain_notes(c, served - 1))
			take_note(c, OP_FD, served, &passed);
		Reply rp;
		int out_fd;
		if (!handle(m, c, rq, passed, rp, out_fd))
			continue;
		// The descriptor goes first, so that it is there when the shim sees
		// the reply.
		uint32_t with_fd = 0;
		if (out_fd >= 0) {
			send_reply(c.fd, rp, out_fd);
			close(out_fd);
			with_fd = 1;
		}
		rt = ct.rt.load(std::memory_order_relaxed);
		spare = spare_cpus();
		if (!rt)
			c.follow.to(spare ? -1 : ch.cpu);
		ch.rp = rp;
		ch.reply_fd = with_fd;
		ch.reply_poll = rt ? POLL_OWN : spare ? POLL_SHARED : POLL_NONE;
		__atomic_store_n(&ch.answered, served, __ATOMIC_RELEASE);
		channel_publish(&ch.reply_gen, &ch.shim_asleep);
	}
}

void serve(Model &m, ConnThread &ct)
{
	ct.tid = gettid();
	Conn c;
	c.fd = ct.fd;
	struct ucred cr;
	socklen_t len = sizeof cr;
	if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) {
		c.pid = cr.pid;
		c.uid = cr.uid;
	}
	c.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	uint32_t drained_cancels = 0;
	for (;;) {
		if (c.chan) {
			serve_channel(m, c, ct, drained_cancels);
			// What was not answered never will be: the shim may send it
			// again elsewhere.
			__atomic_store_n(&c.chan->closed, 1, __ATOMIC_RELEASE);
			channel_publish(&c.chan->reply_gen, &c.chan->shim_asleep);
			break;
		}
		Request rq;
		int passed;
		if (!c.pending.empty()) {
			rq = c.pending.front().first;
			passed = c.pending.front().second;
			c.pending.pop_front();
		} else if (!recv_request(c.fd, rq, passed)) {
			break;
		}
		if (rq.op == 0)
			continue;
		Reply rp;
		int out_fd;
		if (rq.op == OP_ATTACH) {
			memset(&rp, 0, sizeof rp);
			rp.seq = rq.seq;
			c.chan = map_channel(passed, rq.a[0]);
			if (passed >= 0)
				close(passed);
			rp.ret = c.chan ? 0 : -EINVAL;
			if (c.chan) {
				ct.chan_size = rq.a[0];
				ct.chan.store(c.chan);
			}
			send_reply(c.fd, rp, -1);
			continue;
		}
		if (!handle(m, c, rq, passed, rp, out_fd))
			continue;
		send_reply(c.fd, rp, out_fd);
		if (out_fd >= 0)
			close(out_fd);
	}
	for (auto &p : c.pending)
		if (p.second >= 0)
			close(p.second);
	close(c.wake);
	{
		// The display timer raises no thread that is done.
		std::lock_guard<std::mutex> pl(ct.policy_mu);
		ct.done = true;
	}
}

// The connection's thread has ended: its descriptor and channel go.
void reap(ConnThread &ct)
{
	ct.t.join();
	close(ct.fd);
	if (Channel *ch = ct.chan.exchange(nullptr))
		munmap(ch, ct.chan_size);
}

void accept_loop(Model &m)
{
	for (;;) {
		int fd = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			if (g_stop)
				return;
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		std::lock_guard<std::mutex> lk(g_conns_mu);
		for (auto it = g_conns.begin(); it != g_conns.end();) {
			if (!it->done) {
				++it;
				continue;
			}
			reap(*it);
			it = g_conns.erase(it);
		}
		ConnThread &ct = g_conns.emplace_back();
		ct.fd = fd;
		ct.t = std::thread(serve, std::ref(m), std::ref(ct));
	}
}

// Watches the model's ends of the node sockets: a hang-up is the last close
// of the open file, and a packet on a kernel-log socket is a record.
void watch_loop(Model &m)
{
	std::vector<struct pollfd> pfds;
	std::vector<uint64_t> ids;
	while (!g_stop) {
		pfds.clear();
		ids.clear();
		pfds.push_back({g_watch_wake, POLLIN, 0});
		ids.push_back(0);
		{
			std::lock_guard<std::mutex> lk(m.mu);
			for (auto &[id, s] : g_watched) {
				File *f = m.file(id);
				short ev = POLLRDHUP;
				if (f && f->ops->take_writes)
					ev |= POLLIN;
				pfds.push_back({s, ev, 0});
				ids.push_back(id);
			}
		}
		int r = poll(pfds.data(), pfds.size(), -1);
		if (r < 0)
			continue;
		if (pfds[0].revents) {
			uint64_t v;
			if (read(g_watch_wake, &v, sizeof v) < 0) {
			}
		}
		std::lock_guard<std::mutex> lk(m.mu);
		for (size_t i = 1; i < pfds.size(); i++) {
			if (!pfds[i].revents)
				continue;
			File *f = m.file(ids[i]);
			// Take what the program wrote, also just before it closed.
			if (f && f->ops->take_writes && (pfds[i].revents & (POLLIN | POLLHUP | POLLRDHUP | POLLERR)))
				f->ops->take_writes(m, *f);
			if (pfds[i].revents & (POLLHUP | POLLRDHUP | POLLERR))
				node_release(m, ids[i]);
		}
	}
}

} // namespace

void server_wake_all()
{
	uint64_t one = 1;
	for (Conn *c : g_waiters)
		if (write(c->wake, &one, sizeof one) < 0) {
		}
}

void server_watch_socket(uint64_t file_id, int sock)
{
	g_watched[file_id] = sock;
	uint64_t one = 1;
	if (g_watch_wake >= 0 && write(g_watch_wake, &one, sizeof one) < 0) {
	}
}

void server_unwatch_socket(uint64_t file_id) { g_watched.erase(file_id); }

int Conn::wait(Model &m, std::unique_lock<std::mutex> &lk, uint64_t seq, const std::function<bool()> &ready,
	       const Clock::time_point *deadline)
{
	follow.to(-1);
	g_waiters.insert(this);
	int result = 0;
	// A cancellation read off the socket before the request began.
	bool cancelled_early = chan && take_note(*this, OP_CANCEL, seq);
	for (;;) {
		if (ready())
			break;
		if (cancelled_early) {
			result = -EINTR;
			break;
		}
		// Wake at the deadline or when a started GPU request ends, whichever
		// comes first; anything else that changes state writes the eventfd.
		auto now = Clock::now();
		Clock::time_point until = m.hooks.next_event(m);
		if (deadline) {
			if (*deadline <= now) {
				result = -ETIME;
				break;
			}
			until = std::min(until, *deadline);
		}
		// The wait is also bounded by a short re-check period, so that a
		// state change that reached no eventfd delays a waiter, never
		// strands it.
		constexpr long long kRecheckNs = 10 * 1000 * 1000;
		long long left = kRecheckNs;
		if (until != Clock::time_point::max())
			left = std::min<long long>(
				kRecheckNs, std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count());
		if (left < 0)
			left = 0;
		struct timespec ts;
		ts.tv_sec = static_cast<time_t>(left / 1000000000);
		ts.tv_nsec = static_cast<long>(left % 1000000000);
		struct timespec *tsp = &ts;
		lk.unlock();
		struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
		ppoll(p, 2, tsp, nullptr);
		uint64_t v;
		if (p[1].revents && read(wake, &v, sizeof v) < 0) {
		}
		bool cancelled = false;
		if (p[0].revents & POLLIN) {
			Request rq;
			int passed;
			if (recv_request(fd, rq, passed)) {
				if (rq.op == OP_CANCEL && rq.a[0] == seq)
					cancelled = true;
				else if (chan)
					keep_note(*this, rq, passed, seq - 1);
				else if (rq.op != OP_CANCEL && rq.op != 0)
					pending.emplace_back(rq, passed);
			} else {
				cancelled = true; // the process is gone
			}
		}
		lk.lock();
		if (cancelled && !ready()) {
			result = -EINTR;
			break;
		}
	}
	g_waiters.erase(this);
	return result;
}

int server_start(Model &m, const std::string &path)
{
	g_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (g_listen < 0)
		return -errno;
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof sa);
	sa.sun_family = AF_UNIX;
	if (path.size() >= sizeof sa.sun_path)
		return -ENAMETOOLONG;
	strcpy(sa.sun_path, path.c_str());
	unlink(path.c_str());
	if (bind(g_listen, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(g_listen, 64) != 0)
		return -errno;
	g_watch_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	g_accept = std::thread(accept_loop, std::ref(m));
	g_watch = std::thread(watch_loop, std::ref(m));
	return 0;
}

void server_stop()
{
	g_stop = true;
	if (g_listen >= 0)
		shutdown(g_listen, SHUT_RDWR);
	uint64_t one = 1;
	if (g_watch_wake >= 0 && write(g_watch_wake, &one, sizeof one) < 0) {
	}
	if (g_accept.joinable())
		g_accept.join();
	if (g_watch.joinable())
		g_watch.join();
	// Whatever connection is left is given up: its process is gone or
	// outside the run.
	std::lock_guard<std::mutex> lk(g_conns_mu);
	for (auto &ct : g_conns) {
		shutdown(ct.fd, SHUT_RDWR);
		// A thread asleep on its channel sees the stop at once.
		if (Channel *ch = ct.chan.load()) {
			__atomic_add_fetch(&ch->request_gen, 1, __ATOMIC_SEQ_CST);
			futex_wake(&ch->request_gen);
		}
	}
	for (auto &ct : g_conns)
		reap(ct);
	g_conns.clear();
}

void server_expect_requests(uint64_t ns, bool sent)
{
	uint64_t now = channel_now_ns();
	uint64_t until = now + ns;
	uint64_t at = g_expect_until.load(std::memory_order_relaxed);
	while (at < until && !g_expect_until.compare_exchange_weak(at, until, std::memory_order_relaxed))
		;
	if (sent)
		g_events_sent.store(now, std::memory_order_relaxed);
	bool spare = spare_cpus();
	std::lock_guard<std::mutex> lk(g_conns_mu);
	for (auto &ct : g_conns) {
		Channel *ch = ct.chan.load();
		if (!ch)
			continue;
		// A raised thread sleeps: it wakes at once for the request.
		if (raise_to_answer(ct))
			continue;
		// The threads asleep on their channels start polling now, while
		// the program is still being woken by its event.
		if (spare && __atomic_load_n(&ch->model_asleep, __ATOMIC_SEQ_CST)) {
			__atomic_add_fetch(&ch->request_gen, 1, __ATOMIC_SEQ_CST);
			futex_wake(&ch->request_gen);
		}
	}
}

} // namespace emu
