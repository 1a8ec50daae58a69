// Checks of the emulated GPU's 3D and media decoders, run under zq70-emu on
// a machine of each generation: the render-copy and media-fill command
// streams built here dword for dword as the pipelines lay them out,
// submitted through raw ioctls, and the pixels compared with a CPU
// reference; malformed forms as GPU faults; and, in the FaultSwitch group
// (run once per fault with its name in EMU_FAULT), each fault of the
// pipelines changing what it names and nothing else.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xf86drm.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelto_kernels.h"
#include "zelto_pciids.h"
#include "zq70_drm.h"

namespace {

constexpr uint32_t RENDER = ZQ70_GEM_DOMAIN_RENDER, SAMPLER = ZQ70_GEM_DOMAIN_SAMPLER;
constexpr uint32_t INSTRUCTION = ZQ70_GEM_DOMAIN_INSTRUCTION, VERTEX = ZQ70_GEM_DOMAIN_VERTEX;
constexpr uint32_t BB_END = 0x05000000;
const char *const kErrorState = "/sys/kernel/debug/dri/0/zq70_error_state";

// An unset EMU_FAULT gives the empty string, which equals none of the fault names the FaultSwitch
// tests compare with, so those tests then expect a healthy copy and fill.
std::string fault_on()
{
    const char *f = getenv("EMU_FAULT");
    return f ? f : "";
}

// Reads in chunks until read returns 0 or an error, because the length is not asked for
// beforehand. A path that cannot be opened gives an empty string, in which execute finds no "GPU
// fault".
std::string slurp(const char *path)
{
    std::string s;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return s;
    char b[4096];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0)
        s.append(b, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Makes the next reading of the error state speak of the next batch alone. It returns void because
// the ASSERT macros need that; a failed one leaves this function but not its caller, which goes on
// with the test already marked as failed.
void clear_error_state()
{
    int fd = open(kErrorState, O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0", 1), 1);
    close(fd);
}

// The device: its generation and ID, and the object requests.
struct Gpu {
    // The object owns this descriptor and closes it in its destructor, so a Gpu is handed around
    // by reference: a copy would close the same descriptor a second time.
    int fd = -1;
    uint32_t devid = 0;
    int gen = 0;
    Gpu()
    {
        fd = open("/dev/dri/card0", O_RDWR);
        int id = 0;
        // The kernel stores the chip's ID through the pointer to id. The generation is then looked
        // up from that ID, and both choose which batch is built and which tests are skipped.
        drm_zq70_getparam_t g{ZQ70_PARAM_CHIPSET_ID, &id};
        ioctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &g);
        devid = static_cast<uint32_t>(id);
        gen = zelto_pciid_gen(devid);
    }
    ~Gpu()
    {
        close(fd);
    }
    uint32_t create(uint64_t size)
    {
        drm_zq70_gem_create c{};
        c.size = size;
        // EXPECT rather than ASSERT, since a function that returns a value cannot use the latter.
        // The caller owns the handle and gives it back with destroy, or leaves it to the close of
        // the device.
        EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c), 0);
        return c.handle;
    }
    void destroy(uint32_t h)
    {
        drm_gem_close c{h, 0};
        ioctl(fd, DRM_IOCTL_GEM_CLOSE, &c);
    }
    void write(uint32_t h, const std::vector<uint8_t> &v)
    {
        // Copies all of v to the start of the object. The bytes go in as they lie in v, so a tiled
        // surface has to be prepared, or compared, in its tiled order through byte_at.
        drm_zq70_gem_pwrite w{h, 0, 0, v.size(), reinterpret_cast<uint64_t>(v.data())};
        ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &w), 0);
    }
    std::vector<uint8_t> read(uint32_t h, uint64_t n)
    {
        std::vector<uint8_t> v(n);
        drm_zq70_gem_pread r{h, 0, 0, n, reinterpret_cast<uint64_t>(v.data())};
        EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PREAD, &r), 0);
        return v;
    }
    // Has to come before the results of a batch are looked at, since the submission returns
    // without waiting for the GPU to run it.
    void sync(uint32_t h)
    {
        drm_zq70_gem_wait w{h, 0, -1};
        EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_WAIT, &w), 0);
    }
};

// A surface as the pipelines take it: object, bytes per row, tiling, size.
struct Surface {
    uint32_t bo = 0;
    uint32_t stride = 0;
    uint32_t tiling = ZQ70_TILING_NONE;
    // The bytes the rows take, which is stride * rows and not the page-rounded size of the object.
    // height() divides by the stride, so a surface must have a nonzero stride before it is asked
    // for its size.
    uint32_t size = 0;
    uint32_t width() const
    {
        // Pixels are 32 bits wide, so a stride of 1000 bytes is 250 pixels. The media fills
        // program this same width for their surfaces although their rectangles are counted in
        // bytes.
        return stride / 4;
    }
    uint32_t height() const
    {
        return size / stride;
    }
};

// The byte of a surface's pages that holds byte xb of row y.
uint64_t byte_at(int gen, const Surface &s, uint64_t xb, uint64_t y)
{
    // The tiled branches work out the index of the tile first and the place inside the tile
    // second. They need a stride of whole tiles, as the number of tiles in a row comes from an
    // integer division.
    if (s.tiling == ZQ70_TILING_NONE)
        return y * s.stride + xb;
    // Asked before the kind of tiling, because the tile has another shape here: 128 bytes by 16
    // rows, 2048 bytes in all, used for both tiled modes.
    if (gen == 2) {
        uint64_t tile = (y / 16) * (s.stride / 128) + xb / 128;
        return tile * 2048 + (y % 16) * 128 + xb % 128;
    }
    if (s.tiling == ZQ70_TILING_X) {
        // Tiles of 512 bytes by 8 rows, stored row after row. With a stride of 2048, byte 148 of
        // row 9 is in tile 1 * 4 + 0 = 4, at 4 * 4096 + 1 * 512 + 148 = 17044.
        uint64_t tile = (y / 8) * (s.stride / 512) + xb / 512;
        return tile * 4096 + (y % 8) * 512 + xb % 512;
    }
    // Tiles of 128 bytes by 32 rows, stored as eight columns 16 bytes wide, each 512 bytes long.
    // With a stride of 1024, byte 68 of row 33 is in tile 8, column 4, row 1: 8 * 4096 + 4 * 512 +
    // 1 * 16 + 4 = 34836.
    uint64_t tile = (y / 32) * (s.stride / 128) + xb / 128;
    return tile * 4096 + (xb % 128) / 16 * 512 + (y % 32) * 16 + xb % 16;
}

// The 4096-byte batch image of a pipeline and its relocations, with the
// pipelines' state allocator: presumed addresses are all 0 (never where an
// object is), so every relocation is applied.
struct Image {
    int gen;
    uint32_t handle; // the batch object, target of the self-relocations
    // Zeroed, and the builders count on it: padding after the end command, the upper halves of
    // 64-bit addresses and the unset words of state records are simply left alone.
    uint8_t buf[4096] = {};
    uint32_t ptr = 0;   // command position, bytes
    // Each builder with state records sets this to 1024 or 2048 before its first alloc. Commands
    // grow from byte 0 and records from here, in the same buffer, so the commands must end below
    // the first record.
    uint32_t state = 0; // state position, bytes
    std::vector<drm_zq70_gem_relocation_entry> rel;

