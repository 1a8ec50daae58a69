// One open file of an owned node (an open file description in the kernel).
#ifndef ZQ70_EMU_CORE_FILE_H
#define ZQ70_EMU_CORE_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace emu {

struct NodeKind;

// What the core keeps of every open file. The node kind's owner keeps its
// own per-file state in priv, which it fills at open and which the core
// never looks inside (the kernel's private_data): the DRM core's file, an
// I2C bus's address, the MSR device's position. It goes with the file.
struct File {
	uint64_t id = 0;
	const NodeKind *ops = nullptr; // the node kind and its operations
	int sock = -1;                 // the model's end of the node socket
	pid_t pid = 0;
	uid_t uid = 0;
	uint64_t order = 0;
	uint64_t kmsg_seq = 0; // the kernel log's next record for this reader
	std::shared_ptr<void> priv;
};

} // namespace emu

#endif
