#include "core/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <set>
#include <thread>

#include "core/model.h"
#include "core/nodes.h"

namespace emu {

using namespace proto;

namespace {

// A connection from one process. It is the waiter of the requests it
// serves: a blocked request watches it for the shim giving the request up.
struct Conn final : Waiter {
	int fd = -1;
	pid_t pid = 0;
	uid_t uid = 0;
	int wake = -1;                                      // eventfd written when state changes
	std::deque<std::pair<proto::Request, int>> pending; // requests read while blocked
	int wait(Model &m, std::unique_lock<std::mutex> &lk, uint64_t seq, const std::function<bool()> &ready,
		 const Clock::time_point *deadline) override;
};

int g_listen = -1;
int g_watch_wake = -1;
std::atomic<bool> g_stop{false};
std::set<Conn *> g_waiters;        // under the model lock
std::map<uint64_t, int> g_watched; // file id -> socket, under the model lock
std::thread g_accept, g_watch;
// The connections' threads, joined at the stop; each sets its done flag as
// it ends so that finished ones are joined as new ones come.
struct ConnThread {
	std::thread t;
	int fd;
	std::atomic<bool> done{false};
};
std::mutex g_conns_mu;
std::list<ConnThread> g_conns;

bool recv_request(int fd, Request &rq, int &passed, int flags = 0)
{
	struct iovec iov = {&rq, sizeof rq};
	struct msghdr mh;
	memset(&mh, 0, sizeof mh);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof cbuf;
	passed = -1;
	ssize_t n;
	do
		n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC | flags);
	while (n < 0 && errno == EINTR);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
		rq.op = 0;
		errno = EAGAIN;
		return false;
	}
	if (n <= 0)
		return false;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		int nfd = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
		int fds[4];
		memcpy(fds, CMSG_DATA(c), sizeof(int) * static_cast<size_t>(std::min(nfd, 4)));
		for (int i = 0; i < nfd && i < 4; i++) {
			if (passed < 0)
				passed = fds[i];
			else
				close(fds[i]);
		}
	}
	if (n != static_cast<ssize_t>(sizeof rq) || rq.magic != kMagic) {
		if (passed >= 0)
			close(passed);
		passed = -1;
		rq.op = 0;
	}
	return true;
}

