// The request codes as the preprocessor writes them out, and the codes'
// fields decoded at run time.
#include "zq70_drm.h"

#include <gtest/gtest.h>
#include <xf86drm.h>

#include <cstring>
#include <string>

#define STR_(x) #x
#define STR(x) STR_(x)

namespace {

// Assertion texts quote the expanded request expression, so the way the
// request code is built is part of the interface, not only its value.
TEST(Records, Execbuffer2RequestExpandsToTheKernelStyleExpression)
{
	EXPECT_STREQ(STR(DRM_IOCTL_ZQ70_GEM_EXECBUFFER2),
		     "(((1U) << (((0+8)+8)+14)) | ((('d')) << (0+8)) | (((0x40 + 0x29)) << 0) | "
		     "((((sizeof(struct drm_zq70_gem_execbuffer2)))) << ((0+8)+8)))");
}

struct decoded {
	unsigned dir, size, type, nr;
};

decoded decode(unsigned long code)
{
	return {unsigned(code >> 30) & 3, unsigned(code >> 16) & 0x3fff, unsigned(code >> 8) & 0xff,
		unsigned(code) & 0xff};
}

TEST(Records, MmapVersionsShareTheCommandAndDifferInSizeOnly)
{
	decoded v1 = decode(DRM_IOCTL_ZQ70_GEM_MMAP), v2 = decode(DRM_IOCTL_ZQ70_GEM_MMAP_v2);
	EXPECT_EQ(v1.nr, v2.nr);
	EXPECT_EQ(v1.dir, v2.dir);
	EXPECT_EQ(v1.type, v2.type);
	EXPECT_EQ(v1.size, 32u);
	EXPECT_EQ(v2.size, 40u);
	EXPECT_EQ(DRM_IOCTL_ZQ70_GEM_MMAP ^ DRM_IOCTL_ZQ70_GEM_MMAP_v2, (32ul ^ 40ul) << 16);
}

// A record filled through its fields lands at the byte offsets the kernel
// reads; checked on raw bytes so that padding mistakes show.
TEST(Records, ExecbufferFieldsLandAtTheirBytes)
{
	struct drm_zq70_gem_execbuffer2 eb;
	memset(&eb, 0, sizeof(eb));
	eb.buffers_ptr = 0x1122334455667788ull;
	eb.buffer_count = 2;
	eb.batch_len = 16360;
	eb.flags = ZQ70_EXEC_BLT;
	eb.rsvd1 = 7 & ZQ70_EXEC_CONTEXT_ID_MASK;

	unsigned char b[64];
	memcpy(b, &eb, sizeof(b));
	uint64_t u64;
	uint32_t u32;
	memcpy(&u64, b + 0, 8);
	EXPECT_EQ(u64, 0x1122334455667788ull);
	memcpy(&u32, b + 8, 4);
	EXPECT_EQ(u32, 2u);
	memcpy(&u32, b + 16, 4);
	EXPECT_EQ(u32, 16360u);
	memcpy(&u64, b + 40, 8);
	EXPECT_EQ(u64, 3u);
	memcpy(&u64, b + 48, 8);
	EXPECT_EQ(u64, 7u);
	for (int i : {12, 20, 24, 28})
		EXPECT_EQ(b[i] | b[i + 1] | b[i + 2] | b[i + 3], 0) << "offset " << i;
}

} // namespace
