// The batch module and the blitter copies, against a buffer manager that
// records what it is asked: the exact words each generation submits, on
// which ring, with which relocations.
#include "fake_bufmgr.h"
#include "in_child.h"
#include "zelto_batchbuffer.h"
#include "zelto_pciids.h"
#include "zq70_drm.h"

#include <gtest/gtest.h>

using check::failed_with;
using check::in_child;
using fake::execs;
using Dwords = std::vector<uint32_t>;

namespace {

uint32_t devid_of_gen(int gen) { return zelto_pciids::of_gen(gen)[0].id; }

// Resets the fake before allocating, so execs holds only what this batch submits. A second Batch
// made in the same process clears the records of the first.
struct Batch {
    struct zelto_batchbuffer *batch;
    explicit Batch(int gen)
    {
        fake::reset();
        batch = zelto_batchbuffer_alloc(fake::bufmgr(), devid_of_gen(gen));
    }
    ~Batch() { zelto_batchbuffer_free(batch); }
};

} // namespace

// Each submission comes out as an even number of words. On generation 7 one command and the end
// word make two, while two commands need a zero before the end word to make four. Generation 5
// puts the pair 0x79060000, 0 in front of the end word, and the padding is worked out after that.
TEST(Flush, TerminatorLayouts)
{
    struct Row {
        int gen;
        Dwords commands;
        Dwords submitted;
    };
    const std::vector<Row> rows = {
        {7, {0x11}, {0x11, MI_BATCH_BUFFER_END}},
        {7, {0x11, 0x22}, {0x11, 0x22, 0, MI_BATCH_BUFFER_END}},
        {5, {0x11}, {0x11, 0x79060000, 0, MI_BATCH_BUFFER_END}},
        {5, {0x11, 0x22}, {0x11, 0x22, 0x79060000, 0, 0, MI_BATCH_BUFFER_END}},
        {8, {0x11, 0x22, 0x33}, {0x11, 0x22, 0x33, MI_BATCH_BUFFER_END}},
    };
    for (const auto &row : rows) {
        Batch b(row.gen);
        for (uint32_t d : row.commands)
            zelto_batchbuffer_emit_dword(b.batch, d);
        zelto_batchbuffer_flush_on_ring(b.batch, ZQ70_EXEC_RENDER);
        ASSERT_EQ(execs.size(), 1u);
        EXPECT_EQ(execs[0].dwords, row.submitted) << "gen " << row.gen;
        // The length handed to the execution is in bytes, four for each word, and includes the
        // padding and the end word.
        EXPECT_EQ(execs[0].used, (int)row.submitted.size() * 4);
    }
}

// 1020 words are 4080 bytes, after which the batch reports no space although its object takes
// 4096. The 16 bytes held back are just enough for the longest ending: on generation 5 the
// workaround pair, one zero of padding and the end word bring 1020 words to 1024.
TEST(Flush, FullBatchStillTerminates)
{
    Batch b(5);
    for (int i = 0; i < 1020; i++)
        zelto_batchbuffer_emit_dword(b.batch, 1);
    EXPECT_EQ(zelto_batchbuffer_space(b.batch), 0u);
    zelto_batchbuffer_flush(b.batch);
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(execs[0].used, 4096);
    EXPECT_EQ(execs[0].dwords.back(), MI_BATCH_BUFFER_END);

    // One word more than fits must stop at the space assertion instead of eating into the room
    // kept for the ending.
    auto r = in_child([&] {
        Batch c(7);
        for (int i = 0; i < 1021; i++)
            zelto_batchbuffer_emit_dword(c.batch, 1);
    });
    EXPECT_TRUE(failed_with(r, "zelto_batchbuffer_space(batch) >= 4")) << r.out;
}