    Image(int g, uint32_t h) : gen(g), handle(h) {}
    void put(uint32_t off, uint32_t v)
    {
        // memcpy lets a dword be stored in a byte array without aliasing or alignment trouble. The
        // position of the commands does not move, which is what patching a finished batch needs.
        memcpy(buf + off, &v, 4);
    }
    uint32_t get(uint32_t off) const
    {
        uint32_t v;
        memcpy(&v, buf + off, 4);
        return v;
    }
    void out(uint32_t v)
    {
        put(ptr, v);
        ptr += 4;
    }
    void out(std::initializer_list<uint32_t> l)
    {
        for (uint32_t v : l)
            out(v);
    }
    void zeros(int n)
    {
        for (int i = 0; i < n; i++)
            out(0);
    }
    // A command of zeros (a stage switched off): its header and the dwords
    // its length field counts.
    void off(std::initializer_list<uint32_t> headers)
    {
        for (uint32_t h : headers) {
            out(h);
            // The length field holds the command's dwords less two. For 0x78150003 the low byte is
            // 3, so 4 zeros follow the header and the command is 5 dwords long.
            zeros(static_cast<int>(h & 0xff) + 1);
        }
    }
    // A relocation recorded at byte off, the dword(s) there holding delta.
    void reloc_at(uint32_t off, uint32_t target, uint32_t delta, uint32_t read, uint32_t write)
    {
        // The delta stands in the entry as well as in the buffer. When the relocation is applied
        // the dword is rewritten from the entry, so a case that wants another delta must change
        // the entry; see the ones that clear a modify bit.
        rel.push_back({target, delta, off, 0, read, write});
        put(off, delta);
    }
    void reloc(uint32_t target, uint32_t delta, uint32_t read, uint32_t write = 0)
    {
        reloc_at(ptr, target, delta, read, write);
        ptr += 4;
        // Addresses in commands are 64 bits wide from generation 8 on. The relocation is recorded
        // at the lower dword, and the upper one must still be emitted or the rest of the command
        // would move up by four bytes.
        if (gen >= 8)
            out(0);
    }
    void self(uint32_t delta, uint32_t read)
    {
        // State records, kernels and vertices live in the batch object itself, so the base
        // addresses point back at it. A delta of 1 leaves the base at the object's start and sets
        // the modify bit.
        reloc(handle, delta, read);
    }
    uint32_t alloc(uint32_t size, uint32_t align)
    {
        // Rounds up to align, which must be a power of two for the mask to work. In the copy of
        // generation 7 the blend record ends at 2056, and a request aligned to 32 then gets (2056
        // + 31) & ~31 = 2080. The order of the calls therefore decides the offsets that the Layout
        // and Malformed tests name.
        state = (state + align - 1) & ~(align - 1);
        uint32_t at = state;
        state += size;
        return at;
    }
    uint32_t copy(const void *data, uint32_t size, uint32_t align)
    {
        uint32_t at = alloc(size, align);
        memcpy(buf + at, data, size);
        return at;
    }
    uint32_t end8() const
    {
        // The length to execute is kept a multiple of 8. The copy of generation 8 ends at byte
        // 1108, which gives 1112; the dword added is one of the buffer's zeros.
        return (ptr + 7) & ~7u;
    }
};

struct Copy {
    Surface src, dst;
    // All in pixels: the rectangle w by h at (sx, sy) of src goes to (dx, dy) of dst. The source
    // rectangle must lie inside src, while the destination may reach past dst and is clipped
    // there.
    uint32_t sx, sy, w, h, dx, dy;
};

