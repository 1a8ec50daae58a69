#include "core/request.h"

#include <errno.h>

#include "core/model.h"

namespace emu {

int Ctx::block(const std::function<bool()> &ready, const Clock::time_point *deadline)
{
	m.hooks.retire(m);
	if (ready())
		return 0;
	if (waiter)
		return waiter->wait(m, lk, seq, ready, deadline);
	// No connection to watch: wait on the model's condition, waking at the
	// deadline, when a started GPU request ends, and at least every 10 ms.
	for (;;) {
		m.hooks.retire(m);
		if (ready())
			return 0;
		auto now = Clock::now();
		if (deadline && *deadline <= now)
			return -ETIME;
		auto until = std::min(m.hooks.next_event(m), now + std::chrono::milliseconds(10));
		if (deadline)
			until = std::min(until, *deadline);
		m.changed.wait_until(lk, until);
	}
}

} // namespace emu
