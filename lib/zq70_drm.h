/*
 * zq70_drm.h: the zq70 driver's ioctl interface as this project declares it.
 *
 * Argument records, request codes and the constants that go into the records
 * or into batches built by hand. The layouts are the kernel's (x86-64,
 * natural alignment); every record size, field offset and request code is
 * pinned by a compile-time check at the end of this file, so a change that
 * would talk to the kernel with a different layout does not build.
 *
 * The DRM core's own records (drm_version, drm_client, drm_gem_close,
 * drm_gem_flink, drm_gem_open, drm_prime_handle) and the ioctl encoding
 * macros come from libdrm's <drm.h>, so this header can be included next to
 * <xf86drm.h> in either order.
 *
 * Valid C11 and C++.
 */
#ifndef ZQ70_DRM_H
#define ZQ70_DRM_H

#include <fcntl.h>   /* O_CLOEXEC, behind DRM_CLOEXEC */
#include <stddef.h>
#include <stdint.h>
#include <linux/types.h>
/* libdrm's own header; found through its include directory when the build
 * passes it, else by its path under the system include directory. */
#if defined(__has_include)
#if __has_include(<drm.h>)
#include <drm.h>
#else
#include <libdrm/drm.h>
#endif
#else
#include <drm.h>
#endif

#ifdef __cplusplus
#define ZQ70_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZQ70_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Driver command indices (added to DRM_COMMAND_BASE).
 */
#define DRM_ZQ70_GETPARAM               0x06
#define DRM_ZQ70_GEM_BUSY               0x17
#define DRM_ZQ70_GEM_CREATE             0x1b
#define DRM_ZQ70_GEM_PREAD              0x1c
#define DRM_ZQ70_GEM_PWRITE             0x1d
#define DRM_ZQ70_GEM_MMAP               0x1e
#define DRM_ZQ70_GEM_SET_DOMAIN         0x1f
#define DRM_ZQ70_GEM_SW_FINISH          0x20
#define DRM_ZQ70_GEM_SET_TILING         0x21
#define DRM_ZQ70_GEM_GET_TILING         0x22
#define DRM_ZQ70_GEM_GET_APERTURE       0x23
#define DRM_ZQ70_GEM_MMAP_GTT           0x24
#define DRM_ZQ70_GET_PIPE_FROM_CRTC_ID  0x25
#define DRM_ZQ70_GEM_MADVISE            0x26
#define DRM_ZQ70_GEM_EXECBUFFER2        0x29
#define DRM_ZQ70_GEM_WAIT               0x2c
#define DRM_ZQ70_GEM_CONTEXT_CREATE     0x2d
#define DRM_ZQ70_GEM_SET_CACHING        0x2f
#define DRM_ZQ70_GEM_GET_CACHING        0x30
#define DRM_ZQ70_GEM_CONTEXT_GETPARAM   0x34
#define DRM_ZQ70_GEM_CONTEXT_SETPARAM   0x35

/* ------------------------------------------------------------------------
 * GEM records.
 */

/* Argument of GEM_EXECBUFFER2. The batch object is the last exec object. */
struct drm_zq70_gem_execbuffer2 {
	__u64 buffers_ptr;        /* user address of buffer_count exec objects */
	__u32 buffer_count;
	__u32 batch_start_offset; /* first command's byte offset in the batch */
	__u32 batch_len;          /* bytes */
	__u32 DR1;                /* legacy clip fields, always 0 */
	__u32 DR4;
	__u32 num_cliprects;
	__u64 cliprects_ptr;
	__u64 flags;              /* bits 2-0: ring selector */
	__u64 rsvd1;              /* hardware context id in the low 32 bits */
	__u64 rsvd2;
};

/* One object of an execbuffer2. */
struct drm_zq70_gem_exec_object2 {
	__u32 handle;
	__u32 relocation_count;
	__u64 relocs_ptr;         /* struct drm_zq70_gem_relocation_entry array */
	__u64 alignment;          /* 0 = any */
	__u64 offset;             /* presumed GPU address; written back by the kernel */
	__u64 flags;              /* EXEC_OBJECT_* */
	__u64 rsvd1;
	__u64 rsvd2;
};

