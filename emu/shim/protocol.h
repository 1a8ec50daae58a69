// The wire protocol between the preload shim and the model.
//
// Each process has its own RPC connection (a SOCK_SEQPACKET socket) and,
// once the shim has attached it, a channel: a page of memory the two share,
// which holds the one request in flight and its reply. Requests and replies
// go through the channel; the socket carries the descriptors that go with
// them (OP_FD packets), cancellations, and, on a connection without a
// channel, the records themselves. Descriptors travel as SCM_RIGHTS. The
// records are plain fixed-size structures so that the shim can build them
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
	// Carries the memfd of the process's channel (a0 = its size); the
	// reply comes on the socket, and every later request of the connection
	// goes through the channel.
	OP_ATTACH = 8,
	// On a connection with a channel: the descriptor that goes with request
	// seq (sent before the request is posted), or, as a Reply record, with
	// the reply to seq (sent before the reply is published).
	OP_FD = 9,
	OP_PREAD = 10, // file, a0 = buffer, a1 = count, a2 = offset
	OP_WRITE = 11, // file, a0 = buffer, a1 = count
};

// Node kinds the shim owns.
enum Kind : uint32_t {
	KIND_NONE = 0,
	KIND_DRM = 1,
	KIND_KMSG = 2,
	KIND_TTY = 3,
	KIND_MSR = 4,
	KIND_I2C = 5,
	// A PCI function's memory resource file: the machine's own file, which
	// the shim only marks, so that a read fails as the kernel's does while
	// mapping it works.
	KIND_BAR = 6,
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

// The shared channel. Each side writes only its own half, and each half
// has a 32-bit generation word that the other side sleeps on with a futex
// (shared, not process-private: the two sides are different processes).
//
// Posting (shim): write rq, then posted = rq.seq, then request_gen + 1, then
// wake the model if model_asleep. Answering (model): write rp and
// reply_fd, then answered = rp.seq, then reply_gen + 1, then wake the shim
// if shim_asleep. A sleeper sets its mark, re-checks, and sleeps only while
// the generation it read is still current, so no wake-up is lost.
inline constexpr uint32_t kChannelMagic = 0x7a376368;

// How the shim waits for a reply.
enum ReplyPoll : uint32_t {
	// Sleep at once: the machine has no CPUs to spare for polling.
	POLL_NONE = 0,
	// Poll for a while, letting go of the CPU now and then: the model's
	// thread may need the CPU the poller holds.
	POLL_SHARED = 1,
	// Poll for a while without letting go: the model's thread serves at
	// real-time priority on another CPU, and a poller that yields its CPU
	// to a busy process may not get it back for milliseconds.
	POLL_OWN = 2,
};

struct alignas(64) Channel {
	uint32_t magic;
	// The shim's half.
	alignas(64) uint32_t request_gen;
	uint64_t model_asleep; // written by the model: nonzero while it sleeps
	uint64_t posted;
	uint32_t cancels; // OP_CANCEL packets sent: the model reads them off the socket
	int32_t cpu;      // the CPU the request was posted from
	Request rq;
	// The model's half.
	alignas(64) uint32_t reply_gen;
	uint64_t shim_asleep; // written by the shim: the request whose holder sleeps, 0: none
	uint64_t answered;
	uint32_t reply_fd; // an OP_FD packet with the reply's descriptor is on the socket
	uint32_t closed;   // the model serves the channel no more: what it has not answered it never will
	// How the holder waits for its next reply (ReplyPoll), as the model
	// last answered.
	uint32_t reply_poll;
	Reply rp;
};

} // namespace emu::proto

#endif
