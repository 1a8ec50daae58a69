// libzq70emu.so: the preload shim that gives a program the emulated
// machine's device nodes.
//
// The shim owns /dev/dri/card*, /dev/dri/renderD*, /dev/kmsg, /dev/tty0,
// /dev/cpu/*/msr and /dev/i2c-*. An owned descriptor is one end of a socket
// pair whose other end the model holds, so poll, fork, dup and close-on-exec
// behave natively and the model sees the last close as a hang-up. Requests
// on owned descriptors go to the model through memory the process shares
// with it (a channel on the process's RPC connection); the model reads and
// writes the caller's memory itself, except for small records, which travel
// with the request and its reply.
//
// Rules this file keeps: nothing here allocates, nothing writes to standard
// output, and no state is left half-updated by a signal handler that
// long-jumps out of a request (every table entry is published by one store,
// and a request abandoned by a jump is recognised later by its sequence
// number).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "shim/channel.h"
#include "shim/protocol.h"

using namespace emu::proto;

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- the C library's own entry points -------------------------------------

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat2_fn = int (*)(int, const char *, int);
using close_fn = int (*)(int);
using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using pread_fn = ssize_t (*)(int, void *, size_t, off_t);
using lseek_fn = off_t (*)(int, off_t, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using mmap_fn = void *(*)(void *, size_t, int, int, int, off_t);
using fstat_fn = int (*)(int, struct stat *);
using fstatat_fn = int (*)(int, const char *, struct stat *, int);
using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using fcntl_fn = int (*)(int, int, ...);
using fopen_fn = FILE *(*)(const char *, const char *);
using fclose_fn = int (*)(FILE *);
using sigaltstack_fn = int (*)(const stack_t *, stack_t *);
using close_range_fn = int (*)(unsigned, unsigned, int);
using closefrom_fn = void (*)(int);

struct Real {
	open_fn open, open64;
	openat_fn openat, openat64;
	open2_fn open_2, open64_2;
	openat2_fn openat_2, openat64_2;
	close_fn close;
	read_fn read;
	write_fn write;
	pread_fn pread, pread64;
	lseek_fn lseek, lseek64;
	ioctl_fn ioctl;
	mmap_fn mmap, mmap64;
	fstat_fn fstat, fstat64;
	fstatat_fn fstatat, fstatat64;
	dup_fn dup;
	dup2_fn dup2;
	dup3_fn dup3;
	fcntl_fn fcntl;
	fopen_fn fopen, fopen64;
	fclose_fn fclose;
	sigaltstack_fn sigaltstack;
	close_range_fn close_range;
	closefrom_fn closefrom;
};

Real real;
bool resolved;

template <typename T>
void sym(T &slot, const char *name)
{
	slot = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

void resolve()
{
	if (__atomic_load_n(&resolved, __ATOMIC_ACQUIRE))
		return;
	sym(real.open, "open");
	sym(real.open64, "open64");
	sym(real.openat, "openat");
	sym(real.openat64, "openat64");
	sym(real.open_2, "__open_2");
	sym(real.open64_2, "__open64_2");
	sym(real.openat_2, "__openat_2");
	sym(real.openat64_2, "__openat64_2");
	sym(real.close, "close");
	sym(real.read, "read");
	sym(real.write, "write");
	sym(real.pread, "pread");
	sym(real.pread64, "pread64");
	sym(real.lseek, "lseek");
	sym(real.lseek64, "lseek64");
	sym(real.ioctl, "ioctl");
	sym(real.mmap, "mmap");
	sym(real.mmap64, "mmap64");
	sym(real.fstat, "fstat");
	sym(real.fstat64, "fstat64");
	sym(real.fstatat, "fstatat");
	sym(real.fstatat64, "fstatat64");
	sym(real.dup, "dup");
	sym(real.dup2, "dup2");
	sym(real.dup3, "dup3");
	sym(real.fcntl, "fcntl");
	sym(real.fopen, "fopen");
	sym(real.fopen64, "fopen64");
	sym(real.fclose, "fclose");
	sym(real.sigaltstack, "sigaltstack");
	sym(real.close_range, "close_range");
	sym(real.closefrom, "closefrom");
	__atomic_store_n(&resolved, true, __ATOMIC_RELEASE);
}

// ---- owned descriptors ----------------------------------------------------

// One entry per descriptor number, cleared wherever the program closes or
// replaces a descriptor through the C library (close, fclose, close_range,
// closefrom, the dup family). A descriptor closed past all of them (a raw
// system call) is caught where the model no longer knows its file, and
// wherever the socket's identity is at hand anyway (fstat): the entry
// remembers the socket it was made for (same inode).
struct Entry {
	uint32_t kind; // written last when an entry is made, first when cleared
	uint32_t pad;
	uint64_t file = 0;
	uint64_t ino;
	uint64_t dev;
	uint64_t rdev; // what fstat reports: makedev(major, minor)
};

constexpr int kMaxFd = 65536;
Entry table[kMaxFd];

char sock_path[108];
bool have_model;

uint32_t owned_kind(int fd, uint64_t *file)
{
	if (fd < 0 || fd >= kMaxFd)
		return KIND_NONE;
	uint32_t kind = __atomic_load_n(&table[fd].kind, __ATOMIC_ACQUIRE);
	if (kind != KIND_NONE && file)
		*file = table[fd].file;
	return kind;
}

void set_entry(int fd, uint32_t kind, uint64_t file, uint64_t rdev)
{
	if (fd < 0 || fd >= kMaxFd)
		return;
	struct stat st;
	if (real.fstat(fd, &st) != 0)
		return;
	__atomic_store_n(&table[fd].kind, KIND_NONE, __ATOMIC_RELEASE);
	table[fd].file = file;
	table[fd].ino = st.st_ino;
	table[fd].dev = st.st_dev;
	table[fd].rdev = rdev;
	__atomic_store_n(&table[fd].kind, kind, __ATOMIC_RELEASE);
}

void clear_entry(int fd)
{
	if (fd >= 0 && fd < kMaxFd)
		__atomic_store_n(&table[fd].kind, KIND_NONE, __ATOMIC_RELEASE);
}

// Whether st (of descriptor fd) is the socket fd's entry was made for;
// clears an entry that has outlived its socket.
bool entry_matches(int fd, const struct stat &st)
{
	if (fd < 0 || fd >= kMaxFd || __atomic_load_n(&table[fd].kind, __ATOMIC_ACQUIRE) == KIND_NONE)
		return false;
	if (st.st_ino == table[fd].ino && st.st_dev == table[fd].dev)
		return true;
	clear_entry(fd);
	return false;
}

// After the model answered EBADF for an owned descriptor: whether the entry
// is still the descriptor's (else it is cleared, and the call is the C
// library's).
bool entry_current(int fd)
{
	struct stat st;
	if (real.fstat(fd, &st) == 0 && entry_matches(fd, st))
		return true;
	clear_entry(fd);
	return false;
}

void copy_entry(int from, int to)
{
	if (from < 0 || from >= kMaxFd || to < 0 || to >= kMaxFd)
		return;
	uint32_t kind = __atomic_load_n(&table[from].kind, __ATOMIC_ACQUIRE);
	if (kind == KIND_NONE) {
		clear_entry(to);
		return;
	}
	set_entry(to, kind, table[from].file, table[from].rdev);
}

bool digits(const char *s, const char *end_expected)
{
	if (*s < '0' || *s > '9')
		return false;
	while (*s >= '0' && *s <= '9')
		s++;
	return strcmp(s, end_expected) == 0;
}

// The paths of the nodes the shim owns, one row a node kind: a literal
// absolute path, or a prefix, a decimal number and a suffix. Only these
// literal paths are owned; every other path is the C library's.
struct OwnedPath {
	const char *prefix;
	bool number;
	const char *suffix;
};
constexpr OwnedPath kOwnedPaths[] = {
	{"/dev/dri/card", true, ""},    // KIND_DRM
	{"/dev/dri/renderD", true, ""}, // KIND_DRM
	{"/dev/kmsg", false, ""},       // KIND_KMSG
	{"/dev/tty0", false, ""},       // KIND_TTY
	{"/dev/cpu/", true, "/msr"},    // KIND_MSR
	{"/dev/i2c-", true, ""},        // KIND_I2C
};

// A memory BAR's resource file of the machine's PCI functions
// (".../resourceN", ".../resourceN_wc" under /sys).
bool bar_path(const char *path)
{
	if (!path || strncmp(path, "/sys/", 5) != 0)
		return false;
	const char *base = strrchr(path, '/') + 1;
	if (strncmp(base, "resource", 8) != 0)
		return false;
	return digits(base + 8, "") || digits(base + 8, "_wc");
}

bool owned_path(const char *path)
{
	if (!path)
		return false;
	for (const OwnedPath &o : kOwnedPaths) {
		size_t n = strlen(o.prefix);
		if (strncmp(path, o.prefix, n) != 0)
			continue;
		if (!o.number ? strcmp(path + n, o.suffix) == 0 : digits(path + n, o.suffix))
			return true;
	}
	return false;
}

// Which requests of an owned descriptor go to the model, by node kind; the
// rest are the socket's own (a write to the kernel log is one packet, one
// record).
struct KindOps {
	bool read, seek, mmap, pread, write;
};

KindOps kind_ops(uint32_t kind)
{
	switch (kind) {
	case KIND_DRM: return {false, false, true, false, false};
	case KIND_KMSG: return {true, true, false, false, false};
	case KIND_MSR: return {true, true, false, true, false};
	case KIND_I2C: return {true, false, false, false, true};
	default: return {false, false, false, false, false};
	}
}

// ---- the RPC connection ---------------------------------------------------

// The process's connection and its channel (protocol.h), set up at the
// first request and again after fork. A request takes them by claiming
// chan_owner; one that finds them held (by another thread, or by the
// request its signal handler interrupted) goes on a connection of its own
// with the records on the socket, as every request does when no channel can
// be set up.
int rpc_fd = -1;
Channel *chan;
size_t chan_size;
uint64_t rpc_ino; // rpc_fd's socket, told apart from a descriptor that took its number
bool rpc_lost;    // the program closed or replaced rpc_fd
uint64_t seq_counter;
uint64_t chan_owner; // sequence number of the request holding the channel; 0: free
uintptr_t chan_owner_thread;
pid_t self_pid;
SpinBudget reply_spin; // how long the channel's holder polls for its reply

uint64_t next_seq() { return __atomic_add_fetch(&seq_counter, 1, __ATOMIC_RELAXED); }

uintptr_t this_thread() { return static_cast<uintptr_t>(pthread_self()); }

// Replies that a request from a signal handler took off the channel for the
// request of the same thread that held it: the one it interrupted, or one
// left by a long jump, which never collects it (the oldest goes when the
// mailbox is full). A slot is reserved with kBusy while it is written or
// read.
struct Slot {
	uint64_t seq; // written last
	Reply reply;
	int fd;
};
constexpr int kSlots = 4;
constexpr uint64_t kBusy = ~0ull;
Slot mailbox[kSlots];

bool take_mail(uint64_t seq, Reply &rp, int *fd)
{
	for (auto &m : mailbox) {
		uint64_t want = seq;
		if (__atomic_compare_exchange_n(&m.seq, &want, kBusy, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
			rp = m.reply;
			*fd = m.fd;
			__atomic_store_n(&m.seq, 0, __ATOMIC_RELEASE);
			return true;
		}
	}
	return false;
}

void put_mail(const Reply &rp, int fd)
{
	for (int round = 0; round < 2; round++) {
		// First a free slot, then the oldest.
		Slot *oldest = nullptr;
		for (auto &m : mailbox) {
			uint64_t s = __atomic_load_n(&m.seq, __ATOMIC_ACQUIRE);
			if (s != kBusy && (!oldest || s < __atomic_load_n(&oldest->seq, __ATOMIC_RELAXED)))
				oldest = &m;
		}
		if (!oldest)
			continue;
		uint64_t s = __atomic_load_n(&oldest->seq, __ATOMIC_ACQUIRE);
		if (s == kBusy ||
		    !__atomic_compare_exchange_n(&oldest->seq, &s, kBusy, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			continue;
		if (s && oldest->fd >= 0)
			real.close(oldest->fd);
		oldest->reply = rp;
		oldest->fd = fd;
		__atomic_store_n(&oldest->seq, rp.seq, __ATOMIC_RELEASE);
		return;
	}
	if (fd >= 0)
		real.close(fd);
}

int connect_model()
{
	if (!have_model)
		return -1;
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (s < 0)
		return -1;
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof(sa));
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, sock_path, sizeof(sa.sun_path) - 1);
	while (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
		if (errno == EINTR)
			continue;
		int e = errno;
		real.close(s);
		errno = e;
		return -1;
	}
	// Keep the connection out of the range programs use for their own
	// descriptors.
	int high = real.fcntl(s, F_DUPFD_CLOEXEC, 1000);
	if (high >= 0) {
		real.close(s);
		s = high;
	}
	return s;
}

void after_fork_child()
{
	// The child must never see its parent's replies: it sets up a
	// connection and channel of its own at its first request.
	if (rpc_fd >= 0 && !rpc_lost)
		real.close(rpc_fd);
	rpc_fd = -1;
	rpc_lost = false;
	Channel *c = chan;
	chan = nullptr;
	if (c)
		munmap(c, chan_size);
	chan_owner = 0;
	for (auto &m : mailbox) {
		if (m.seq && m.seq != kBusy && m.fd >= 0)
			real.close(m.fd);
		m.seq = 0;
	}
	self_pid = getpid();
	reply_spin = SpinBudget();
}

// Sends rq; with inl_len, the caller's record at inl_src goes into its data,
// copied by the kernel (a bad pointer fails the send with EFAULT).
bool send_all(int s, const Request &rq, int pass_fd, const void *inl_src = nullptr, size_t inl_len = 0)
{
	constexpr size_t head = offsetof(Request, data);
	char *base = reinterpret_cast<char *>(const_cast<Request *>(&rq));
	struct iovec iov[3] = {{base, sizeof(rq)}, {nullptr, 0}, {nullptr, 0}};
	int n_iov = 1;
	if (inl_len) {
		iov[0].iov_len = head;
		iov[1] = {const_cast<void *>(inl_src), inl_len};
		iov[2] = {base + head + inl_len, sizeof(rq) - head - inl_len};
		n_iov = 3;
	}
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = iov;
	mh.msg_iovlen = n_iov;
	alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
	if (pass_fd >= 0) {
		memset(cbuf, 0, sizeof(cbuf));
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof(cbuf);
		struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
	}
	for (;;) {
		ssize_t n = sendmsg(s, &mh, MSG_NOSIGNAL);
		if (n == static_cast<ssize_t>(sizeof(rq)))
			return true;
		if (n < 0 && errno == EINTR)
			continue;
		return false;
	}
}

// A packet with no reply: a cancellation of seq, or the descriptor that
// goes with request seq.
bool send_note(int s, uint32_t op, uint64_t seq, int pass_fd = -1)
{
	Request rq;
	memset(&rq, 0, sizeof(rq));
	rq.magic = kMagic;
	rq.op = op;
	rq.seq = op == OP_CANCEL ? next_seq() : seq;
	rq.a[0] = seq;
	return send_all(s, rq, pass_fd);
}

// -1: error (errno), 0: nothing (EINTR or time-out, errno says which), 1: a reply.
int recv_reply(int s, Reply &rp, int *fd, int flags)
{
	struct iovec iov = {&rp, sizeof(rp)};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	*fd = -1;
	ssize_t n = recvmsg(s, &mh, flags | MSG_CMSG_CLOEXEC);
	if (n < 0)
		return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
	if (n == 0) {
		errno = ECONNRESET;
		return -1;
	}
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
			memcpy(fd, CMSG_DATA(c), sizeof(int));
	if (n != static_cast<ssize_t>(sizeof(rp)) || rp.magic != kMagic) {
		if (*fd >= 0)
			real.close(*fd);
		*fd = -1;
		errno = EPROTO;
		return -1;
	}
	return 1;
}

// Wait on s (a connection without a channel) for the reply to seq. A signal
// whose handler was installed without SA_RESTART makes the model give the
// request up (it answers as the kernel does for an interrupted request): a
// blocking receive is restarted by the kernel after a handler with
// SA_RESTART and interrupted by any other, exactly as the kernel treats an
// interruptible DRM request.
bool wait_reply(int s, uint64_t seq, Reply &rp, int *fd)
{
	bool cancelled = false;
	for (;;) {
		int r = recv_reply(s, rp, fd, 0);
		if (r < 0)
			return false;
		if (r == 0) {
			if (errno == EINTR && !cancelled)
				cancelled = send_note(s, OP_CANCEL, seq);
			continue;
		}
		if (rp.seq == seq)
			return true;
		// A stale reply: its request was left by a long jump.
		if (*fd >= 0)
			real.close(*fd);
	}
}

// The caller's ioctl record, when it travels with the request.
struct Record {
	const void *at = nullptr;
	size_t len = 0;
	bool back = false; // the kernel writes it back
	// Set by rpc: the record went through the channel, so it is known to be
	// writable where it is written back.
	bool checked = false;
};

extern "C" void *__libc_stack_end;
// This thread's alternate signal stack, as the program last set it
// (sigaltstack is interposed below).
__thread uintptr_t alt_lo __attribute__((tls_model("initial-exec")));
__thread uintptr_t alt_hi __attribute__((tls_model("initial-exec")));
uintptr_t main_stack_max; // the main thread's stack limit

// Whether [p, p + n) lies on this thread's stack between the stack pointer
// and the stack's top, which is always mapped and writable. A thread's
// descriptor sits at the top of its stack; the main thread's stack ends
// just above where the program started. Ioctl records are nearly always
// locals of the caller's last few frames, so only those are looked at.
bool on_stack(const void *p, size_t n)
{
	constexpr uintptr_t kThreadStackMax = 1ull << 30, kNear = 256 << 10;
	uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
	uintptr_t a = reinterpret_cast<uintptr_t>(p);
	uintptr_t top = static_cast<uintptr_t>(pthread_self());
	if (alt_hi && sp >= alt_lo && sp < alt_hi) {
		// A signal handler on the thread's alternate stack: only that
		// stack above its stack pointer is known to be mapped.
		top = alt_hi;
	} else if (!(sp < top && top - sp <= kThreadStackMax)) {
		top = reinterpret_cast<uintptr_t>(__libc_stack_end);
		if (!(sp < top && top - sp <= main_stack_max))
			return false;
	}
	return a >= sp && a - sp < kNear && n <= top - a;
}

// Copies the caller's record into the request as the kernel's copy from
// user space does, never faulting on a pointer the caller cannot use: false
// then, and the request goes without it (the model answers EFAULT from its
// own copy). A record written back must be writable too, so that the copy
// back cannot fault either.
bool copy_record(void *dst, const Record &rec)
{
	if (on_stack(rec.at, rec.len)) {
		memcpy(dst, rec.at, rec.len);
		return true;
	}
	struct iovec here = {dst, rec.len}, there = {const_cast<void *>(rec.at), rec.len};
	ssize_t n = static_cast<ssize_t>(rec.len);
	if (!rec.back)
		return process_vm_readv(self_pid, &here, 1, &there, 1, 0) == n;
	// Written onto itself: one call proves it readable and writable.
	if (process_vm_writev(self_pid, &there, 1, &there, 1, 0) != n)
		return false;
	memcpy(dst, rec.at, rec.len);
	return true;
}

bool channel_usable() { return chan && !rpc_lost && !__atomic_load_n(&chan->closed, __ATOMIC_ACQUIRE); }

// Gives up a connection the model no longer serves or the program took
// from us. The mapping stays (a page per reconnection, which is rare), since
// another thread may be looking at it.
void drop_connection()
{
	struct stat st;
	if (rpc_fd >= 0 && !rpc_lost && real.fstat(rpc_fd, &st) == 0 && st.st_ino == rpc_ino)
		real.close(rpc_fd);
	rpc_fd = -1;
	rpc_lost = false;
	__atomic_store_n(&chan, nullptr, __ATOMIC_RELEASE);
}

// Opens the process's connection and attaches a channel to it: a memfd the
// shim maps and passes to the model, which maps it too.
bool attach()
{
	int s = connect_model();
	if (s < 0)
		return false;
	size_t size = (sizeof(Channel) + 4095) & ~static_cast<size_t>(4095);
	int mfd = memfd_create("zq70-emu-channel", MFD_CLOEXEC);
	void *p = MAP_FAILED;
	if (mfd >= 0 && ftruncate(mfd, static_cast<off_t>(size)) == 0)
		p = real.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
	bool ok = p != MAP_FAILED;
	if (ok) {
		static_cast<Channel *>(p)->magic = kChannelMagic;
		Request rq;
		memset(&rq, 0, sizeof(rq));
		rq.magic = kMagic;
		rq.op = OP_ATTACH;
		rq.seq = next_seq();
		rq.a[0] = size;
		Reply rp;
		int fd = -1, r = 0;
		ok = send_all(s, rq, mfd);
		while (ok && (r = recv_reply(s, rp, &fd, 0)) == 0) {
		}
		if (fd >= 0)
			real.close(fd);
		ok = ok && r == 1 && rp.seq == rq.seq && rp.ret == 0;
	}
	if (mfd >= 0)
		real.close(mfd);
	struct stat st;
	if (!ok || real.fstat(s, &st) != 0) {
		if (p != MAP_FAILED)
			munmap(p, size);
		real.close(s);
		return false;
	}
	rpc_ino = st.st_ino;
	rpc_fd = s;
	rpc_lost = false;
	chan_size = size;
	__atomic_store_n(&chan, static_cast<Channel *>(p), __ATOMIC_RELEASE);
	return true;
}

// The descriptor that came on the socket with the reply to seq, or -1;
// those of replies whose requests were left by long jumps are closed.
int take_reply_fd(uint64_t seq)
{
	for (;;) {
		Reply r;
		int fd;
		if (recv_reply(rpc_fd, r, &fd, MSG_DONTWAIT) != 1)
			return -1;
		if (r.seq == seq)
			return fd;
		if (fd >= 0)
			real.close(fd);
	}
}

// Takes the channel for request seq.
bool claim(uint64_t seq)
{
	uint64_t o = 0;
	if (__atomic_compare_exchange_n(&chan_owner, &o, seq, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		__atomic_store_n(&chan_owner_thread, this_thread(), __ATOMIC_RELAXED);
		return true;
	}
	// Held by a request of this thread whose reply has come: one left by a
	// long jump, or the one our signal handler interrupted. Keep the reply
	// for it and take the channel. (The reply is read first: its holder
	// wrote its thread before posting, so the thread read after it is
	// current.)
	Channel *c = __atomic_load_n(&chan, __ATOMIC_ACQUIRE);
	if (!c)
		return false;
	uint64_t answered = __atomic_load_n(&c->answered, __ATOMIC_ACQUIRE);
	o = __atomic_load_n(&chan_owner, __ATOMIC_ACQUIRE);
	if (!o || answered != o || __atomic_load_n(&chan_owner_thread, __ATOMIC_RELAXED) != this_thread())
		return false;
	Reply r = c->rp;
	int fd = c->reply_fd ? take_reply_fd(o) : -1;
	if (!__atomic_compare_exchange_n(&chan_owner, &o, seq, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		if (fd >= 0)
			real.close(fd);
		return false;
	}
	put_mail(r, fd);
	return true;
}

// Issues rq on the channel, which the caller holds. 1: answered; 0: the
// channel is gone and the request was not executed (the channel is still
// held); -1: the model cannot be reached.
int channel_rpc(Request &rq, Reply &rp, int *fd, int pass_fd, Record *rec)
{
	Channel &ch = *chan;
	const uint64_t seq = rq.seq;
	memcpy(&ch.rq, &rq, offsetof(Request, data));
	if (rec && rec->len) {
		rec->checked = copy_record(ch.rq.data, *rec);
		ch.rq.a[2] = rec->checked ? rec->len : 0;
	}
	// A descriptor the request passes goes ahead of it.
	if (pass_fd >= 0 && !send_note(rpc_fd, OP_FD, seq, pass_fd))
		return 0;
	ch.cpu = sched_getcpu();
	// Only the holder sleeps on the replies: a mark still there is one a
	// long jump left.
	__atomic_store_n(&ch.shim_asleep, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&ch.posted, seq, __ATOMIC_RELEASE);
	channel_publish(&ch.request_gen, &ch.model_asleep);
	auto done = [&] {
		return __atomic_load_n(&ch.answered, __ATOMIC_ACQUIRE) == seq ||
		       __atomic_load_n(&chan_owner, __ATOMIC_ACQUIRE) != seq ||
		       __atomic_load_n(&ch.closed, __ATOMIC_ACQUIRE);
	};
	uint64_t t0 = channel_now_ns();
	bool cancelled = false;
	const uint32_t how = __atomic_load_n(&ch.reply_poll, __ATOMIC_RELAXED);
	while (channel_wait(&ch.reply_gen, &ch.shim_asleep, seq,
			    reply_spin.allowance(how != POLL_NONE, how == POLL_OWN), how != POLL_OWN, nullptr,
			    done) != 0) {
		// A handler without SA_RESTART ran: the model gives the request up
		// (or answers it anyway when it was not waiting).
		if (!cancelled && !done() && send_note(rpc_fd, OP_CANCEL, seq)) {
			__atomic_add_fetch(&ch.cancels, 1, __ATOMIC_RELEASE);
			cancelled = true;
		}
	}
	reply_spin.took(channel_now_ns() - t0, how == POLL_OWN);
	if (__atomic_load_n(&chan_owner, __ATOMIC_ACQUIRE) != seq) {
		// Our signal handler took the reply and the channel.
		if (take_mail(seq, rp, fd))
			return 1;
		errno = EIO;
		return -1;
	}
	if (__atomic_load_n(&ch.answered, __ATOMIC_ACQUIRE) != seq)
		return 0;
	Reply mine = ch.rp;
	int my_fd = ch.reply_fd ? take_reply_fd(seq) : -1;
	uint64_t me = seq;
	if (__atomic_compare_exchange_n(&chan_owner, &me, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		rp = mine;
		*fd = my_fd;
		return 1;
	}
	// Taken while we read it: the mailbox has the whole reply, and the
	// descriptor unless we had it already.
	int mail_fd = -1;
	if (!take_mail(seq, rp, &mail_fd))
		rp = mine;
	if (my_fd >= 0 && mail_fd >= 0)
		real.close(mail_fd);
	*fd = my_fd >= 0 ? my_fd : mail_fd;
	return 1;
}

// Sends rq with the caller's record inline when it can; a record the kernel
// cannot read goes without, and the model answers EFAULT for it.
bool send_request(int s, Request &rq, int pass_fd, const Record *rec)
{
	if (rec && rec->len) {
		rq.a[2] = rec->len;
		if (send_all(s, rq, pass_fd, rec->at, rec->len))
			return true;
		if (errno != EFAULT)
			return false;
		rq.a[2] = 0;
	}
	return send_all(s, rq, pass_fd);
}

// Issue one request. Returns false (errno set) when the model cannot be
// reached; otherwise rp holds the answer and *fd a descriptor or -1.
bool rpc_inner(Request &rq, Reply &rp, int *fd, int pass_fd, Record *rec)
{
	resolve();
	rq.magic = kMagic;
	rq.seq = next_seq();
	if (claim(rq.seq)) {
		if (!channel_usable()) {
			if (chan || rpc_fd >= 0)
				drop_connection();
			attach();
		}
		if (chan) {
			int r = channel_rpc(rq, rp, fd, pass_fd, rec);
			if (r != 0)
				return r > 0;
			drop_connection();
		}
		__atomic_store_n(&chan_owner, 0, __ATOMIC_RELEASE);
	}
	// A connection of our own, for this request only.
	int s = connect_model();
	if (s < 0)
		return false;
	bool ok = send_request(s, rq, pass_fd, rec) && wait_reply(s, rq.seq, rp, fd);
	int e = errno;
	real.close(s);
	errno = e;
	return ok;
}

// A request that succeeds leaves errno as the caller had it, as a system
// call does: the calls made on its way may set it.
bool rpc(Request &rq, Reply &rp, int *fd, int pass_fd = -1, Record *rec = nullptr)
{
	int saved = errno;
	bool ok = rpc_inner(rq, rp, fd, pass_fd, rec);
	if (ok)
		errno = saved;
	return ok;
}

// Copies a record back into the caller's memory as the kernel does: memory
// the caller cannot write gives EFAULT instead of a crash.
bool copy_to_user(void *dst, const void *src, size_t n)
{
	struct iovec local = {const_cast<void *>(src), n};
	struct iovec remote = {dst, n};
	return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

long fail(long err)
{
	errno = static_cast<int>(err);
	return -1;
}

// ---- open -----------------------------------------------------------------

int open_owned(const char *path, int flags)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		return -1;
	Request rq;
	memset(&rq, 0, sizeof(rq));
	rq.op = OP_OPEN;
	rq.a[0] = static_cast<uint64_t>(flags);
	strncpy(rq.path, path, sizeof(rq.path) - 1);
	Reply rp;
	int rfd;
	bool ok = rpc(rq, rp, &rfd, sv[1]);
	int e = errno;
	real.close(sv[1]);
	if (!ok) {
		real.close(sv[0]);
		errno = e == 0 ? EIO : e;
		return -1;
	}
	if (rfd >= 0)
		real.close(rfd);
	if (rp.ret < 0) {
		real.close(sv[0]);
		errno = static_cast<int>(-rp.ret);
		return -1;
	}
	int fd = sv[0];
	if (fd >= kMaxFd) {
		real.close(fd);
		errno = EMFILE;
		return -1;
	}
	if (!(flags & O_CLOEXEC))
		real.fcntl(fd, F_SETFD, 0);
	if (flags & O_NONBLOCK)
		real.fcntl(fd, F_SETFL, O_NONBLOCK);
	set_entry(fd, static_cast<uint32_t>(rp.a[0]), static_cast<uint64_t>(rp.ret), rp.a[1]);
	return fd;
}

bool intercept(const char *path)
{
	resolve();
	return have_model && owned_path(path);
}

int mode_flags(const char *mode)
{
	int flags = 0;
	bool plus = strchr(mode, '+') != nullptr;
	switch (mode[0]) {
	case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
	case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
	case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
	default: return -1;
	}
	if (strchr(mode, 'e'))
		flags |= O_CLOEXEC;
	return flags;
}

FILE *fopen_owned(const char *path, const char *mode)
{
	int flags = mode_flags(mode);
	if (flags < 0) {
		errno = EINVAL;
		return nullptr;
	}
	int fd = open_owned(path, flags);
	if (fd < 0)
		return nullptr;
	FILE *f = fdopen(fd, mode);
	if (!f) {
		int e = errno;
		clear_entry(fd);
		real.close(fd);
		errno = e;
	}
	return f;
}

__attribute__((constructor)) void init()
{
	resolve();
	self_pid = getpid();
	struct rlimit rl;
	main_stack_max = 1ull << 30;
	if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < main_stack_max)
		main_stack_max = rl.rlim_cur;
	const char *p = getenv(kSocketEnv);
	if (p && *p && strlen(p) < sizeof(sock_path)) {
		strcpy(sock_path, p);
		have_model = true;
	}
	pthread_atfork(nullptr, nullptr, after_fork_child);
}

} // namespace

// ---- interposed entry points ----------------------------------------------

#define MODE_ARG(flags)                                                                                                \
	mode_t mode = 0;                                                                                               \
	if ((flags) & (O_CREAT | __O_TMPFILE)) {                                                                       \
		va_list ap;                                                                                            \
		va_start(ap, flags);                                                                                   \
		mode = va_arg(ap, mode_t);                                                                             \
		va_end(ap);                                                                                            \
	}

// The open family, from one body: an owned path opens the model's node,
// anything else goes to the C library's own entry point unchanged.
template <typename Real>
int open_family(const char *path, int flags, Real &&real_open)
{
	if (intercept(path))
		return open_owned(path, flags);
	int fd = real_open();
	if (fd >= 0 && have_model && bar_path(path))
		set_entry(fd, KIND_BAR, 0, 0);
	return fd;
}

// A read of a memory BAR's resource file fails (EIO), as the kernel's.
static bool bar_read(int fd) { return owned_kind(fd, nullptr) == KIND_BAR && entry_current(fd); }

#define ZQ70_UNPACK(...) __VA_ARGS__
// open, openat and their 64-bit forms take a mode after the flags...
#define ZQ70_OPEN(name, lead, lead_args)                                                                               \
	EXPORT int name(ZQ70_UNPACK lead const char *path, int flags, ...)                                             \
	{                                                                                                              \
		MODE_ARG(flags);                                                                                       \
		return open_family(path, flags, [&] { return real.name(ZQ70_UNPACK lead_args path, flags, mode); });   \
	}
// ... their fortified forms do not.
#define ZQ70_OPEN_2(name, real_name, lead, lead_args)                                                                  \
	EXPORT int name(ZQ70_UNPACK lead const char *path, int flags)                                                  \
	{                                                                                                              \
		return open_family(path, flags, [&] { return real.real_name(ZQ70_UNPACK lead_args path, flags); });    \
	}

ZQ70_OPEN(open, (), ())
ZQ70_OPEN(open64, (), ())
ZQ70_OPEN(openat, (int dirfd, ), (dirfd, ))
ZQ70_OPEN(openat64, (int dirfd, ), (dirfd, ))
ZQ70_OPEN_2(__open_2, open_2, (), ())
ZQ70_OPEN_2(__open64_2, open64_2, (), ())
ZQ70_OPEN_2(__openat_2, openat_2, (int dirfd, ), (dirfd, ))
ZQ70_OPEN_2(__openat64_2, openat64_2, (int dirfd, ), (dirfd, ))

EXPORT FILE *fopen(const char *path, const char *mode)
{
	if (intercept(path))
		return fopen_owned(path, mode);
	return real.fopen(path, mode);
}

EXPORT FILE *fopen64(const char *path, const char *mode)
{
	if (intercept(path))
		return fopen_owned(path, mode);
	return real.fopen64(path, mode);
}

EXPORT int sigaltstack(const stack_t *ss, stack_t *old)
{
	resolve();
	int r = real.sigaltstack(ss, old);
	if (r == 0 && ss) {
		bool off = ss->ss_flags & SS_DISABLE;
		alt_lo = off ? 0 : reinterpret_cast<uintptr_t>(ss->ss_sp);
		alt_hi = off ? 0 : alt_lo + ss->ss_size;
	}
	return r;
}

EXPORT int fclose(FILE *f)
{
	resolve();
	if (f)
		clear_entry(fileno(f));
	return real.fclose(f);
}

// The program closes or replaces fd: its entry goes, and when it is our
// connection, the connection is the program's to close (we reconnect on
// demand).
static void forget(int fd)
{
	clear_entry(fd);
	if (fd >= 0 && fd == rpc_fd)
		rpc_lost = true;
}

EXPORT int close(int fd)
{
	resolve();
	forget(fd);
	return real.close(fd);
}

static void forget_from(unsigned first, unsigned last)
{
	for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(kMaxFd); fd++)
		clear_entry(static_cast<int>(fd));
	if (rpc_fd >= 0 && static_cast<unsigned>(rpc_fd) >= first && static_cast<unsigned>(rpc_fd) <= last)
		rpc_lost = true;
}

EXPORT int close_range(unsigned first, unsigned last, int flags)
{
	resolve();
	int r = real.close_range ? real.close_range(first, last, flags)
				 : static_cast<int>(syscall(SYS_close_range, first, last, flags));
	if (r == 0 && !(flags & CLOSE_RANGE_CLOEXEC))
		forget_from(first, last);
	return r;
}

EXPORT void closefrom(int lowfd)
{
	resolve();
	if (lowfd < 0)
		lowfd = 0;
	forget_from(static_cast<unsigned>(lowfd), ~0u);
	if (real.closefrom)
		real.closefrom(lowfd);
	else
		syscall(SYS_close_range, static_cast<unsigned>(lowfd), ~0u, 0);
}

EXPORT int dup(int fd)
{
	resolve();
	int r = real.dup(fd);
	if (r >= 0)
		copy_entry(fd, r);
	return r;
}

EXPORT int dup2(int fd, int fd2)
{
	resolve();
	int r = real.dup2(fd, fd2);
	if (r >= 0 && r != fd) {
		forget(r);
		copy_entry(fd, r);
	}
	return r;
}

EXPORT int dup3(int fd, int fd2, int flags)
{
	resolve();
	int r = real.dup3(fd, fd2, flags);
	if (r >= 0) {
		forget(r);
		copy_entry(fd, r);
	}
	return r;
}

EXPORT int fcntl(int fd, int cmd, ...)
{
	resolve();
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	int r = real.fcntl(fd, cmd, arg);
	if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC))
		copy_entry(fd, r);
	return r;
}

EXPORT int fcntl64(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return fcntl(fd, cmd, arg);
}

EXPORT int ioctl(int fd, unsigned long request, ...)
{
	resolve();
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	uint64_t file = 0;
	uint32_t kind = owned_kind(fd, &file);
	if (kind == KIND_NONE || kind == KIND_BAR)
		return real.ioctl(fd, request, arg);
	Request rq;
	memset(&rq, 0, sizeof(rq));
	rq.op = OP_IOCTL;
	rq.file = file;
	rq.a[0] = request & 0xffffffffu;
	rq.a[1] = reinterpret_cast<uint64_t>(arg);
	// A record the kernel reads travels with the request.
	uint32_t size = (request >> 16) & 0x3fff, dir = (request >> 30) & 3;
	Record rec;
	if ((dir & 1) && arg && size <= kInlineMax) {
		rec.at = arg;
		rec.len = size;
		rec.back = dir & 2;
	}
	Reply rp;
	int rfd;
	if (!rpc(rq, rp, &rfd, -1, &rec))
		return static_cast<int>(fail(EIO));
	char *base = static_cast<char *>(arg);
	// The record the kernel writes back (also when the request fails).
	if (rp.a[3] && rp.a[3] <= kInlineMax && rp.a[3] <= size) {
		if (rec.checked)
			memcpy(base, rp.data, rp.a[3]);
		else if (!copy_to_user(base, rp.data, rp.a[3])) {
			if (rfd >= 0)
				real.close(rfd);
			return static_cast<int>(fail(EFAULT));
		}
	}
	if (rp.ret < 0) {
		if (rfd >= 0)
			real.close(rfd);
		if (rp.ret == -EBADF && !entry_current(fd))
			return real.ioctl(fd, request, arg);
		return static_cast<int>(fail(-rp.ret));
	}
	if (rp.action == ACT_FD_AT && rfd >= 0) {
		if (!rp.a[1])
			real.fcntl(rfd, F_SETFD, 0);
		int32_t v = rfd;
		memcpy(base + rp.a[0], &v, sizeof(v));
	} else if (rp.action == ACT_MAP_AT && rfd >= 0) {
		void *p = real.mmap(nullptr, rp.a[2], PROT_READ | PROT_WRITE, MAP_SHARED, rfd,
				    static_cast<off_t>(rp.a[1]));
		int e = errno;
		real.close(rfd);
		if (p == MAP_FAILED)
			return static_cast<int>(fail(e));
		uint64_t v = reinterpret_cast<uint64_t>(p);
		memcpy(base + rp.a[0], &v, sizeof(v));
	} else if (rfd >= 0) {
		real.close(rfd);
	}
	return static_cast<int>(rp.ret);
}

// A request whose reply is a plain result, as a system call's: -1 with
// errno on failure. No descriptor goes with such a reply.
static ssize_t plain_rpc(Request &rq)
{
	Reply rp;
	int rfd;
	if (!rpc(rq, rp, &rfd))
		return fail(EIO);
	if (rfd >= 0)
		real.close(rfd);
	if (rp.ret < 0)
		return fail(-rp.ret);
	return rp.ret;
}

// A read or write of count bytes at buf that the model answers (a2: the
// request's third argument).
static ssize_t buffer_rpc(uint32_t op, uint64_t file, const void *buf, size_t count, uint64_t a2)
{
	Request rq;
	memset(&rq, 0, sizeof(rq));
	rq.op = op;
	rq.file = file;
	rq.a[0] = reinterpret_cast<uint64_t>(buf);
	rq.a[1] = count;
	rq.a[2] = a2;
	return plain_rpc(rq);
}

static ssize_t read_owned(uint64_t file, int fd, void *buf, size_t count)
{
	int fl = real.fcntl(fd, F_GETFL, 0);
	return buffer_rpc(OP_READ, file, buf, count, (fl >= 0 && (fl & O_NONBLOCK)) ? 1 : 0);
}

EXPORT ssize_t read(int fd, void *buf, size_t count)
{
	resolve();
	uint64_t file = 0;
	if (bar_read(fd))
		return fail(EIO);
	if (kind_ops(owned_kind(fd, &file)).read) {
		ssize_t r = read_owned(file, fd, buf, count);
		if (r >= 0 || errno != EBADF || entry_current(fd))
			return r;
	}
	return real.read(fd, buf, count);
}

// A write the model answers (an I2C bus's): it reads the bytes from the
// caller's memory itself.
static ssize_t write_owned(uint64_t file, const void *buf, size_t count)
{
	return buffer_rpc(OP_WRITE, file, buf, count, 0);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count)
{
	resolve();
	uint64_t file = 0;
	if (kind_ops(owned_kind(fd, &file)).write) {
		ssize_t r = write_owned(file, buf, count);
		if (r >= 0 || errno != EBADF || entry_current(fd))
			return r;
	}
	return real.write(fd, buf, count);
}

static ssize_t pread_owned(uint64_t file, void *buf, size_t count, off_t off)
{
	return buffer_rpc(OP_PREAD, file, buf, count, static_cast<uint64_t>(off));
}

// pread and pread64 from one body: an owned node's read at an offset goes
// to the model (the MSR device), anything else is the C library's.
static ssize_t pread_family(int fd, void *buf, size_t count, off_t off, pread_fn real_pread)
{
	uint64_t file = 0;
	if (bar_read(fd))
		return fail(EIO);
	if (kind_ops(owned_kind(fd, &file)).pread) {
		if (off < 0)
			return fail(EINVAL);
		ssize_t r = pread_owned(file, buf, count, off);
		if (r >= 0 || errno != EBADF || entry_current(fd))
			return r;
	}
	return real_pread(fd, buf, count, off);
}

EXPORT ssize_t pread(int fd, void *buf, size_t count, off_t off)
{
	resolve();
	return pread_family(fd, buf, count, off, real.pread);
}

EXPORT ssize_t pread64(int fd, void *buf, size_t count, off_t off)
{
	resolve();
	return pread_family(fd, buf, count, off, real.pread64);
}

static off_t lseek_owned(uint64_t file, off_t off, int whence)
{
	Request rq;
	memset(&rq, 0, sizeof(rq));
	rq.op = OP_LSEEK;
	rq.file = file;
	rq.a[0] = static_cast<uint64_t>(off);
	rq.a[1] = static_cast<uint64_t>(whence);
	return plain_rpc(rq);
}

// lseek and lseek64 from one body: an owned node's seek goes to the model,
// and a descriptor the model no longer knows as ours is the C library's.
// The callers resolve the C library's entry points before they pass one.
static off_t lseek_family(int fd, off_t off, int whence, lseek_fn real_lseek)
{
	uint64_t file = 0;
	if (kind_ops(owned_kind(fd, &file)).seek) {
		off_t r = lseek_owned(file, off, whence);
		if (r >= 0 || errno != EBADF || entry_current(fd))
			return r;
	}
	return real_lseek(fd, off, whence);
}

EXPORT off_t lseek(int fd, off_t off, int whence)
{
	resolve();
	return lseek_family(fd, off, whence, real.lseek);
}

EXPORT off_t lseek64(int fd, off_t off, int whence)
{
	resolve();
	return lseek_family(fd, off, whence, real.lseek64);
}

static void *mmap_owned(uint64_t file, void *addr, size_t len, int prot, int flags, off_t off)
{
	Request rq;
	memset(&rq, 0, sizeof(rq));
	rq.op = OP_MMAP;
	rq.file = file;
	rq.a[0] = static_cast<uint64_t>(off);
	rq.a[1] = len;
	Reply rp;
	int rfd;
	if (!rpc(rq, rp, &rfd)) {
		errno = EIO;
		return MAP_FAILED;
	}
	if (rp.ret < 0 || rfd < 0) {
		if (rfd >= 0)
			real.close(rfd);
		errno = rp.ret < 0 ? static_cast<int>(-rp.ret) : EINVAL;
		return MAP_FAILED;
	}
	void *p = real.mmap(addr, len, prot, flags, rfd, static_cast<off_t>(rp.a[0]));
	int e = errno;
	real.close(rfd);
	errno = e;
	return p;
}

// mmap and mmap64 from one body, as lseek.
static void *mmap_family(void *addr, size_t len, int prot, int flags, int fd, off_t off, mmap_fn real_mmap)
{
	uint64_t file = 0;
	if (fd >= 0 && kind_ops(owned_kind(fd, &file)).mmap) {
		void *p = mmap_owned(file, addr, len, prot, flags, off);
		if (p != MAP_FAILED || errno != EBADF || entry_current(fd))
			return p;
	}
	return real_mmap(addr, len, prot, flags, fd, off);
}

EXPORT void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	resolve();
	return mmap_family(addr, len, prot, flags, fd, off, real.mmap);
}