/* The kernel writes the address of target_handle plus delta at offset. */
struct drm_zq70_gem_relocation_entry {
	__u32 target_handle;
	__u32 delta;
	__u64 offset;             /* byte offset of the address in the relocating object */
	__u64 presumed_offset;    /* 0 = no guess */
	__u32 read_domains;
	__u32 write_domain;       /* 0 = none */
};

struct drm_zq70_gem_create {
	__u64 size;
	__u32 handle;             /* out */
	__u32 pad;
};

struct drm_zq70_gem_pread {
	__u32 handle;
	__u32 pad;
	__u64 offset;
	__u64 size;
	__u64 data_ptr;
};

struct drm_zq70_gem_pwrite {
	__u32 handle;
	__u32 pad;
	__u64 offset;
	__u64 size;
	__u64 data_ptr;
};

struct drm_zq70_gem_mmap {
	__u32 handle;
	__u32 pad;
	__u64 offset;
	__u64 size;
	__u64 addr_ptr;           /* out: CPU address of the mapping */
};

/* Second version of GEM_MMAP: same command, longer record with flags. */
struct local_zq70_gem_mmap_v2 {
	__u32 handle;
	__u32 pad;
	__u64 offset;
	__u64 size;
	__u64 addr_ptr;
	__u64 flags;              /* ZQ70_MMAP_WC */
};

struct drm_zq70_gem_mmap_gtt {
	__u32 handle;
	__u32 pad;
	__u64 offset;             /* out: fake offset for mmap on the DRM fd */
};

struct drm_zq70_gem_set_domain {
	__u32 handle;
	__u32 read_domains;
	__u32 write_domain;
};

struct drm_zq70_gem_sw_finish {
	__u32 handle;
};

struct drm_zq70_gem_set_tiling {
	__u32 handle;
	__u32 tiling_mode;        /* in, and out: the mode the kernel kept */
	__u32 stride;             /* 0 for untiled */
	__u32 swizzle_mode;       /* out */
};

struct drm_zq70_gem_get_tiling {
	__u32 handle;
	__u32 tiling_mode;        /* out */
	__u32 swizzle_mode;       /* out */
};

struct local_drm_zq70_gem_caching {
	__u32 handle;
	__u32 caching;            /* in for set, out for get */
};

struct drm_zq70_gem_busy {
	__u32 handle;
	__u32 busy;               /* out: nonzero while the GPU uses the object */
};

struct drm_zq70_gem_madvise {
	__u32 handle;
	__u32 madv;
	__u32 retained;           /* out: nonzero while backing pages remain */
};

struct drm_zq70_gem_get_aperture {
	__u64 aper_size;          /* out: total GTT bytes */
	__u64 aper_available_size;/* out: bytes not pinned */
};

struct drm_zq70_gem_context_create {
	__u32 ctx_id;             /* out */
	__u32 pad;
};

struct local_zq70_gem_context_param {
	__u32 context;            /* 0 = default context */
	__u32 size;               /* 0 */
	__u64 param;
	__u64 value;              /* in for set, out for get */
};

struct drm_zq70_gem_wait {
	__u32 bo_handle;
	__u32 flags;              /* 0 */
	__s64 timeout_ns;         /* in: ns to wait; out: time left */
};

typedef struct drm_zq70_getparam {
	int param;
	int *value;
} drm_zq70_getparam_t;

struct drm_zq70_get_pipe_from_crtc_id {
	__u32 crtc_id;
	__u32 pipe;               /* out */
};

/* ------------------------------------------------------------------------
 * Request codes.
 */
