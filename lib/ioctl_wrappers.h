/*
 * The driver's buffer-object, context, PRIME and feature requests, one call
 * each.
 *
 * A failure the test cannot go on from is a harness assertion; a kernel that
 * lacks a feature skips the test; a name beginning with "__", the mapping
 * wrappers and the context-parameter requests return an error value
 * instead. After a successful request errno is set back to 0 (not by
 * gem_get_tiling, gem_mmap__gtt, gem_mappable_aperture_size and the
 * context-parameter requests), so a later report shows no stale errno.
 *
 * Requests go either through drmIoctl, which repeats one interrupted with
 * EINTR or EAGAIN, or through the plain ioctl call, which hands such a
 * failure back; each wrapper's path is fixed.
 */
#ifndef IOCTL_WRAPPERS_H
#define IOCTL_WRAPPERS_H

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include <xf86drm.h>

#include "vrk_core.h"
#include "zq70_drm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer objects. */
uint32_t gem_create(int fd, int size);
uint32_t __gem_create(int fd, int size);
void gem_close(int fd, uint32_t handle);
uint32_t gem_flink(int fd, uint32_t handle);
uint32_t gem_open(int fd, uint32_t name);
void gem_write(int fd, uint32_t handle, uint32_t offset, const void *buf, uint32_t length);
void gem_read(int fd, uint32_t handle, uint32_t offset, void *buf, uint32_t length);
void gem_set_domain(int fd, uint32_t handle, uint32_t read_domains, uint32_t write_domain);
/* Returns once the GPU no longer uses the object. */
void gem_sync(int fd, uint32_t handle);
void gem_sw_finish(int fd, uint32_t handle);
bool gem_bo_busy(int fd, uint32_t handle);
/* Returns whether the object still has its backing pages. */
int gem_madvise(int fd, uint32_t handle, int state);

void gem_get_tiling(int fd, uint32_t handle, uint32_t *tiling, uint32_t *swizzle);
/* 0, or -errno; a stride given with ZQ70_TILING_NONE is sent as 0. */
int __gem_set_tiling(int fd, uint32_t handle, uint32_t tiling, uint32_t stride);
void gem_set_tiling(int fd, uint32_t handle, uint32_t tiling, uint32_t stride);

void gem_set_caching(int fd, uint32_t handle, uint32_t caching);
uint32_t gem_get_caching(int fd, uint32_t handle);
void gem_require_caching(int fd);

void gem_execbuf(int fd, struct drm_zq70_gem_execbuffer2 *execbuf);

/* CPU mappings: NULL on failure. prot is used by the GTT form only. */
void *gem_mmap__cpu(int fd, uint32_t handle, int size, int prot);
void *gem_mmap__gtt(int fd, uint32_t handle, int size, int prot);
/* errno is ENODEV when write-combined mappings are not supported. */
void *gem_mmap__wc(int fd, uint32_t handle, int size, int prot);

uint64_t gem_aperture_size(int fd);
uint64_t gem_available_aperture_size(int fd);
uint64_t gem_mappable_aperture_size(void);

/* Contexts. */
uint32_t gem_context_create(int fd);
int gem_context_get_param(int fd, struct local_zq70_gem_context_param *p);
int gem_context_set_param(int fd, struct local_zq70_gem_context_param *p);
int gem_context_has_param(int fd, uint64_t param);

/* PRIME. The returned dma-buf descriptor is close-on-exec; the caller closes it. */
int prime_handle_to_fd(int fd, uint32_t handle);
uint32_t prime_fd_to_handle(int fd, int dma_buf_fd);
off_t prime_get_size(int dma_buf_fd);

/* Feature queries: false (or 0) when the kernel does not know the question. */
bool gem_has_llc(int fd);
bool gem_uses_aliasing_ppgtt(int fd);
int gem_available_fences(int fd);
bool gem_has_enable_ring(int fd, int param);
bool gem_has_bsd(int fd);
bool gem_has_blt(int fd);
bool gem_has_vebox(int fd);
int gem_get_num_rings(int fd);
void gem_require_ring(int fd, int ring_id);
bool gem_mmap__has_wc(int fd);

#ifdef __cplusplus
}
#endif

/*
 * The buffer manager's object for a handle: flinks the handle and opens the
 * global name through the buffer manager, so both refer to the same GEM
 * object. The handle stays open and the caller's. Available where the
 * buffer manager is linked (its header is then on the include path).
 */
#if defined(__has_include)
#if __has_include("zelto_bufmgr.h")
#include "zelto_bufmgr.h"
#define VRK_HAVE_ZELTO_BUFMGR 1
#ifdef __cplusplus
extern "C" {
#endif
drm_zelto_bo *gem_handle_to_libdrm_bo(drm_zelto_bufmgr *bufmgr, int fd, const char *name,
                                      uint32_t handle);
#ifdef __cplusplus
}
#endif
#endif
#endif

/*
 * A request through drmIoctl that must succeed. The report shows the call
 * with the request code's macros expanded; errno is cleared after success.
 */
#define do_ioctl(fd, ioc, ioc_data)                                          \
    do {                                                                     \
        vrk_assert(drmIoctl((fd), (ioc), (ioc_data)) == 0);                  \
        errno = 0;                                                           \
    } while (0)

#endif /* IOCTL_WRAPPERS_H */
