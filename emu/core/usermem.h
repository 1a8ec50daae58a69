// Caller memory, as the kernel copies from and to user space.
#ifndef ZQ70_EMU_CORE_USERMEM_H
#define ZQ70_EMU_CORE_USERMEM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace emu {

// 0, or -EFAULT when [addr, addr + n) is not the process's memory.
int user_read(pid_t pid, uint64_t addr, void *dst, size_t n);
int user_write(pid_t pid, uint64_t addr, const void *src, size_t n);

} // namespace emu

#endif