#define DRM_IOCTL_ZQ70_GETPARAM              DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GETPARAM, drm_zq70_getparam_t)
#define DRM_IOCTL_ZQ70_GEM_BUSY              DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_BUSY, struct drm_zq70_gem_busy)
#define DRM_IOCTL_ZQ70_GEM_CREATE            DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_CREATE, struct drm_zq70_gem_create)
#define DRM_IOCTL_ZQ70_GEM_PREAD             DRM_IOW(DRM_COMMAND_BASE + DRM_ZQ70_GEM_PREAD, struct drm_zq70_gem_pread)
#define DRM_IOCTL_ZQ70_GEM_PWRITE            DRM_IOW(DRM_COMMAND_BASE + DRM_ZQ70_GEM_PWRITE, struct drm_zq70_gem_pwrite)
#define DRM_IOCTL_ZQ70_GEM_MMAP              DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_MMAP, struct drm_zq70_gem_mmap)
#define DRM_IOCTL_ZQ70_GEM_MMAP_v2           DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_MMAP, struct local_zq70_gem_mmap_v2)
#define DRM_IOCTL_ZQ70_GEM_SET_DOMAIN        DRM_IOW(DRM_COMMAND_BASE + DRM_ZQ70_GEM_SET_DOMAIN, struct drm_zq70_gem_set_domain)
#define DRM_IOCTL_ZQ70_GEM_SW_FINISH         DRM_IOW(DRM_COMMAND_BASE + DRM_ZQ70_GEM_SW_FINISH, struct drm_zq70_gem_sw_finish)
#define DRM_IOCTL_ZQ70_GEM_SET_TILING        DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_SET_TILING, struct drm_zq70_gem_set_tiling)
#define DRM_IOCTL_ZQ70_GEM_GET_TILING        DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_GET_TILING, struct drm_zq70_gem_get_tiling)
#define DRM_IOCTL_ZQ70_GEM_GET_APERTURE      DRM_IOR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_GET_APERTURE, struct drm_zq70_gem_get_aperture)
#define DRM_IOCTL_ZQ70_GEM_MMAP_GTT          DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_MMAP_GTT, struct drm_zq70_gem_mmap_gtt)
#define DRM_IOCTL_ZQ70_GET_PIPE_FROM_CRTC_ID DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GET_PIPE_FROM_CRTC_ID, struct drm_zq70_get_pipe_from_crtc_id)
#define DRM_IOCTL_ZQ70_GEM_MADVISE           DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_MADVISE, struct drm_zq70_gem_madvise)
/* The kernel still writes each exec object's offset through buffers_ptr. */
#define DRM_IOCTL_ZQ70_GEM_EXECBUFFER2       DRM_IOW(DRM_COMMAND_BASE + DRM_ZQ70_GEM_EXECBUFFER2, struct drm_zq70_gem_execbuffer2)
#define DRM_IOCTL_ZQ70_GEM_WAIT              DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_WAIT, struct drm_zq70_gem_wait)
#define DRM_IOCTL_ZQ70_GEM_CONTEXT_CREATE    DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_CONTEXT_CREATE, struct drm_zq70_gem_context_create)
#define DRM_IOCTL_ZQ70_GEM_SET_CACHING       DRM_IOW(DRM_COMMAND_BASE + DRM_ZQ70_GEM_SET_CACHING, struct local_drm_zq70_gem_caching)
#define DRM_IOCTL_ZQ70_GEM_GET_CACHING       DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_GET_CACHING, struct local_drm_zq70_gem_caching)
#define DRM_IOCTL_ZQ70_GEM_CONTEXT_GETPARAM  DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_CONTEXT_GETPARAM, struct local_zq70_gem_context_param)
#define DRM_IOCTL_ZQ70_GEM_CONTEXT_SETPARAM  DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_CONTEXT_SETPARAM, struct local_zq70_gem_context_param)

/* ------------------------------------------------------------------------
 * Constants.
 */

/* Ring selectors, bits 2-0 of execbuffer2 flags. */
#define ZQ70_EXEC_DEFAULT    (0 << 0)  /* the driver's default: the render ring */
#define ZQ70_EXEC_RENDER     (1 << 0)
#define ZQ70_EXEC_BSD        (2 << 0)  /* video */
#define ZQ70_EXEC_BLT        (3 << 0)  /* blitter */
#define ZQ70_EXEC_VEBOX      (4 << 0)  /* video enhancement */
#define ZQ70_EXEC_RING_MASK  (7 << 0)