// The object and the context are compared because a submission replaces the one and clears the
// other; finding both unchanged shows that no reset took place either.
TEST(Flush, EmptyFlushChangesNothing)
{
    Batch b(7);
    drm_zelto_bo *bo = b.batch->bo;
    zelto_batchbuffer_set_context(b.batch, fake::context());
    zelto_batchbuffer_flush(b.batch);
    zelto_batchbuffer_flush_on_ring(b.batch, ZQ70_EXEC_RENDER);
    zelto_batchbuffer_flush_with_context(b.batch, fake::context());
    EXPECT_TRUE(execs.empty());
    EXPECT_EQ(b.batch->bo, bo);
    EXPECT_EQ(b.batch->ctx, fake::context());
}

TEST(Flush, RingAndContextChoice)
{
    // The plain flush: the blitter wherever the device has one, never a context.
    for (int gen = 2; gen <= 9; gen++) {
        Batch b(gen);
        zelto_batchbuffer_set_context(b.batch, fake::context());
        zelto_batchbuffer_emit_dword(b.batch, 0);
        zelto_batchbuffer_flush(b.batch);
        ASSERT_EQ(execs.size(), 1u);
        // Generations 2 to 5 are expected on the default ring and 6 to 9 on the blitter. The
        // context was set beforehand so that a null here means the flush left it out, not that
        // there was none.
        EXPECT_EQ(execs[0].ring, gen >= 6 ? (unsigned)ZQ70_EXEC_BLT : (unsigned)ZQ70_EXEC_DEFAULT) << gen;
        EXPECT_EQ(execs[0].ctx, nullptr);
    }

    Batch b(7);
    drm_zelto_context *ctx = fake::context();
    const std::vector<std::pair<int, drm_zelto_context *>> rings = {
        {ZQ70_EXEC_RENDER, ctx}, {ZQ70_EXEC_BLT, nullptr}, {ZQ70_EXEC_BSD, nullptr}, {ZQ70_EXEC_DEFAULT, nullptr}};
    for (const auto &[ring, expected] : rings) {
        // Set anew on each pass, since the submission of the pass before has cleared it. Only the
        // render ring is expected to pass it on.
        zelto_batchbuffer_set_context(b.batch, ctx);
        zelto_batchbuffer_emit_dword(b.batch, 0);
        zelto_batchbuffer_flush_on_ring(b.batch, ring);
        EXPECT_EQ(execs.back().ring, (unsigned)ring);
        EXPECT_EQ(execs.back().ctx, expected) << ring;
        // The reset after a submission forgets the context.
        EXPECT_EQ(b.batch->ctx, nullptr);
    }

    // No context is set on the batch here, so the one recorded below can only come from the
    // argument.
    zelto_batchbuffer_emit_dword(b.batch, 0);
    zelto_batchbuffer_flush_with_context(b.batch, ctx);
    EXPECT_EQ(execs.back().ring, (unsigned)ZQ70_EXEC_RENDER);
    EXPECT_EQ(execs.back().ctx, ctx);
}

TEST(Flush, StartsOverAfterSubmitting)
{
    Batch b(7);
    uint8_t state_marker;
    b.batch->state = &state_marker;
    // Counted after the constructor's own allocation, so that the difference is the flush's alone.
    int allocs = fake::allocs;
    // The batch macros work on a variable of this name, which is why the tests using them declare
    // it even where they do not mention it again.
    struct zelto_batchbuffer *batch = b.batch;
    BEGIN_BATCH(2);
    OUT_BATCH(0xdeadbeef);
    OUT_BATCH(0xdeadbeef);
    ADVANCE_BATCH();
    zelto_batchbuffer_flush(b.batch);
    EXPECT_EQ(fake::allocs, allocs + 1); // a fresh object
    EXPECT_EQ(b.batch->ptr, b.batch->buffer);
    EXPECT_EQ(b.batch->end, nullptr);
    EXPECT_EQ(b.batch->state, &state_marker);
    // The whole buffer is looked at, so leftovers of the 0xdeadbeef words or of the ending would
    // show.
    for (uint8_t byte : b.batch->buffer)
        ASSERT_EQ(byte, 0);
}

