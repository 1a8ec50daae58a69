// The console, /dev/tty0: its mode (text or graphics) for the run, read
// with KDGETMODE and set with KDSETMODE, as the kernel's virtual terminal
// answers them. Nothing of the host's console is ever reached.
#include <errno.h>
#include <linux/kd.h>
#include <sys/sysmacros.h>

#include "core/model.h"
#include "core/nodes.h"
#include "core/usermem.h"
#include "display/display.h"

namespace emu {

namespace {

long console_open(Ctx &, File &, const std::string &path, int, proto::Reply &rp)
{
	if (path != "/dev/tty0")
		return -ENOENT;
	rp.a[1] = makedev(4, 0);
	return 0;
}

long console_ioctl(Ctx &x, File &, uint32_t cmd, uint64_t arg, proto::Reply &, int &, const uint8_t *, uint32_t)
{
	Model &m = x.m;
	switch (cmd) {
	case KDGETMODE: {
		if (m.faults.inject(Fault::ConsoleIoctlsFail))
			return -EIO;
		// The kernel stores an int through the argument.
		int mode = m.display.console_mode;
		return user_write(x.pid, arg, &mode, sizeof mode);
	}
	case KDSETMODE:
		if (m.faults.inject(Fault::ConsoleIoctlsFail))
			return -EIO;
		// The mode is the argument's value.
		if (arg != KD_TEXT && arg != KD_GRAPHICS)
			return -EINVAL;
		m.display.console_mode = static_cast<int>(arg);
		m.display.console_mode_sets++;
		return 0;
	}
	return -ENOTTY;
}

} // namespace

const NodeKind kConsoleNode = {
	.kind = proto::KIND_TTY,
	.name = "console",
	.open = console_open,
	.ioctl = console_ioctl,
};

} // namespace emu