/* Hardware context id in execbuffer2 rsvd1. */
#define ZQ70_EXEC_CONTEXT_ID_MASK  (0xffffffffULL)

/* Exec object flags. */
#define EXEC_OBJECT_NEEDS_FENCE  (1 << 0)
#define EXEC_OBJECT_NEEDS_GTT    (1 << 1)
#define EXEC_OBJECT_WRITE        (1 << 2)

/* Memory domains. */
#define ZQ70_GEM_DOMAIN_CPU          0x00000001
#define ZQ70_GEM_DOMAIN_RENDER       0x00000002
#define ZQ70_GEM_DOMAIN_SAMPLER      0x00000004
#define ZQ70_GEM_DOMAIN_COMMAND      0x00000008
#define ZQ70_GEM_DOMAIN_INSTRUCTION  0x00000010
#define ZQ70_GEM_DOMAIN_VERTEX       0x00000020
#define ZQ70_GEM_DOMAIN_GTT          0x00000040

/* Tiling modes. */
#define ZQ70_TILING_NONE  0
#define ZQ70_TILING_X     1
#define ZQ70_TILING_Y     2

/* Swizzle modes: which address bits are XORed into bit 6. */
#define ZQ70_BIT_6_SWIZZLE_NONE        0
#define ZQ70_BIT_6_SWIZZLE_9           1
#define ZQ70_BIT_6_SWIZZLE_9_10        2
#define ZQ70_BIT_6_SWIZZLE_9_11        3
#define ZQ70_BIT_6_SWIZZLE_9_10_11     4
#define ZQ70_BIT_6_SWIZZLE_UNKNOWN     5
#define ZQ70_BIT_6_SWIZZLE_9_17        6
#define ZQ70_BIT_6_SWIZZLE_9_10_17     7

/* Caching levels. */
#define ZQ70_CACHING_NONE     0  /* uncached */
#define ZQ70_CACHING_CACHED   1  /* snooped, coherent with the CPU cache */
#define ZQ70_CACHING_DISPLAY  2

/* Madvise advice. */
#define ZQ70_MADV_WILLNEED  0
#define ZQ70_MADV_DONTNEED  1

/* Flags of the second GEM_MMAP version. */
#define ZQ70_MMAP_WC  0x1  /* write-combined mapping */

/* GETPARAM parameter numbers. */
#define ZQ70_PARAM_CHIPSET_ID             4
#define ZQ70_PARAM_NUM_FENCES_AVAIL       6
#define ZQ70_PARAM_HAS_BSD               10
#define ZQ70_PARAM_HAS_BLT               11
#define ZQ70_PARAM_HAS_LLC               17
#define ZQ70_PARAM_HAS_ALIASING_PPGTT    18
#define ZQ70_PARAM_HAS_VEBOX             22
#define ZQ70_PARAM_MMAP_VERSION          29  /* >= 1: GEM_MMAP takes flags */

/* Context parameter numbers. */
#define ZQ70_CONTEXT_PARAM_BAN_PERIOD  0x1

/* Batch control words (MI commands, opcode in bits 28-23). */
#define MI_NOOP                0x00000000
#define MI_BATCH_BUFFER_END    (0x0A << 23)
#define MI_BATCH_BUFFER_START  (0x31 << 23)

#ifdef __cplusplus
}
#endif

/* ------------------------------------------------------------------------
 * Layout checks. A record's fields are pinned one by one; a request code is
 * pinned twice: against its published value and against the encoding rule
 * (direction in bits 31-30, record size in bits 29-16, 'd' in bits 15-8,
 * command number in bits 7-0) applied to the record it carries.
 */
