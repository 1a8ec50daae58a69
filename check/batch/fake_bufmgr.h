// A buffer manager that records what the batch module asks of it.
#pragma once

#include "zelto_bufmgr.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

struct Reloc {
    uint32_t offset;
    drm_zelto_bo *target;
    uint32_t delta;
    uint32_t read_domains;
    uint32_t write_domain;
    bool fenced;
};

struct Exec {
    drm_zelto_bo *bo;
    drm_zelto_context *ctx;
    int used;
    unsigned ring;
    std::vector<uint32_t> dwords; // the uploaded commands
    std::vector<Reloc> relocs;
    std::vector<uint8_t> image; // the whole object, as executed
    bool mrb;                   // submitted through drm_zelto_bo_mrb_exec
};

struct Annotations {
    drm_zelto_bo *bo;
    std::vector<drm_zelto_aub_annotation> entries;
};

// Everything recorded since the last reset().
extern std::vector<Exec> execs;
extern std::vector<Annotations> annotations; // each call, in order
extern int allocs;
// Failure switches: the next call of that kind returns this (0: succeed).
extern int fail_subdata, fail_exec, fail_reloc;
// With fail_reloc: only relocations to this target fail (NULL: all).
extern drm_zelto_bo *fail_reloc_to;
// Print "alloc" on standard output at every allocation.
extern bool trace_allocs;
// Added to the presumed address of every object allocated (0 after reset()).
extern uint64_t alloc_base;

void reset();
drm_zelto_bufmgr *bufmgr();
// A fake object with the given presumed address and tiling mode.
drm_zelto_bo *object(unsigned long size, uint64_t offset64, uint32_t tiling = 0);
drm_zelto_context *context();

} // namespace fake
