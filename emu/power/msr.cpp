// The CPU's MSR device, /dev/cpu/0/msr: an 8-byte read at the offset of an
// MSR number reads that MSR. The machine models the package C8, C9 and C10
// residency counters (0x630-0x632); any other MSR, and these on a package
// without the deep states, fails as a faulting rdmsr does (EIO).
#include <errno.h>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include "core/model.h"
#include "core/nodes.h"
#include "core/usermem.h"
#include "power/desc.h"
#include "power/i2c.h"
#include "power/power.h"

namespace emu {

namespace {

constexpr uint64_t kMsrPc8Residency = 0x630;

// An open MSR device, in the file's private slot: its position, the MSR
// number a read reads.
struct MsrFile {
	uint64_t pos = 0;
};

MsrFile &msr_file(File &f) { return *static_cast<MsrFile *>(f.priv.get()); }

long msr_open(Ctx &x, File &f, const std::string &path, int flags, proto::Reply &rp)
{
	if (path != "/dev/cpu/0/msr" || !x.m.machine.power.msr)
		return -ENOENT;
	if ((flags & O_ACCMODE) != O_RDONLY && (flags & O_ACCMODE) != O_RDWR)
		return -EINVAL;
	f.priv = std::make_shared<MsrFile>();
	rp.a[1] = makedev(202, 0);
	return 0;
}

long msr_pread(Ctx &x, File &, uint64_t buf, uint64_t count, uint64_t off)
{
	Model &m = x.m;
	if (count % 8)
		return -EINVAL;
	if (off < kMsrPc8Residency || off > kMsrPc8Residency + 2 || !m.power.has_pc8)
		return -EIO;
	// Reading the counters is a look at the package, not a use of the GPU.
	uint64_t v = power_residency(m, static_cast<int>(off - kMsrPc8Residency));
	// Every 8 bytes read the same register, as the kernel's device does.
	for (uint64_t done = 0; done < count; done += 8)
		if (user_write(x.pid, buf + done, &v, sizeof v) != 0)
			return -EFAULT;
	return static_cast<long>(count);
}

long msr_read(Ctx &x, File &f, uint64_t buf, uint64_t count, bool)
{
	return msr_pread(x, f, buf, count, msr_file(f).pos);
}

long msr_seek(Ctx &, File &f, int64_t off, int whence)
{
	uint64_t &pos = msr_file(f).pos;
	switch (whence) {
	case SEEK_SET: pos = static_cast<uint64_t>(off); break;
	case SEEK_CUR: pos += static_cast<uint64_t>(off); break;
	default: return -EINVAL;
	}
	return static_cast<long>(pos);
}

} // namespace

const NodeKind kMsrNode = {
	.kind = proto::KIND_MSR,
	.name = "msr",
	.open = msr_open,
	.read = msr_read,
	.pread = msr_pread,
	.seek = msr_seek,
};

} // namespace emu