#define ZQ70_OFF(rec, field, off) \
	ZQ70_STATIC_ASSERT(offsetof(rec, field) == (off), #rec "." #field " offset")
#define ZQ70_SIZE(rec, sz) \
	ZQ70_STATIC_ASSERT(sizeof(rec) == (sz), #rec " size")
/* dir: 1 = kernel reads the record, 2 = kernel writes it, 3 = both. */
#define ZQ70_IOC_ENCODE(dir, size, nr) \
	((((unsigned long)(dir)) << 30) | (((unsigned long)(size)) << 16) | \
	 (((unsigned long)'d') << 8) | ((unsigned long)(nr)))
#define ZQ70_CODE(req, value, dir, rec, nr) \
	ZQ70_STATIC_ASSERT((unsigned long)(req) == (value), #req " value"); \
	ZQ70_STATIC_ASSERT((unsigned long)(req) == ZQ70_IOC_ENCODE(dir, sizeof(rec), nr), #req " encoding")

ZQ70_SIZE(struct drm_zq70_gem_execbuffer2, 64);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, buffers_ptr, 0);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, buffer_count, 8);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, batch_start_offset, 12);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, batch_len, 16);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, DR1, 20);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, DR4, 24);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, num_cliprects, 28);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, cliprects_ptr, 32);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, flags, 40);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, rsvd1, 48);
ZQ70_OFF(struct drm_zq70_gem_execbuffer2, rsvd2, 56);

ZQ70_SIZE(struct drm_zq70_gem_exec_object2, 56);
ZQ70_OFF(struct drm_zq70_gem_exec_object2, handle, 0);
ZQ70_OFF(struct drm_zq70_gem_exec_object2, relocation_count, 4);
ZQ70_OFF(struct drm_zq70_gem_exec_object2, relocs_ptr, 8);
ZQ70_OFF(struct drm_zq70_gem_exec_object2, alignment, 16);
ZQ70_OFF(struct drm_zq70_gem_exec_object2, offset, 24);
ZQ70_OFF(struct drm_zq70_gem_exec_object2, flags, 32);
ZQ70_OFF(struct drm_zq70_gem_exec_object2, rsvd1, 40);
ZQ70_OFF(struct drm_zq70_gem_exec_object2, rsvd2, 48);

ZQ70_SIZE(struct drm_zq70_gem_relocation_entry, 32);
ZQ70_OFF(struct drm_zq70_gem_relocation_entry, target_handle, 0);
ZQ70_OFF(struct drm_zq70_gem_relocation_entry, delta, 4);
ZQ70_OFF(struct drm_zq70_gem_relocation_entry, offset, 8);
ZQ70_OFF(struct drm_zq70_gem_relocation_entry, presumed_offset, 16);
ZQ70_OFF(struct drm_zq70_gem_relocation_entry, read_domains, 24);
ZQ70_OFF(struct drm_zq70_gem_relocation_entry, write_domain, 28);

ZQ70_SIZE(struct drm_zq70_gem_create, 16);
ZQ70_OFF(struct drm_zq70_gem_create, size, 0);
ZQ70_OFF(struct drm_zq70_gem_create, handle, 8);
ZQ70_OFF(struct drm_zq70_gem_create, pad, 12);

ZQ70_SIZE(struct drm_zq70_gem_pread, 32);
ZQ70_OFF(struct drm_zq70_gem_pread, handle, 0);
ZQ70_OFF(struct drm_zq70_gem_pread, pad, 4);
ZQ70_OFF(struct drm_zq70_gem_pread, offset, 8);
ZQ70_OFF(struct drm_zq70_gem_pread, size, 16);
ZQ70_OFF(struct drm_zq70_gem_pread, data_ptr, 24);

ZQ70_SIZE(struct drm_zq70_gem_pwrite, 32);
ZQ70_OFF(struct drm_zq70_gem_pwrite, handle, 0);
ZQ70_OFF(struct drm_zq70_gem_pwrite, pad, 4);
ZQ70_OFF(struct drm_zq70_gem_pwrite, offset, 8);
ZQ70_OFF(struct drm_zq70_gem_pwrite, size, 16);
ZQ70_OFF(struct drm_zq70_gem_pwrite, data_ptr, 24);