uint32_t f2u(float f)
{
    // The bits of the float, not its value converted, since the commands hold IEEE floats as raw
    // dwords.
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

uint32_t pack16(uint32_t x, uint32_t y)
{
    // x in the low half and y in the high half, so (11, 13) becomes 0x000d000b. The masks keep a
    // large x from spilling into y.
    return (y & 0xffff) << 16 | (x & 0xffff);
}
uint32_t drawing_rect(const Surface &s)
{
    // The lower right corner is inclusive, hence the less-ones: 256 by 64 pixels give 0x003f00ff.
    // The upper left corner is the zero emitted before it.
    return (s.height() - 1) << 16 | (s.width() - 1);
}

// The three vertices of a copy: (destination, source) at the bottom right,
// bottom left and top left.
struct Corner {
    uint32_t x, y, s, t;
};
void corners(const Copy &c, Corner v[3])
{
    // Right and bottom are exclusive edges. A copy of 64 by 48 from (5, 7) to (11, 13) gives (75,
    // 61) with (69, 55), then (11, 61) with (5, 55), then (11, 13) with (5, 7). The GPU works out
    // the fourth corner of the rectangle from these three, so their order matters.
    v[0] = {c.dx + c.w, c.dy + c.h, c.sx + c.w, c.sy + c.h};
    v[1] = {c.dx, c.dy + c.h, c.sx, c.sy + c.h};
    v[2] = {c.dx, c.dy, c.sx, c.sy};
}

// ---- generations 2 and 3: inline ----------------------------------------------------------

uint32_t map_word_a(const Surface &s, uint32_t format)
{
    // Height and width go in less one, at bits 21 and 10, with the tiling in the lowest two bits.
    // 256 by 64 linear pixels in format 0xc0 make 0x07e3fcc0. The malformed case that doubles the
    // rows adds to the field at bit 21.
    uint32_t t = s.tiling == ZQ70_TILING_X ? 2 : s.tiling == ZQ70_TILING_Y ? 3 : 0;
    return (s.height() - 1) << 21 | (s.width() - 1) << 10 | format | t;
}
uint32_t map_word_b(const Surface &s)
{
    // The pitch is counted in dwords, less one: 1024 bytes are stored as 255.
    return (s.stride / 4 - 1) << 21;
}
uint32_t buffer_word(const Surface &s)
{
    // Unlike the source's pitch this one is in plain bytes. One bit says tiled, and a second one
    // is added for Y.
    return 0x03000000 | s.stride | (s.tiling ? 0x00400000u : 0) |
           (s.tiling == ZQ70_TILING_Y ? 0x00200000u : 0);
}

void emit_destination23(Image &b, const Copy &c)
{
    b.out({0x7d8e0001, buffer_word(c.dst)});
    // The render domain is given for writing too, which tells the kernel that the batch changes
    // this object. The buffer command, its word and this address are three dwords, matching the
    // length field 1 in the header.
    b.reloc(c.dst.bo, 0, RENDER, RENDER);
    b.out({0x7d850000, 0x00880300, 0x7d800003, 0, 0, drawing_rect(c.dst), 0});
}

void emit_vertices23(Image &b, const Copy &c, bool normalised)
{
    Corner v[3];
    corners(c, v);
    // Three vertices of four floats are 12 dwords, and the length field holds one less, 0xb. The
    // vertices follow the header directly, so V0's x is 4 bytes after it and V0's s is 12 bytes
    // after it; the malformed cases use both distances.
    b.out(0x7f1c000b);
    for (const Corner &k : v) {
        float s = static_cast<float>(k.s), t = static_cast<float>(k.t);
        // Generation 2 samples in fractions of the source, generation 3 in texels. The right edge
        // 69 of a source 256 pixels wide is 0.26953125 for the former and 69.0 for the latter.
        if (normalised) {
            s /= static_cast<float>(c.src.width());
            t /= static_cast<float>(c.src.height());
        }
        b.out({f2u(static_cast<float>(k.x)), f2u(static_cast<float>(k.y)), f2u(s), f2u(t)});
    }
}

void build_gen2(Image &b, const Copy &c)
{
    // Generations 2 and 3 keep no state records: all state is in the commands and the vertices are
    // inline, so the image holds nothing after the end command. The relocation of the destination
    // comes before that of the source here and after it in generation 3.
    b.out({0x7c500000, 0x7c281088, 0x7d8c0000, 0x10000000, 0x7c510000, 0x7c291099, 0x7d8c0000,
           0x30000000, 0x7c520000, 0x7c2a10aa, 0x7d8c0000, 0x50000000, 0x7c530000, 0x7c2b10bb,
           0x7d8c0000, 0x70000000});
    b.out({0x7d020000, 0x0000ba98, 0x7c800002, 0x7d8b0000, 0xa0000000, 0x7d8d0001, 0x00000008,
           0x3f800000, 0x6ba00000, 0x7d880000, 0, 0x682008a1, 0x63a00aae, 0x6423060e});
    b.out({0x6b800000, 0x63a00aaa, 0x7d030081, 0x82000180, 0x02000180});
    emit_destination23(b, c);
    // The source's address follows this header directly and the size word comes 8 bytes after the
    // header, where the case of the source past its object changes it.
    b.out(0x7d030804);
    b.reloc(c.src.bo, 0, SAMPLER);
    b.out({map_word_a(c.src, 0xc0), map_word_b(c.src), 0, 0, 0x7c08c0cc});
    b.out({0x7d0410c2, 0x00001000, 0x000020c0, 0x00000004, 0x6a000000});
    emit_vertices23(b, c, true);
}

void build_gen3(Image &b, const Copy &c)
{
    b.out({0x66014140, 0x6ba008a1, 0x7d990000, 0, 0x7d9a0000, 0, 0x7d980000, 0});
    b.out({0x76fac688, 0x6700a770, 0x6db3ffff, 0x7d040382, 0, 0x009020c0, 0, 0x7c800002});
    b.out({0x7d810001, 0, 0, 0x7c880002, 0x7d070000, 0, 0x7d830000, 0, 0x68000002});
    // One more dword stands between this header and the address than in generation 2, so the size
    // word is 12 bytes after the header.
    b.out({0x7d000003, 1});
    b.reloc(c.src.bo, 0, SAMPLER);
    b.out({map_word_a(c.src, 0x180), map_word_b(c.src)});
    b.out({0x7d010003, 1, 0, 0, 0});
    emit_destination23(b, c);
    b.out({0x7d040462, 0x04040000, 0xfffffff0, 0x00008214});
    b.out({0x7d050008, 0x19083c00, 0, 0, 0x19180000, 0, 0, 0x15200000, 0x01000000, 0});
    emit_vertices23(b, c, false);
}

// The terminator of the batch code: a pad to an odd dword count, the end.
uint32_t terminate(Image &b)
{
    // The end command has to be the second dword of a pair for the length to be a multiple of 8.
    // The copy of generation 2 reaches byte 280, so a zero goes in first and the length becomes
    // 288.
    if (b.ptr % 8 == 0)
        b.out(0);
    b.out(BB_END);
    return b.ptr;
}

// ---- generations 6 to 8: state records ---------------------------------------------------

void vertex_12(Image &b, uint32_t at, const Copy &c)
{
    // A vertex takes 12 bytes: the position as two 16-bit integers in one dword, then s and t as
    // floats divided by the source's size. Generations 6 and 8 use this form; generation 7 packs
    // its own of 8 bytes.
    Corner v[3];
    corners(c, v);
    for (int i = 0; i < 3; i++) {
        b.put(at + 12 * i, pack16(v[i].x, v[i].y));
        b.put(at + 12 * i + 4, f2u(static_cast<float>(v[i].s) / static_cast<float>(c.src.width())));
        b.put(at + 12 * i + 8,
              f2u(static_cast<float>(v[i].t) / static_cast<float>(c.src.height())));
    }
}

uint32_t gen6_surface(Image &b, const Surface &s, bool dst)
{
    // Returns the record's offset in the image, which is what a binding table entry holds. Width
    // and height are stored less one at bits 6 and 19, so adding 64 << 19 to a surface of 64 rows
    // makes it 128.
    uint32_t at = b.alloc(24, 32);
    b.put(at, 1u << 29 | 0xc0u << 18 | 1u << 13);
    b.reloc_at(at + 4, s.bo, 0, dst ? RENDER : SAMPLER, dst ? RENDER : 0);
    b.put(at + 8, (s.width() - 1) << 6 | (s.height() - 1) << 19);
    b.put(at + 12,
          (s.stride - 1) << 3 | (s.tiling ? 2u : 0) | (s.tiling == ZQ70_TILING_Y ? 1u : 0));
    return at;
}

void build_gen6(Image &b, const Copy &c)
{
    b.state = 1024;
    // A record of 64 zero bytes at offset 1024. The last two words of the 0x780e0002 command below
    // point at it.
    b.alloc(64, 64);
    uint32_t bt = b.alloc(32, 32);
    // Entry 0 is the render target and entry 1 the source. The fault binding-table-swapped
    // exchanges these two roles, and the tests find the source's record through entry 1, at byte
    // 1092.
    b.put(bt, gen6_surface(b, c.dst, true));
    b.put(bt + 4, gen6_surface(b, c.src, false));
    uint32_t kernel = b.copy(zelto_kernel_gen6_ps_nomask_affine, 384, 64);
    uint32_t sampler = b.alloc(16, 32);
    b.put(sampler, 0x30000000);
    b.put(sampler + 4, 0x124);
    uint32_t vp = b.alloc(8, 32);
    b.put(vp, 0xf99a130c);
    b.put(vp + 4, 0x799a130c);
    uint32_t blend = b.alloc(8, 64);
    b.put(blend, 0x80000031);
    b.put(blend + 4, 3);

    b.out({0x69040000, 0x790d0001, 0, 0, 0x78180000, 1});
    b.out({0x61010008, 0});
    // The bases for surface state, for the other state and for the kernels all point at the start
    // of the batch object, so the offsets returned by alloc can be used as they are in the
    // commands that follow. The zero between them is a base left without its modify bit.
    b.self(1, INSTRUCTION);
    b.self(1, INSTRUCTION);
    b.out(0);
    b.self(1, INSTRUCTION);
    b.out({0, 1, 0, 1});
    b.out({0x61020000, 0, 0x78050001, 0x18, 0, 0x780d1002, 0, 0, vp});
    b.off({0x78150003, 0x78100004, 0x78160003, 0x78110005, 0x78120002, 0x78170003});
    b.out({0x79050005, 0xe0040000, 0, 0, 0, 0, 0, 0x79100000, 0});
    b.out({0x79000002, 0, drawing_rect(c.dst), 0});
    b.out({0x780e0002, blend | 1, 1024 | 1, 1024 | 1});
    b.out({0x78021002, 0, 0, sampler});
    b.out({0x78130012, 0x00400810, 0, 0x20000000, 0x04000000});
    b.zeros(15);
    b.out({0x78140007, kernel, 0x08080000, 0, 0x00060000, 0x4e080002, 0x00100400, 0, 0});
    b.out({0x78090005, 0x02000000, 0x22220000, 0x02f60000, 0x11330000, 0x02850004, 0x11220000});
    b.out({0x78011002, 0, 0, bt});
    b.out({0x78080003, 0x0000000c});
    // The vertex buffer is the whole batch object from byte 0 with a stride of 12, so the vertices
    // are found by index and not by address.
    b.reloc(b.handle, 0, VERTEX);
    b.reloc(b.handle, 4095, VERTEX);
    b.out(0);
    b.out({0x7b003c04, 3});
    // The vertices go after the commands, whose end is not yet known, so the index of the first
    // one is emitted as 0 and filled in below.
    uint32_t start_at = b.ptr;
    b.out({0, 1, 0, 0, BB_END});
    uint32_t end = b.end8();
    // An index can only name a multiple of the 12-byte stride. The commands end at 520, the next
    // multiple is 528, and the start vertex is 528 / 12 = 44.
    uint32_t at = (end + 11) / 12 * 12;
    b.put(start_at, at / 12);
    vertex_12(b, at, c);
    // Only the commands count towards the length to execute. The vertices behind them still reach
    // the GPU because execute uploads the whole image.
    b.ptr = end;
}

uint32_t gen7_surface(Image &b, const Surface &s, bool dst, bool tolmark)
{
    uint32_t at = b.alloc(32, 32);
    b.put(at, 0x23000000u | (s.tiling == ZQ70_TILING_X   ? 0x4000u
                             : s.tiling == ZQ70_TILING_Y ? 0x6000u
                                                         : 0));
    b.reloc_at(at + 4, s.bo, 0, dst ? RENDER : SAMPLER, dst ? RENDER : 0);
    b.put(at + 8, (s.height() - 1) << 16 | (s.width() - 1));
    b.put(at + 12, s.stride - 1);
    // The channel selects, which only the Tolmark parts of generation 7 have. Left at zero there,
    // sampling would be a GPU fault; on the other parts the dword stays 0.
    b.put(at + 28, tolmark ? 0x09770000 : 0);
    return at;
}

void build_gen7(Image &b, const Copy &c, uint32_t devid)
{
    bool tolmark = zelto_is_tolmark(devid);
    b.state = 2048;
    b.out(0x69040000);
    b.out({0x61010008, 0});
    b.self(1, INSTRUCTION);
    b.self(1, INSTRUCTION);
    b.out(0);
    b.self(1, INSTRUCTION);
    b.out({0, 1, 0, 1});
    b.out({0x790d0002, 0, 0, 0, 0x78180000, 1});
    b.out({0x79160000, 8, 0x78300000, 0x02010040, 0x78310000, 0x04000000, 0x78320000, 0x04000000,
           0x78330000, 0x02000000});
    b.off({0x78100004, 0x781b0005, 0x781c0002, 0x781d0004, 0x78110005});
    b.out({0x78120002, 0, 0, 0, 0x78210000, 0});
    b.out({0x78130005, 0, 0x20000000, 0x04000000, 0, 0, 0});
    b.out({0x78140001, 0x20000800, 0, 0x781e0001, 0, 0});
    b.out({0x78050005, 0xe0040000, 0, 0, 0, 0, 0, 0x78040001, 0, 0});
    // State is laid out between the commands here. The two positions are independent, so this
    // changes no command's place, but moving an alloc past another would change the offsets the
    // tests expect.
    uint32_t blend = b.alloc(8, 64);
    b.put(blend, 0x31);
    b.put(blend + 4, 3);
    b.out({0x78240000, blend});
    uint32_t vp = b.alloc(8, 32);
    b.put(vp, 0xf99a130c);
    b.put(vp + 4, 0x799a130c);
    b.out({0x78230000, vp});
    uint32_t sampler = b.alloc(16, 32);
    b.put(sampler + 12, 0x492);
    b.out({0x782f0000, sampler});
    b.out({0x781f000c, 0x00400810});
    b.zeros(12);
    uint32_t kernel = b.copy(zelto_kernel_gen7_ps, 128, 64);
    b.out(
        {0x78200006, kernel, 0x08080000, 0, tolmark ? 0x14001402u : 0x28000402u, 0x00060000, 0, 0});
    b.out({0x78090005, 0x02000000, 0x22220000, 0x02f60000, 0x11230000, 0x02f60004, 0x11230000});
    uint32_t vb = b.alloc(24, 8);
    Corner v[3];
    corners(c, v);
    for (int i = 0; i < 3; i++) {
        b.put(vb + 8 * i, pack16(v[i].x, v[i].y));
        // Source positions are whole texels packed as 16-bit integers, not divided by the size,
        // which makes a vertex 8 bytes long. That is why the fault normalised-coords-ignored
        // touches generation 7 and not 6 or 8.
        b.put(vb + 8 * i + 4, pack16(v[i].s, v[i].t));
    }
    b.out({0x78080003, 0x00004008});
    b.reloc(b.handle, vb, VERTEX);
    b.out({0xffffffff, 0});
    uint32_t bt = b.alloc(8, 32);
    b.put(bt, gen7_surface(b, c.dst, true, tolmark));
    b.put(bt + 4, gen7_surface(b, c.src, false, tolmark));
    b.out({0x782a0000, bt});
    b.out({0x79000002, 0, drawing_rect(c.dst), 0});
    b.out({0x7b000005, 0x0000000f, 3, 0, 1, 0, 0, BB_END});
}

uint32_t gen8_surface(Image &b, const Surface &s, bool dst, uint32_t format = 0xc0)
{
    // The record is 64 bytes because its address is 64 bits wide, at byte 32; the upper half at
    // byte 36 stays zero. The default format is that of the copies, and the media fill passes its
    // own.
    uint32_t at = b.alloc(64, 64);
    uint32_t t = s.tiling == ZQ70_TILING_X ? 0x2000u : s.tiling == ZQ70_TILING_Y ? 0x3000u : 0;
    b.put(at, 1u << 29 | format << 18 | 0x4100 | t);
    b.put(at + 8, (s.height() - 1) << 16 | (s.width() - 1));
    b.put(at + 12, s.stride - 1);
    b.put(at + 28, 0x09770000);
    b.reloc_at(at + 32, s.bo, 0, dst ? RENDER : SAMPLER, dst ? RENDER : 0);
    return at;
}

void gen8_state_base(Image &b)
{
    b.out({0x6101000e, 1, 0, 1});
    // Each of these relocations takes two dwords. In a copy they fall at 72, 80 and 96, in a media
    // fill at 20, 28 and 44, as the two batches have commands of different length before this one.
    b.self(1, SAMPLER);
    b.self(1, RENDER | INSTRUCTION);
    b.out({0, 0});
    b.self(1, INSTRUCTION);
    b.out({0xfffff001, 0x00001001, 0xfffff001, 0x00001001});
}

void build_gen8(Image &b, const Copy &c)
{
    b.state = 2048;
    uint32_t bt = b.alloc(8, 32);
    b.put(bt, gen8_surface(b, c.dst, true));
    b.put(bt + 4, gen8_surface(b, c.src, false));
    uint32_t sampler = b.alloc(16, 64);
    b.put(sampler + 12, 0x92);
    uint32_t kernel = b.copy(zelto_kernel_gen8_ps, 96, 64);
    uint32_t vb = b.alloc(36, 8);
    vertex_12(b, vb, c);
    uint32_t cc = b.alloc(24, 64);
    uint32_t blend = b.alloc(132, 64);
    // One leading dword and 16 entries of 8 bytes, which makes the 132 bytes allocated. All
    // entries get the same two words.
    for (int i = 0; i < 16; i++) {
        b.put(blend + 4 + 8 * i, 0x06200000);
        b.put(blend + 8 + 8 * i, 2);
    }
    uint32_t vp = b.alloc(8, 32);
    b.put(vp, 0xf99a130c);
    b.put(vp + 4, 0x799a130c);
    uint32_t sf = b.alloc(64, 64);
    b.put(sf + 36, f2u(1.0f));
    b.put(sf + 44, f2u(1.0f));
    uint32_t scissor = b.alloc(8, 64);

    b.out({0x69040000, 0x61020001, 0, 0});
    b.out({0x79120000, 0, 0x79130000, 0, 0x79140000, 0, 0x79150000, 0, 0x79160000, 0});
    gen8_state_base(b);
    b.out({0x78230000, vp, 0x78210000, sf});
    b.out({0x78300000, 0x04010040, 0x78330000, 0x04000000, 0x78310000, 0x04000000, 0x78320000,
           0x04000000});
    b.out({0x78240000, blend | 1, 0x780e0000, cc | 1, 0x780d0000, 0, 0x78180000, 1});
    b.out({0x78520003, 0, 0, 0, 0});
    b.off({0x78190009, 0x781b0007});
    b.out({0x78270000, 0, 0x782c0000, 0, 0x781c0002, 0, 0, 0});
    b.off({0x78160009, 0x78110008});
    b.out({0x78290000, 0, 0x782e0000, 0});
    b.off({0x781a0009, 0x781d0007});
    b.out({0x78280000, 0, 0x782d0000, 0, 0x78260000, 0, 0x782b0000, 0});
    b.off({0x78150009, 0x78100007});
    b.out({0x781e0003, 0, 0, 0, 0, 0x78120002, 0, 0, 0});
    b.out({0x781f0002, 0x30400820, 0, 0});
    b.off({0x78510009});
    b.out({0x78500003, 0x00210000, 0, 0, 0, 0x78130002, 0, 0, 0});
    b.out({0x782a0000, bt, 0x782f0000, sampler});
    b.out({0x78140000, 0x00000800});
    b.off({0x78170009});
    b.out({0x7820000a, kernel, 0, 0x08080000, 0, 0, 0x1f000002, 0x00060000, 0, 0, 0, 0});
    b.out({0x784d0000, 0x40000000, 0x784f0000, 0x80000100, 0x780f0000, scissor});
    b.out({0x784e0001, 0, 0});
    b.off({0x78050006, 0x78070003, 0x78060003});
    b.out({0x78040001, 0, 1, 0x79000002, 0, drawing_rect(c.dst), 0});
    b.out({0x78080003, 0x0000400c});
    b.reloc(b.handle, vb, VERTEX);
    // The size of the vertex buffer in bytes, three vertices of 12. Unlike generation 6 the buffer
    // starts at the vertices themselves, so the primitive begins at vertex 0.
    b.out(36);
    b.out({0x78090005, 0x02000000, 0x22220000, 0x02f60000, 0x11230000, 0x02850004, 0x11230000});
    b.out({0x784b0000, 0x0000000f, 0x78490001, 0, 0, 0x7b000005, 0, 3, 0, 1, 0, 0, BB_END});
}

// ---- media fills ----------------------------------------------------------------------------

enum class Media { Gen7, Gen8, Gen8lp };

struct Fill {
    Surface dst;
    // x and w are in bytes, not in pixels as in Copy, and y and h in rows. Only whole blocks of 16
    // by 16 are filled, starting at (x, y).
    uint32_t x, y, w, h;
    uint8_t colour;
};

void build_fill(Image &b, const Fill &f, Media kind)
{
    bool g8 = kind != Media::Gen7;
    // All records start at 2048, so the commands must end before it. That limits the number of
    // blocks: 60 on generation 7, 47 or 59 on generation 8 depending on the kind, since each block
    // adds commands.
    b.state = 2048;
    uint32_t curbe = b.alloc(32, 64);
    // The colour is the first byte of the 32 bytes of constants that are loaded for the kernel;
    // the rest stay zero.
    b.buf[curbe] = f.colour;
    uint32_t bt = b.alloc(32, 64);
    uint32_t ss;
    const Surface &s = f.dst;
    if (g8) {
        ss = gen8_surface(b, s, true, 0x140);
    } else {
        ss = b.alloc(32, 64);
        b.put(ss, 0x25000100u | (s.tiling == ZQ70_TILING_X   ? 0x4000u
                                 : s.tiling == ZQ70_TILING_Y ? 0x6000u
                                                             : 0));
        b.reloc_at(ss + 4, s.bo, 0, RENDER, RENDER);
        b.put(ss + 8, (s.height() - 1) << 16 | (s.width() - 1));
        b.put(ss + 12, s.stride - 1);
        b.put(ss + 28, 0x09770000);
    }
    b.put(bt, ss);
    uint32_t kernel =
        g8 ? b.copy(zelto_kernel_gen8_media, 176, 64) : b.copy(zelto_kernel_gen7_media, 176, 64);
    uint32_t idd = b.alloc(32, 64);
    b.put(idd, kernel);
    // The fields after the kernel's offset lie four bytes further on in generation 8, hence the
    // pairs of offsets here and in the two lines below.
    b.put(idd + (g8 ? 8 : 4), 0x00040000);
    b.put(idd + (g8 ? 16 : 12), bt);
    b.put(idd + (g8 ? 20 : 16), 0x00010000);

    b.out(0x69040001);
    if (g8) {
        gen8_state_base(b);
        b.out({0x70000007, 0, 0, 0x00010200, 0, 0x00020002, 0, 0, 0});
    } else {
        b.out({0x61010008, 0});
        b.self(1, INSTRUCTION);
        b.self(1, INSTRUCTION);
        b.out(0);
        b.self(1, INSTRUCTION);
        b.out({0, 1, 0, 1});
        b.out({0x70000006, 0, 0x00010200, 0, 0x00020002, 0, 0, 0});
    }
    // Two loads by length and offset: 64 bytes of constants from curbe, then the 32-byte
    // descriptor. Cutting the first length to 16 is one of the malformed cases.
    b.out({0x70010002, 0, 64, curbe, 0x70020002, 0, 32, idd});
    // One command per block. The divisions drop what is left over, so 40 by 33 gives 2 * 2 blocks,
    // and a width of 15 gives none and a batch that draws nothing.
    for (uint32_t i = 0; i < f.w / 16; i++)
        for (uint32_t j = 0; j < f.h / 16; j++) {
            b.out({0x71000006, 0, 0, 0, 0, 0, f.x + 16 * i, f.y + 16 * j});
            // Two more dwords after each block on this kind only. A block then costs 40 bytes
            // instead of 32, which is why it has the lowest limit, 47 blocks.
            if (kind == Media::Gen8)
                b.out({0x70040000, 0});
        }
    b.out(BB_END);
}

// ---- submission and the reference ----------------------------------------------------------

struct Outcome {
    // The errno of the submission, a different thing from a GPU fault: a malformed batch is
    // accepted with 0 here and fails later, when the GPU decodes it.
    int err = 0;
    bool gpu_fault = false;
    std::string error_state;
};

// Uploads the whole image and executes its first len bytes on the render
// ring with the surfaces' objects.
Outcome execute(Gpu &g, Image &b, uint32_t len, const std::vector<uint32_t> &objs)
{
    Outcome o;
    // Must come before the submission, or a fault left by an earlier batch would be taken for one
    // of this batch.
    clear_error_state();
    // Uploaded whole whatever len is, since state records, kernels and vertices lie past the
    // commands that len covers.
    std::vector<uint8_t> img(b.buf, b.buf + sizeof b.buf);
    g.write(b.handle, img);
    std::vector<drm_zq70_gem_exec_object2> eo;
    for (uint32_t h : objs) {
        drm_zq70_gem_exec_object2 e{};
        e.handle = h;
        eo.push_back(e);
    }
    // The batch object goes last in the list, where execbuffer2 looks for the batch. It carries
    // all the relocations, those that target the surfaces too, because the dwords to patch are all
    // in it. b.rel must not change until the call returns.
    drm_zq70_gem_exec_object2 be{};
    be.handle = b.handle;
    be.relocation_count = static_cast<uint32_t>(b.rel.size());
    be.relocs_ptr = reinterpret_cast<uint64_t>(b.rel.data());
    eo.push_back(be);
    drm_zq70_gem_execbuffer2 eb{};
    eb.buffers_ptr = reinterpret_cast<uint64_t>(eo.data());
    eb.buffer_count = static_cast<uint32_t>(eo.size());
    eb.batch_len = len;
    eb.flags = ZQ70_EXEC_RENDER;
    o.err = drmIoctl(g.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb) == 0 ? 0 : errno;
    // Faults are recorded while the batch runs, so the error state is read after the wait. The
    // wait also lets the callers read the surfaces back and free the batch.
    g.sync(b.handle);
    o.error_state = slurp(kErrorState);
    o.gpu_fault = o.error_state.find("GPU fault") != std::string::npos;
    return o;
}

std::vector<uint8_t> pattern(uint64_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    // The same seed gives the same bytes in every run. The tests seed source and destination
    // differently, so a pixel that was not copied, or came from the wrong place, shows up.
    std::mt19937 r(seed);
    for (auto &x : v)
        x = static_cast<uint8_t>(r());
    return v;
}

Surface make_surface(Gpu &g, uint32_t stride, uint32_t rows, uint32_t tiling, uint32_t seed)
{
    Surface s;
    s.stride = stride;
    s.tiling = tiling;
    s.size = stride * rows;
    // Rounded up to whole pages: 33 rows of 1000 bytes are 33000 bytes and take 36864. No tiling
    // is set on the object; it is known only to the batch and to byte_at, so reads return the raw
    // bytes.
    s.bo = g.create((s.size + 4095) & ~4095u);
    g.write(s.bo, pattern(s.size, seed));
    return s;
}

// Clipped to the destination, as the render target and the drawing
// rectangle (the whole destination) clip it.
void ref_copy(int gen, const Copy &c, std::vector<uint8_t> &dst, const std::vector<uint8_t> &src)
{
    // Clips to the right and at the bottom. At (200, 10) a rectangle of 100 by 40 on a destination
    // of 256 by 32 keeps 56 columns and 22 rows. Both offsets go through byte_at, so source and
    // destination may be tiled differently.
    for (uint32_t j = 0; j < c.h && c.dy + j < c.dst.height(); j++)
        for (uint32_t i = 0; i < c.w && c.dx + i < c.dst.width(); i++)
            memcpy(&dst[byte_at(gen, c.dst, 4ull * (c.dx + i), c.dy + j)],
                   &src[byte_at(gen, c.src, 4ull * (c.sx + i), c.sy + j)], 4);
}

void ref_fill(int gen, const Fill &f, std::vector<uint8_t> &dst, int rows = 16)
{
    // Walks the same whole blocks as build_fill and cuts each at the surface's last row and at the
    // stride. A rows value of 15 leaves out the last row of each block, as the fault
    // media-block-row-short does.
    for (uint32_t i = 0; i < f.w / 16; i++)
        for (uint32_t j = 0; j < f.h / 16; j++)
            for (uint32_t y = f.y + 16 * j; y < f.y + 16 * j + rows && y < f.dst.height(); y++)
                for (uint32_t x = f.x + 16 * i; x < f.x + 16 * i + 16 && x < f.dst.stride; x++)
                    dst[byte_at(gen, f.dst, x, y)] = f.colour;
}

// The first difference of two images, or "".
std::string differ(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); i++)
        if (got[i] != want[i] && bad++ == 0)
            first = i;
    // Images of unequal length count as different even when the bytes they share agree.
    if (!bad && got.size() == want.size())
        return "";
    return std::to_string(bad) + " bytes differ, the first at " + std::to_string(first);
}

