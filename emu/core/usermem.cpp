/*
 * Copies bytes to or from another process's memory, both directions sharing one loop that resumes
 * after partial transfers.
 */
#include "core/usermem.h"

#include <errno.h>
#include <sys/uio.h>

namespace emu {

static int vm_move(pid_t pid, uint64_t addr, void *local, size_t n, bool write)
{
	char *p = static_cast<char *>(local);
	while (n > 0) {
		struct iovec l = {p, n};
		struct iovec r = {reinterpret_cast<void *>(addr), n};
		ssize_t k = write ? process_vm_writev(pid, &l, 1, &r, 1, 0) : process_vm_readv(pid, &l, 1, &r, 1, 0);
		// Zero counts as failure too, or the loop could spin without progress.
		if (k <= 0)
			return -EFAULT;
		p += k;
		addr += static_cast<uint64_t>(k);
		n -= static_cast<size_t>(k);
	}
	return 0;
}

int user_read(pid_t pid, uint64_t addr, void *dst, size_t n)
{
	// Tested before the address, so an empty copy at 0 succeeds.
	if (n == 0)
		return 0;
	if (addr == 0)
		return -EFAULT;
	return vm_move(pid, addr, dst, n, false);
}

int user_write(pid_t pid, uint64_t addr, const void *src, size_t n)
{
	if (n == 0)
		return 0;
	if (addr == 0)
		return -EFAULT;
	// The shared helper only reads src when write is true.
	return vm_move(pid, addr, const_cast<void *>(src), n, true);
}

} // namespace emu
