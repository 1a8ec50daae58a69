/*
 * Replaces the buffer manager library with one that lives in ordinary memory and executes nothing.
 * Uploads are copied into an object, relocations are listed with it, and an execution snapshots
 * both into execs, where a check can read them after the object is gone. The failure switches make
 * uploads, executions or relocations return an error instead of doing their work. All of this
 * state is global, so a check starts with reset, which clears records and switches but leaves
 * existing objects alone.
 */
#include "fake_bufmgr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace fake {

std::vector<Exec> execs;
std::vector<Annotations> annotations;
int allocs;
// Zero lets the call succeed; otherwise the negative errno value that it returns.
int fail_subdata, fail_exec, fail_reloc;
// Narrows fail_reloc to one target; null makes it hold for all targets.
drm_zelto_bo *fail_reloc_to;
bool trace_allocs;
uint64_t alloc_base;

namespace {
// The library's callers see only the address of bo, which is also the key that leads back to the
// whole Object.
struct Object {
    drm_zelto_bo bo;
    std::vector<uint8_t> data;
    std::vector<Reloc> relocs;
    uint32_t tiling = 0;
    int refs = 1;
};
// Never destroyed, so that objects a check leaves behind stay reachable
// until the process is gone.
std::map<drm_zelto_bo *, Object *> &objects = *new std::map<drm_zelto_bo *, Object *>;
// Only their addresses are used, as non-null handles that can be compared.
int dummy_bufmgr, dummy_context;
} // namespace

void reset()
{
    execs.clear();
    annotations.clear();
    allocs = 0;
    fail_subdata = fail_exec = fail_reloc = 0;
    fail_reloc_to = nullptr;
    trace_allocs = false;
    alloc_base = 0;
}

drm_zelto_bufmgr *bufmgr() { return reinterpret_cast<drm_zelto_bufmgr *>(&dummy_bufmgr); }
drm_zelto_context *context() { return reinterpret_cast<drm_zelto_context *>(&dummy_context); }

// Hands the caller the first reference. The contents start as zeros and really take up size bytes,
// while the address is just the number passed in.
drm_zelto_bo *object(unsigned long size, uint64_t offset64, uint32_t tiling)
{
    auto *o = new Object;
    memset(&o->bo, 0, sizeof(o->bo));
    o->bo.size = size;
    o->bo.offset = (unsigned long)offset64;
    o->bo.offset64 = offset64;
    o->bo.handle = (uint32_t)objects.size() + 1;
    o->data.resize(size);
    o->tiling = tiling;
    objects[&o->bo] = o;
    return &o->bo;
}

} // namespace fake

using namespace fake;