// The copy's batch for this machine's generation; the length to execute.
uint32_t build_copy(const Gpu &g, Image &b, const Copy &c)
{
    // The default case stands for generation 8, so callers ask has_copy first. Generations 2 and 3
    // get their end command from terminate; the other builders emit it themselves, and for 6 the
    // position is already rounded up.
    switch (g.gen) {
    case 2:
        build_gen2(b, c);
        return terminate(b);
    case 3:
        build_gen3(b, c);
        return terminate(b);
    case 6:
        build_gen6(b, c);
        return b.ptr;
    case 7:
        build_gen7(b, c, g.devid);
        return b.end8();
    default:
        build_gen8(b, c);
        return b.end8();
    }
}

// What a malformed-form case changes in a built batch, and in the length
// to execute.
using Spoil = std::function<void(Image &, uint32_t &)>;

// A batch of this machine's generation built by build (which returns the
// length to execute), changed by spoil where given, run with objs, freed.
Outcome run_batch(Gpu &g, const std::function<uint32_t(Image &)> &build, const Spoil &spoil,
                  const std::vector<uint32_t> &objs)
{
    uint32_t batch = g.create(4096);
    // The object is created before the image is built because the relocations that point back at
    // the batch need its handle.
    Image b(g.gen, batch);
    uint32_t len = build(b);
    if (spoil)
        spoil(b, len);
    Outcome o = execute(g, b, len, objs);
    g.destroy(batch);
    return o;
}