ZQ70_SIZE(struct drm_zq70_gem_mmap, 32);
ZQ70_OFF(struct drm_zq70_gem_mmap, handle, 0);
ZQ70_OFF(struct drm_zq70_gem_mmap, pad, 4);
ZQ70_OFF(struct drm_zq70_gem_mmap, offset, 8);
ZQ70_OFF(struct drm_zq70_gem_mmap, size, 16);
ZQ70_OFF(struct drm_zq70_gem_mmap, addr_ptr, 24);

ZQ70_SIZE(struct local_zq70_gem_mmap_v2, 40);
ZQ70_OFF(struct local_zq70_gem_mmap_v2, handle, 0);
ZQ70_OFF(struct local_zq70_gem_mmap_v2, pad, 4);
ZQ70_OFF(struct local_zq70_gem_mmap_v2, offset, 8);
ZQ70_OFF(struct local_zq70_gem_mmap_v2, size, 16);
ZQ70_OFF(struct local_zq70_gem_mmap_v2, addr_ptr, 24);
ZQ70_OFF(struct local_zq70_gem_mmap_v2, flags, 32);

ZQ70_SIZE(struct drm_zq70_gem_mmap_gtt, 16);
ZQ70_OFF(struct drm_zq70_gem_mmap_gtt, handle, 0);
ZQ70_OFF(struct drm_zq70_gem_mmap_gtt, pad, 4);
ZQ70_OFF(struct drm_zq70_gem_mmap_gtt, offset, 8);

ZQ70_SIZE(struct drm_zq70_gem_set_domain, 12);
ZQ70_OFF(struct drm_zq70_gem_set_domain, handle, 0);
ZQ70_OFF(struct drm_zq70_gem_set_domain, read_domains, 4);
ZQ70_OFF(struct drm_zq70_gem_set_domain, write_domain, 8);

ZQ70_SIZE(struct drm_zq70_gem_sw_finish, 4);
ZQ70_OFF(struct drm_zq70_gem_sw_finish, handle, 0);

ZQ70_SIZE(struct drm_zq70_gem_set_tiling, 16);
ZQ70_OFF(struct drm_zq70_gem_set_tiling, handle, 0);
ZQ70_OFF(struct drm_zq70_gem_set_tiling, tiling_mode, 4);
ZQ70_OFF(struct drm_zq70_gem_set_tiling, stride, 8);
ZQ70_OFF(struct drm_zq70_gem_set_tiling, swizzle_mode, 12);

ZQ70_SIZE(struct drm_zq70_gem_get_tiling, 12);
ZQ70_OFF(struct drm_zq70_gem_get_tiling, handle, 0);
ZQ70_OFF(struct drm_zq70_gem_get_tiling, tiling_mode, 4);
ZQ70_OFF(struct drm_zq70_gem_get_tiling, swizzle_mode, 8);

ZQ70_SIZE(struct local_drm_zq70_gem_caching, 8);
ZQ70_OFF(struct local_drm_zq70_gem_caching, handle, 0);
ZQ70_OFF(struct local_drm_zq70_gem_caching, caching, 4);

ZQ70_SIZE(struct drm_zq70_gem_busy, 8);
ZQ70_OFF(struct drm_zq70_gem_busy, handle, 0);
ZQ70_OFF(struct drm_zq70_gem_busy, busy, 4);

ZQ70_SIZE(struct drm_zq70_gem_madvise, 12);
ZQ70_OFF(struct drm_zq70_gem_madvise, handle, 0);
ZQ70_OFF(struct drm_zq70_gem_madvise, madv, 4);
ZQ70_OFF(struct drm_zq70_gem_madvise, retained, 8);

ZQ70_SIZE(struct drm_zq70_gem_get_aperture, 16);
ZQ70_OFF(struct drm_zq70_gem_get_aperture, aper_size, 0);
ZQ70_OFF(struct drm_zq70_gem_get_aperture, aper_available_size, 8);

