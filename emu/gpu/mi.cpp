// Memory-interface commands: no-op, flush, batch end and start, store
// dword, load register immediate.
#include <cstdio>
#include <cstring>

#include "core/model.h"
#include "gpu/commands.h"

namespace emu {

namespace {

uint32_t one_dword(uint32_t, int) { return 1; }

Step next(Run &, const std::vector<uint32_t> &) { return Step::Next; }
Step batch_end(Run &, const std::vector<uint32_t> &) { return Step::End; }

// Length 1 below generation 4, 2 up to 7, 2 or 3 (one or two dwords of
// data) from 8.
uint32_t store_dword_length(uint32_t c, int gen)
{
	uint32_t l = c & 0x3f;
	bool ok = gen >= 8 ? (l == 2 || l == 3) : gen >= 4 ? l == 2 : l == 1;
	return ok ? l + 2 : 0;
}

Step store_dword(Run &run, const std::vector<uint32_t> &d)
{
	int gen = run.gen();
	uint64_t addr = gen >= 8 ? run.addr_at(d, 1) : gen >= 4 ? d[2] : d[1];
	uint32_t first = gen >= 4 ? 3 : 2;
	uint32_t n = static_cast<uint32_t>(d.size()) - first;
	uint64_t off;
	GpuStore *o = (addr & 3) ? nullptr : run.resolve(addr, 4ull * n, off);
	if (!o)
		return run.malformed("store-dword address outside every bound object");
	if (run.apply) {
		char *p = run.mem(o);
		if (!p || !run.writable(o))
			return run.malformed("store-dword to a read-only object");
		memcpy(p + off, &d[first], 4ull * n);
	}
	return Step::Next;
}

// Register/value pairs: the length field is odd.
uint32_t load_register_length(uint32_t c, int)
{
	uint32_t l = c & 0xff;
	return (l & 1) ? l + 2 : 0;
}

Step load_register(Run &run, const std::vector<uint32_t> &d)
{
	if (run.apply)
		for (size_t i = 1; i + 1 < d.size(); i += 2)
			run.m.gpu.registers[d[i] & 0x7ffffc] = d[i + 1];
	return Step::Next;
}

// Length 0, 1 from generation 8 with a 64-bit address.
uint32_t batch_start_length(uint32_t c, int gen)
{
	uint32_t l = c & 0xff;
	return l == (gen >= 8 ? 1u : 0u) ? l + 2 : 0;
}

// A jump to where the batch has already been is a batch that never ends.
Step batch_start(Run &run, const std::vector<uint32_t> &d)
{
	uint64_t target = run.gen() >= 8 ? run.addr_at(d, 1) : d[1];
	target &= ~3ull;
	if (!run.jumps.insert(target).second || target == run.pc) {
		char b[96];
		snprintf(b, sizeof b, "batch loops: jump to 0x%08llx", static_cast<unsigned long long>(target));
		run.loop = b;
		return Step::Stop;
	}
	run.pc = target;
	return Step::Jump;
}

uint32_t mi_opcode(uint32_t c) { return (c >> 23) & 0x3f; }

} // namespace

const CommandClient kMiClient = {0, mi_opcode, nullptr, "unknown command"};

const std::vector<Command> kMiCommands = {
	{"MI_NOOP", 0, 0x00, 2, kAllGens, one_dword, nullptr, next},
	{"MI_FLUSH", 0, 0x04, 2, kAllGens, one_dword, nullptr, next},
	{"MI_BATCH_BUFFER_END", 0, 0x0A, 2, kAllGens, one_dword, nullptr, batch_end},
	{"MI_STORE_DATA_IMM", 0, 0x20, 2, kAllGens, store_dword_length,
	 "store-dword length field wrong for the generation", store_dword},
	{"MI_LOAD_REGISTER_IMM", 0, 0x22, 2, kAllGens, load_register_length, "load-register length field not odd",
	 load_register},
	{"MI_BATCH_BUFFER_START", 0, 0x31, 2, kAllGens, batch_start_length,
	 "batch-start length field wrong for the generation", batch_start},
};

} // namespace emu