// One copy of this machine's generation: its batch built and run.
Outcome run_copy(Gpu &g, const Copy &c, const Spoil &spoil = {})
{
    return run_batch(g, [&](Image &b) { return build_copy(g, b, c); }, spoil, {c.dst.bo, c.src.bo});
}

Media media_kind(const Gpu &g)
{
    // Anything that is not generation 7 is taken as a kind of generation 8, so this is meant for
    // machines that pass has_media.
    return g.gen == 7 ? Media::Gen7 : zelto_is_gen8lp(g.devid) ? Media::Gen8lp : Media::Gen8;
}

Outcome run_fill(Gpu &g, const Fill &f, const Spoil &spoil = {})
{
    return run_batch(g,
                     [&](Image &b) {
                         build_fill(b, f, media_kind(g));
                         return b.end8();
                     },
                     spoil, {f.dst.bo});
}

bool has_copy(int gen)
{
    return gen == 2 || gen == 3 || (gen >= 6 && gen <= 8);
}
bool has_media(int gen)
{
    return gen == 7 || gen == 8;
}

// ---- copies and fills against the reference -------------------------------------------------

// A run that went through without a GPU fault and left s as want.
void expect_clean(Gpu &g, const Outcome &o, const Surface &s, const std::vector<uint8_t> &want)
{
    EXPECT_EQ(o.err, 0);
    EXPECT_FALSE(o.gpu_fault) << o.error_state;
    // Compares every byte of the surface and not just the rectangle, so a stray write outside it
    // fails too.
    EXPECT_EQ(differ(g.read(s.bo, s.size), want), "");
}

