// The wire protocol between the preload shim and the model.
//
// One request record travels from a process to the model on that process's
// own RPC connection (a SOCK_SEQPACKET socket), one reply record comes back.
// Descriptors travel with either record as SCM_RIGHTS. The records are
// plain fixed-size structures so that the shim can build them on the stack
// without allocating.
#ifndef ZQ70_EMU_PROTOCOL_H
#define ZQ70_EMU_PROTOCOL_H

#include <stdint.h>

namespace emu::proto {

inline constexpr uint32_t kMagic = 0x7a37656d;
// Environment variable naming the model's listening socket.
inline constexpr const char *kSocketEnv = "ZQ70_EMU_SOCKET";

enum Op : uint32_t {
	OP_OPEN = 1,    // path, a0 = open flags; carries the model's end of the node socket
	OP_IOCTL = 2,   // file, a0 = request code, a1 = argument address
	OP_READ = 3,    // file, a0 = buffer, a1 = count, a2 = non-blocking
	OP_LSEEK = 4,   // file, a0 = offset, a1 = whence
	OP_MMAP = 5,    // file, a0 = offset, a1 = length; the reply carries a memfd
	OP_CANCEL = 6,  // a0 = sequence number of the request to give up; no reply
	OP_SUSPEND = 7, // a0 = seconds asleep
};

// Node kinds the shim owns.
enum Kind : uint32_t {
	KIND_NONE = 0,
	KIND_DRM = 1,
	KIND_KMSG = 2,
	KIND_TTY = 3,
	KIND_MSR = 4,
	KIND_I2C = 5,
};

// An ioctl record of up to this many bytes travels inside the request and
// the reply, saving the model two copies from and to the caller's memory.
inline constexpr uint32_t kInlineMax = 128;

struct Request {
	uint32_t magic;
	uint32_t op;
	uint64_t seq;
	uint64_t file;
	uint64_t a[4]; // IOCTL: a2 = bytes of the caller's record in data (0: none)
	char path[64];
	uint8_t data[kInlineMax];
};

// What the shim does with a descriptor that comes with a reply, in the
// caller's process, before it returns.
enum Action : uint32_t {
	ACT_NONE = 0,
	// Store the received descriptor's number as an s32 at argument + a0;
	// a1 nonzero: keep close-on-exec set.
	ACT_FD_AT = 1,
	// Map the received memfd shared, read-write, a2 bytes from offset a1,
	// and store the address as a u64 at argument + a0.
	ACT_MAP_AT = 2,
};

struct Reply {
	uint32_t magic;
	uint32_t action;
	uint64_t seq;
	int64_t ret;   // >= 0 success, else -errno
	uint64_t a[4]; // OPEN: a0 = kind, a1 = device number (major << 8 | minor style, see shim);
	               // IOCTL: a3 = bytes of the record in data to store at the argument
	uint8_t data[kInlineMax];
};

} // namespace emu::proto

#endif
