/*
 * Sets up the subsystems' state, logs two boot records, and gives handlers file look-up, log time
 * and wake-ups.
 */
#include "core/model.h"

#include <cstdio>

#include "core/server.h"

namespace emu {

Model::Model(Machine m) : machine(std::move(m))
{
	drm_init(*this);
	power_init(*this);
	display_init(*this);
	kmsg_add(*this, 5, "Linux version 6.1.0 (emulated machine " + machine.name + ")");
	char id[16];
	snprintf(id, sizeof id, "%04x", machine.gpu.device_id);
	kmsg_add(*this, 6, std::string("zq70 0000:00:02.0: initialised, device id 0x") + id);
}

Model::~Model()
{
	display_timer_stop(*this);
	gpu_stop(*this);
}

uint64_t Model::usec_now() const
{
	// The machine has been up for a while before the run starts.
	return 5000000 + static_cast<uint64_t>(
				 std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

File *Model::file(uint64_t id)
{
	auto it = files.find(id);
	return it == files.end() ? nullptr : it->second.get();
}

void Model::notify()
{
	// Waiters without a connection sleep on the condition, those with one in ppoll on an eventfd,
	// so both need waking.
	changed.notify_all();
	server_wake_all();
}

} // namespace emu