// A failed upload or execution starts the batch over before it reports.
TEST(Flush, FailureResetsBeforeReporting)
{
    struct Row {
        bool upload;
        bool with_context;
        const char *text;
    };
    // The expected text tells the two paths apart: the flush on a ring asserts on the library call
    // itself, the flush with a context on a stored return value.
    const std::vector<Row> rows = {
        {true, false, "(drm_zelto_bo_subdata(batch->bo, 0, used, batch->buffer)) == 0"},
        {false, false, "(drm_zelto_gem_bo_context_exec(batch->bo, ctx, used, ring)) == 0"},
        {true, true, "ret == 0"},
        {false, true, "ret == 0"},
    };
    for (const auto &row : rows) {
        auto r = in_child([&] {
            Batch b(7);
            zelto_batchbuffer_emit_dword(b.batch, 1);
            (row.upload ? fake::fail_subdata : fake::fail_exec) = -EIO;
            // Switched on only after the batch exists, so the one "alloc" line comes from the
            // reset. Its place in front of the assertion message proves the order.
            fake::trace_allocs = true;
            if (row.with_context)
                zelto_batchbuffer_flush_with_context(b.batch, fake::context());
            else
                zelto_batchbuffer_flush_on_ring(b.batch, ZQ70_EXEC_BLT);
        });
        EXPECT_TRUE(failed_with(r, row.text)) << r.out;
        EXPECT_TRUE(r.out.starts_with("alloc\nTest assertion failure")) << r.out;
        // EIO is 5 on Linux; the value the failed call left in errno has to survive the reset to
        // be reported.
        EXPECT_NE(r.out.find("Last errno: 5, "), std::string::npos) << r.out;
    }
}

TEST(Emission, Blocks)
{
    auto r = in_child([] {
        Batch b(7);
        struct zelto_batchbuffer *batch = b.batch;
        // 1020 words are 4080 bytes, all the space an empty batch has, and the comparison is
        // strict. A block of that size is refused although the same words emitted singly would
        // fit.
        BEGIN_BATCH(1020);
    });
    EXPECT_TRUE(failed_with(r, "sz < BATCH_SZ - BATCH_RESERVED")) << r.out;

    r = in_child([] {
        Batch b(7);
        struct zelto_batchbuffer *batch = b.batch;
        // The first block is still open, so the second one finds the end marker set.
        BEGIN_BATCH(2);
        BEGIN_BATCH(1);
    });
    EXPECT_TRUE(failed_with(r, "batch->end == NULL")) << r.out;

    // One word too few and one too many for a block of two; both are noticed only when the block
    // is closed.
    for (int emitted : {1, 3}) {
        r = in_child([&] {
            Batch b(7);
            struct zelto_batchbuffer *batch = b.batch;
            BEGIN_BATCH(2);
            for (int i = 0; i < emitted; i++)
                OUT_BATCH(0);
            ADVANCE_BATCH();
        });
        EXPECT_TRUE(failed_with(r, "batch->ptr == batch->end")) << emitted << r.out;
    }

    // A block that does not fit submits what the batch holds first.
    Batch b(7);
    struct zelto_batchbuffer *batch = b.batch;
    // 1000 words leave room for 20, so opening a block of 30 submits them first. The submission
    // has 1002 words: the 1000, one zero of padding and the end word.
    for (int i = 0; i < 1000; i++)
        OUT_BATCH(7);
    BEGIN_BATCH(30);
    EXPECT_EQ(batch->ptr, batch->buffer);
    for (int i = 0; i < 30; i++)
        OUT_BATCH(8);
    ADVANCE_BATCH();
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(execs[0].dwords.size(), 1002u);
    EXPECT_EQ(execs[0].ring, (unsigned)ZQ70_EXEC_BLT);

    r = in_child([] {
        Batch c(7);
        uint32_t words[3] = {1, 2, 3};
        // Ten bytes are not a whole number of words.
        zelto_batchbuffer_data(c.batch, words, 10);
    });
    EXPECT_TRUE(failed_with(r, "(bytes & 3) == 0")) << r.out;
}