struct CopyCase {
    const char *name;
    // Strides are in bytes, everything else in rows or pixels. A tiled surface needs a stride and
    // a row count of whole tiles for each generation it runs on, or byte_at would go past the
    // surface's size.
    uint32_t src_stride, src_rows, src_tiling;
    uint32_t dst_stride, dst_rows, dst_tiling;
    uint32_t sx, sy, w, h, dx, dy;
};

const uint32_t L = ZQ70_TILING_NONE, X = ZQ70_TILING_X, Y = ZQ70_TILING_Y;

const CopyCase kCopies[] = {
    {"linear", 1024, 64, L, 1024, 64, L, 5, 7, 64, 48, 11, 13},
    {"pitches differ", 2048, 40, L, 1024, 80, L, 100, 3, 150, 30, 0, 47},
    {"odd pitch", 1000, 33, L, 1000, 40, L, 1, 2, 249, 31, 0, 9},
    {"whole surface", 512, 32, L, 512, 32, L, 0, 0, 128, 32, 0, 0},
    {"to the last column and row", 1024, 20, L, 2048, 50, L, 3, 4, 100, 16, 412, 34},
    {"one pixel", 1024, 16, L, 1024, 16, L, 255, 15, 1, 1, 0, 0},
    {"source x-tiled", 2048, 64, X, 1024, 64, L, 37, 9, 200, 50, 3, 1},
    {"destination x-tiled", 1024, 64, L, 2048, 64, X, 1, 2, 255, 60, 200, 3},
    {"both y-tiled", 2048, 96, Y, 1024, 96, Y, 17, 33, 150, 60, 40, 31},
    {"x-tiled to y-tiled", 4096, 48, X, 2048, 64, Y, 700, 1, 300, 39, 211, 20},
    {"clipped at the destination's right and bottom edges", 2048, 64, L, 1024, 32, L, 9, 3, 100, 40,
     200, 10},
};

TEST(Copy, AgainstCpuReference)
{
    Gpu g;
    if (!has_copy(g.gen))
        GTEST_SKIP() << "no render copy on generation " << g.gen;
    for (const CopyCase &k : kCopies) {
        SCOPED_TRACE(k.name);
        Copy c{make_surface(g, k.src_stride, k.src_rows, k.src_tiling, 1),
               make_surface(g, k.dst_stride, k.dst_rows, k.dst_tiling, 2),
               k.sx,
               k.sy,
               k.w,
               k.h,
               k.dx,
               k.dy};
        // The expected image starts as what the destination holds now, and ref_copy changes the
        // rectangle in it. Pixels the copy must leave alone are thereby checked as well.
        auto src = g.read(c.src.bo, c.src.size), want = g.read(c.dst.bo, c.dst.size);
        ref_copy(g.gen, c, want, src);
        expect_clean(g, run_copy(g, c), c.dst, want);
        EXPECT_EQ(differ(g.read(c.src.bo, c.src.size), src), "") << "the source changed";
        g.destroy(c.src.bo);
        g.destroy(c.dst.bo);
    }
}

struct FillCase {
    const char *name;
    // As in Fill, x and w are bytes. A width of 752 is 47 blocks, and a width or height below 16
    // expects an unchanged surface.
    uint32_t stride, rows, tiling;
    uint32_t x, y, w, h;
};

const FillCase kFills[] = {
    {"linear", 256, 64, L, 32, 16, 64, 48},
    {"remainders left out", 512, 64, L, 3, 5, 40, 33},
    {"below one block", 512, 64, L, 0, 0, 15, 100},
    {"past the last row, clipped", 128, 40, L, 96, 32, 64, 32},
    {"across the row's end, clipped", 128, 32, L, 120, 0, 32, 16},
    {"x-tiled", 1024, 32, X, 500, 8, 96, 16},
    {"y-tiled", 512, 64, Y, 120, 31, 48, 32},
    {"forty-seven blocks, the most every fill takes", 1024, 32, L, 0, 0, 752, 16},
};

TEST(Fill, AgainstCpuReference)
{
    Gpu g;
    if (!has_media(g.gen))
        GTEST_SKIP() << "no media fill on generation " << g.gen;
    for (const FillCase &k : kFills) {
        SCOPED_TRACE(k.name);
        Fill f{make_surface(g, k.stride, k.rows, k.tiling, 3), k.x, k.y, k.w, k.h, 0xa5};
        auto want = g.read(f.dst.bo, f.dst.size);
        ref_fill(g.gen, f, want);
        expect_clean(g, run_fill(g, f), f.dst, want);
        g.destroy(f.dst.bo);
    }
}

