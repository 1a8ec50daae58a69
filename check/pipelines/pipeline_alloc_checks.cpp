// The alignment and size of every state record of the generation-6, -7 and
// -8 copies and of the three fills, where each is allocated, in the order
// the pipelines allocate them. The pipeline modules are built into this
// check from the library's sources with alloc_probe.h ahead of them; the
// probe below records each allocation (see that header for how its
// alignment shows).
#include "alloc_probe.h"
#include "fake_bufmgr.h"
#include "zelto_pciids.h"

#include "media_fill_gen7.h"
#include "media_fill_gen8.h"
#include "media_fill_gen8lp.h"
#include "rendercopy_gen6.h"
#include "rendercopy_gen7.h"
#include "rendercopy_gen8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// One allocation: its size (0 for an alignment of the position alone) and
// the alignment it asked for.
struct Record {
    uint32_t size, align;
    bool operator==(const Record &o) const
    {
        return size == o.size && align == o.align;
    }
};

std::ostream &operator<<(std::ostream &os, const Record &r)
{
    return os << "{" << r.size << ", " << r.align << "}";
}

std::vector<Record> records;
uint32_t state_start; // where the pipeline's state begins; commands lie below
bool read_pending;    // a read not yet followed by a write
uint32_t boundary;    // the 64-byte boundary the last read answered past
uint32_t open_offset; // offset of the last record, until its end is written
bool record_open;

uint32_t offset_of(const probe_pos &p, const uint8_t *at)
{
    return (uint32_t)(at - p.batch->buffer);
}

} // namespace

// Only the state area's position is moved: below it lie the commands,
// whose offsets a pipeline also takes from the position.
probe_pos::operator uint8_t *() const
{
    if (offset_of(*this, pos) < state_start)
        return pos;
    boundary = (offset_of(*this, pos) + 63) & ~63u;
    read_pending = true;
    return batch->buffer + boundary + 1;
}

probe_pos &probe_pos::operator=(uint8_t *to)
{
    uint32_t at = offset_of(*this, to);
    if (read_pending) {
        records.push_back({0, at - boundary});
        open_offset = at;
        record_open = true;
    } else if (record_open && at > open_offset) {
        records.back().size = at - open_offset;
        record_open = false;
    } else {
        record_open = false; // the position moved to a place of its own
    }
    read_pending = false;
    pos = to;
    return *this;
}

namespace {

struct vrk_buf surface(uint32_t stride, uint32_t rows, uint64_t addr)
{
    struct vrk_buf buf = {};
    buf.bo = fake::object((unsigned long)stride * rows, addr);
    buf.stride = stride;
    buf.size = stride * rows;
    return buf;
}

struct zelto_batchbuffer *fresh_batch(uint32_t devid, uint32_t state)
{
    fake::reset();
    records.clear();
    state_start = state;
    read_pending = record_open = false;
    return zelto_batchbuffer_alloc(fake::bufmgr(), devid);
}

uint32_t gen7_plain()
{
    for (const auto &e : zelto_pciids::of_gen(7))
        if (!(e.roles & ZELTO_ROLE_TOLMARK))
            return e.id;
    return 0;
}

} // namespace

TEST(StateAlignment, EveryRecordWhereItIsAllocated)
{
    struct Row {
        const char *name;
        uint32_t devid;
        vrk_render_copyfunc_t copy;
        vrk_media_fillfunc_t fill;
        std::vector<Record> want;
    };
    const uint32_t gen8 = zelto_pciids::first_with_role(ZELTO_ROLE_GEN8_FAMILY);
    const uint32_t gen8lp = zelto_pciids::first_with_role(ZELTO_ROLE_GEN8_LP);
    // The fills' records: constants, binding table, surface state, kernel,
    // interface descriptor.
    auto fill = [](uint32_t surface_state) {
        return std::vector<Record>{{32, 64}, {32, 64}, {surface_state, 64}, {176, 64}, {32, 64}};
    };
    const std::vector<Row> rows = {
        // depth-stencil and colour calculator, binding table, destination
        // and source surfaces, kernel, sampler, viewport, blend
        {"gen6 copy",
         zelto_pciids::of_gen(6)[0].id,
         gen6_render_copyfunc,
         nullptr,
         {{64, 64}, {32, 32}, {24, 32}, {24, 32}, {384, 64}, {16, 32}, {8, 32}, {8, 64}}},
        // blend, viewport, sampler, kernel, vertices, binding table,
        // destination and source surfaces
        {"gen7 copy",
         gen7_plain(),
         gen7_render_copyfunc,
         nullptr,
         {{8, 64}, {8, 32}, {16, 32}, {128, 64}, {24, 8}, {8, 32}, {32, 32}, {32, 32}}},
        // binding table, destination and source surfaces, sampler, kernel,
        // the vertices' alignment, colour calculator, blend, viewport, clip
        // viewport, scissor
        {"gen8 copy",
         gen8,
         gen8_render_copyfunc,
         nullptr,
         {{8, 32},
          {64, 64},
          {64, 64},
          {16, 64},
          {96, 64},
          {0, 8},
          {24, 64},
          {132, 64},
          {8, 32},
          {64, 64},
          {8, 64}}},
        {"gen7 fill", gen7_plain(), nullptr, gen7_media_fillfunc, fill(32)},
        {"gen8 fill", gen8, nullptr, gen8_media_fillfunc, fill(64)},
        {"gen8lp fill", gen8lp, nullptr, gen8lp_media_fillfunc, fill(64)},
    };
    for (const Row &row : rows) {
        std::string what = row.name;
        what += row.copy ? ": a 64 x 48 copy" : ": a 64 x 48 fill";
        SCOPED_TRACE(what);
        struct zelto_batchbuffer *batch =
            fresh_batch(row.devid, row.copy == gen6_render_copyfunc ? 1024 : 2048);
        struct vrk_buf src = surface(1024, 256, 0x40000000), dst = surface(2048, 300, 0x50000000);
        if (row.copy)
            row.copy(batch, nullptr, &src, 5, 7, 64, 48, &dst, 11, 13);
        else
            row.fill(batch, &dst, 32, 48, 64, 48, 0xab);
        EXPECT_EQ(fake::execs.size(), 1u);
        EXPECT_EQ(records, row.want);
        zelto_batchbuffer_free(batch);
    }
}