TEST(Emission, Relocations)
{
    for (int gen : {7, 8}) {
        Batch b(gen);
        struct zelto_batchbuffer *batch = b.batch;
        // An address wider than 32 bits. Generation 8 writes it as two words, 0x34567000 plus the
        // delta and then 0x12, while generation 7 writes the low word only.
        drm_zelto_bo *target = fake::object(8192, 0x1234567000ull);
        OUT_BATCH(0xaa);
        OUT_RELOC(target, ZQ70_GEM_DOMAIN_RENDER, 0, 0x10);
        OUT_RELOC_FENCED(target, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER, 0x20);
        zelto_batchbuffer_flush_on_ring(batch, ZQ70_EXEC_RENDER);
        ASSERT_EQ(execs.size(), 1u);
        const auto &e = execs[0];
        Dwords expected = gen >= 8 ? Dwords{0xaa, 0x34567010, 0x12, 0x34567020, 0x12, MI_BATCH_BUFFER_END}
                                   : Dwords{0xaa, 0x34567010, 0x34567020, MI_BATCH_BUFFER_END};
        EXPECT_EQ(e.dwords, expected) << gen;
        ASSERT_EQ(e.relocs.size(), 2u);
        EXPECT_EQ(e.relocs[0].offset, 4u);
        EXPECT_EQ(e.relocs[0].delta, 0x10u);
        EXPECT_FALSE(e.relocs[0].fenced);
        // Offsets count bytes from the start of the batch. The first relocation follows one word,
        // at 4; the second follows it by two words on generation 8 (4 + 8 = 12) and by one on
        // generation 7 (4 + 4 = 8).
        EXPECT_EQ(e.relocs[1].offset, gen >= 8 ? 12u : 8u);
        EXPECT_TRUE(e.relocs[1].fenced);
        EXPECT_EQ(e.relocs[1].write_domain, (uint32_t)ZQ70_GEM_DOMAIN_RENDER);
    }

    // A relocation that cannot be recorded still takes its place first.
    auto r = in_child([] {
        Batch b(8);
        drm_zelto_bo *target = fake::object(4096, 0);
        fake::fail_reloc = -EINVAL;
        zelto_batchbuffer_emit_reloc(b.batch, target, 0, 0, 0, 0);
    });
    EXPECT_TRUE(failed_with(r, "ret == 0")) << r.out;
}

namespace {

// The words of one copy, as the batch submitted them.
Dwords copy_words(int gen, long size, uint32_t src_tiling, uint32_t dst_tiling)
{
    Batch b(gen);
    drm_zelto_bo *src = fake::object((unsigned long)size, 0x10000, src_tiling);
    drm_zelto_bo *dst = fake::object((unsigned long)size, 0x20000, dst_tiling);
    zelto_copy_bo(b.batch, dst, src, size);
    EXPECT_EQ(execs.size(), 1u);
    return execs.empty() ? Dwords{} : execs[0].dwords;
}

} // namespace