// The builders lay the batches out at the offsets the pipelines' layouts
// give for an empty batch: where the relocations and the end fall.
TEST(Layout, RelocationsAndEndsWhereThePipelinesPutThem)
{
    Gpu g;
    // One object serves as source and destination, which does no harm because these batches are
    // built and never submitted.
    Surface s{g.create(4096), 1024, L, 4096};
    Copy c{s, s, 0, 0, 1, 1, 0, 0};
    std::vector<uint64_t> offsets;
    uint32_t len = 0;
    if (has_copy(g.gen)) {
        uint32_t batch = g.create(4096);
        Image b(g.gen, batch);
        len = build_copy(g, b, c);
        // Offsets are in the order of recording. Generations 6 and 8 lay out their surfaces before
        // the commands, so the large offsets come first there; in generation 7 they come last.
        for (auto &r : b.rel)
            offsets.push_back(r.offset);
        std::vector<uint64_t> want;
        uint32_t want_len = 0;
        switch (g.gen) {
        case 2:
            want = {148, 184}, want_len = 288;
            break;
        case 3:
            want = {108, 148}, want_len = 296;
            break;
        case 6:
            want = {1124, 1156, 32, 36, 44, 480, 484}, want_len = 520;
            break;
        case 7:
            want = {12, 16, 24, 492, 2372, 2404}, want_len = 560;
            break;
        default:
            want = {2144, 2208, 72, 80, 96, 1016}, want_len = 1112;
            break;
        }
        EXPECT_EQ(offsets, want);
        EXPECT_EQ(len, want_len);
        if (g.gen == 6) {
            EXPECT_EQ(b.get(500), 44u) << "start vertex";
        }
        g.destroy(batch);
    }
    if (has_media(g.gen)) {
        struct {
            // Indexed by the value of Media, so the rows must stay in the order of that enum. One
            // more block of any kind would carry the commands past 2048, into the state.
            uint32_t blocks, end;
        } ends[] = {{60, 2032}, {47, 2024}, {59, 2032}};
        Media kind = media_kind(g);
        uint32_t batch = g.create(4096);
        Image b(g.gen, batch);
        Fill f{s, 0, 0, 16 * ends[static_cast<int>(kind)].blocks, 16, 1};
        build_fill(b, f, kind);
        EXPECT_EQ(b.end8(), ends[static_cast<int>(kind)].end);
        offsets.clear();
        for (auto &r : b.rel)
            offsets.push_back(r.offset);
        if (kind == Media::Gen7)
            EXPECT_EQ(offsets, (std::vector<uint64_t>{2180, 12, 16, 24}));
        else
            EXPECT_EQ(offsets, (std::vector<uint64_t>{2208, 20, 28, 44}));
        // The descriptor is at 2432; its first dword is the kernel's offset, 2240, and the next
        // check finds the binding table's, 2112.
        EXPECT_EQ(b.get(2432), 0x8c0u);
        EXPECT_EQ(b.get(2432 + (kind == Media::Gen7 ? 12 : 16)), 0x840u);
        g.destroy(batch);
    }
    g.destroy(s.bo);
}

// ---- malformed forms -------------------------------------------------------------------------

// The first dword at or after byte from that equals v.
uint32_t find(const Image &b, uint32_t v, uint32_t from = 0)
{
    // Searches by value, state included, and takes the first match. A dword is a usable mark only
    // if the same value does not occur earlier in the batch.
    for (uint32_t off = from; off < 4096; off += 4)
        if (b.get(off) == v)
            return off;
    ADD_FAILURE() << "no dword 0x" << std::hex << v;
    return 0;
}

// The relocation recorded at byte off.
drm_zq70_gem_relocation_entry *reloc_at(Image &b, uint32_t off)
{
    // The pointer goes into b.rel and holds until a relocation is added. When nothing matches, the
    // test is marked as failed and the first entry is returned, so the caller has something to
    // write to.
    for (auto &r : b.rel)
        if (r.offset == off)
            return &r;
    ADD_FAILURE() << "no relocation at " << off;
    return &b.rel[0];
}

struct Spoiled {
    const char *what;
    Spoil spoil;
    const char *reason; // in the error state
};

// Each case, run by run, is a GPU fault for its reason and leaves dst as it
// was (else: what_wrote).
void expect_each_faults(Gpu &g, const std::vector<Spoiled> &cases, const Surface &dst,
                        const std::function<Outcome(const Spoil &)> &run, const char *what_wrote)
{
    // Read once for all the cases: as none of them may write, the destination must still hold
    // these bytes after the last one.
    auto before = g.read(dst.bo, dst.size);
    for (const Spoiled &k : cases) {
        SCOPED_TRACE(k.what);
        Outcome o = run(k.spoil);
        // Fatal, because without an accepted submission the checks below would say nothing about
        // the form.
        ASSERT_EQ(o.err, 0);
        EXPECT_TRUE(o.gpu_fault);
        EXPECT_NE(o.error_state.find(k.reason), std::string::npos) << o.error_state;
        EXPECT_EQ(differ(g.read(dst.bo, dst.size), before), "") << what_wrote;
    }
}

// A header length wrong by one for each generation's copy.
uint32_t length_header(int gen)
{
    // For generations 2 and 3 this is the destination buffer command, for the later ones the
    // command that carries the kernel's offset.
    switch (gen) {
    case 2:
    case 3:
        return 0x7d8e0001;
    case 6:
        return 0x78140007;
    case 7:
        return 0x78200006;
    default:
        return 0x7820000a;
    }
}

TEST(Malformed, CopyFormsAreGpuFaults)
{
    Gpu g;
    if (!has_copy(g.gen))
        GTEST_SKIP();
    bool g23 = g.gen <= 3;
    std::vector<Spoiled> cases = {
        {"header length one more",
         [&](Image &b, uint32_t &) {
             uint32_t at = find(b, length_header(g.gen));
             b.put(at, b.get(at) + 1);
         },
         g23 ? "length field wrong" : "3D length field wrong"},
        {"header length one less",
         [&](Image &b, uint32_t &) {
             uint32_t at = find(b, length_header(g.gen));
             b.put(at, b.get(at) - 1);
         },
         "length field wrong"},
        {"batch length ending inside the primitive",
         [&](Image &b, uint32_t &len) {
             uint32_t at = find(b, g23 ? 0x7f1c000bu : g.gen == 6 ? 0x7b003c04u : 0x7b000005u);
             // Keeps one or two dwords of the primitive and cuts the rest. In generation 6 its
             // header is at 492, and (492 + 8) & ~7 = 496 leaves the header alone inside the
             // batch.
             len = (at + 8) & ~7u;
         },
         "past the batch's length"},
        {"source surface past its object",
         [&](Image &b, uint32_t &) {
             // Twice the rows the object holds.
             if (g23) {
                 uint32_t at =
                     find(b, g.gen == 2 ? 0x7d030804u : 0x7d000003u) + (g.gen == 2 ? 8 : 12);
                 b.put(at, b.get(at) + (64u << 21));
             } else if (g.gen == 6) {
                 // The source's entry in the binding table, whose value is the offset of its
                 // surface record. 63 + 64 in the height field means 128 rows of 1024 bytes, twice
                 // the 65536 bytes of the object.
                 uint32_t ss = b.get(1092);
                 b.put(ss + 8, b.get(ss + 8) + (64u << 19));
             } else {
                 uint32_t ss = b.get(g.gen == 7 ? 2340 : 2052);
                 b.put(ss + 8, b.get(ss + 8) + (64u << 16));
             }
         },
         "surface past its object"},
    };
    if (!g23) {
        cases.push_back({"state base without its modify bit",
                         [&](Image &b, uint32_t &) {
                             // The first base each generation relocates, surface state. Its delta
                             // falls from 1 to 0, so the address is still there but the base is
                             // not taken over, and the surface records are looked for elsewhere.
                             reloc_at(b, g.gen == 6 ? 32 : g.gen == 7 ? 12 : 72)->delta = 0;
                         },
                         "outside every bound object"});
        cases.push_back({"a kernel word changed",
                         [&](Image &b, uint32_t &) {
                             // Where each builder's alloc calls put the kernel. One flipped bit in
                             // its second dword is enough, since the reason expected is that the
                             // kernel is not the pipeline's own.
                             uint32_t k = g.gen == 6 ? 1216 : g.gen == 7 ? 2176 : 2304;
                             b.put(k + 4, b.get(k + 4) ^ 1);
                         },
                         "not this pipeline's kernel"});
        cases.push_back({"dispatch disabled",
                         [&](Image &b, uint32_t &) {
                             if (g.gen == 6) {
                                 b.put(find(b, 0x4e080002), 0x4e000002);
                             } else if (g.gen == 7) {
                                 b.put(find(b, 0x20000800), 0x00000800);
                             } else {
                                 b.put(find(b, 0x80000100), 0x00000100);
                             }
                         },
                         "dispatch not enabled"});
    } else {
        cases.push_back({"vertex position not a number",
                         [&](Image &b, uint32_t &) { b.put(find(b, 0x7f1c000b) + 4, 0x7fc00000); },
                         "vertex position out of range"});
        cases.push_back(
            {"colour output spoiled",
             [&](Image &b, uint32_t &) {
                 if (g.gen == 3)
                     b.put(find(b, 0x15200000), 0x15000000);
                 else
                     b.put(find(b, 0x00880300), 0x00880100);
             },
             g.gen == 3 ? "register other than the colour" : "no 32-bit colour buffer"});
    }
    // Source coordinates a texel past the source's right edge.
    cases.push_back({"sample outside the source",
                     [&](Image &b, uint32_t &) {
                         if (g23) {
                             uint32_t at = find(b, 0x7f1c000b) + 12; // V0's s
                             float s;
                             uint32_t u = b.get(at);
                             memcpy(&s, &u, 4);
                             // Far enough in either form of coordinates: 1.0 is a whole source
                             // width for generation 2, and 1024 texels is past the 256 of this
                             // source in generation 3.
                             s += g.gen == 2 ? 1.0f : 1024.0f;
                             b.put(at, f2u(s));
                         } else if (g.gen == 7) {
                             // Adds to the low half of V0's second dword, which is s in texels; 69
                             // + 1024 does not carry into t.
                             b.put(2304 + 4, b.get(2304 + 4) + 1024);
                         } else {
                             uint32_t at = g.gen == 6 ? 528 + 4 : 2400 + 4;
                             float s;
                             uint32_t u = b.get(at);
                             memcpy(&s, &u, 4);
                             b.put(at, f2u(s + 1.0f));
                         }
                     },
                     "sample outside the source surface"});
    Surface src = make_surface(g, 1024, 64, L, 4), dst = make_surface(g, 1024, 64, L, 5);
    ASSERT_NO_FATAL_FAILURE(expect_each_faults(
        g, cases, dst,
        [&](const Spoil &spoil) {
            return run_copy(g, {src, dst, 5, 7, 64, 48, 11, 13}, spoil);
        },
        "a faulting copy wrote"));
    // And the same copy unspoiled runs clean: the cases are faults of
    // what they changed.
    Outcome ok = run_copy(g, {src, dst, 5, 7, 64, 48, 11, 13});
    EXPECT_FALSE(ok.gpu_fault) << ok.error_state;
}