EXPORT void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	resolve();
	return mmap_family(addr, len, prot, flags, fd, off, real.mmap64);
}

static void patch_stat(int fd, struct stat *st)
{
	// A resource file is the plain file it is.
	if (fd < 0 || fd >= kMaxFd || owned_kind(fd, nullptr) == KIND_BAR)
		return;
	st->st_mode = S_IFCHR | 0666;
	st->st_rdev = table[fd].rdev;
	st->st_size = 0;
	st->st_blksize = 4096;
	st->st_blocks = 0;
}

EXPORT int fstat(int fd, struct stat *st)
{
	resolve();
	int r = real.fstat(fd, st);
	if (r == 0 && entry_matches(fd, *st))
		patch_stat(fd, st);
	return r;
}

EXPORT int fstat64(int fd, struct stat64 *st)
{
	resolve();
	int r = real.fstat64(fd, reinterpret_cast<struct stat *>(st));
	if (r == 0 && entry_matches(fd, *reinterpret_cast<struct stat *>(st)))
		patch_stat(fd, reinterpret_cast<struct stat *>(st));
	return r;
}

EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
	resolve();
	int r = real.fstatat(dirfd, path, st, flags);
	if (r == 0 && path[0] == '\0' && (flags & AT_EMPTY_PATH) && entry_matches(dirfd, *st))
		patch_stat(dirfd, st);
	return r;
}

EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
	return fstatat(dirfd, path, reinterpret_cast<struct stat *>(st), flags);
}
