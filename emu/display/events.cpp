// The files' event space and the delivery of their events.
//
// The kernel gives every file 4 KiB of event space: the events it has not
// read yet and those its pending requests (event waits, a flip with an
// event) will send must fit in it, and a request whose event would not fit
// is refused with ENOMEM. An event once accepted is never dropped. Events
// go to a file's descriptor (a socket) in packets of at most what libdrm
// reads at once; what the socket cannot take now waits in the file's
// backlog for the next send. Which of the packets sent the file has read
// is told by the socket's unread bytes (SIOCOUTQ), as the file reads them
// in order.
#include <errno.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "core/model.h"
#include "display/display.h"

namespace emu {

namespace {

constexpr size_t kEventSpace = 4096;
constexpr size_t kPerPacket = 1024 / sizeof(drm_event_vblank); // what libdrm reads at once

// What a packet of n events holds of a socket's send buffer until it is
// read (SIOCOUTQ counts that), measured once on a pair of our own.
uint32_t packet_truesize(size_t n)
{
	static const std::array<uint32_t, kPerPacket + 1> sizes = [] {
		std::array<uint32_t, kPerPacket + 1> t{};
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
			return t;
		drm_event_vblank ev[kPerPacket]{};
		for (size_t k = 1; k <= kPerPacket; k++) {
			int before = 0, after = 0;
			if (ioctl(sv[0], SIOCOUTQ, &before) == 0 &&
			    ::send(sv[0], ev, k * sizeof ev[0], MSG_DONTWAIT | MSG_NOSIGNAL) > 0 &&
			    ioctl(sv[0], SIOCOUTQ, &after) == 0 && after > before)
				t[k] = static_cast<uint32_t>(after - before);
			recv(sv[1], ev, sizeof ev, MSG_DONTWAIT);
		}
		close(sv[0]);
		close(sv[1]);
		return t;
	}();
	return sizes[n];
}

// The events of a file that it has not read: the packets its socket still
// holds are the newest ones sent (it reads them in order), the backlog
// not sent yet.
size_t unread_events(Model &m, uint64_t file)
{
	auto it = m.display.events.find(file);
	File *f = m.file(file);
	if (it == m.display.events.end() || !f)
		return 0;
	EventQueue &q = it->second;
	int outq = 0;
	if (ioctl(f->sock, SIOCOUTQ, &outq) != 0)
		outq = INT_MAX; // unknown: all still there
	size_t held = 0, k = q.sent.size();
	while (k > 0 && held < static_cast<size_t>(outq))
		held += q.sent[--k].truesize;
	q.sent.erase(q.sent.begin(), q.sent.begin() + static_cast<long>(k));
	size_t n = q.backlog.size();
	for (const EventQueue::Packet &p : q.sent)
		n += p.events;
	return n;
}

// The events a file's pending requests will send: its event waits and its
// flip with an event.
size_t pending_events(const Model &m, uint64_t file)
{
	size_t n = 0;
	for (const Crtc &c : m.display.crtcs) {
		for (const VblankWait &w : c.waits)
			n += w.event && w.file == file;
		n += c.flip && c.flip->event && c.flip->file == file;
	}
	return n;
}

// Sends a file's events in packets of at most kPerPacket, in order; what
// its socket cannot take now stays in its backlog for the next send.
void send_events(Model &m, uint64_t file, const std::vector<drm_event_vblank> &ev)
{
	File *f = m.file(file);
	if (!f)
		return;
	EventQueue &q = m.display.events[file];
	q.backlog.insert(q.backlog.end(), ev.begin(), ev.end());
	size_t i = 0;
	while (i < q.backlog.size()) {
		size_t n = std::min(kPerPacket, q.backlog.size() - i);
		if (::send(f->sock, &q.backlog[i], n * sizeof ev[0], MSG_DONTWAIT | MSG_NOSIGNAL) <= 0)
			break;
		q.sent.push_back({static_cast<uint32_t>(n), packet_truesize(n)});
		m.display.events_sent += n;
		i += n;
	}
	q.backlog.erase(q.backlog.begin(), q.backlog.begin() + static_cast<long>(i));
}

} // namespace

int display_reserve_event(Model &m, uint64_t file)
{
	size_t used = (unread_events(m, file) + pending_events(m, file)) * sizeof(drm_event_vblank);
	return used + sizeof(drm_event_vblank) > kEventSpace ? -ENOMEM : 0;
}

void display_send_events(Model &m, std::map<uint64_t, std::vector<drm_event_vblank>> &files)
{
	// Events a socket could not take before go first.
	for (auto &[id, q] : m.display.events)
		if (!q.backlog.empty() && !files.count(id))
			files[id];
	for (auto &[id, ev] : files)
		send_events(m, id, ev);
}

} // namespace emu
