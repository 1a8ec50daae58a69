// Round trips through the shim, next to a plain system call. Not a test:
// run it under zq70-emu and read the medians.
#include <fcntl.h>
#include <unistd.h>
#include <xf86drm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "zq70_drm.h"

template <typename F> double median_ns(F f, int n = 20000)
{
	std::vector<double> t(n);
	for (int i = 0; i < n; i++) {
		auto a = std::chrono::steady_clock::now();
		f();
		t[i] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
	}
	std::nth_element(t.begin(), t.begin() + n / 2, t.end());
	return t[n / 2];
}

int main()
{
	int fd = open("/dev/dri/card0", O_RDWR);
	if (fd < 0) {
		perror("open");
		return 1;
	}
	drm_zq70_gem_create c{};
	c.size = 4096;
	drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c);
	char buf[4096] = {1};
	double sys = median_ns([] { getppid(); });
	double busy = median_ns([&] {
		drm_zq70_gem_busy b{c.handle, 0};
		drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b);
	});
	double pw = median_ns([&] {
		drm_zq70_gem_pwrite p{c.handle, 0, 0, 4096, reinterpret_cast<uint64_t>(buf)};
		drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &p);
	});
	printf("median getppid: %.0f ns\nmedian GEM_BUSY: %.0f ns\nmedian 4 KiB pwrite: %.0f ns\n", sys, busy, pw);
	return 0;
}
