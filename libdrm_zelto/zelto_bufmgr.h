/*
 * zelto_bufmgr.h: the zq70 GPU's buffer manager.
 *
 * A buffer manager sits on one open DRM descriptor and hands out buffer
 * objects: GEM objects with a reference count, CPU and GTT mappings, a list
 * of relocations and, for batch objects, command-stream annotations. It
 * submits batches with GEM_EXECBUFFER2, building the validation list from the
 * batch's relocation tree, and keeps each object's GPU address as the kernel
 * reports it, so that addresses written into later batches are usually
 * already right and the kernel need not patch them.
 *
 * With reuse enabled, released objects are kept in a cache by size bucket
 * (and marked purgeable while they wait there); an allocation takes a cached
 * object only when the GPU is done with it and its pages were kept.
 *
 * Several managers may live in one process, on the same or on different
 * descriptors; a manager and its objects may be used from several threads.
 * After fork() a child uses its own copy of the manager.
 *
 * Failures: calls that return int give 0 on success and a negative errno
 * value on failure (errno is left as the failing request set it). Calls that
 * return a pointer give NULL on failure with errno set.
 *
 * Plain C API; the header compiles as C and as C++.
 */
#ifndef ZELTO_BUFMGR_H
#define ZELTO_BUFMGR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct drm_clip_rect;

typedef struct drm_zelto_bufmgr drm_zelto_bufmgr;   /* opaque */
typedef struct drm_zelto_context drm_zelto_context; /* opaque */
typedef struct drm_zelto_bo drm_zelto_bo;

/*
 * A buffer object. Callers read these fields and never write them.
 */
struct drm_zelto_bo {
	/* Size in bytes: at least what was asked for (with reuse enabled, the
	 * size of the cache bucket the request falls into). */
	unsigned long size;
	/* GPU alignment asked for at allocation, 0 = any. */
	unsigned long align;
	/* Presumed GPU address: where the kernel last placed the object, 0
	 * before its first execution. Same value as offset64. */
	unsigned long offset;
	/* CPU address of the current mapping (drm_zelto_bo_map or
	 * drm_zelto_gem_bo_map_gtt), NULL when not mapped. The member is
	 * spelled `virt` in C++, where `virtual` is a keyword. */
#ifdef __cplusplus
	void *virt;
#else
	void *virtual;
#endif
	drm_zelto_bufmgr *bufmgr;
	/* GEM handle on the manager's descriptor. */
	uint32_t handle;
	/* Presumed 64-bit GPU address. */
	uint64_t offset64;
};

/* One command-stream annotation: the kind of block that ends at
 * ending_offset (a byte offset in the batch object). */
typedef struct drm_zelto_aub_annotation {
	uint32_t type;
	uint32_t subtype;
	uint32_t ending_offset;
} drm_zelto_aub_annotation;

/* ---- the manager ------------------------------------------------------- */

/* A manager on fd (not owned; it must stay open while the manager and its
 * objects live). batch_size is the usual batch object size (4096). Asks the
 * kernel for the chipset ID; NULL when the descriptor is not a zq70 device
 * (errno from GETPARAM) or the device ID is unknown (ENODEV). */
drm_zelto_bufmgr *drm_zelto_bufmgr_gem_init(int fd, int batch_size);

/* Released objects from now on go to the reuse cache. */
void drm_zelto_bufmgr_gem_enable_reuse(drm_zelto_bufmgr *bufmgr);

/* Frees the cache and the manager. Objects and contexts still referenced
 * keep what they need alive; each is closed when its last reference goes,
 * which must happen while the descriptor is still open. */
void drm_zelto_bufmgr_destroy(drm_zelto_bufmgr *bufmgr);

/* ---- objects ----------------------------------------------------------- */

/* A new (or reused, idle and untiled) object of at least size bytes,
 * holding one reference. name is a label. NULL on failure (errno: EINVAL for
 * size 0, else GEM_CREATE's). Reused objects keep their old contents. */
drm_zelto_bo *drm_zelto_bo_alloc(drm_zelto_bufmgr *bufmgr, const char *name,
                                 unsigned long size, unsigned int alignment);

/* An object for the GEM object with global (flink) name `name`; a name
 * already open through this manager gives the same object with one more
 * reference. label is only a label. NULL on failure (errno of GEM_OPEN). */
drm_zelto_bo *drm_zelto_bo_gem_create_from_name(drm_zelto_bufmgr *bufmgr,
                                                 const char *label,
                                                 unsigned int name);

void drm_zelto_bo_reference(drm_zelto_bo *bo);
/* Drops one reference; the last one releases the object's relocations,
 * annotations and mappings, and caches or closes it. NULL is ignored. */
void drm_zelto_bo_unreference(drm_zelto_bo *bo);

/* Global name of the object (GEM_FLINK). A named object is never reused.
 * 0 or -errno. */
int drm_zelto_bo_flink(drm_zelto_bo *bo, uint32_t *name);

