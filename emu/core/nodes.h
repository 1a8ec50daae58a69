// Node kinds: the device nodes the shim owns, each with one table of
// operations, as the kernel's file operations. A new kind of node (the
// console, the MSR device, an I2C bus) is one file with one NodeKind and one
// row of the board's kNodeKinds (machine/board.cpp); the shim recognises its paths by the same
// kind number.
#ifndef ZQ70_EMU_CORE_NODES_H
#define ZQ70_EMU_CORE_NODES_H

#include <cstdint>
#include <string>

#include "core/file.h"
#include "core/request.h"
#include "shim/protocol.h"

namespace emu {

struct NodeKind {
	proto::Kind kind;
	const char *name;
	// Whether path names a node of this kind that the machine has: fills
	// the file's identity and the device number the shim reports (rp.a[1]).
	// -ENOENT: not one of this kind's nodes, or one the machine lacks.
	long (*open)(Ctx &x, File &f, const std::string &path, int flags, proto::Reply &rp);
	// The last close of the open file (before the file goes).
	void (*release)(Model &m, File &f);
	// in/in_len: the caller's record when it came with the request; a
	// record written back goes with the reply (rp.data, rp.a[3]).
	long (*ioctl)(Ctx &x, File &f, uint32_t cmd, uint64_t arg, proto::Reply &rp, int &out_fd, const uint8_t *in,
		      uint32_t in_len);
	long (*read)(Ctx &x, File &f, uint64_t buf, uint64_t count, bool nonblock);
	// A write the model answers (an I2C bus's); null: the write is a
	// packet on the descriptor (take_writes).
	long (*write)(Ctx &x, File &f, uint64_t buf, uint64_t count);
	// A read at an offset (pread); null: ESPIPE.
	long (*pread)(Ctx &x, File &f, uint64_t buf, uint64_t count, uint64_t off);
	long (*seek)(Ctx &x, File &f, int64_t off, int whence);
	// The descriptor that maps [off, off + len) of the node (rp.a[0]: the
	// offset into it).
	long (*mmap)(Ctx &x, File &f, uint64_t off, uint64_t len, proto::Reply &rp, int &out_fd);
	// Packets a program wrote into its descriptor (a write is one record).
	void (*take_writes)(Model &m, File &f);
};

// Opens path (the caller's socket end in sock): the file id, or -errno.
long node_open(Ctx &x, const std::string &path, int flags, int sock, proto::Reply &rp);
// The last descriptor of the file was closed.
void node_release(Model &m, uint64_t file_id);
// Releases the files whose last descriptor is already closed, so that what
// a program sees right after close() is the kernel's answer.
void node_reap_closed(Model &m);

} // namespace emu

#endif
