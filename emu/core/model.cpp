#include "core/model.h"

#include "core/server.h"

namespace emu {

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
