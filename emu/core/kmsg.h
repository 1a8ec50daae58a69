// The machine's kernel log: records with the kernel's semantics, and the
// node kind of /dev/kmsg.
#ifndef ZQ70_EMU_CORE_KMSG_H
#define ZQ70_EMU_CORE_KMSG_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace emu {

class Model;
struct NodeKind;

// "kmsg" of the machine description: the kernel log.
struct KmsgDesc {
	size_t capacity = 1024; // records kept before the oldest is overwritten
};

struct KmsgRecord {
	uint64_t seq;
	int prio;
	uint64_t usec;
	std::string text;
};

struct KmsgState {
	std::deque<KmsgRecord> records;
	uint64_t next = 0; // sequence number of the next record
	uint64_t user_records = 0, kernel_warnings = 0;
};

// The driver or the kernel logs a record (the caller holds the lock).
void kmsg_add(Model &m, int prio, std::string text);
// Takes the records programs wrote into their kernel-log descriptors.
void kmsg_drain(Model &m);

extern const NodeKind kKmsgNode;

} // namespace emu

#endif
