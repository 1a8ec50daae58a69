// The kernel log and its node, /dev/kmsg: a write is one record ("<N>" sets
// the level), a read returns one record, seeks go to the first record or
// past the last, and a reader whose unread records were overwritten gets
// EPIPE once.
#include "core/kmsg.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "core/model.h"
#include "core/nodes.h"
#include "core/usermem.h"

namespace emu {

void kmsg_add(Model &m, int prio, std::string text)
{
	KmsgState &k = m.kmsg;
	while (!text.empty() && text.back() == '\n')
		text.pop_back();
	k.records.push_back({k.next++, prio, m.usec_now(), std::move(text)});
	if ((prio & 7) <= 4 && (prio >> 3) == 0)
		k.kernel_warnings++;
	while (k.records.size() > m.machine.kmsg.capacity)
		k.records.pop_front();
	m.notify();
}

namespace {

// A record written by a program gets the user facility; "<N>" gives its
// level (and a facility of its own when N names one).
void kmsg_write(Model &m, const char *data, size_t len)
{
	std::string s(data, len);
	int level = 4, facility = 1;
	if (s.size() >= 3 && s[0] == '<') {
		size_t i = 1;
		unsigned v = 0;
		while (i < s.size() && i < 12 && s[i] >= '0' && s[i] <= '9')
			v = v * 10 + static_cast<unsigned>(s[i++] - '0');
		if (i > 1 && i < s.size() && s[i] == '>') {
			level = static_cast<int>(v & 7);
			if ((v >> 3) != 0)
				facility = static_cast<int>(v >> 3);
			s.erase(0, i + 1);
		}
	}
	m.kmsg.user_records++;
	kmsg_add(m, facility * 8 + level, std::move(s));
}

std::string format_record(const KmsgRecord &r)
{
	char head[96];
	snprintf(head, sizeof head, "%d,%llu,%llu,-;", r.prio, static_cast<unsigned long long>(r.seq),
		 static_cast<unsigned long long>(r.usec));
	std::string out = head;
	for (unsigned char c : r.text) {
		if (c < ' ' || c >= 127 || c == '\\') {
			char e[8];
			snprintf(e, sizeof e, "\\x%02x", c);
			out += e;
		} else {
			out += static_cast<char>(c);
		}
	}
	out += '\n';
	return out;
}

uint64_t first_seq(const KmsgState &k) { return k.records.empty() ? k.next : k.records.front().seq; }

long kmsg_open(Ctx &x, File &f, const std::string &path, int, proto::Reply &rp)
{
	if (path != "/dev/kmsg")
		return -ENOENT;
	f.kmsg_seq = first_seq(x.m.kmsg);
	rp.a[1] = makedev(1, 11);
	return 0;
}

void kmsg_take_writes(Model &m, File &f)
{
	char buf[8192];
	for (;;) {
		ssize_t n = recv(f.sock, buf, sizeof buf, MSG_DONTWAIT);
		if (n <= 0)
			break;
		kmsg_write(m, buf, static_cast<size_t>(n));
	}
}

long kmsg_read(Ctx &x, File &f, uint64_t buf, uint64_t count, bool nonblock)
{
	Model &m = x.m;
	kmsg_drain(m);
	if (f.kmsg_seq >= m.kmsg.next) {
		if (nonblock)
			return -EAGAIN;
		uint64_t id = f.id;
		int r = x.block([&] { return !m.file(id) || m.kmsg.next > f.kmsg_seq; });
		if (r < 0)
			return r;
		if (!m.file(id))
			return -EBADF;
	}
	uint64_t first = first_seq(m.kmsg);
	if (f.kmsg_seq < first) {
		// Records this reader had not seen were overwritten.
		f.kmsg_seq = first;
		return -EPIPE;
	}
	std::string s = format_record(m.kmsg.records[f.kmsg_seq - first]);
	if (s.size() > count)
		return -EINVAL;
	if (user_write(x.pid, buf, s.data(), s.size()) != 0)
		return -EFAULT;
	f.kmsg_seq++;
	return static_cast<long>(s.size());
}

long kmsg_seek(Ctx &x, File &f, int64_t off, int whence)
{
	Model &m = x.m;
	kmsg_drain(m);
	if (off != 0)
		return -ESPIPE;
	switch (whence) {
	case SEEK_SET:
	case SEEK_DATA: f.kmsg_seq = first_seq(m.kmsg); return 0;
	case SEEK_END:
		f.kmsg_seq = m.kmsg.next;
		if (m.faults.inject(Fault::KernelWarning)) {
			const std::string &t = m.faults.arg(Fault::KernelWarning);
			kmsg_add(m, 4, t.empty() ? "zq70 0000:00:02.0: injected warning" : t);
		}
		return 0;
	default: return -EINVAL;
	}
}

void kmsg_release(Model &m, File &) { kmsg_drain(m); }

} // namespace

void kmsg_drain(Model &m)
{
	for (auto &[id, f] : m.files)
		if (f->ops == &kKmsgNode)
			kmsg_take_writes(m, *f);
}

const NodeKind kKmsgNode = {
	.kind = proto::KIND_KMSG,
	.name = "kmsg",
	.open = kmsg_open,
	.release = kmsg_release,
	.read = kmsg_read,
	.seek = kmsg_seek,
	.take_writes = kmsg_take_writes,
};

} // namespace emu