ZQ70_SIZE(struct drm_zq70_gem_context_create, 8);
ZQ70_OFF(struct drm_zq70_gem_context_create, ctx_id, 0);
ZQ70_OFF(struct drm_zq70_gem_context_create, pad, 4);

ZQ70_SIZE(struct local_zq70_gem_context_param, 24);
ZQ70_OFF(struct local_zq70_gem_context_param, context, 0);
ZQ70_OFF(struct local_zq70_gem_context_param, size, 4);
ZQ70_OFF(struct local_zq70_gem_context_param, param, 8);
ZQ70_OFF(struct local_zq70_gem_context_param, value, 16);

ZQ70_SIZE(struct drm_zq70_gem_wait, 16);
ZQ70_OFF(struct drm_zq70_gem_wait, bo_handle, 0);
ZQ70_OFF(struct drm_zq70_gem_wait, flags, 4);
ZQ70_OFF(struct drm_zq70_gem_wait, timeout_ns, 8);

ZQ70_SIZE(drm_zq70_getparam_t, 16);
ZQ70_OFF(drm_zq70_getparam_t, param, 0);
ZQ70_OFF(drm_zq70_getparam_t, value, 8);

ZQ70_SIZE(struct drm_zq70_get_pipe_from_crtc_id, 8);
ZQ70_OFF(struct drm_zq70_get_pipe_from_crtc_id, crtc_id, 0);
ZQ70_OFF(struct drm_zq70_get_pipe_from_crtc_id, pipe, 4);

/* The DRM core records, as libdrm declares them. */
ZQ70_SIZE(struct drm_gem_close, 8);
ZQ70_OFF(struct drm_gem_close, handle, 0);
ZQ70_OFF(struct drm_gem_close, pad, 4);

ZQ70_SIZE(struct drm_gem_flink, 8);
ZQ70_OFF(struct drm_gem_flink, handle, 0);
ZQ70_OFF(struct drm_gem_flink, name, 4);

ZQ70_SIZE(struct drm_gem_open, 16);
ZQ70_OFF(struct drm_gem_open, name, 0);
ZQ70_OFF(struct drm_gem_open, handle, 4);
ZQ70_OFF(struct drm_gem_open, size, 8);

ZQ70_SIZE(struct drm_prime_handle, 12);
ZQ70_OFF(struct drm_prime_handle, handle, 0);
ZQ70_OFF(struct drm_prime_handle, flags, 4);
ZQ70_OFF(struct drm_prime_handle, fd, 8);
#ifdef O_CLOEXEC  /* hidden by strict ISO C modes */
ZQ70_STATIC_ASSERT(DRM_CLOEXEC == 0x80000, "DRM_CLOEXEC");
#endif

ZQ70_SIZE(struct drm_version, 64);
ZQ70_OFF(struct drm_version, version_major, 0);
ZQ70_OFF(struct drm_version, version_minor, 4);
ZQ70_OFF(struct drm_version, version_patchlevel, 8);
ZQ70_OFF(struct drm_version, name_len, 16);
ZQ70_OFF(struct drm_version, name, 24);
ZQ70_OFF(struct drm_version, date_len, 32);
ZQ70_OFF(struct drm_version, date, 40);
ZQ70_OFF(struct drm_version, desc_len, 48);
ZQ70_OFF(struct drm_version, desc, 56);

ZQ70_SIZE(struct drm_client, 40);
ZQ70_OFF(struct drm_client, idx, 0);
ZQ70_OFF(struct drm_client, auth, 4);
ZQ70_OFF(struct drm_client, pid, 8);
ZQ70_OFF(struct drm_client, uid, 16);
ZQ70_OFF(struct drm_client, magic, 24);
ZQ70_OFF(struct drm_client, iocs, 32);

ZQ70_STATIC_ASSERT(DRM_COMMAND_BASE == 0x40, "DRM_COMMAND_BASE");

