/*
 * Steps through a batch of GPU commands: execute() reads the dword at pc, command_for() matches it
 * to a table entry, and that entry's functions size and decode the command. The returned Step
 * moves the walk on or ends it. Reads go through resolve(), which turns a GPU address into an
 * object and offset, and mem(), which gives the bytes. User memory is worked on in a per-run copy
 * that is written back only by finish().
 */
#include "gpu/walker.h"

#include <cstdio>
#include <cstring>

#include "core/model.h"
#include "core/usermem.h"
#include "gpu/commands.h"
#include "gpu/desc.h"

namespace emu {

int Run::gen() const { return m.machine.gpu.gen; }

GpuStore *Run::resolve(uint64_t a, uint64_t len, uint64_t &off)
{
	// The second size test catches a sum that wraps around. With base 0x1000 and size 0x100, 4
	// bytes at 0x10fe give 0xfe + 4 = 0x102 and do not fit.
	if (last_ && a >= last_base_ && a - last_base_ + len <= last_->size && a - last_base_ + len >= len) {
		off = a - last_base_;
		return last_;
	}
	uint64_t base;
	GpuStore *o = m.gpu.gtt.find(a, base);
	if (!o)
		return nullptr;
	off = a - base;
	if (off + len > o->size || off + len < off)
		return nullptr;
	last_ = o;
	last_base_ = base;
	return o;
}

char *Run::mem(GpuStore *o)
{
	if (!o->userptr)
		return gpu_store(*o);
	auto it = user_.find(o);
	if (it == user_.end()) {
		std::vector<char> b(o->size);
		if (user_read(o->upid, o->uaddr, b.data(), b.size()) != 0)
			return nullptr;
		it = user_.emplace(o, std::make_pair(std::move(b), false)).first;
	}
	return it->second.first.data();
}

bool Run::writable(GpuStore *o)
{
	if (o->userptr && o->ureadonly)
		return false;
	// The flag makes finish() write the whole buffer back. Call mem() first: indexing creates an
	// empty entry, which mem() would take as already read.
	if (o->userptr)
		user_[o].second = true;
	return true;
}

void Run::finish()
{
	for (auto &[o, b] : user_)
		if (b.second && apply)
			user_write(o->upid, o->uaddr, b.first.data(), b.first.size());
}

bool Run::read_dw(uint64_t a, uint32_t &v)
{
	uint64_t off;
	GpuStore *o = resolve(a, 4, off);
	char *p = o ? mem(o) : nullptr;
	if (!p)
		return false;
	memcpy(&v, p + off, 4);
	return true;
}

bool Run::bad(const std::string &why)
{
	fault = why;
	return false;
}

Step Run::malformed(const char *why)
{
	// Stays 0 in the message when pc itself cannot be read.
	uint32_t c = 0;
	read_dw(pc, c);
	char b[160];
	snprintf(b, sizeof b, "%s: 0x%08x at 0x%08llx", why, c, static_cast<unsigned long long>(pc));
	fault = b;
	return Step::Stop;
}

uint64_t Run::addr_at(const std::vector<uint32_t> &d, size_t i) const
{
	uint64_t a = d[i];
	if (gen() >= 8)
		a |= static_cast<uint64_t>(d[i + 1] & 0xffff) << 32;
	return a;
}

namespace {

// Each client's tables: the render client's commands come from the 3D
// decoders of generations 2 and 3, of 6 to 8, and the media decoders.
struct Family {
	const CommandClient *client;
	std::vector<const std::vector<Command> *> tables;
};
const Family kFamilies[] = {
	{&kMiClient, {&kMiCommands}},
	{&kBltClient, {&kBltCommands}},
	{&kRenderClient, {&kRenderCommands, &kGen23Commands, &k3dCommands, &kMediaCommands}},
};

} // namespace

const Command *command_for(uint32_t header, int gen, int ring, const char **why)
{
	// The top three bits select the client: 0x60000000 >> 29 is 3.
	uint32_t client = header >> 29;
	for (const Family &f : kFamilies) {
		const CommandClient &c = *f.client;
		if (c.client != client)
			continue;
		if (c.ring_check) {
			if (const char *no = c.ring_check(ring, gen)) {
				*why = no;
				return nullptr;
			}
		}
		uint32_t op = c.opcode(header);
		// The first match wins, so order matters where entries overlap.
		for (const std::vector<Command> *t : f.tables)
			for (const Command &cmd : *t)
				if (cmd.client == client && (op & cmd.mask) == cmd.opcode && gen >= cmd.min_gen &&
				    gen <= cmd.max_gen)
					return &cmd;
		*why = c.unknown;
		return nullptr;
	}
	*why = "unknown command";
	return nullptr;
}

void Run::execute()
{
	pc = r.batch_addr;
	limit = r.batch_addr + r.batch_len;
	jumps.clear();
	ps = PipeState{};
	char b[96];
	std::vector<uint32_t> d;
	for (uint64_t steps = 0;; steps++) {
		uint32_t c;
		// Counts commands, not dwords, and reports through loop rather than fault.
		if (steps > (1u << 24)) {
			loop = "the batch runs without end";
			return;
		}
		if (!read_dw(pc, c)) {
			snprintf(b, sizeof b, "ran off the batch at 0x%08llx", static_cast<unsigned long long>(pc));
			fault = b;
			return;
		}
		const char *why = nullptr;
		const Command *cmd = command_for(c, gen(), r.ring, &why);
		if (!cmd) {
			malformed(why);
			return;
		}
		uint32_t len = cmd->length(c, gen());
		if (len == 0) {
			malformed(cmd->bad_length);
			return;
		}
		// A batch of 16 bytes at 0x1000 has limit 0x1010, so a three-dword command at 0x1008 would
		// end at 0x1014 and is refused.
		if (limit && pc + 4ull * len > limit) {
			malformed("command runs past the batch's length");
			return;
		}
		d.resize(len);
		for (uint32_t i = 0; i < len; i++)
			if (!read_dw(pc + 4 * i, d[i])) {
				snprintf(b, sizeof b, "ran off the batch at 0x%08llx",
					 static_cast<unsigned long long>(pc + 4 * i));
				fault = b;
				return;
			}
		switch (cmd->decode(*this, d)) {
		case Step::Next: pc += 4ull * len; break;
		// The submitted end means nothing at the new place; from here only resolve() bounds the
		// reads.
		case Step::Jump: limit = 0; break;
		case Step::End: return;
		case Step::Stop: return;
		case Step::Fault:
			snprintf(b, sizeof b, " (command 0x%08x at 0x%08llx)", c, static_cast<unsigned long long>(pc));
			fault += b;
			return;
		}
	}
}

} // namespace emu
