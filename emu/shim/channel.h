// Waiting on the shared channel (protocol.h), the same on both sides: poll
// the other side's half for a bounded time, then sleep on its generation
// word with a futex. Header-only, allocation-free and lock-free, since the
// shim uses it inside signal handlers.
#ifndef ZQ70_EMU_CHANNEL_H
#define ZQ70_EMU_CHANNEL_H

#include <errno.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace emu::proto {

inline uint64_t channel_now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Shared futexes: the words live in a memfd that two processes map.
inline long futex_wait(uint32_t *word, uint32_t expected, const struct timespec *timeout)
{
	return syscall(SYS_futex, word, FUTEX_WAIT, expected, timeout, nullptr, 0);
}

inline void futex_wake(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0); }

// Makes what this side wrote visible (the data first, then the generation),
// waking the other side if it sleeps. The full barrier of the increment
// orders it before the read of the sleeper's mark, as the sleeper orders
// setting its mark before reading the generation.
inline void channel_publish(uint32_t *gen, const uint64_t *asleep)
{
	__atomic_add_fetch(gen, 1, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(asleep, __ATOMIC_SEQ_CST))
		futex_wake(gen);
}

// How long to poll before sleeping, adapted to what the waits have been
// taking: a reply that comes within the window keeps it whole, one that
// comes later halves it, down to a floor at which polling costs little.
// Waking a sleeping thread costs tens of microseconds on the machines this
// runs on, a reply of a small request a few: polling pays only while
// replies come quickly and there are CPUs to spare for it.
//
// A partner that serves at real-time priority on another CPU (own) answers
// in the time it takes to wake there, some hundreds of microseconds on an
// idle or busy machine: against it the window is kOwnScale times as long,
// since a poller that sleeps instead is woken behind the busy processes.
struct SpinBudget {
	static constexpr uint64_t kMaxNs = 100000;
	static constexpr uint64_t kMinNs = 2000;
	static constexpr uint64_t kOwnScale = 5;
	uint64_t ns = kMaxNs;

	uint64_t allowance(bool poll, bool own = false) const { return poll ? ns * (own ? kOwnScale : 1) : 0; }
	void took(uint64_t wait_ns, bool own = false)
	{
		if (wait_ns <= kMaxNs * (own ? kOwnScale : 1))
			ns = kMaxNs;
		else if (ns / 2 >= kMinNs)
			ns /= 2;
		else
			ns = kMinNs;
	}
};

// Waits until done(): polls for spin_ns, then sleeps on *gen (the other
// side's generation word), marking *asleep with token (nonzero) to have the
// other side wake it. A poller that may share its CPU with its partner
// (yield) lets go of it now and then. The mark is taken back only if it is
// still ours: a wait that a signal handler interrupted, and whose channel
// the handler's own request took over, must not unmark the next holder's
// sleep when it resumes. Returns 0 once done() holds, EINTR when a signal handler ran
// during the sleep (an untimed sleep is restarted by the kernel instead when
// the handler has SA_RESTART), ETIMEDOUT after timeout.
template <typename Done>
int channel_wait(uint32_t *gen, uint64_t *asleep, uint64_t token, uint64_t spin_ns, bool yield,
		 const struct timespec *timeout, Done done)
{
	uint64_t until = 0;
	for (unsigned i = 0;; i++) {
		uint32_t g = __atomic_load_n(gen, __ATOMIC_ACQUIRE);
		if (done())
			return 0;
		if (spin_ns) {
			if ((i & 31) == 0) {
				// A poller must not keep its partner off a CPU they share.
				if (yield)
					sched_yield();
				uint64_t now = channel_now_ns();
				if (!until)
					until = now + spin_ns;
				else if (now >= until)
					spin_ns = 0;
			}
			__builtin_ia32_pause();
			continue;
		}
		__atomic_store_n(asleep, token, __ATOMIC_SEQ_CST);
		long r = 0;
		if (!done() && __atomic_load_n(gen, __ATOMIC_SEQ_CST) == g)
			r = futex_wait(gen, g, timeout);
		int e = errno;
		__atomic_compare_exchange_n(asleep, &token, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
		if (r < 0 && (e == EINTR || e == ETIMEDOUT))
			return e;
	}
}

} // namespace emu::proto

#endif
