// Shared by the buffer manager's checks on the emulated machine: a manager
// on a fresh descriptor, and raw requests that look at objects behind the
// manager's back.
#ifndef BUFMGR_CHECK_UTIL_H
#define BUFMGR_CHECK_UTIL_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include <xf86drm.h>

#include "zelto_bufmgr.h"
#include "zq70_drm.h"

namespace bufmgr_check {

inline int err(int ret) { return ret ? -errno : 0; }

inline int pwrite_byte(int fd, uint32_t handle, uint64_t offset)
{
	uint8_t b = 0x11;
	drm_zq70_gem_pwrite w{};
	w.handle = handle;
	w.offset = offset;
	w.size = 1;
	w.data_ptr = reinterpret_cast<uintptr_t>(&b);
	return err(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &w));
}

inline std::vector<uint8_t> read_bytes(int fd, uint32_t handle, uint64_t offset, size_t n)
{
	std::vector<uint8_t> out(n);
	drm_zq70_gem_pread r{};
	r.handle = handle;
	r.offset = offset;
	r.size = n;
	r.data_ptr = reinterpret_cast<uintptr_t>(out.data());
	EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PREAD, &r), 0) << "pread of " << handle;
	return out;
}

template <class T> T read_value(int fd, uint32_t handle, uint64_t offset)
{
	auto b = read_bytes(fd, handle, offset, sizeof(T));
	T v{};
	memcpy(&v, b.data(), sizeof(T));
	return v;
}

// True while the handle names an object in this DRM file.
inline bool handle_open(int fd, uint32_t handle)
{
	drm_zq70_gem_busy b{};
	b.handle = handle;
	return drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b) == 0;
}

inline int set_tiling(int fd, uint32_t handle, uint32_t mode, uint32_t stride)
{
	drm_zq70_gem_set_tiling t{};
	t.handle = handle;
	t.tiling_mode = mode;
	t.stride = stride;
	return err(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_SET_TILING, &t));
}

inline int get_caching(int fd, uint32_t handle)
{
	local_drm_zq70_gem_caching c{};
	c.handle = handle;
	if (drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_GET_CACHING, &c))
		return -errno;
	return static_cast<int>(c.caching);
}

inline int set_caching(int fd, uint32_t handle, int level)
{
	local_drm_zq70_gem_caching c{};
	c.handle = handle;
	c.caching = static_cast<uint32_t>(level);
	return err(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_SET_CACHING, &c));
}

// 1 retained, 0 purged, or -errno.
inline int madvise(int fd, uint32_t handle, uint32_t advice)
{
	drm_zq70_gem_madvise a{};
	a.handle = handle;
	a.madv = advice;
	if (drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MADVISE, &a))
		return -errno;
	return a.retained ? 1 : 0;
}

inline uint32_t gem_create(int fd, uint64_t size)
{
	drm_zq70_gem_create c{};
	c.size = size;
	return drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c) ? 0 : c.handle;
}

inline void gem_close(int fd, uint32_t handle)
{
	drm_gem_close c{};
	c.handle = handle;
	drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &c);
}

inline bool context_exists(int fd, uint32_t id)
{
	local_zq70_gem_context_param p{};
	p.context = id;
	p.param = ZQ70_CONTEXT_PARAM_BAN_PERIOD;
	return drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_GETPARAM, &p) == 0;
}

// The ids of the hardware contexts of this file, among the first few.
inline std::vector<uint32_t> context_ids(int fd)
{
	std::vector<uint32_t> ids;
	for (uint32_t id = 1; id < 64; id++)
		if (context_exists(fd, id))
			ids.push_back(id);
	return ids;
}

// A manager on a DRM file of its own.
struct Manager : ::testing::Test {
	int fd = -1;
	drm_zelto_bufmgr *mgr = nullptr;

	void SetUp() override
	{
		fd = open("/dev/dri/card0", O_RDWR);
		ASSERT_GE(fd, 0) << "run this on the emulated machine";
		mgr = drm_zelto_bufmgr_gem_init(fd, 4096);
		ASSERT_TRUE(mgr);
	}
	void TearDown() override
	{
		drm_zelto_bufmgr_destroy(mgr);
		if (fd >= 0)
			close(fd);
	}
};

} // namespace bufmgr_check

#endif