extern "C" {

drm_zelto_bufmgr *drm_zelto_bufmgr_gem_init(int, int) { return bufmgr(); }
void drm_zelto_bufmgr_gem_enable_reuse(drm_zelto_bufmgr *) {}
void drm_zelto_bufmgr_destroy(drm_zelto_bufmgr *) {}

drm_zelto_bo *drm_zelto_bo_alloc(drm_zelto_bufmgr *, const char *, unsigned long size, unsigned int)
{
    allocs++;
    // Lets a check see where an allocation falls among the other output; flushing at once keeps
    // the line if the process then ends abruptly.
    if (trace_allocs) {
        printf("alloc\n");
        fflush(stdout);
    }
    // Addresses follow the allocation count: the first object after a reset lies 0x100000 above
    // alloc_base, the second 0x200000.
    return object(size, alloc_base + 0x100000u * (unsigned)allocs);
}

drm_zelto_bo *drm_zelto_bo_gem_create_from_name(drm_zelto_bufmgr *, const char *, unsigned int)
{
    return nullptr;
}

void drm_zelto_bo_reference(drm_zelto_bo *bo) { objects.at(bo)->refs++; }

void drm_zelto_bo_unreference(drm_zelto_bo *bo)
{
    // Null is accepted. An object not in the map makes at() throw, so dropping more references
    // than were taken does not go unnoticed.
    if (bo && --objects.at(bo)->refs == 0) {
        delete objects.at(bo);
        objects.erase(bo);
    }
}

int drm_zelto_bo_flink(drm_zelto_bo *, uint32_t *) { return -ENODEV; }

int drm_zelto_bo_subdata(drm_zelto_bo *bo, unsigned long offset, unsigned long size, const void *data)
{
    if (fail_subdata) {
        // Set as well as returned, because the assertion messages report the last errno.
        errno = -fail_subdata;
        return fail_subdata;
    }
    memcpy(objects.at(bo)->data.data() + offset, data, size);
    return 0;
}

int drm_zelto_bo_get_tiling(drm_zelto_bo *bo, uint32_t *tiling_mode, uint32_t *swizzle_mode)
{
    *tiling_mode = objects.at(bo)->tiling;
    *swizzle_mode = 0;
    return 0;
}

int drm_zelto_bo_map(drm_zelto_bo *, int) { return 0; }
int drm_zelto_bo_unmap(drm_zelto_bo *) { return 0; }
int drm_zelto_gem_bo_map_gtt(drm_zelto_bo *) { return 0; }
int drm_zelto_gem_bo_unmap_gtt(drm_zelto_bo *) { return 0; }
void drm_zelto_gem_bo_start_gtt_access(drm_zelto_bo *, int) {}
void drm_zelto_bo_wait_rendering(drm_zelto_bo *) {}
int drm_zelto_gem_bo_wait(drm_zelto_bo *, int64_t) { return 0; }

static int record_reloc(drm_zelto_bo *bo, uint32_t offset, drm_zelto_bo *target, uint32_t delta,
                        uint32_t read_domains, uint32_t write_domain, bool fenced)
{
    if (fail_reloc && (fail_reloc_to == nullptr || target == fail_reloc_to))
        return fail_reloc;
    // Only listed: the words in the object keep the address that the caller wrote.
    objects.at(bo)->relocs.push_back({offset, target, delta, read_domains, write_domain, fenced});
    return 0;
}

int drm_zelto_bo_emit_reloc(drm_zelto_bo *bo, uint32_t offset, drm_zelto_bo *target, uint32_t delta,
                            uint32_t read_domains, uint32_t write_domain)
{
    return record_reloc(bo, offset, target, delta, read_domains, write_domain, false);
}

int drm_zelto_bo_emit_reloc_fence(drm_zelto_bo *bo, uint32_t offset, drm_zelto_bo *target,
                                  uint32_t delta, uint32_t read_domains, uint32_t write_domain)
{
    return record_reloc(bo, offset, target, delta, read_domains, write_domain, true);
}

static int record_exec(drm_zelto_bo *bo, drm_zelto_context *ctx, int used, unsigned int flags, bool mrb)
{
    if (fail_exec) {
        errno = -fail_exec;
        return fail_exec;
    }
    Object *o = objects.at(bo);
    // Data and relocations are copied by value, since the batch lets go of its object after
    // submitting.
    Exec e{bo, ctx, used, flags, {}, o->relocs, o->data, mrb};
    // used is in bytes and has to be a multiple of 4 within the object's size, as the copy below
    // takes exactly that many.
    e.dwords.resize((size_t)used / 4);
    memcpy(e.dwords.data(), o->data.data(), (size_t)used);
    execs.push_back(e);
    return 0;
}

int drm_zelto_gem_bo_context_exec(drm_zelto_bo *bo, drm_zelto_context *ctx, int used, unsigned int flags)
{
    return record_exec(bo, ctx, used, flags, false);
}

int drm_zelto_bo_mrb_exec(drm_zelto_bo *bo, int used, struct drm_clip_rect *, int, int, unsigned int flags)
{
    // The clip rectangles are ignored, and the last argument marks which entry point was used.
    return record_exec(bo, nullptr, used, flags, true);
}

drm_zelto_context *drm_zelto_gem_context_create(drm_zelto_bufmgr *) { return context(); }
void drm_zelto_gem_context_destroy(drm_zelto_context *) {}
void drm_zelto_bufmgr_gem_set_aub_annotations(drm_zelto_bo *bo, drm_zelto_aub_annotation *entries, unsigned count)
{
    // Copies the entries, so the caller's array need not outlive the call.
    annotations.push_back({bo, std::vector<drm_zelto_aub_annotation>(entries, entries + count)});
}

} // extern "C"
