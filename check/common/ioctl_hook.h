// The frame of a program of the checks that stands in front of every ioctl
// its libraries issue, to watch or change the requests: the program
// defines hooked_ioctl, which passes a request on with next_ioctl. Included
// by one source file of the program, since it defines ioctl.
#pragma once

#include <dlfcn.h>
#include <stdarg.h>
#include <sys/ioctl.h>

// The ioctl that the program's own one stands in front of.
inline int next_ioctl(int fd, unsigned long request, void *arg)
{
    using ioctl_fn = int (*)(int, unsigned long, ...);
    static ioctl_fn real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

int hooked_ioctl(int fd, unsigned long request, void *arg);

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return hooked_ioctl(fd, request, arg);
}