ZQ70_CODE(DRM_IOCTL_VERSION, 0xc0406400UL, 3, struct drm_version, 0x00);
ZQ70_CODE(DRM_IOCTL_GET_CLIENT, 0xc0286405UL, 3, struct drm_client, 0x05);
ZQ70_CODE(DRM_IOCTL_GEM_CLOSE, 0x40086409UL, 1, struct drm_gem_close, 0x09);
ZQ70_CODE(DRM_IOCTL_GEM_FLINK, 0xc008640aUL, 3, struct drm_gem_flink, 0x0a);
ZQ70_CODE(DRM_IOCTL_GEM_OPEN, 0xc010640bUL, 3, struct drm_gem_open, 0x0b);
ZQ70_CODE(DRM_IOCTL_PRIME_HANDLE_TO_FD, 0xc00c642dUL, 3, struct drm_prime_handle, 0x2d);
ZQ70_CODE(DRM_IOCTL_PRIME_FD_TO_HANDLE, 0xc00c642eUL, 3, struct drm_prime_handle, 0x2e);
ZQ70_CODE(DRM_IOCTL_ZQ70_GETPARAM, 0xc0106446UL, 3, drm_zq70_getparam_t, 0x46);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_BUSY, 0xc0086457UL, 3, struct drm_zq70_gem_busy, 0x57);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_CREATE, 0xc010645bUL, 3, struct drm_zq70_gem_create, 0x5b);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_PREAD, 0x4020645cUL, 1, struct drm_zq70_gem_pread, 0x5c);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_PWRITE, 0x4020645dUL, 1, struct drm_zq70_gem_pwrite, 0x5d);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_MMAP, 0xc020645eUL, 3, struct drm_zq70_gem_mmap, 0x5e);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_MMAP_v2, 0xc028645eUL, 3, struct local_zq70_gem_mmap_v2, 0x5e);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_SET_DOMAIN, 0x400c645fUL, 1, struct drm_zq70_gem_set_domain, 0x5f);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_SW_FINISH, 0x40046460UL, 1, struct drm_zq70_gem_sw_finish, 0x60);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_SET_TILING, 0xc0106461UL, 3, struct drm_zq70_gem_set_tiling, 0x61);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_GET_TILING, 0xc00c6462UL, 3, struct drm_zq70_gem_get_tiling, 0x62);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_GET_APERTURE, 0x80106463UL, 2, struct drm_zq70_gem_get_aperture, 0x63);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_MMAP_GTT, 0xc0106464UL, 3, struct drm_zq70_gem_mmap_gtt, 0x64);
ZQ70_CODE(DRM_IOCTL_ZQ70_GET_PIPE_FROM_CRTC_ID, 0xc0086465UL, 3, struct drm_zq70_get_pipe_from_crtc_id, 0x65);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_MADVISE, 0xc00c6466UL, 3, struct drm_zq70_gem_madvise, 0x66);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, 0x40406469UL, 1, struct drm_zq70_gem_execbuffer2, 0x69);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_WAIT, 0xc010646cUL, 3, struct drm_zq70_gem_wait, 0x6c);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_CONTEXT_CREATE, 0xc008646dUL, 3, struct drm_zq70_gem_context_create, 0x6d);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_SET_CACHING, 0x4008646fUL, 1, struct local_drm_zq70_gem_caching, 0x6f);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_GET_CACHING, 0xc0086470UL, 3, struct local_drm_zq70_gem_caching, 0x70);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_CONTEXT_GETPARAM, 0xc0186474UL, 3, struct local_zq70_gem_context_param, 0x74);
ZQ70_CODE(DRM_IOCTL_ZQ70_GEM_CONTEXT_SETPARAM, 0xc0186475UL, 3, struct local_zq70_gem_context_param, 0x75);

ZQ70_STATIC_ASSERT(MI_BATCH_BUFFER_END == 0x05000000, "MI_BATCH_BUFFER_END");
ZQ70_STATIC_ASSERT(MI_BATCH_BUFFER_START == 0x18800000, "MI_BATCH_BUFFER_START");

#undef ZQ70_OFF
#undef ZQ70_SIZE
#undef ZQ70_CODE

#endif /* ZQ70_DRM_H */