// Source channel selects left at zero: generation 8 and the Tolmark parts
// of 7 would read zero channels, which the model does not model; the
// other parts of 7 have no channel selects and copy as ever.
TEST(Malformed, SourceChannelSelectsOnlyWherePartsHaveThem)
{
    Gpu g;
    if (g.gen < 7 || g.gen > 8)
        GTEST_SKIP();
    bool selects = g.gen == 8 || zelto_is_tolmark(g.devid);
    Copy c{make_surface(g, 1024, 64, L, 10), make_surface(g, 1024, 64, L, 11), 0, 0, 16, 16, 0, 0};
    auto want = g.read(c.dst.bo, c.dst.size);
    // Where the selects exist the batch must fault, so the expected image stays what the
    // destination held before.
    if (!selects)
        ref_copy(g.gen, c, want, g.read(c.src.bo, c.src.size));
    Outcome o = run_copy(g, c, [&](Image &b, uint32_t &) {
        uint32_t ss = b.get(g.gen == 7 ? 2340 : 2052);
        // On parts without selects this dword is 0 already and the batch stays as built, so the
        // copy has to come out right.
        b.put(ss + 28, 0);
    });
    ASSERT_EQ(o.err, 0);
    EXPECT_EQ(o.gpu_fault, selects) << o.error_state;
    if (selects) {
        EXPECT_NE(o.error_state.find("channel selects"), std::string::npos) << o.error_state;
    }
    EXPECT_EQ(differ(g.read(c.dst.bo, c.dst.size), want), "");
}

TEST(Malformed, FillFormsAreGpuFaults)
{
    Gpu g;
    if (!has_media(g.gen))
        GTEST_SKIP();
    bool g8 = g.gen >= 8;
    // The surface record at 2176 and the kernel at 2240 have the same offsets for all media kinds,
    // so those cases need no branch on the generation.
    std::vector<Spoiled> cases = {
        {"front end length one more",
         [&](Image &b, uint32_t &) {
             uint32_t at = find(b, g8 ? 0x70000007u : 0x70000006u);
             b.put(at, b.get(at) + 1);
         },
         "media length field wrong"},
        {"state base without its modify bit",
         [&](Image &b, uint32_t &) {
             reloc_at(b, g8 ? 28 : 16)->delta = 0; // the dynamic base
         },
         "outside every bound object"},
        {"surface past its object",
         [](Image &b, uint32_t &) { b.put(2176 + 8, b.get(2176 + 8) + (64u << 16)); },
         "surface past its object"},
        {"media object in the 3D pipeline", [](Image &b, uint32_t &) { b.put(0, 0x69040000); },
         "media command with the 3D pipeline selected"},
        {"constant read past the load",
         [](Image &b, uint32_t &) { b.put(find(b, 0x70010002) + 8, 16); }, "constant read outside"},
        {"a kernel word changed",
         [](Image &b, uint32_t &) { b.put(2240 + 12, b.get(2240 + 12) ^ 1); },
         "not this pipeline's kernel"},
    };
    Surface dst = make_surface(g, 256, 64, L, 6);
    ASSERT_NO_FATAL_FAILURE(expect_each_faults(
        g, cases, dst,
        [&](const Spoil &spoil) {
            return run_fill(g, {dst, 0, 0, 32, 32, 7}, spoil);
        },
        "a faulting fill wrote"));
}

// ---- fault switches ----------------------------------------------------------------------------

// A copy and a fill on this machine, healthy unless the fault in force is
// one that changes them, and then changed as the fault says.
TEST(FaultSwitch, CopyChangesOnlyAsTheFaultSays)
{
    Gpu g;
    if (!has_copy(g.gen))
        GTEST_SKIP();
    std::string f = fault_on();
    // The destination rectangle starts at (0, 0) so that the one pixel still written under
    // drawing-rect-ignored is the copy's first, taken from (5, 7) of the source.
    Copy c{make_surface(g, 1024, 64, L, 7), make_surface(g, 1024, 64, L, 8), 5, 7, 64, 48, 0, 0};
    auto src = g.read(c.src.bo, c.src.size), dst = g.read(c.dst.bo, c.dst.size);
    auto want = dst;
    auto want_src = src;
    ref_copy(g.gen, c, want, src);
    // Base addresses and binding tables exist from generation 6 on; the earlier copies have
    // neither, so those two faults must leave them healthy.
    bool late = g.gen >= 6;
    bool faults = (f == "state-base-modify-ignored" && late) ||
                  (f == "normalised-coords-ignored" && (g.gen == 3 || g.gen == 7));
    if (faults) {
        want = dst;
    } else if (f == "binding-table-swapped" && late) {
        // Entry 0 read, entry 1 written: the copy's rectangle of the
        // destination read and written at the destination's place in the
        // source.
        want = dst;
        // The surfaces change places while the numbers stay: pixels from (5, 7) of the destination
        // land at (0, 0) of the source, and the destination keeps its bytes.
        Copy back{c.dst, c.src, c.sx, c.sy, c.w, c.h, c.dx, c.dy};
        ref_copy(g.gen, back, want_src, dst);
    } else if (f == "drawing-rect-ignored") {
        // ref_copy has already drawn the whole rectangle into want, so it is put back before the
        // single pixel is set.
        want = dst;
        memcpy(&want[0], &src[byte_at(g.gen, c.src, 4ull * c.sx, c.sy)], 4);
    }
    Outcome o = run_copy(g, c);
    ASSERT_EQ(o.err, 0);
    EXPECT_EQ(o.gpu_fault, faults) << o.error_state;
    EXPECT_EQ(differ(g.read(c.dst.bo, c.dst.size), want), "");
    EXPECT_EQ(differ(g.read(c.src.bo, c.src.size), want_src), "");
}

TEST(FaultSwitch, FillChangesOnlyAsTheFaultSays)
{
    Gpu g;
    if (!has_media(g.gen))
        GTEST_SKIP();
    std::string f = fault_on();
    Fill fl{make_surface(g, 256, 64, L, 9), 16, 16, 64, 32, 0x3c};
    auto want = g.read(fl.dst.bo, fl.dst.size);
    bool faults = f == "state-base-modify-ignored";
    // The fill is 4 by 2 blocks starting at row 16. With 15 rows a block, rows 31 and 47 keep
    // their old bytes; a base that is not taken over leaves the whole surface as it was.
    if (!faults)
        ref_fill(g.gen, fl, want, f == "media-block-row-short" ? 15 : 16);
    Outcome o = run_fill(g, fl);
    ASSERT_EQ(o.err, 0);
    EXPECT_EQ(o.gpu_fault, faults) << o.error_state;
    EXPECT_EQ(differ(g.read(fl.dst.bo, fl.dst.size), want), "");
}

} // namespace