TEST(Blitter, CopyWords)
{
    // 16384 bytes are copied as 4 rows of 4096 bytes, or 1024 pixels of 32 bits. That gives
    // 0x00040400 for the far corner (4 rows, 0x400 pixels) and 0x1000 for both pitches. The zero
    // before the end word is padding.
    EXPECT_EQ(copy_words(7, 16384, ZQ70_TILING_NONE, ZQ70_TILING_NONE),
              (Dwords{0x54F00006, 0x03CC1000, 0, 0x00040400, 0x20000, 0, 0x00001000, 0x10000, 0, MI_BATCH_BUFFER_END}));
    // Each address takes two words here, so the command is two words longer and its first word
    // ends in 8 instead of 6.
    EXPECT_EQ(copy_words(8, 16384, ZQ70_TILING_NONE, ZQ70_TILING_NONE),
              (Dwords{0x54F00008, 0x03CC1000, 0, 0x00040400, 0x20000, 0, 0, 0x00001000, 0x10000, 0, 0,
                      MI_BATCH_BUFFER_END}));
    // For tiled objects generation 4 gives the pitch in words, 4096 / 4 = 1024, and sets extra
    // bits in the first word. Generation 3, below, keeps the byte pitch and the plain command.
    Dwords tiled = copy_words(4, 16384, ZQ70_TILING_X, ZQ70_TILING_X);
    ASSERT_GE(tiled.size(), 7u);
    EXPECT_EQ(tiled[0], 0x54F08806u);
    EXPECT_EQ(tiled[1] & 0xffff, 1024u);
    EXPECT_EQ(tiled[6], 1024u);
    Dwords gen3 = copy_words(3, 16384, ZQ70_TILING_X, ZQ70_TILING_X);
    ASSERT_GE(gen3.size(), 7u);
    EXPECT_EQ(gen3[0], 0x54F00006u);
    EXPECT_EQ(gen3[1] & 0xffff, 4096u);
    EXPECT_EQ(gen3[6], 4096u);
    // Generation 5 follows every copy with its workaround pair.
    Dwords gen5 = copy_words(5, 4096, ZQ70_TILING_NONE, ZQ70_TILING_NONE);
    // The first pair belongs to the copy and the second to the flush. With the 8 words of the copy
    // that makes 12, so a zero is needed before the end word to reach 14.
    EXPECT_EQ(Dwords(gen5.begin() + 8, gen5.end()), (Dwords{0x79060000, 0, 0x79060000, 0, 0, MI_BATCH_BUFFER_END}));
}

