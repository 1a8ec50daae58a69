// One open file of an owned node (an open file description in the kernel).
#ifndef ZQ70_EMU_CORE_FILE_H
#define ZQ70_EMU_CORE_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>

#include "core/clock.h"

namespace emu {

struct NodeKind;

// A hardware context of a DRM file, as hang accounting sees it.
struct Context {
	uint64_t ban_period = 12; // seconds; 0 never bans
	bool hung = false;
	Clock::time_point last_hang;
	bool banned = false;
};

struct File {
	uint64_t id = 0;
	const NodeKind *ops = nullptr; // the node kind and its operations
	int sock = -1;                 // the model's end of the node socket
	pid_t pid = 0;
	uid_t uid = 0;
	uint64_t order = 0;
	// DRM
	std::map<uint32_t, Context> contexts;
	uint32_t next_ctx = 1;
	// kernel log
	uint64_t kmsg_seq = 0;
	// The node kind's own state of the file, filled by its open; the core
	// never looks inside (the kernel's private_data). It goes with the
	// file.
	std::shared_ptr<void> priv;
};

} // namespace emu

#endif