/* Copies size bytes of data to offset in the object (GEM_PWRITE).
 * 0 or -errno (-EINVAL out of range). */
int drm_zelto_bo_subdata(drm_zelto_bo *bo, unsigned long offset,
                         unsigned long size, const void *data);

/* Tiling and swizzle modes as the kernel has them now. 0 or -errno. */
int drm_zelto_bo_get_tiling(drm_zelto_bo *bo, uint32_t *tiling_mode,
                            uint32_t *swizzle_mode);

/* ---- mappings and waits ------------------------------------------------ */

/* CPU mapping of the whole object in `virtual`, moved to the CPU domain for
 * reading, or for writing when write_enable is nonzero, which waits for the
 * GPU. Mappings nest; the mapping itself is kept until the object is freed.
 * 0 or -errno (of GEM_MMAP or SET_DOMAIN). */
int drm_zelto_bo_map(drm_zelto_bo *bo, int write_enable);
/* Ends one map (CPU or GTT); `virtual` is cleared when none is left.
 * 0, -EINVAL when the object is not mapped, or -errno of GEM_SW_FINISH. */
int drm_zelto_bo_unmap(drm_zelto_bo *bo);

/* Mapping through the GTT aperture in `virtual` (GEM_MMAP_GTT and mmap on
 * the descriptor), moved to the GTT domain for writing. 0 or -errno. */
int drm_zelto_gem_bo_map_gtt(drm_zelto_bo *bo);
int drm_zelto_gem_bo_unmap_gtt(drm_zelto_bo *bo);

/* Moves the object to the GTT domain for reading, or writing when
 * write_enable is nonzero, waiting for conflicting GPU work. For callers
 * that keep a GTT mapping across GPU use. */
void drm_zelto_gem_bo_start_gtt_access(drm_zelto_bo *bo, int write_enable);

/* Returns when the GPU no longer uses the object. */
void drm_zelto_bo_wait_rendering(drm_zelto_bo *bo);

/* Waits up to timeout_ns (negative: without limit) for the object to become
 * idle (GEM_WAIT). 0 when idle, -ETIME when still busy, else -errno. */
int drm_zelto_gem_bo_wait(drm_zelto_bo *bo, int64_t timeout_ns);

/* ---- relocations and execution ----------------------------------------- */

/* Records that target's GPU address plus delta is to be written at byte
 * offset of bo when bo (or a batch whose relocation tree reaches bo)
 * executes: 4 bytes below generation 8, 8 bytes from generation 8. The
 * caller writes the presumed address (target->offset64 + delta) there
 * itself; the kernel patches it only when the target moved. bo keeps a
 * reference to target until bo is released (none to itself; objects that
 * relocate to one another in a cycle keep each other alive, so batches
 * point at their targets and never the other way). 0, or -EINVAL for a
 * NULL object, a target of another manager, an offset not 4-byte aligned or
 * an address that does not fit inside bo. */
int drm_zelto_bo_emit_reloc(drm_zelto_bo *bo, uint32_t offset,
                            drm_zelto_bo *target, uint32_t delta,
                            uint32_t read_domains, uint32_t write_domain);
/* The same, and the target needs a fence register during execution. */
int drm_zelto_bo_emit_reloc_fence(drm_zelto_bo *bo, uint32_t offset,
                                  drm_zelto_bo *target, uint32_t delta,
                                  uint32_t read_domains, uint32_t write_domain);

/* Executes the first `used` bytes of bo as a batch on the ring in bits 2-0
 * of flags, in hardware context ctx (NULL: the default context), with every
 * object its relocation tree reaches. Presumed addresses are updated from
 * the kernel's answer. 0 or -errno of GEM_EXECBUFFER2 (-EINVAL for a
 * negative length or a context of another manager). */
int drm_zelto_gem_bo_context_exec(drm_zelto_bo *bo, drm_zelto_context *ctx,
                                  int used, unsigned int flags);
/* The same in the default context, with the legacy clip arguments. */
int drm_zelto_bo_mrb_exec(drm_zelto_bo *bo, int used,
                          struct drm_clip_rect *cliprects, int num_cliprects,
                          int DR4, unsigned int flags);

/* ---- contexts ---------------------------------------------------------- */

/* A new hardware context (GEM_CONTEXT_CREATE); NULL with errno on failure
 * (ENODEV when the kernel has none). */
drm_zelto_context *drm_zelto_gem_context_create(drm_zelto_bufmgr *bufmgr);
void drm_zelto_gem_context_destroy(drm_zelto_context *ctx);

/* ---- command-stream annotations ---------------------------------------- */

/* Keeps a copy of count annotations with the batch object bo, replacing
 * any it had, for a command-stream dump; they go when bo is released. */
void drm_zelto_bufmgr_gem_set_aub_annotations(drm_zelto_bo *bo,
                                              drm_zelto_aub_annotation *annotations,
                                              unsigned count);

#ifdef __cplusplus
}
#endif

#endif /* ZELTO_BUFMGR_H */