void send_reply(int fd, Reply &rp, int pass)
{
	rp.magic = kMagic;
	struct iovec iov = {&rp, sizeof rp};
	struct msghdr mh;
	memset(&mh, 0, sizeof mh);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	alignas(struct cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
	if (pass >= 0) {
		memset(cbuf, 0, sizeof cbuf);
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof cbuf;
		struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &pass, sizeof(int));
	}
	ssize_t n;
	do
		n = sendmsg(fd, &mh, MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
}

void handle(Model &m, Conn &c, Request &rq, int passed)
{
	Reply rp;
	memset(&rp, 0, sizeof rp);
	rp.seq = rq.seq;
	int out_fd = -1;
	long ret;
	{
		std::unique_lock<std::mutex> lk(m.mu);
		Ctx x{m, lk, c.pid, c.uid, rq.seq, &c};
		rq.path[sizeof rq.path - 1] = 0;
		File *f = rq.op == OP_OPEN || rq.op == OP_SUSPEND ? nullptr : m.file(rq.file);
		switch (rq.op) {
		case OP_OPEN:
			ret = passed < 0 ? -EINVAL : node_open(x, rq.path, static_cast<int>(rq.a[0]), passed, rp);
			break;
		case OP_IOCTL:
			ret = !f ? -EBADF
			      : !f->ops->ioctl
				      ? -ENOTTY
				      : f->ops->ioctl(x, *f, static_cast<uint32_t>(rq.a[0]), rq.a[1], rp, out_fd,
						      rq.data,
						      static_cast<uint32_t>(std::min<uint64_t>(rq.a[2], kInlineMax)));
			break;
		case OP_READ:
			ret = !f              ? -EBADF
			      : !f->ops->read ? -EINVAL
					      : f->ops->read(x, *f, rq.a[0], rq.a[1], rq.a[2] != 0);
			break;
		case OP_LSEEK:
			ret = !f ? -EBADF
			      : !f->ops->seek
				      ? -ESPIPE
				      : f->ops->seek(x, *f, static_cast<int64_t>(rq.a[0]), static_cast<int>(rq.a[1]));
			break;
		case OP_MMAP:
			ret = !f ? -EBADF : !f->ops->mmap ? -ENODEV : f->ops->mmap(x, *f, rq.a[0], rq.a[1], rp, out_fd);
			break;
		case OP_SUSPEND: {
			// The machine sleeps whatever its caller does meanwhile.
			Ctx sx{m, lk, c.pid, c.uid, rq.seq, nullptr};
			power_suspend(sx, static_cast<int>(rq.a[0]));
			ret = 0;
			break;
		}
		case OP_CANCEL: return; // nothing of it is pending: the request was answered
		default: ret = -EINVAL;
		}
		rp.ret = ret;
		if (ret < 0 && out_fd >= 0) {
			close(out_fd);
			out_fd = -1;
			rp.action = ACT_NONE;
		}
	}
	if (passed >= 0)
		close(passed);
	send_reply(c.fd, rp, out_fd);
	if (out_fd >= 0)
		close(out_fd);
}

// A program's next request usually follows its last reply within
// microseconds; waking a sleeping thread costs tens of them here, so the
// connection's thread polls for a short while before it sleeps.
bool recv_spin(int fd, Request &rq, int &passed)
{
	auto until = Clock::now() + std::chrono::microseconds(200);
	for (;;) {
		if (recv_request(fd, rq, passed, MSG_DONTWAIT))
			return true;
		if (errno != EAGAIN)
			return false;
		if (Clock::now() >= until)
			return recv_request(fd, rq, passed);
		__builtin_ia32_pause();
	}
}

void serve(Model &m, int fd, std::atomic<bool> &done)
{
	Conn c;
	c.fd = fd;
	struct ucred cr;
	socklen_t len = sizeof cr;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) {
		c.pid = cr.pid;
		c.uid = cr.uid;
	}
	c.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	for (;;) {
		Request rq;
		int passed;
		if (!c.pending.empty()) {
			rq = c.pending.front().first;
			passed = c.pending.front().second;
			c.pending.pop_front();
		} else if (!recv_spin(fd, rq, passed)) {
			break;
		}
		if (rq.op == 0)
			continue;
		handle(m, c, rq, passed);
	}
	for (auto &p : c.pending)
		if (p.second >= 0)
			close(p.second);
	close(c.wake);
	done = true;
}

void accept_loop(Model &m)
{
	for (;;) {
		int fd = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			if (g_stop)
				return;
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		std::lock_guard<std::mutex> lk(g_conns_mu);
		for (auto it = g_conns.begin(); it != g_conns.end();) {
			if (!it->done) {
				++it;
				continue;
			}
			it->t.join();
			close(it->fd);
			it = g_conns.erase(it);
		}
		ConnThread &ct = g_conns.emplace_back();
		ct.fd = fd;
		ct.t = std::thread(serve, std::ref(m), fd, std::ref(ct.done));
	}
}

// Watches the model's ends of the node sockets: a hang-up is the last close
// of the open file, and a packet on a kernel-log socket is a record.
void watch_loop(Model &m)
{
	std::vector<struct pollfd> pfds;
	std::vector<uint64_t> ids;
	while (!g_stop) {
		pfds.clear();
		ids.clear();
		pfds.push_back({g_watch_wake, POLLIN, 0});
		ids.push_back(0);
		{
			std::lock_guard<std::mutex> lk(m.mu);
			for (auto &[id, s] : g_watched) {
				File *f = m.file(id);
				short ev = POLLRDHUP;
				if (f && f->ops->take_writes)
					ev |= POLLIN;
				pfds.push_back({s, ev, 0});
				ids.push_back(id);
			}
		}
		int r = poll(pfds.data(), pfds.size(), -1);
		if (r < 0)
			continue;
		if (pfds[0].revents) {
			uint64_t v;
			if (read(g_watch_wake, &v, sizeof v) < 0) {
			}
		}
		std::lock_guard<std::mutex> lk(m.mu);
		for (size_t i = 1; i < pfds.size(); i++) {
			if (!pfds[i].revents)
				continue;
			File *f = m.file(ids[i]);
			// Take what the program wrote, also just before it closed.
			if (f && f->ops->take_writes && (pfds[i].revents & (POLLIN | POLLHUP | POLLRDHUP | POLLERR)))
				f->ops->take_writes(m, *f);
			if (pfds[i].revents & (POLLHUP | POLLRDHUP | POLLERR))
				node_release(m, ids[i]);
		}
	}
}

} // namespace

