/*
 * Opens a file through the first node kind that takes the path, and keeps it in m.files until its
 * socket hangs up. Both the reap before each open and the server's watch loop release it, with the
 * model lock held.
 */
#include "core/nodes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "core/model.h"
#include "core/server.h"

namespace emu {

long node_open(Ctx &x, const std::string &path, int flags, int sock, proto::Reply &rp)
{
	Model &m = x.m;
	// A file closed just before this open must be gone, as the kernel
	// releases it at the last close (master, client list).
	node_reap_closed(m);
	auto f = std::make_unique<File>();
	f->id = m.next_file;
	f->pid = x.pid;
	f->uid = x.uid;
	long r = -ENOENT;
	for (const NodeKind *k : m.node_kinds) {
		// Any other error, such as -EACCES, also ends the search.
		r = k->open(x, *f, path, flags, rp);
		if (r != -ENOENT) {
			f->ops = k;
			break;
		}
	}
	if (r < 0)
		return r;
	// The server closes sock after the request, so the file keeps its own duplicate.
	int dsock = fcntl(sock, F_DUPFD_CLOEXEC, 3);
	if (dsock < 0) {
		if (f->ops->release)
			f->ops->release(m, *f);
		return -EMFILE;
	}
	m.next_file++;
	f->order = m.next_order++;
	f->sock = dsock;
	uint64_t id = f->id;
	rp.a[0] = f->ops->kind;
	m.files[id] = std::move(f);
	server_watch_socket(id, dsock);
	return static_cast<long>(id);
}

void node_release(Model &m, uint64_t file_id)
{
	auto it = m.files.find(file_id);
	// Already released by the other path: nothing to do.
	if (it == m.files.end())
		return;
	File &f = *it->second;
	if (f.ops->release)
		f.ops->release(m, f);
	server_unwatch_socket(f.id);
	close(f.sock);
	m.files.erase(it);
	m.notify();
}

void node_reap_closed(Model &m)
{
	std::vector<struct pollfd> p;
	// Ids are collected first because node_release erases from m.files.
	std::vector<uint64_t> ids;
	for (auto &[id, f] : m.files) {
		p.push_back({f->sock, POLLRDHUP, 0});
		ids.push_back(id);
	}
	if (p.empty() || poll(p.data(), p.size(), 0) <= 0)
		return;
	for (size_t i = 0; i < p.size(); i++)
		if (p[i].revents & (POLLHUP | POLLRDHUP | POLLERR))
			node_release(m, ids[i]);
}

} // namespace emu
