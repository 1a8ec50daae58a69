// The render-copy and media-fill pipelines against a buffer manager that
// records what it is asked: every dword, state offset, relocation and
// length of each generation's batch, the capacity limits, the failures and
// the look-ups per device.
#include "fake_bufmgr.h"
#include "in_child.h"
#include "pipeline_kernels.h"
#include "pipeline_state.h"
#include "zelto_batchbuffer.h"
#include "zelto_pciids.h"
#include "zq70_drm.h"

#include "media_fill_gen7.h"
#include "media_fill_gen8.h"
#include "media_fill_gen8lp.h"
#include "rendercopy_gen6.h"
#include "rendercopy_gen7.h"
#include "rendercopy_gen8.h"
#include "rendercopy_zq20.h"
#include "rendercopy_zq70.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

using check::failed_with;
using check::in_child;
using fake::execs;
using Dwords = std::vector<uint32_t>;

namespace {

// Takes the first generation-7 entry without the Tolmark role, because a Tolmark part gets other
// expected words than a plain one. The Gen7Copy layout test runs both kinds side by side.
uint32_t gen7_plain() // a generation-7 part that is not a Tolmark part
{
    for (const auto &e : zelto_pciids::of_gen(7))
        if (!(e.roles & ZELTO_ROLE_TOLMARK))
            return e.id;
    // Reached when the table holds no such part. The id 0 has no pipeline in either look-up, as
    // the Lookup test checks.
    return 0;
}

// Generations 7 and 8 pick their part by role, since their ids cover parts that behave
// differently. Other generations take the first table entry, so the table must hold at least one
// part of the generation asked for.
uint32_t devid_for(int gen)
{
    switch (gen) {
    case 7:
        return gen7_plain();
    case 8:
        return zelto_pciids::first_with_role(ZELTO_ROLE_GEN8_FAMILY);
    default:
        return zelto_pciids::of_gen(gen)[0].id;
    }
}

const uint32_t TOLMARK = zelto_pciids::first_with_role(ZELTO_ROLE_TOLMARK);
const uint32_t GEN8LP = zelto_pciids::first_with_role(ZELTO_ROLE_GEN8_LP);

// Construction resets the shared recorder, so each test or loop pass builds its Batch before its
// surfaces and keeps one alive at a time. The address is read at once, because a submission gives
// the batch a new object. Expected words must therefore use addr and not the current batch->bo.
struct Batch {
    struct zelto_batchbuffer *batch;
    uint64_t addr; // presumed address of the first batch object
    explicit Batch(uint32_t devid, uint64_t base = 0)
    {
        fake::reset();
        // Set ahead of the batch allocation so that the first batch object already gets its
        // address from this base. The generation-8 layout test passes one above 4 GiB.
        fake::alloc_base = base;
        batch = zelto_batchbuffer_alloc(fake::bufmgr(), devid);
        addr = batch->bo->offset64;
    }
    ~Batch()
    {
        zelto_batchbuffer_free(batch);
    }
};

// The descriptor carries stride and byte size but is given no width or height, so the expected
// words follow from those two. A stride of 2048 with 300 rows is a 512 x 300 surface at 4 bytes a
// pixel, or a 2048 x 300 one for the byte-wide fills. The tiling goes to both the object and the
// descriptor, so the two agree.
struct vrk_buf surface(uint32_t stride, uint32_t rows, uint32_t tiling, uint64_t addr)
{
    struct vrk_buf buf = {};
    buf.bo = fake::object((unsigned long)stride * rows, addr, tiling);
    buf.stride = stride;
    buf.tiling = tiling;
    buf.size = stride * rows;
    return buf;
}

// A dword list built from the pipelines' tables.
struct Words {
    Dwords v;
    // Returns the list itself so that calls chain: Words()({0xab}).zeros(15).v yields 16 dwords,
    // the first 0xab and the rest 0.
    Words &operator()(std::initializer_list<uint32_t> w)
    {
        v.insert(v.end(), w);
        return *this;
    }
    Words &zeros(int n)
    {
        v.insert(v.end(), (size_t)n, 0u);
        return *this;
    }
    // A relocated address: one dword, two from generation 8 on.
    Words &addr(uint64_t a, bool wide)
    {
        // The low half comes first. With wide set, 0x300000001 becomes 0x00000001 and then
        // 0x00000003; without it the high half is dropped.
        v.push_back((uint32_t)a);
        if (wide)
            v.push_back((uint32_t)(a >> 32));
        return *this;
    }
};

// Gives the bit pattern of the float, as the vertex data holds it: f32(1.0f) is 0x3f800000.
// Copying the bytes avoids reading a float through an integer pointer, which the language does not
// allow.
uint32_t f32(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Puts x in the low and y in the high 16 bits: pack(75, 61) is 0x003d004b.
uint32_t pack(unsigned x, unsigned y)
{
    return (x & 0xffff) | (y & 0xffff) << 16;
}

// Reads n dwords at a byte offset of the uploaded image. Unlike e.dwords, which ends with the
// executed commands, the image also holds the state and vertices behind them. No bound is checked
// here, so offset + n * 4 must stay within the 4096 bytes.
Dwords image_words(const fake::Exec &e, uint32_t offset, size_t n)
{
    Dwords w(n);
    memcpy(w.data(), e.image.data() + offset, n * 4);
    return w;
}

Dwords kernel_words(enum zelto_kernel_id id)
{
    // The kernel's size is in bytes and must be a multiple of 4. The list is sized by whole dwords
    // while the copy takes every byte, so a remainder would run past its end.
    struct zelto_kernel k = zelto_kernel(id);
    Dwords w(k.size / 4);
    memcpy(w.data(), k.words, k.size);
    return w;
}

using RelocKey = std::tuple<uint32_t, drm_zelto_bo *, uint32_t, uint32_t, uint32_t>;

// Turns the relocations into a set, so a test compares them without depending on the order in
// which the pipeline made them. Each key holds offset, target, delta, read domains and write
// domain. No relocation may ask for a fence.
std::set<RelocKey> relocs_of(const fake::Exec &e)
{
    std::set<RelocKey> s;
    for (const auto &r : e.relocs) {
        EXPECT_FALSE(r.fenced) << r.offset;
        s.insert({r.offset, r.target, r.delta, r.read_domains, r.write_domain});
    }
    // A set folds equal entries into one, so a relocation made twice would vanish from the
    // comparison. The two sizes differ in that case and the check fails.
    EXPECT_EQ(s.size(), e.relocs.size());
    return s;
}

// The copy of every generation's worked example: 64 x 48 from (5, 7) of a
// 256 x 256 source to (11, 13) of a 512 x 300 destination.
constexpr unsigned SRC_X = 5, SRC_Y = 7, W = 64, H = 48, DST_X = 11, DST_Y = 13;
// The destination's last row and last column, both inclusive: 299 in the high half and 511 in the
// low, 0x012b01ff. The generation-6 to -8 drawing rectangles use it, and so do the destination's
// size words on generations 7 and 8.
constexpr uint32_t RECT = (300 - 1) << 16 | (512 - 1);

// The sources the layouts are built from: the worked example's square one,
// and one wider than high, so that a source's width and height, or its two
// coordinate divisors, cannot stand in for each other.
struct Source {
    unsigned w, h;
};
const Source SQUARE = {256, 256};
// Both sources must contain the copied rectangle, which ends at x = 5 + 64 = 69 and y = 7 + 48 =
// 55. The 320 x 96 one leaves room for that, so the corners stay the same and only the size words
// and divisors change.
const std::vector<Source> SOURCES = {SQUARE, {320, 96}};

// Source and destination sit at different addresses, 0x40000000 and 0x50000000, so that a swap of
// the two shows in the words as well as in the relocations. The source's stride is its width times
// 4 with no padding, which lets the expected pitch be worked out from the width.
struct Copy {
    struct vrk_buf src, dst;
    unsigned src_w, src_h;
    Copy(uint32_t src_tiling = 0, uint32_t dst_tiling = 0, Source s = SQUARE)
        : src(surface(s.w * 4, s.h, src_tiling, 0x40000000)),
          dst(surface(2048, 300, dst_tiling, 0x50000000)), src_w(s.w), src_h(s.h)
    {}
    explicit Copy(Source s) : Copy(0, 0, s) {}
    void run(vrk_render_copyfunc_t fn, struct zelto_batchbuffer *batch,
             drm_zelto_context *ctx = nullptr)
    {
        fn(batch, ctx, &src, SRC_X, SRC_Y, W, H, &dst, DST_X, DST_Y);
    }
};

} // namespace

// ---- Generations 2 and 3 ----------------------------------------------------

namespace {

// The words that describe the destination, the same for generations 2 and 3 apart from where the
// caller places them. The buffer word holds the pitch in bytes, and the tiling test expects its
// extra bits there. The object's presumed address stands where the relocation patches it, as its
// low 32 bits.
Dwords gen2_target_words(const Copy &c, uint32_t buffer_word)
{
    return Words()({0x7d8e0001, buffer_word, (uint32_t)c.dst.bo->offset64})(
               {0x7d850000, 0x00880300})({0x7d800003, 0, 0, RECT, 0})
        .v;
}

// x and y of each corner, then s and t: divided by the source's width and
// height when normalised.
Dwords gen2_vertices(const Copy &c, bool normalized)
{
    auto s = [&](unsigned v, unsigned total) {
        return normalized ? f32((float)v / (float)total) : f32((float)v);
    };
    unsigned w = c.src_w, h = c.src_h;
    // Three corners of four dwords each, in the order bottom right, bottom left, top left. The far
    // edges come from the sizes: 11 + 64 = 75 and 13 + 48 = 61 in the destination, 69 and 55 in
    // the source. For the 256-wide source, s at x = 69 is 69 / 256 = 0.26953125 when normalised
    // and 69.0 when not.
    return {f32(75), f32(61),  s(69, w), s(55, h), f32(11), f32(61),
            s(5, w), s(55, h), f32(11),  f32(13),  s(5, w), s(7, h)};
}

// Texture map words A (size and format) and B (pitch in dwords) of the source.
uint32_t gen2_map_a(const Copy &c, uint32_t format)
{
    // Height and width are both stored less one. The 256 x 256 source with format 0xc0 gives 255
    // << 21 | 255 << 10 | 0xc0 = 0x1fe3fcc0. The two lowest bits stay 0 here because the source is
    // linear; the tiling test adds them.
    return (c.src_h - 1) << 21 | (c.src_w - 1) << 10 | format;
}

uint32_t gen2_map_b(const Copy &c)
{
    // The pitch in dwords equals the width only because the sources have 4-byte pixels and no
    // padding. A padded source would need the stride here instead.
    return (c.src_w - 1) << 21;
}

Dwords gen2_copy_words(const Copy &c)
{
    Words w;
    w({0x7c500000, 0x7c281088, 0x7d8c0000, 0x10000000, 0x7c510000, 0x7c291099, 0x7d8c0000,
       0x30000000, 0x7c520000, 0x7c2a10aa, 0x7d8c0000, 0x50000000, 0x7c530000, 0x7c2b10bb,
       0x7d8c0000, 0x70000000});
    w({0x7d020000, 0x0000ba98, 0x7c800002, 0x7d8b0000, 0xa0000000, 0x7d8d0001, 0x00000008,
       0x3f800000, 0x6ba00000, 0x7d880000, 0, 0x682008a1, 0x63a00aae, 0x6423060e});
    w({0x6b800000, 0x63a00aaa, 0x7d030081, 0x82000180, 0x02000180});
    // The shared words start at dword 35, which puts the destination's address at dword 37, byte
    // 148, where the test expects its relocation.
    for (uint32_t d : gen2_target_words(c, 0x03000000 | 2048))
        w({d});
    // The source's address is dword 46 of the list, byte 184, and map word A follows as dword 47,
    // the index the tiling test reads.
    w({0x7d030804, (uint32_t)c.src.bo->offset64, gen2_map_a(c, 0xc0), gen2_map_b(c), 0, 0,
       0x7c08c0cc});
    w({0x7d0410c2, 0x00001000, 0x000020c0, 0x00000004, 0x6a000000});
    w({0x7f1c000b});
    for (uint32_t d : gen2_vertices(c, true))
        w({d});
    return w.v;
}

// Generation 3 differs from generation 2 in more than its state words: the source map comes before
// the destination, and the vertices carry plain texel coordinates instead of normalised ones.
Dwords gen3_copy_words(const Copy &c)
{
    Words w;
    w({0x66014140, 0x6ba008a1, 0x7d990000, 0, 0x7d9a0000, 0, 0x7d980000, 0,          0x76fac688,
       0x6700a770, 0x6db3ffff, 0x7d040382, 0, 0x009020c0, 0, 0x7c800002, 0x7d810001, 0,
       0,          0x7c880002, 0x7d070000, 0, 0x7d830000, 0, 0x68000002});
    // This group starts at dword 25, so the source's address is dword 27, byte 108, and map word A
    // is dword 28. The destination's address still lands at byte 148, as on generation 2.
    w({0x7d000003, 1, (uint32_t)c.src.bo->offset64, gen2_map_a(c, 0x180), gen2_map_b(c)});
    w({0x7d010003, 1, 0, 0, 0});
    for (uint32_t d : gen2_target_words(c, 0x03000000 | 2048))
        w({d});
    w({0x7d040462, 0x04040000, 0xfffffff0, 0x00008214});
    w({0x7d050008, 0x19083c00, 0, 0, 0x19180000, 0, 0, 0x15200000, 0x01000000, 0});
    w({0x7f1c000b});
    for (uint32_t d : gen2_vertices(c, false))
        w({d});
    return w.v;
}

} // namespace

// Compares the whole command list and not just chosen words, so an added, dropped or moved dword
// fails. Building the expected list for each source shape also ties the size fields and the
// divisors to the right dimension.
TEST(InlineCopy, WordsRelocationsAndSubmission)
{
    struct Row {
        int gen;
        vrk_render_copyfunc_t fn;
        Dwords (*words)(const Copy &);
        uint32_t src_reloc, dst_reloc, submitted;
    };
    const std::vector<Row> rows = {
        {2, gen2_render_copyfunc, gen2_copy_words, 184, 148, 288},
        {3, gen3_render_copyfunc, gen3_copy_words, 108, 148, 296},
    };
    for (const auto &row : rows)
        for (const Source &src : SOURCES) {
            SCOPED_TRACE(std::to_string(src.w) + "x" + std::to_string(src.h) + " source");
            Batch b(devid_for(row.gen));
            Copy c(src);
            c.run(row.fn, b.batch, fake::context());
            ASSERT_EQ(execs.size(), 1u) << row.gen;
            const auto &e = execs[0];
            Dwords expected = row.words(c);
            // Checks the length of the expected table itself, so that an edit to it cannot
            // silently shift the relocation offsets given in the rows.
            EXPECT_EQ(expected.size() * 4, row.gen == 2 ? 280u : 288u);
            // The flush terminates: a pad where needed, then the batch end.
            if (expected.size() % 2 == 0)
                expected.push_back(MI_NOOP);
            // Generation 2 has 70 dwords: the pad makes 71 and the end 72, so 288 bytes are
            // submitted. Generation 3 goes from 72 to 74, or 296 bytes. The length stays a
            // multiple of 8 either way.
            expected.push_back(MI_BATCH_BUFFER_END);
            EXPECT_EQ(e.dwords, expected) << "gen " << row.gen;
            EXPECT_EQ((uint32_t)e.used, row.submitted);
            // The default ring, and never the caller's context.
            EXPECT_EQ(e.ring, (unsigned)ZQ70_EXEC_DEFAULT);
            // A real context was passed in above, so null here shows that the copy dropped it and
            // not that there was none to use.
            EXPECT_EQ(e.ctx, nullptr);
            std::set<RelocKey> want = {
                {row.src_reloc, c.src.bo, 0, ZQ70_GEM_DOMAIN_SAMPLER, 0},
                {row.dst_reloc, c.dst.bo, 0, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER},
            };
            EXPECT_EQ(relocs_of(e), want) << row.gen;
        }
}

// Covers the two words that carry tiling, one for the source's map and one for the destination's
// buffer, with both surfaces given the same value. The value 5 stands for those that are neither X
// nor Y and must give the same bits as 1.
TEST(InlineCopy, TilingWordsAndContextIgnored)
{
    struct Row {
        uint32_t tiling, map_bits, buffer_bits;
    };
    // Values other than X and Y read as X.
    const std::vector<Row> rows = {
        {0, 0, 0}, {1, 2, 0x00400000}, {2, 3, 0x00600000}, {5, 2, 0x00400000}};
    for (int gen : {2, 3}) {
        vrk_render_copyfunc_t fn = gen == 2 ? gen2_render_copyfunc : gen3_render_copyfunc;
        uint32_t format = gen == 2 ? 0xc0 : 0x180;
        // map word A at dword 47 (generation 2) or 28; buffer word at 36
        size_t map_a = gen == 2 ? 47 : 28;
        for (const auto &row : rows) {
            Batch b(devid_for(gen));
            Copy c(row.tiling, row.tiling);
            c.run(fn, b.batch);
            ASSERT_EQ(execs.size(), 1u);
            EXPECT_EQ(execs[0].dwords[map_a], 255u << 21 | 255u << 10 | format | row.map_bits)
                << gen;
            EXPECT_EQ(execs[0].dwords[36], 0x03000000u | 2048 | row.buffer_bits) << gen;
        }
        // A context changes nothing.
        Dwords with, without;
        {
            Batch b(devid_for(gen));
            Copy c;
            c.run(fn, b.batch, fake::context());
            with = execs.at(0).dwords;
        }
        {
            Batch b(devid_for(gen));
            Copy c;
            c.run(fn, b.batch, nullptr);
            without = execs.at(0).dwords;
        }
        // Compares the commands themselves, since a context could leave its mark in them as well
        // as in the execution's own field.
        EXPECT_EQ(with, without);
    }
}

// The copy is appended to what the batch holds; a batch without room for
// all of it is submitted first, so that no copy is ever half emitted.
TEST(InlineCopy, AppendsAndReservesItsSpace)
{
    struct Row {
        int gen;
        int earlier_dwords;
        size_t execs; // 1: one batch with both; 2: the earlier commands alone first
    };
    const std::vector<Row> rows = {
        {2, 5, 1},   {2, 950, 1}, // 3800 bytes: 280 left, the copy fits
        {2, 951, 2},              // 3804 bytes: it does not
        {3, 948, 1},              // 3792 bytes: 288 left
        {3, 949, 2},
    };
    for (const auto &row : rows) {
        Batch b(devid_for(row.gen));
        Copy c;
        for (int i = 0; i < row.earlier_dwords; i++)
            zelto_batchbuffer_emit_dword(b.batch, 0x11);
        c.run(row.gen == 2 ? gen2_render_copyfunc : gen3_render_copyfunc, b.batch);
        ASSERT_EQ(execs.size(), row.execs) << row.gen << " " << row.earlier_dwords;
        Dwords words = row.gen == 2 ? gen2_copy_words(c) : gen3_copy_words(c);
        const Dwords &last = execs.back().dwords;
        // When the copy shares a batch, its words begin right behind the filler dwords. After an
        // early submission they begin at dword 0 of the new batch.
        size_t start = row.execs == 1 ? (size_t)row.earlier_dwords : 0;
        ASSERT_GE(last.size(), start + words.size());
        EXPECT_EQ(Dwords(last.begin() + (long)start, last.begin() + (long)(start + words.size())),
                  words);
        if (row.execs == 2) {
            // Only the end marker is added. The two rows that split hold 951 and 949 dwords, both
            // odd, so the marker alone brings them to an even count and no pad is needed.
            EXPECT_EQ(execs[0].dwords.size(), (size_t)row.earlier_dwords + 1);
        }
    }
}

// ---- Generation 6 -----------------------------------------------------------

namespace {

// The expected commands up to the batch end. State is addressed by byte offset within the batch
// object, so the numbers must match where the layout test finds the records: the sampler at 1600,
// the viewport at 1632, blend at 1664. Changing a record's size or alignment moves those behind it
// and changes words here too.
Dwords gen6_commands(uint64_t b)
{
    uint32_t B = (uint32_t)b;
    Words w;
    w({0x69040000})({0x790d0001, 0, 0})({0x78180000, 1});
    w({0x61010008, 0, B + 1, B + 1, 0, B + 1, 0, 1, 0, 1});
    w({0x61020000, 0})({0x78050001, 0x18, 0})({0x780d1002, 0, 0, 1632});
    w({0x78150003}).zeros(4)({0x78100004}).zeros(5);
    w({0x78160003}).zeros(4)({0x78110005}).zeros(6);
    w({0x78120002}).zeros(3)({0x78170003}).zeros(4);
    w({0x79050005, 0xe0040000}).zeros(5)({0x79100000, 0});
    w({0x79000002, 0, RECT, 0});
    w({0x780e0002, 1664 | 1, 1024 | 1, 1024 | 1});
    w({0x78021002, 0, 0, 1600});
    w({0x78130012, 0x00400810, 0, 0x20000000, 0x04000000}).zeros(15);
    // The kernel starts at 1216, since the source surface ends at 1152 + 24 = 1176 and the kernel
    // is aligned to 64. Its 384 bytes end at 1600, where the sampler follows.
    w({0x78140007, 1216, 0x08080000, 0, 0x00060000, 0x4e080002, 0x00100400, 0, 0});
    w({0x78090005, 0x02000000, 0x22220000, 0x02f60000, 0x11330000, 0x02850004, 0x11220000});
    w({0x78011002, 0, 0, 1088});
    // The vertex buffer spans the whole batch object, its last byte given inclusively as B + 4095.
    // The vertices are then picked by index and not by an address of their own.
    w({0x78080003, 0xc, B, B + 4095, 0});
    // The 44 is the start vertex: at 12 bytes a vertex it points to byte 528 of the object.
    w({0x7b003c04, 3, 44, 1, 0, 0});
    w({MI_BATCH_BUFFER_END});
    return w.v;
}

uint32_t gen6_ss0_word()
{
    // Evaluates to 0x23002000. Source and destination share the word because they have the same
    // pixel format, and generation 6 keeps tiling in a later dword.
    return 1u << 29 | 0xc0u << 18 | 1u << 13;
}

} // namespace

// Follows the image from front to back: commands, vertices, then the state from byte 1024. The
// zero checks between and behind the records show that nothing else was written there.
TEST(Gen6Copy, WorkedLayout)
{
    for (const Source &src : SOURCES) {
        SCOPED_TRACE(std::to_string(src.w) + "x" + std::to_string(src.h) + " source");
        Batch b(devid_for(6));
        Copy c(src);
        c.run(gen6_render_copyfunc, b.batch, fake::context());
        ASSERT_EQ(execs.size(), 1u);
        const auto &e = execs[0];

        // The end marker is dword 129, so 130 dwords are executed. That count is already even and
        // takes no pad. The vertices start at 528, the first multiple of their 12 bytes from there
        // on.
        EXPECT_EQ(e.used, 520); // the batch end at 516
        EXPECT_EQ(e.dwords, gen6_commands(b.addr));
        EXPECT_EQ(e.ctx, fake::context());
        EXPECT_EQ(e.ring, 0u);
        EXPECT_FALSE(e.mrb);
        EXPECT_EQ(e.image.size(), 4096u);

        // The vertices behind the executed length: start vertex 44 = byte 528.
        auto s = [&](unsigned v) { return f32((float)v / (float)src.w); };
        auto t = [&](unsigned v) { return f32((float)v / (float)src.h); };
        EXPECT_EQ(image_words(e, 528, 9), (Dwords{pack(75, 61), s(69), t(55), pack(11, 61), s(5),
                                                  t(55), pack(11, 13), s(5), t(7)}));
        EXPECT_EQ(image_words(e, 564, 4), Dwords(4, 0));

        EXPECT_EQ(image_words(e, 1024, 16), Dwords(16, 0)); // depth-stencil and colour calculator
        // The destination's surface comes first and the source's second. Each is 24 bytes aligned
        // to 32, which places them 32 bytes apart, at 1120 and 1152.
        EXPECT_EQ(image_words(e, 1088, 8), (Dwords{1120, 1152, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(image_words(e, 1120, 6),
                  (Dwords{gen6_ss0_word(), 0x50000000, 299u << 19 | 511u << 6, 2047u << 3, 0, 0}));
        EXPECT_EQ(image_words(e, 1152, 6),
                  (Dwords{gen6_ss0_word(), 0x40000000, (src.h - 1) << 19 | (src.w - 1) << 6,
                          (src.w * 4 - 1) << 3, 0, 0}));
        EXPECT_EQ(image_words(e, 1216, 96), kernel_words(ZELTO_KERNEL_GEN6_RENDER_COPY));
        EXPECT_EQ(image_words(e, 1600, 4), (Dwords{0x30000000, 0x00000124, 0, 0}));
        EXPECT_EQ(image_words(e, 1632, 2), (Dwords{0xf99a130c, 0x799a130c}));
        EXPECT_EQ(image_words(e, 1664, 2), (Dwords{0x80000031, 0x00000003}));
        EXPECT_EQ(image_words(e, 1672, 4), Dwords(4, 0));

        drm_zelto_bo *self = e.bo;
        // The first three are the base addresses, whose delta of 1 is the low bit seen in the
        // words as B + 1. The address of a surface is the second dword of its record: 1120 + 4 =
        // 1124 and 1152 + 4 = 1156.
        std::set<RelocKey> want = {
            {32, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
            {36, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
            {44, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
            {480, self, 0, ZQ70_GEM_DOMAIN_VERTEX, 0},
            {484, self, 4095, ZQ70_GEM_DOMAIN_VERTEX, 0},
            {1124, c.dst.bo, 0, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER},
            {1156, c.src.bo, 0, ZQ70_GEM_DOMAIN_SAMPLER, 0},
        };
        EXPECT_EQ(relocs_of(e), want);
    }
}

// The bits sit in the fourth dword of each surface, at 1120 + 12 = 1132 and 1152 + 12 = 1164,
// below the pitch less one. The pitches are 2048 and 1024 bytes, hence 2047 and 1023. A value of 3
// falls back to X here, whereas the generation-7 copy stops on it.
TEST(Gen6Copy, TilingBits)
{
    // tiled_surface (bit 1) and tile_walk (bit 0) of ss3; other values read as X.
    const std::vector<std::pair<uint32_t, uint32_t>> rows = {{0, 0}, {1, 2}, {2, 3}, {3, 2}};
    for (auto [tiling, bits] : rows) {
        Batch b(devid_for(6));
        Copy c(tiling, tiling);
        c.run(gen6_render_copyfunc, b.batch);
        ASSERT_EQ(execs.size(), 1u);
        EXPECT_EQ(image_words(execs[0], 1132, 1)[0], 2047u << 3 | bits) << tiling;
        EXPECT_EQ(image_words(execs[0], 1164, 1)[0], 1023u << 3 | bits) << tiling;
    }
}

// ---- Generation 7 -----------------------------------------------------------

namespace {

// The command stream is the same for both kinds of part except for one dword of the group at
// kernel offset 2176. The other difference, the last dword of each surface, lies in the state and
// is checked by the layout test.
Dwords gen7_commands(uint64_t b, bool tolmark)
{
    uint32_t B = (uint32_t)b;
    Words w;
    w({0x69040000});
    w({0x61010008, 0, B + 1, B + 1, 0, B + 1, 0, 1, 0, 1});
    w({0x790d0002, 0, 0, 0})({0x78180000, 1});
    w({0x79160000, 8, 0x78300000, 0x02010040, 0x78310000, 0x04000000, 0x78320000, 0x04000000,
       0x78330000, 0x02000000});
    w({0x78100004}).zeros(5)({0x781b0005}).zeros(6)({0x781c0002}).zeros(3);
    w({0x781d0004}).zeros(5)({0x78110005}).zeros(6);
    w({0x78120002, 0, 0, 0})({0x78210000, 0});
    w({0x78130005, 0, 0x20000000, 0x04000000, 0, 0, 0});
    w({0x78140001, 0x20000800, 0});
    w({0x781e0001, 0, 0});
    w({0x78050005, 0xe0040000}).zeros(5)({0x78040001, 0, 0});
    w({0x78240000, 2048})({0x78230000, 2080});
    w({0x782f0000, 2112});
    w({0x781f000c, 0x00400810}).zeros(12);
    w({0x78200006, 2176, 0x08080000, 0, tolmark ? 0x14001402u : 0x28000402u, 0x00060000, 0, 0});
    w({0x78090005, 0x02000000, 0x22220000, 0x02f60000, 0x11230000, 0x02f60004, 0x11230000});
    // Only the start address is relocated: the end is the fixed value 0xffffffff, so the
    // relocation list has one vertex entry, with 2304 as its delta. Each vertex takes 8 bytes, a
    // packed position and a packed texel coordinate.
    w({0x78080003, 0x00004008, B + 2304, 0xffffffff, 0});
    w({0x782a0000, 2336});
    w({0x79000002, 0, RECT, 0});
    w({0x7b000005, 0x0000000f, 3, 0, 1, 0, 0});
    w({MI_BATCH_BUFFER_END});
    return w.v;
}

} // namespace

TEST(Gen7Copy, WorkedLayoutOnBothKindsOfPart)
{
    for (bool tolmark : {false, true})
        for (const Source &src : SOURCES) {
            SCOPED_TRACE(std::to_string(src.w) + "x" + std::to_string(src.h) + " source");
            Batch b(tolmark ? TOLMARK : devid_for(7));
            Copy c(src);
            c.run(gen7_render_copyfunc, b.batch, fake::context());
            ASSERT_EQ(execs.size(), 1u);
            const auto &e = execs[0];
            EXPECT_EQ(e.used, 560); // the batch end at 556
            EXPECT_EQ(e.dwords, gen7_commands(b.addr, tolmark)) << tolmark;
            EXPECT_EQ(e.ctx, fake::context());

            // Tolmark parts carry this value in the last dword of both surfaces, plain
            // generation-7 parts leave it 0. The generation-7 fill writes it on a plain part too,
            // so the two pipelines must not be assumed to share a surface layout.
            uint32_t select = tolmark ? 0x09770000 : 0;
            EXPECT_EQ(image_words(e, 2048, 2), (Dwords{0x00000031, 0x00000003}));
            EXPECT_EQ(image_words(e, 2080, 2), (Dwords{0xf99a130c, 0x799a130c}));
            EXPECT_EQ(image_words(e, 2112, 4), (Dwords{0, 0, 0, 0x00000492}));
            EXPECT_EQ(image_words(e, 2176, 32), kernel_words(ZELTO_KERNEL_GEN7_RENDER_COPY));
            // Texel coordinates, not normalised.
            EXPECT_EQ(image_words(e, 2304, 6), (Dwords{pack(75, 61), pack(69, 55), pack(11, 61),
                                                       pack(5, 55), pack(11, 13), pack(5, 7)}));
            // The vertices end at 2304 + 24 = 2328, so the table aligned to 32 starts at 2336. The
            // surfaces then follow at 2368 and 2400.
            EXPECT_EQ(image_words(e, 2336, 2), (Dwords{2368, 2400}));
            EXPECT_EQ(image_words(e, 2368, 8),
                      (Dwords{0x23000000, 0x50000000, RECT, 2047, 0, 0, 0, select}));
            EXPECT_EQ(image_words(e, 2400, 8),
                      (Dwords{0x23000000, 0x40000000, (src.h - 1) << 16 | (src.w - 1),
                              src.w * 4 - 1, 0, 0, 0, select}));
            // Nothing behind the state's 384 bytes.
            EXPECT_EQ(image_words(e, 2432, 16), Dwords(16, 0));

            drm_zelto_bo *self = e.bo;
            std::set<RelocKey> want = {
                {12, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
                {16, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
                {24, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
                {492, self, 2304, ZQ70_GEM_DOMAIN_VERTEX, 0},
                {2372, c.dst.bo, 0, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER},
                {2404, c.src.bo, 0, ZQ70_GEM_DOMAIN_SAMPLER, 0},
            };
            EXPECT_EQ(relocs_of(e), want);
        }
}

TEST(Gen7Copy, TilingBitsAndUnknownTiling)
{
    // On this generation the tiling bits are part of the surface's first dword: 0x4000 for X and
    // 0x6000 for Y on top of 0x23000000.
    for (auto [tiling, word] :
         std::vector<std::pair<uint32_t, uint32_t>>{{1, 0x23004000}, {2, 0x23006000}}) {
        Batch b(devid_for(7));
        Copy c(tiling, tiling);
        c.run(gen7_render_copyfunc, b.batch);
        ASSERT_EQ(execs.size(), 1u);
        EXPECT_EQ(image_words(execs[0], 2368, 1)[0], word);
        EXPECT_EQ(image_words(execs[0], 2400, 1)[0], word);
    }

    // A tiling value it does not know stops the copy before anything is
    // submitted, while the destination is bound.
    auto r = in_child([] {
        // Runs in a child because the failed assertion ends the process. The source is linear and
        // only the destination has the unknown value 3, so the failure can come from nothing else.
        Batch b(devid_for(7));
        Copy c(0, 3);
        c.run(gen7_render_copyfunc, b.batch);
    });
    EXPECT_TRUE(failed_with(r, "0")) << r.out;
    // The assertion's text is only "0", which says little about its origin, so the name of the
    // reporting function is checked as well.
    EXPECT_NE(r.out.find("function gen7_tiling_bits"), std::string::npos) << r.out;
}

// ---- Generation 8 -----------------------------------------------------------

namespace {

// Addresses take two dwords here, so every one pushes the words behind it back by one compared
// with generation 7. The first base address is dword 18 and the others dwords 20 and 24, which
// gives the relocation offsets 72, 80 and 96.
Dwords gen8_commands(uint64_t b)
{
    Words w;
    w({0x69040000})({0x61020001, 0, 0});
    w({0x79120000, 0, 0x79130000, 0, 0x79140000, 0, 0x79150000, 0, 0x79160000, 0});
    w({0x6101000e, 1, 0, 1}).addr(b + 1, true).addr(b + 1, true)({0, 0}).addr(b + 1, true);
    w({0xfffff001, 0x00001001, 0xfffff001, 0x00001001});
    w({0x78230000, 2720, 0x78210000, 2752});
    w({0x78300000, 0x04010040, 0x78330000, 0x04000000, 0x78310000, 0x04000000, 0x78320000,
       0x04000000});
    w({0x78240000, 2560 | 1, 0x780e0000, 2496 | 1});
    w({0x780d0000, 0, 0x78180000, 1});
    w({0x78520003}).zeros(4);
    w({0x78190009}).zeros(10)({0x781b0007}).zeros(8)({0x78270000, 0, 0x782c0000, 0});
    w({0x781c0002, 0, 0, 0});
    w({0x78160009}).zeros(10)({0x78110008}).zeros(9)({0x78290000, 0, 0x782e0000, 0});
    w({0x781a0009}).zeros(10)({0x781d0007}).zeros(8)({0x78280000, 0, 0x782d0000, 0});
    w({0x78260000, 0, 0x782b0000, 0})({0x78150009}).zeros(10)({0x78100007}).zeros(8);
    w({0x781e0003}).zeros(4);
    w({0x78120002, 0, 0, 0});
    w({0x781f0002, 0x30400820, 0, 0})({0x78510009}).zeros(10)({0x78500003, 0x00210000, 0, 0, 0});
    w({0x78130002, 0, 0, 0});
    w({0x782a0000, 2048, 0x782f0000, 2240});
    w({0x78140000, 0x00000800})({0x78170009}).zeros(10);
    w({0x7820000a, 2304, 0, 0x08080000, 0, 0, 0x1f000002, 0x00060000, 0, 0, 0, 0});
    w({0x784d0000, 0x40000000, 0x784f0000, 0x80000100});
    w({0x780f0000, 2816});
    w({0x784e0001, 0, 0})({0x78050006}).zeros(7)({0x78070003}).zeros(4)({0x78060003}).zeros(4);
    w({0x78040001, 0, 1});
    w({0x79000002, 0, RECT, 0});
    // The relocated vertex address is followed by a size in bytes and not by an end address. It is
    // 36, for three vertices of 12 bytes.
    w({0x78080003, 0x0000400c}).addr(b + 2400, true)({36});
    w({0x78090005, 0x02000000, 0x22220000, 0x02f60000, 0x11230000, 0x02850004, 0x11230000});
    w({0x784b0000, 0x0000000f});
    w({0x78490001, 0, 0})({0x7b000005, 0, 3, 0, 1, 0, 0});
    // The end marker is dword 276, which makes an odd count of 277, so a zero dword behind it
    // rounds the length to 1112 bytes. On generations 2 and 3 the pad goes in front of the marker
    // instead.
    w({MI_BATCH_BUFFER_END, 0});
    return w.v;
}

Dwords gen8_surface_words(uint32_t ss0, uint32_t addr, uint32_t size_word, uint32_t pitch)
{
    // Nine set dwords and seven zeros make the 64-byte record. The address is dword 8, so its
    // relocation lies 32 bytes into the record: 2112 + 32 = 2144 for the copy's destination. The
    // fills on generation 8 use the same form with another first word and size.
    return Words()({ss0, 0, size_word, pitch, 0, 0, 0, 0x09770000, addr}).zeros(7).v;
}

} // namespace

TEST(Gen8Copy, WorkedLayout)
{
    for (const Source &src : SOURCES) {
        SCOPED_TRACE(std::to_string(src.w) + "x" + std::to_string(src.h) + " source");
        // Objects above 4 GiB: relocated addresses carry their high half.
        Batch b(devid_for(8), 0x300000000ull);
        Copy c(src);
        // Moves the source above 4 GiB as well, to low half 0x40000000 and high half 7. The
        // source's surface is still expected to hold only the low half, while the addresses in the
        // commands keep both. The two offset fields are set together so that they agree.
        c.src.bo->offset = c.src.bo->offset64 = 0x740000000ull;
        c.run(gen8_render_copyfunc, b.batch, fake::context());
        ASSERT_EQ(execs.size(), 1u);
        const auto &e = execs[0];
        EXPECT_EQ(e.used, 1112); // the batch end at 1104
        EXPECT_EQ(e.dwords, gen8_commands(b.addr));
        EXPECT_EQ(e.ctx, fake::context());

        auto s = [&](unsigned v) { return f32((float)v / (float)src.w); };
        auto t = [&](unsigned v) { return f32((float)v / (float)src.h); };
        EXPECT_EQ(image_words(e, 2048, 2), (Dwords{2112, 2176}));
        EXPECT_EQ(image_words(e, 2112, 16), gen8_surface_words(0x23014100, 0x50000000, RECT, 2047));
        // The surface's high address dword stays 0.
        EXPECT_EQ(image_words(e, 2176, 16),
                  gen8_surface_words(0x23014100, 0x40000000, (src.h - 1) << 16 | (src.w - 1),
                                     src.w * 4 - 1));
        EXPECT_EQ(image_words(e, 2240, 4), (Dwords{0, 0, 0, 0x00000092}));
        EXPECT_EQ(image_words(e, 2304, 24), kernel_words(ZELTO_KERNEL_GEN8_RENDER_COPY));
        EXPECT_EQ(image_words(e, 2400, 9), (Dwords{pack(75, 61), s(69), t(55), pack(11, 61), s(5),
                                                   t(55), pack(11, 13), s(5), t(7)}));
        EXPECT_EQ(image_words(e, 2496, 6), Dwords(6, 0));
        // One leading dword and 16 equal pairs make 33 dwords, the 132 bytes that the allocation
        // takes.
        Words blend;
        blend({0});
        for (int i = 0; i < 16; i++)
            blend({0x06200000, 0x00000002});
        EXPECT_EQ(image_words(e, 2560, 33), blend.v);
        EXPECT_EQ(image_words(e, 2720, 2), (Dwords{0xf99a130c, 0x799a130c}));
        EXPECT_EQ(image_words(e, 2752, 16),
                  Words().zeros(8)({0, f32(1.0f), 0, f32(1.0f)}).zeros(4).v);
        EXPECT_EQ(image_words(e, 2816, 4), Dwords(4, 0));

        drm_zelto_bo *self = e.bo;
        std::set<RelocKey> want = {
            {72, self, 1, ZQ70_GEM_DOMAIN_SAMPLER, 0},
            {80, self, 1, ZQ70_GEM_DOMAIN_RENDER | ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
            {96, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
            {1016, self, 2400, ZQ70_GEM_DOMAIN_VERTEX, 0},
            {2144, c.dst.bo, 0, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER},
            {2208, c.src.bo, 0, ZQ70_GEM_DOMAIN_SAMPLER, 0},
        };
        EXPECT_EQ(relocs_of(e), want);

        // With dumping off (the default) the annotations are not handed over.
        EXPECT_TRUE(fake::annotations.empty());
    }
}

// The tiling bits are 0x2000 for X and 0x3000 for Y in the first dword. The value 3 reads as
// linear here, unlike on generation 6, where it reads as X, and generation 7, where the copy
// stops.
TEST(Gen8Copy, TilingBits)
{
    for (auto [tiling, word] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0, 0x23014100}, {1, 0x23016100}, {2, 0x23017100}, {3, 0x23014100}}) {
        Batch b(devid_for(8));
        Copy c(tiling, tiling);
        c.run(gen8_render_copyfunc, b.batch);
        ASSERT_EQ(execs.size(), 1u);
        EXPECT_EQ(image_words(execs[0], 2112, 1)[0], word) << tiling;
        EXPECT_EQ(image_words(execs[0], 2176, 1)[0], word) << tiling;
    }
}

// With dumping on, the batch object gets one entry for the commands and a
// gap and a record entry for each of the 11 records, every call afresh. The
// dump switch is read once per process, so the copies run in a fresh run of
// this check alone, with the switch on.
TEST(Gen8Copy, AnnotationsKeptWithTheBatch)
{
    // This branch runs only in the process started further down. It prints what was recorded and
    // returns, so that it does not start yet another process. The parent compares the output.
    if (getenv("PIPELINE_CHECKS_ANNOTATIONS")) {
        Batch b(devid_for(8));
        for (int call = 0; call < 2; call++) {
            Copy c;
            // Kept before the copy runs, because the submission replaces the batch's object while
            // the annotations belong to the one that was submitted.
            drm_zelto_bo *bo = b.batch->bo;
            c.run(gen8_render_copyfunc, b.batch);
            ASSERT_EQ(fake::annotations.size(), (size_t)call + 1);
            EXPECT_EQ(fake::annotations.back().bo, bo);
            printf("entries: ");
            for (const auto &a : fake::annotations.back().entries)
                printf("%x.%x:%u ", a.type, a.subtype, a.ending_offset);
            printf("\n");
        }
        return;
    }
    // Both variables are set in the child alone, before it replaces itself with a new run of the
    // same program, so the parent and the remaining tests keep dumping off.
    auto r = in_child([] {
        setenv("VRK_DUMP_AUB", "1", 1);
        setenv("PIPELINE_CHECKS_ANNOTATIONS", "1", 1);
        execl("/proc/self/exe", "pipeline_checks",
              "--gtest_filter=Gen8Copy.AnnotationsKeptWithTheBatch", (char *)nullptr);
        // Reached only if the program could not be started. The status 127 then fails the check on
        // r.status.
        _exit(127);
    });
    // Each entry is type.subtype:end, the end being a byte offset. After the commands, which end
    // at 1112, the entries alternate between a gap up to the start of a record and the record
    // itself: 0.0:2048 then f00.100:2056 is an 8-byte binding table at 2048.
    const std::string entries = "entries: 100.0:1112 0.0:2048 f00.100:2056 0.0:2112 f00.200:2176 "
                                "0.0:2176 f00.200:2240 0.0:2240 "
                                "e00.a:2256 0.0:2304 e00.b:2400 0.0:2400 500.0:2436 0.0:2496 "
                                "e00.6:2520 0.0:2560 e00.16:2692 "
                                "0.0:2720 e00.9:2728 0.0:2752 e00.7:2816 0.0:2816 e00.15:2824 \n";
    EXPECT_EQ(r.status, 0) << r.out;
    // The text must appear twice in a row, so the second copy has to give the same list again.
    // Entries carried over from the first call would make it longer.
    EXPECT_NE(r.out.find(entries + entries), std::string::npos) << r.out;
}

// ---- Media fills ------------------------------------------------------------

namespace {

struct FillGen {
    const char *name;
    vrk_media_fillfunc_t fn;
    uint32_t devid;
    bool gen8;       // generation-8 records
    bool flush;      // a media-state flush behind each media object
    unsigned blocks; // the most one fill takes
    uint32_t full_end;
    enum zelto_kernel_id kernel;
};

// The list is built at the first call and then shared by the fill tests. The two limits of each
// row follow from its prefix and its bytes per block: on gen7 108 + 60 * 32 + 4 = 2032, while a
// 61st block would bring the commands to 2060, past the state at 2048.
const std::vector<FillGen> &fill_gens()
{
    static const std::vector<FillGen> gens = {
        {"gen7", gen7_media_fillfunc, gen7_plain(), false, false, 60, 2032,
         ZELTO_KERNEL_GEN7_MEDIA_FILL},
        {"gen8", gen8_media_fillfunc, devid_for(8), true, true, 47, 2024,
         ZELTO_KERNEL_GEN8_MEDIA_FILL},
        {"gen8lp", gen8lp_media_fillfunc, GEN8LP, true, false, 59, 2032,
         ZELTO_KERNEL_GEN8LP_MEDIA_FILL},
    };
    return gens;
}

// The fixed words ahead of the media objects: 34 dwords on generation 8, 27 on generation 7. The
// extra seven are the high address halves, the added size words and one more dword in the 0x7000
// group. media_objects starts at these same counts, so a change here must be made there too.
Dwords fill_prefix(const FillGen &g, uint64_t b)
{
    Words w;
    w({0x69040001});
    if (g.gen8) {
        w({0x6101000e, 1, 0, 1}).addr(b + 1, true).addr(b + 1, true)({0, 0}).addr(b + 1, true);
        w({0xfffff001, 0x00001001, 0xfffff001, 0x00001001});
        w({0x70000007, 0, 0, 0x00010200, 0, 0x00020002, 0, 0, 0});
    } else {
        uint32_t B = (uint32_t)b;
        w({0x61010008, 0, B + 1, B + 1, 0, B + 1, 0, 1, 0, 1});
        w({0x70000006, 0, 0x00010200, 0, 0x00020002, 0, 0, 0});
    }
    // Loads 64 bytes of constants from offset 2048, and the line after it the 32-byte interface
    // descriptor from 2432. Both are the offsets at which the worked layout finds the records.
    w({0x70010002, 0, 64, 2048});
    w({0x70020002, 0, 32, 2432});
    return w.v;
}

// The origins the media objects of a submitted fill carry, in order.
std::vector<std::pair<uint32_t, uint32_t>> media_objects(const FillGen &g, const fake::Exec &e)
{
    // Walks the objects behind the prefix, 8 dwords each and 2 more where a flush follows. It
    // stops at the first dword that is not an object header, and that one must be the batch end,
    // so a stray command between or behind the objects fails the check.
    std::vector<std::pair<uint32_t, uint32_t>> origins;
    size_t i = g.gen8 ? 34 : 27;
    while (i < e.dwords.size() && e.dwords[i] == 0x71000006) {
        EXPECT_EQ(Dwords(e.dwords.begin() + (long)i + 1, e.dwords.begin() + (long)i + 6),
                  Dwords(5, 0));
        origins.push_back({e.dwords[i + 6], e.dwords[i + 7]});
        i += 8;
        if (g.flush) {
            EXPECT_EQ(e.dwords[i], 0x70040000u);
            EXPECT_EQ(e.dwords[i + 1], 0u);
            i += 2;
        }
    }
    // Uses at() because the index may have reached the end of the list: a batch without its end
    // marker then throws instead of reading past the vector.
    EXPECT_EQ(e.dwords.at(i), (uint32_t)MI_BATCH_BUFFER_END) << g.name;
    return origins;
}

} // namespace

TEST(MediaFill, WorkedLayout)
{
    for (const auto &g : fill_gens()) {
        Batch b(g.devid);
        struct vrk_buf dst = surface(256, 128, 0, 0x60000000);
        g.fn(b.batch, &dst, 32, 48, 64, 48, 0xab);
        ASSERT_EQ(execs.size(), 1u) << g.name;
        const auto &e = execs[0];

        Dwords prefix = fill_prefix(g, b.addr);
        EXPECT_EQ(prefix.size() * 4, g.gen8 ? 136u : 108u);
        EXPECT_EQ(Dwords(e.dwords.begin(), e.dwords.begin() + (long)prefix.size()), prefix)
            << g.name;
        // Columns outer, rows inner.
        std::vector<std::pair<uint32_t, uint32_t>> want;
        // The 64 x 48 rectangle from (32, 48) splits into 16 x 16 blocks: x is 32, 48, 64 and 80,
        // and for each y is 48, 64 and 80, so 12 objects come out.
        for (uint32_t x = 32; x < 96; x += 16)
            for (uint32_t y = 48; y < 96; y += 16)
                want.push_back({x, y});
        EXPECT_EQ(media_objects(g, e), want) << g.name;
        EXPECT_EQ(e.used % 8, 0);
        // One dword is added for the end marker, and the total is rounded up to an even count.
        // Gen7 has 27 + 96 + 1 = 124 dwords, or 496 bytes; gen8 has 34 + 120 + 1 = 155, rounded up
        // to 624 bytes.
        size_t n = prefix.size() + 12 * (g.flush ? 10 : 8) + 1;
        EXPECT_EQ((size_t)e.used, (n + 1) / 2 * 8) << g.name;

        // The default ring, no context, no clip rectangles.
        EXPECT_TRUE(e.mrb);
        EXPECT_EQ(e.ring, 0u);
        EXPECT_EQ(e.ctx, nullptr);

        // The colour at byte 0 of the constants; zeros behind, up to the table.
        EXPECT_EQ(image_words(e, 2048, 16), Words()({0xab}).zeros(15).v);
        EXPECT_EQ(image_words(e, 2112, 8), Words()({2176}).zeros(7).v);
        // The width field counts dwords of the byte-wide surface.
        uint32_t size_word = 127u << 16 | (256 / 4 - 1);
        if (g.gen8)
            EXPECT_EQ(image_words(e, 2176, 16),
                      gen8_surface_words(0x25014100, 0x60000000, size_word, 255));
        else
            EXPECT_EQ(image_words(e, 2176, 8),
                      (Dwords{0x25000100, 0x60000000, size_word, 255, 0, 0, 0, 0x09770000}));
        EXPECT_EQ(image_words(e, 2240, 44), kernel_words(g.kernel));
        // 0x8c0 is the kernel's offset 2240 and 0x840 the binding table's 2112. Generation 8 has
        // one more zero dword behind the kernel offset, which moves the rest back by one.
        Dwords idd = g.gen8 ? Dwords{0x000008c0, 0, 0x00040000, 0, 0x00000840, 0x00010000, 0, 0}
                            : Dwords{0x000008c0, 0x00040000, 0, 0x00000840, 0x00010000, 0, 0, 0};
        EXPECT_EQ(image_words(e, 2432, 8), idd) << g.name;

        drm_zelto_bo *self = e.bo;
        std::set<RelocKey> want_relocs;
        if (g.gen8)
            want_relocs = {{20, self, 1, ZQ70_GEM_DOMAIN_SAMPLER, 0},
                           {28, self, 1, ZQ70_GEM_DOMAIN_RENDER | ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
                           {44, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
                           {2208, dst.bo, 0, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER}};
        else
            want_relocs = {{12, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
                           {16, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
                           {24, self, 1, ZQ70_GEM_DOMAIN_INSTRUCTION, 0},
                           {2180, dst.bo, 0, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER}};
        EXPECT_EQ(relocs_of(e), want_relocs) << g.name;
    }
}

// Blocks are counted by whole division by 16, so the remainder gets no media object: 40 x 33 gives
// two columns and two rows and leaves out 8 columns and 1 row. A fill with no block at all still
// submits one batch.
TEST(MediaFill, RemaindersAndTiling)
{
    struct Row {
        unsigned x, y, width, height;
        std::vector<std::pair<uint32_t, uint32_t>> origins;
    };
    const std::vector<Row> rows = {
        {0, 0, 15, 64, {}}, // under one block wide: no media object
        {0, 0, 64, 15, {}},
        {0, 0, 16, 16, {{0, 0}}},
        {0, 0, 40, 33, {{0, 0}, {0, 16}, {16, 0}, {16, 16}}}, // the 32 x 32 at the origin
    };
    for (const auto &g : fill_gens()) {
        for (const auto &row : rows) {
            Batch b(g.devid);
            struct vrk_buf dst = surface(256, 128, 0, 0x60000000);
            g.fn(b.batch, &dst, row.x, row.y, row.width, row.height, 1);
            ASSERT_EQ(execs.size(), 1u);
            EXPECT_EQ(media_objects(g, execs[0]), row.origins)
                << g.name << " " << row.width << "x" << row.height;
        }
        // X and Y set the tiling field; any other value reads as linear.
        const std::vector<std::pair<uint32_t, uint32_t>> tilings = {
            {1, g.gen8 ? 0x2000u : 0x4000u}, {2, g.gen8 ? 0x3000u : 0x6000u}, {3, 0}};
        // The fills share no unknown-value rule with the copies: 3 reads as linear on all of them,
        // gen7 included, where the copy stops. The bits also differ by generation, 0x2000 and
        // 0x3000 against 0x4000 and 0x6000.
        for (auto [tiling, bits] : tilings) {
            Batch b(g.devid);
            struct vrk_buf dst = surface(256, 128, tiling, 0x60000000);
            g.fn(b.batch, &dst, 0, 0, 16, 16, 1);
            ASSERT_EQ(execs.size(), 1u);
            EXPECT_EQ(image_words(execs[0], 2176, 1)[0],
                      (g.gen8 ? 0x25014100u : 0x25000100u) | bits)
                << g.name;
        }
    }
}

// One fill takes at most 60, 47 or 59 blocks: the commands must end below
// the state. One more fails before anything is submitted.
TEST(MediaFill, Capacity)
{
    for (const auto &g : fill_gens()) {
        {
            Batch b(g.devid);
            struct vrk_buf dst = surface(4096, 64, 0, 0x60000000);
            // A single row makes the number of blocks equal to the width divided by 16. The
            // 4096-byte stride holds even the widest fill of this test, 130 * 16 = 2080 bytes, so
            // only the batch's capacity is in play.
            g.fn(b.batch, &dst, 0, 0, 16 * g.blocks, 16, 1); // one row of blocks
            ASSERT_EQ(execs.size(), 1u) << g.name;
            EXPECT_EQ((uint32_t)execs[0].used, g.full_end) << g.name;
            EXPECT_EQ(media_objects(g, execs[0]).size(), g.blocks);
        }
        auto r = in_child([&] {
            Batch b(g.devid);
            struct vrk_buf dst = surface(4096, 64, 0, 0x60000000);
            // The printed line must not appear in the output. If the fill returned instead of
            // failing, it would show how many batches had gone out.
            g.fn(b.batch, &dst, 0, 0, 16 * (g.blocks + 1), 16, 1);
            printf("submitted %zu\n", execs.size());
        });
        EXPECT_TRUE(failed_with(r, "batch_end < BATCH_STATE_SPLIT")) << g.name << "\n" << r.out;
        EXPECT_EQ(r.out.find("submitted"), std::string::npos);
    }

    // Far larger fills run into the end of the batch itself.
    struct Row {
        unsigned blocks;
        const char *text;
    };
    // 100 blocks end near 108 + 3200 = 3308 bytes, which still fits the batch, so the later check
    // against the state's start catches them. 130 blocks would need over 4200 bytes and run out of
    // space while being written.
    for (const Row &row : {Row{100, "batch_end < BATCH_STATE_SPLIT"},
                           Row{130, "zelto_batchbuffer_space(batch) >= 4"}}) {
        auto r = in_child([&] {
            // The exit handler is a plain function that cannot capture, so it reaches the batch
            // through a static. The batch is allocated and never freed so that it still exists
            // when the handler runs.
            static Batch *b;
            b = new Batch(gen7_plain());
            atexit([] {
                printf("write position %ld, submitted %zu\n",
                       (long)(b->batch->ptr - b->batch->buffer), execs.size());
            });
            struct vrk_buf dst = surface(4096, 64, 0, 0x60000000);
            gen7_media_fillfunc(b->batch, &dst, 0, 0, 16 * row.blocks, 16, 1);
        });
        EXPECT_TRUE(failed_with(r, row.text)) << row.blocks << "\n" << r.out;
        // The write position stops at 4080, the end of the usable space: 124 objects reach byte
        // 4076 and one more dword fills it. For 100 blocks only the submission count is checked.
        std::string end = row.blocks == 130 ? "write position 4080, submitted 0" : "submitted 0";
        EXPECT_NE(r.out.find(end), std::string::npos) << r.out;
    }
}

// ---- What every generation-6, -7 and -8 pipeline shares ---------------------

namespace {

// The two function names are matched against the failure output, so they must be the names the
// pipelines really report. They need not fit the row: the gen8 copy reports its submission as
// gen6_render_flush, and both generation-8 fills share their names.
struct Pipeline {
    const char *name;
    uint32_t devid;
    bool fill;
    vrk_render_copyfunc_t copy;
    vrk_media_fillfunc_t fillfn;
    const char *bind_fn;  // where a surface relocation failure is reported
    const char *flush_fn; // where a submission failure is reported
};

const std::vector<Pipeline> &pipelines()
{
    static const std::vector<Pipeline> p = {
        {"gen6 copy", devid_for(6), false, gen6_render_copyfunc, nullptr, "gen6_bind_buf",
         "gen6_render_flush"},
        {"gen7 copy", devid_for(7), false, gen7_render_copyfunc, nullptr, "gen7_bind_buf",
         "gen7_render_flush"},
        {"gen8 copy", devid_for(8), false, gen8_render_copyfunc, nullptr, "gen8_bind_buf",
         "gen6_render_flush"},
        {"gen7 fill", gen7_plain(), true, nullptr, gen7_media_fillfunc, "gen7_fill_surface_state",
         "gen7_render_flush"},
        {"gen8 fill", devid_for(8), true, nullptr, gen8_media_fillfunc, "gen8_fill_surface_state",
         "gen8_render_flush"},
        {"gen8lp fill", GEN8LP, true, nullptr, gen8lp_media_fillfunc, "gen8_fill_surface_state",
         "gen8_render_flush"},
    };
    return p;
}

// The fills take no context, so ctx is ignored for them. They write four blocks at the origin of
// the same destination that the copies use, which lets a test fail or check that one object for
// either kind.
void run(const Pipeline &p, struct zelto_batchbuffer *batch, drm_zelto_context *ctx, Copy &c)
{
    if (p.fill)
        p.fillfn(batch, &c.dst, 0, 0, 32, 32, 7);
    else
        c.run(p.copy, batch, ctx);
}

} // namespace

// What the batch already holds goes first, on its own: the copies submit it
// on the render ring in the caller's context, the fills with the batch's
// own ring choice (the blitter on these generations). Afterwards the batch
// is empty, on a fresh object.
TEST(Pipelines, EarlierCommandsFirstAndBatchReset)
{
    for (const auto &p : pipelines()) {
        Batch b(p.devid);
        Copy c;
        zelto_batchbuffer_emit_dword(b.batch, 0x11);
        run(p, b.batch, fake::context(), c);
        ASSERT_EQ(execs.size(), 2u) << p.name;
        // The filler and the end marker already make an even count, so there is no pad. Finding
        // nothing else shows that no pipeline command got into the earlier batch.
        EXPECT_EQ(execs[0].dwords, (Dwords{0x11, MI_BATCH_BUFFER_END})) << p.name;
        EXPECT_EQ(execs[0].ring, p.fill ? (unsigned)ZQ70_EXEC_BLT : (unsigned)ZQ70_EXEC_RENDER)
            << p.name;
        EXPECT_EQ(execs[0].ctx, p.fill ? nullptr : fake::context()) << p.name;
        // The low half is masked off because the copies begin with 0x69040000 and the fills with
        // 0x69040001.
        EXPECT_EQ(execs[1].dwords[0] & 0xffff0000, 0x69040000u) << p.name;
        EXPECT_EQ(execs[1].used % 8, 0);
        EXPECT_LT(execs[1].used, 2048);
        // One object at the start, one after each submission.
        EXPECT_EQ(fake::allocs, 3) << p.name;
        EXPECT_EQ(b.batch->ptr, b.batch->buffer);
        EXPECT_EQ(b.batch->ctx, nullptr); // the context is never kept
    }
}

// A failed relocation, upload or execution is reported in the function the
// pipeline names for it. A failed submission starts the batch over first,
// so that the next pipeline call does not submit the dead image again.
TEST(Pipelines, FailuresAndWhereTheyAreReported)
{
    enum Fail { RELOC, UPLOAD, EXEC };
    for (const auto &p : pipelines()) {
        for (Fail f : {RELOC, UPLOAD, EXEC}) {
            auto r = in_child([&] {
                Batch b(p.devid);
                Copy c;
                (f == RELOC    ? fake::fail_reloc
                 : f == UPLOAD ? fake::fail_subdata
                               : fake::fail_exec) = -EIO;
                // Without this limit a relocation to the batch object itself could fail first and
                // be reported from a different function than the one named in the row.
                fake::fail_reloc_to = c.dst.bo; // a surface's, not the batch's own
                // Turned on only after the batch and the surfaces exist, so a printed "alloc" can
                // come only from the pipeline call itself.
                fake::trace_allocs = true;
                run(p, b.batch, nullptr, c);
            });
            EXPECT_TRUE(failed_with(r, "ret == 0")) << p.name << " " << f << "\n" << r.out;
            std::string fn = f == RELOC ? p.bind_fn : p.flush_fn;
            // The comma behind the name makes the match end there, so a longer function name that
            // starts the same way does not pass.
            EXPECT_NE(r.out.find("function " + fn + ","), std::string::npos)
                << p.name << " " << f << "\n"
                << r.out;
            // The output must begin with the allocation of the new batch object and only then show
            // the failure, which proves the order. A failed relocation is left out, since it stops
            // the pipeline before any submission.
            if (f != RELOC) {
                EXPECT_TRUE(r.out.starts_with("alloc\nTest assertion failure")) << p.name << "\n"
                                                                                << r.out;
            }
        }
    }
}

// ---- The state allocator ----------------------------------------------------

TEST(StateAllocator, OffsetsAndAlignment)
{
    Batch b(devid_for(7));
    struct zelto_batchbuffer *batch = b.batch;
    // Starts from an odd position so that the first alignment really has to move it, from 1 to 64.
    batch->ptr = batch->buffer + 1;
    EXPECT_EQ(batch_align(batch, 64), 64u);
    EXPECT_EQ(batch_align(batch, 64), 64u); // already aligned: unmoved
    // Filled with a non-zero pattern first, as an untouched buffer might hold zeros already and
    // would then prove nothing about the clearing.
    memset(batch->buffer + 64, 0xee, 64);
    void *p = batch_alloc(batch, 24, 32);
    EXPECT_EQ(batch_offset(batch, p), 64u);
    EXPECT_EQ(batch_used(batch), 88u);
    for (int i = 64; i < 88; i++)
        ASSERT_EQ(batch->buffer[i], 0) << i; // zero-filled
    EXPECT_EQ(batch->buffer[88], 0xee);      // and nothing behind it
    uint32_t data[3] = {1, 2, 3};
    // The position is 88, so the copy goes to the next multiple of 64, which is 128, and its 12
    // bytes end at 140.
    EXPECT_EQ(batch_copy(batch, data, sizeof(data), 64), 128u);
    EXPECT_EQ(memcmp(batch->buffer + 128, data, sizeof(data)), 0);
    // Unlike the alignments above, 12 is not a power of two, so the result is a true multiple, 12
    // * 12 = 144, which masking off low bits would not give.
    EXPECT_EQ(batch_round_upto(batch, 12), 144u); // 140 up to a multiple of 12
    EXPECT_EQ(batch_round_upto(batch, 12), 144u);

    // A record that ends exactly at the end of the image fits.
    batch->ptr = batch->buffer + 4000;
    batch_alloc(batch, 96, 32);
    EXPECT_EQ(batch_used(batch), 4096u);
}

// Every allocation is bounded inside the 4096-byte image before a byte of
// it is written, and the write position never leaves the image.
TEST(StateAllocator, NothingWrittenPastTheImage)
{
    struct Row {
        uint32_t start, size, align;
        const char *text;
    };
    const std::vector<Row> rows = {
        {4000, 97, 32, "size <= BATCH_SZ - offset"}, // one byte past the end
        {4090, 0, 8192, "offset <= BATCH_SZ"},       // aligning alone would leave it
    };
    for (const auto &row : rows) {
        // Both rows break an assertion, so each runs in its own child, and the state is printed
        // from an exit handler after the failure. 4000 + 97 is 4097, one more than the image
        // holds; 4090 aligned to 8192 is 8192, outside the image even with a size of 0.
        auto r = in_child([&] {
            static Batch *b;
            static uint8_t marker;
            b = new Batch(devid_for(7));
            // The fields behind the image in the structure are the sentinel.
            b->batch->state = &marker;
            b->batch->ptr = b->batch->buffer + row.start;
            atexit([] {
                // The end field is expected to be null and the state field to hold the marker's
                // address. A write past the image would change one of them.
                bool intact = b->batch->end == nullptr && b->batch->state == &marker;
                printf("position %ld, behind %s\n", (long)(b->batch->ptr - b->batch->buffer),
                       intact ? "intact" : "overwritten");
            });
            batch_alloc(b->batch, row.size, row.align);
        });
        EXPECT_TRUE(failed_with(r, row.text)) << r.out;
        // The position must still be the starting one, so the allocator has to check before it
        // moves the pointer, for the alignment as well as for the size.
        EXPECT_NE(r.out.find("position " + std::to_string(row.start) + ", behind intact"),
                  std::string::npos)
            << r.out;
    }
}

// ---- Look-ups by device -------------------------------------------------------

TEST(Lookup, EveryDevice)
{
    size_t lp = 0;
    for (const auto &e : zelto_pciids::all) {
        vrk_render_copyfunc_t copy = nullptr;
        vrk_media_fillfunc_t fill = nullptr;
        // The expected functions are written out by generation, apart from the library's own
        // choice. Generations not listed keep null for both, and generations 2, 3 and 6 have a
        // copy but no fill.
        switch (e.gen) {
        case 2:
            copy = gen2_render_copyfunc;
            break;
        case 3:
            copy = gen3_render_copyfunc;
            break;
        case 6:
            copy = gen6_render_copyfunc;
            break;
        case 7:
            copy = gen7_render_copyfunc;
            fill = gen7_media_fillfunc;
            break;
        case 8:
            copy = gen8_render_copyfunc;
            fill = (e.roles & ZELTO_ROLE_GEN8_LP) ? gen8lp_media_fillfunc : gen8_media_fillfunc;
            break;
        default:
            break;
        }
        lp += fill == gen8lp_media_fillfunc;
        EXPECT_EQ(vrk_get_render_copyfunc(e.id), copy) << std::hex << e.id;
        EXPECT_EQ(vrk_get_media_fillfunc(e.id), fill) << std::hex << e.id;
    }
    // Makes sure the low-power branch was taken for real parts. Without the count, a table that
    // had lost the role would still pass the loop.
    EXPECT_EQ(lp, 4u);
    // The last id is a known part with a bit set above the low 16. It must not be found, which
    // would happen if the look-up cut the id down to 16 bits.
    for (int id : {0, -1, (int)zelto_pciids::NOT_IN_TABLE, 0x10000 | (int)devid_for(7)}) {
        EXPECT_EQ(vrk_get_render_copyfunc(id), nullptr) << id;
        EXPECT_EQ(vrk_get_media_fillfunc(id), nullptr) << id;
    }
}

// ---- Linkage ------------------------------------------------------------------

// Helpers of the same name recur across the pipeline modules with different
// bodies; each module keeps its own, so a module's only strong definition
// in the library is its pipeline function.
TEST(Linkage, EachModuleExportsOnlyItsPipeline)
{
    const std::map<std::string, std::string> modules = {
        {"rendercopy_zq20", "gen2_render_copyfunc"}, {"rendercopy_zq70", "gen3_render_copyfunc"},
        {"rendercopy_gen6", "gen6_render_copyfunc"}, {"rendercopy_gen7", "gen7_render_copyfunc"},
        {"rendercopy_gen8", "gen8_render_copyfunc"}, {"media_fill_gen7", "gen7_media_fillfunc"},
        {"media_fill_gen8", "gen8_media_fillfunc"},  {"media_fill_gen8lp", "gen8lp_media_fillfunc"},
    };
    std::map<std::string, std::string> exported;
    FILE *nm = popen("nm -g --defined-only " VRK_LIBRARY " 2>/dev/null", "r");
    ASSERT_NE(nm, nullptr);
    char line[1024];
    std::string member;
    while (fgets(line, sizeof(line), nm)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        if (!l.empty() && l.back() == ':') {
            // An archive listing puts a line such as "rendercopy_gen6.o:" before each member's
            // symbols. Cutting at the first dot leaves the module's name, whatever suffix the
            // object file has.
            member = l.substr(0, l.find('.'));
            continue;
        }
        char type;
        char name[512];
        // Strong definitions only: identical inline and template bodies
        // (weak and unique symbols) may be merged safely.
        if (sscanf(l.c_str(), "%*s %c %511s", &type, name) == 2 && strchr("TDBR", type) &&
            modules.count(member))
            exported[member] += exported[member].empty() ? name : std::string(" ") + name;
    }
    // The command's error output is discarded, so a missing tool or library shows only here, as a
    // non-zero status.
    EXPECT_EQ(pclose(nm), 0);
    // Further exports of a module are joined to the first with a space, so a second strong symbol
    // makes its entry differ. A module that exports nothing has no entry at all and fails as well.
    EXPECT_EQ(exported, modules);
}