void server_wake_all()
{
	uint64_t one = 1;
	for (Conn *c : g_waiters)
		if (write(c->wake, &one, sizeof one) < 0) {
		}
}

void server_watch_socket(uint64_t file_id, int sock)
{
	g_watched[file_id] = sock;
	uint64_t one = 1;
	if (g_watch_wake >= 0 && write(g_watch_wake, &one, sizeof one) < 0) {
	}
}

void server_unwatch_socket(uint64_t file_id) { g_watched.erase(file_id); }

int Conn::wait(Model &m, std::unique_lock<std::mutex> &lk, uint64_t seq, const std::function<bool()> &ready,
	       const Clock::time_point *deadline)
{
	g_waiters.insert(this);
	int result = 0;
	for (;;) {
		if (ready())
			break;
		// Wake at the deadline or when a started GPU request ends, whichever
		// comes first; anything else that changes state writes the eventfd.
		auto now = Clock::now();
		Clock::time_point until = gpu_next_event(m);
		if (deadline) {
			if (*deadline <= now) {
				result = -ETIME;
				break;
			}
			until = std::min(until, *deadline);
		}
		// The wait is also bounded by a short re-check period, so that a
		// state change that reached no eventfd delays a waiter, never
		// strands it.
		constexpr long long kRecheckNs = 10 * 1000 * 1000;
		long long left = kRecheckNs;
		if (until != Clock::time_point::max())
			left = std::min<long long>(
				kRecheckNs, std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count());
		if (left < 0)
			left = 0;
		struct timespec ts;
		ts.tv_sec = static_cast<time_t>(left / 1000000000);
		ts.tv_nsec = static_cast<long>(left % 1000000000);
		struct timespec *tsp = &ts;
		lk.unlock();
		struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
		ppoll(p, 2, tsp, nullptr);
		uint64_t v;
		if (p[1].revents && read(wake, &v, sizeof v) < 0) {
		}
		bool cancelled = false;
		if (p[0].revents & POLLIN) {
			Request rq;
			int passed;
			if (recv_request(fd, rq, passed)) {
				if (rq.op == OP_CANCEL && rq.a[0] == seq)
					cancelled = true;
				else if (rq.op != OP_CANCEL && rq.op != 0)
					pending.emplace_back(rq, passed);
			} else {
				cancelled = true; // the process is gone
			}
		}
		lk.lock();
		if (cancelled && !ready()) {
			result = -EINTR;
			break;
		}
	}
	g_waiters.erase(this);
	return result;
}

int server_start(Model &m, const std::string &path)
{
	g_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (g_listen < 0)
		return -errno;
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof sa);
	sa.sun_family = AF_UNIX;
	if (path.size() >= sizeof sa.sun_path)
		return -ENAMETOOLONG;
	strcpy(sa.sun_path, path.c_str());
	unlink(path.c_str());
	if (bind(g_listen, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(g_listen, 64) != 0)
		return -errno;
	g_watch_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	g_accept = std::thread(accept_loop, std::ref(m));
	g_watch = std::thread(watch_loop, std::ref(m));
	return 0;
}

void server_stop()
{
	g_stop = true;
	if (g_listen >= 0)
		shutdown(g_listen, SHUT_RDWR);
	uint64_t one = 1;
	if (g_watch_wake >= 0 && write(g_watch_wake, &one, sizeof one) < 0) {
	}
	if (g_accept.joinable())
		g_accept.join();
	if (g_watch.joinable())
		g_watch.join();
	// Whatever connection is left is given up: its process is gone or
	// outside the run.
	std::lock_guard<std::mutex> lk(g_conns_mu);
	for (auto &ct : g_conns)
		shutdown(ct.fd, SHUT_RDWR);
	for (auto &ct : g_conns) {
		ct.t.join();
		close(ct.fd);
	}
	g_conns.clear();
}

} // namespace emu
