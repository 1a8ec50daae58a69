/*
 * cpu_blit_race: CPU access through CPU mappings must be ordered against
 * blitter copies queued just before it.
 *
 * The GTT is filled with pairs of 1 MiB source and destination objects and
 * one blit is queued per pair; then, without waiting, the sources are
 * overwritten, the destinations read, or the destinations read again by the
 * GPU, and every value must be what program order demands. Each check runs
 * once quietly and ten times with the signal helper interrupting the
 * process. aperture_blit_race is the same test through GTT mappings.
 */
#include "blit_race.h"

/* ---- access through CPU mappings ------------------------------------------ */

static drm_zelto_bo *create_bo(drm_zelto_bufmgr *bufmgr, int width, int height)
{
    drm_zelto_bo *bo;

    bo = drm_zelto_bo_alloc(bufmgr, "bo", (unsigned long)width * height * 4, 0);
    vrk_assert(bo);

    return bo;
}

static void set_bo(drm_zelto_bo *bo, uint32_t val, int width, int height)
{
    int size = width * height;
    uint32_t *vaddr;

    do_or_die(drm_zelto_bo_map(bo, 1));
    vaddr = (uint32_t *)bo->virt;
    while (size--)
        *vaddr++ = val;
    drm_zelto_bo_unmap(bo);
}

static void cmp_bo(drm_zelto_bo *bo, uint32_t val, int width, int height)
{
    int size = width * height;
    uint32_t *vaddr;

    do_or_die(drm_zelto_bo_map(bo, 0));
    vaddr = (uint32_t *)bo->virt;
    while (size--)
        vrk_assert(*vaddr++ == val);
    drm_zelto_bo_unmap(bo);
}
