// The request context: what every handler of the model gets (an ioctl, a
// read, a seek or an mmap look-up on an owned node, a sysfs read or write):
// the model, the caller, the model lock and the request's sequence number,
// and the one way to wait for a condition with the lock released.
#ifndef ZQ70_EMU_CORE_REQUEST_H
#define ZQ70_EMU_CORE_REQUEST_H

#include <sys/types.h>

#include <functional>
#include <mutex>

#include "core/clock.h"

namespace emu {

class Model;

// How a request's caller waits: the device server's connection (which
// also notices the shim giving the request up) or a plain wait on the
// model's condition (sysfs).
struct Waiter {
	// Wait until ready() holds (0), the deadline passes (-ETIME) or the
	// caller gives request seq up (-EINTR); lk is released while waiting.
	virtual int wait(Model &m, std::unique_lock<std::mutex> &lk, uint64_t seq, const std::function<bool()> &ready,
			 const Clock::time_point *deadline) = 0;

      protected:
	~Waiter() = default;
};

struct Ctx {
	Model &m;
	std::unique_lock<std::mutex> &lk; // holds m.mu
	pid_t pid = 0;
	uid_t uid = 0;
	uint64_t seq = 0;
	Waiter *waiter = nullptr; // null: wait on the model's condition
	bool nonblock = false;    // a read of a file opened O_NONBLOCK: it answers EAGAIN rather than wait

	// Blocks until ready() holds; the GPU's finished requests are retired
	// first and at every wake-up.
	int block(const std::function<bool()> &ready, const Clock::time_point *deadline = nullptr);
};

} // namespace emu

#endif