TEST(Blitter, DepthsAndSelfCopy)
{
    for (auto [bpp, depth] : std::vector<std::pair<int, uint32_t>>{{8, 0}, {16, 0x01000000}, {32, 0x03000000}}) {
        Batch b(7);
        drm_zelto_bo *bo = fake::object(65536, 0x40000);
        zelto_blt_copy(b.batch, bo, 0, 0, 256, bo, 0, 64, 256, 32, 16, bpp);
        ASSERT_EQ(execs.size(), 1u);
        const Dwords &d = execs[0].dwords;
        EXPECT_EQ(d[0], 0x54F00006u) << bpp;
        EXPECT_EQ(d[1], depth | 0xCC0000u | 256u) << bpp;
        // Copying an object onto itself adds the clip set-up from generation 6 on.
        EXPECT_EQ(Dwords(d.begin() + 8, d.begin() + 11), (Dwords{XY_SETUP_CLIP_BLT_CMD, 0, 0}));
    }

    // A depth of 24 bits ends the program with status 1 and prints nothing, unlike the failed
    // assertions elsewhere.
    auto r = in_child([] {
        Batch b(7);
        drm_zelto_bo *bo = fake::object(65536, 0);
        zelto_blt_copy(b.batch, bo, 0, 0, 256, bo, 0, 64, 256, 32, 16, 24);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST(Blitter, Checks)
{
    // Compared with the text the assertion prints, so it has to follow the wording of the
    // condition in the copy routine exactly.
    const std::string range =
        "CHECK_RANGE(src_x1) && CHECK_RANGE(src_y1) && CHECK_RANGE(dst_x1) && CHECK_RANGE(dst_y1) && "
        "CHECK_RANGE(width) && CHECK_RANGE(height) && CHECK_RANGE(src_x1 + width) && "
        "CHECK_RANGE(src_y1 + height) && CHECK_RANGE(dst_x1 + width) && CHECK_RANGE(dst_y1 + height) && "
        "CHECK_RANGE(src_pitch) && CHECK_RANGE(dst_pitch)";
    struct Row {
        int src_x, width, height, src_pitch, dst_pitch;
        unsigned long size;
        const char *text; // nullptr: the copy goes through
    };
    // Each refused row breaks one limit. 0x8000 is one past the largest coordinate, and 0x7000 +
    // 0x1000 reaches it by addition. 32 * (4 + 1024) = 32896 bits exceed a pitch of 8 * 4096 =
    // 32768. Five rows of 4096 need 20480 bytes of an object of 16384.
    const std::vector<Row> rows = {
        {0, 0x8000, 1, 0x7ffc, 0x7ffc, 1 << 20, range.c_str()},
        {0x7000, 0x1000, 1, 0x7ffc, 0x7ffc, 1 << 20, range.c_str()},
        {4, 1024, 1, 4096, 4096, 1 << 20, "bpp*(src_x1 + width) <= 8*src_pitch"},
        {0, 1024, 1, 4096, 2048, 1 << 20, "bpp*(dst_x1 + width) <= 8*dst_pitch"},
        {0, 1024, 5, 4096, 4096, 16384, "src_pitch * (src_y1 + height) <= src_bo->size"},
        {0, 1024, 4, 4096, 4096, 16384, nullptr}, // the last row ends at the object's end
    };
    for (const auto &row : rows) {
        auto r = in_child([&] {
            Batch b(7);
            drm_zelto_bo *src = fake::object(row.size, 0);
            drm_zelto_bo *dst = fake::object(row.size, 0);
            zelto_blt_copy(b.batch, src, row.src_x, 0, row.src_pitch, dst, 0, 0, row.dst_pitch, row.width,
                           row.height, 32);
            printf("copied %zu\n", execs.size());
        });
        if (row.text)
            EXPECT_TRUE(failed_with(r, row.text)) << r.out;
        else
            EXPECT_EQ(r.out, "copied 1\n");
    }

    auto r = in_child([] {
        Batch b(7);
        zelto_copy_bo(b.batch, fake::object(8192, 0), fake::object(8192, 0), 4097);
    });
    EXPECT_TRUE(failed_with(r, "size % 4096 == 0")) << r.out;

    // Whole-object copies of 2^15 rows or more fail the range check, also
    // when the row count does not fit the command's int height.
    for (long size : {32768L * 4096, 1L << 44}) {
        // 2^44 bytes are 2^32 rows, which would turn into 0 if cut to 32 bits and so slip past the
        // check. The objects can stay small because the range check is expected to fail before
        // their size matters.
        r = in_child([size] {
            Batch b(7);
            zelto_copy_bo(b.batch, fake::object(4096, 0), fake::object(4096, 0), size);
            printf("copied %zu\n", execs.size());
        });
        EXPECT_TRUE(failed_with(r, range)) << size << "\n" << r.out;
    }
}

TEST(Blitter, FlushCommandAndSurfaces)
{
    Batch b(7);
    // Fills the batch to its last free word, so that the flush command has to submit it to find
    // room.
    for (int i = 0; i < 1020; i++)
        zelto_batchbuffer_emit_dword(b.batch, 1);
    zelto_batchbuffer_emit_mi_flush(b.batch);
    EXPECT_EQ(execs.size(), 1u); // the full batch went first
    EXPECT_EQ(*(uint32_t *)b.batch->buffer, (uint32_t)MI_FLUSH);
    EXPECT_EQ(b.batch->ptr, b.batch->buffer + 4);

    // The width is the stride in whole 4-byte pixels, 4097 / 4 rounded down to 1024; the height is
    // the size over the stride, 16384 / 4096 = 4.
    struct vrk_buf buf = {};
    buf.stride = 4097;
    buf.size = 16384;
    EXPECT_EQ(vrk_buf_width(&buf), 1024u);
    buf.stride = 4096;
    EXPECT_EQ(vrk_buf_height(&buf), 4u);
}
