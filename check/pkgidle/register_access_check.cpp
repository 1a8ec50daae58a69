// The register-access module as a library: the three range tables and
// the map look-ups, safe and unsafe access with their refusals, set-up and
// release in pairs (a release without a set-up, a forcewake descriptor
// that is descriptor 0, a set-up the loaded driver refuses), the register
// BAR of the emulated GPU and a register dump file. Each group runs as a
// ctest test under the emulated machine (the module looks for the driver's
// debugfs and sysfs files and maps the GPU's BAR).
#include "zelto_chipset.h"
#include "zelto_mmio.h"
#include "zelto_reg_map.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pciaccess.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kGpuPower = "/sys/devices/pci0000:00/0000:00:02.0/power/";
const std::string kDri0 = "/sys/kernel/debug/dri/0/";

// A Tolmark part (generation 7), the first generation-4 family, a later
// generation-4 part, and the first ID of a generation.
uint32_t first_of_gen(int gen) { return zelto_pciids::of_gen(gen)[0].id; }
const uint32_t kTolmark = zelto_pciids::first_with_role(ZELTO_ROLE_TOLMARK);
const uint32_t kGen4First = zelto_pciids::first_with_role(ZELTO_ROLE_GEN4_FIRST);
uint32_t later_gen4()
{
    for (const zelto_pciids::entry &e : zelto_pciids::of_gen(4))
        if (!zelto_is_gen4_first(e.id))
            return e.id;
    return 0;
}
const uint32_t kGen4Later = later_gen4();

struct Table {
    const char *name;
    const zelto_register_range *rows;
    uint32_t top;
    size_t count; // rows before the end marker
};

const Table kTables[] = {
    {"gen6_gt", gen6_gt_register_map, 0x180000, 34},
    {"gen4", gen4_register_map, 0x80000, 23},
    {"gen_kvtn", gen_kvtn_register_map, 0x80000, 23},
};

std::string slurp(const std::string &path)
{
    std::string s(4096, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<no " + path + ">";
    ssize_t n = read(fd, s.data(), s.size());
    close(fd);
    return n < 0 ? "<read error>" : s.substr(0, static_cast<size_t>(n));
}

// The GPU's usage count: control "on" plus what holds it (a forcewake
// hold among them) while nothing else runs.
int gpu_usage() { return atoi(slurp(kGpuPower + "runtime_usage").c_str()); }

// A device record for set-up; only the device ID is read when the
// registers are already mapped.
pci_device device_with_id(uint32_t devid)
{
    pci_device d;
    memset(&d, 0, sizeof(d));
    d.device_id = static_cast<uint16_t>(devid);
    return d;
}

// A register dump: word i of the file holds 0xA5000000 | i.
std::string make_dump(size_t bytes)
{
    char path[] = "/tmp/regdump.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::vector<uint32_t> words(bytes / 4);
    for (size_t i = 0; i < words.size(); i++)
        words[i] = 0xA5000000u | static_cast<uint32_t>(i);
    EXPECT_EQ(write(fd, words.data(), bytes), static_cast<ssize_t>(bytes));
    close(fd);
    return path;
}

uint32_t dump_word(uint32_t reg) { return 0xA5000000u | (reg / 4); }

// ---- the range tables --------------------------------------------------------------------

TEST(RegMap, TablesAreContiguousAlignedAndEndAtTheTop)
{
    for (const Table &t : kTables) {
        SCOPED_TRACE(t.name);
        uint32_t next = 0;
        size_t n = 0;
        for (const zelto_register_range *r = t.rows; !(r->flags & ZELTO_RANGE_END); r++, n++) {
            EXPECT_EQ(r->base, next) << "row " << n + 1;
            EXPECT_EQ(r->base % 4, 0u) << "row " << n + 1;
            EXPECT_EQ((r->size + 1) % 4, 0u) << "row " << n + 1;
            EXPECT_TRUE(r->flags == ZELTO_RANGE_RW || r->flags == ZELTO_RANGE_RSVD) << "row " << n + 1;
            next = r->base + r->size + 1;
        }
        EXPECT_EQ(n, t.count);
        EXPECT_EQ(next, t.top);
        EXPECT_EQ(t.rows[n].base, 0u);
        EXPECT_EQ(t.rows[n].size, 0u);
        EXPECT_EQ(t.rows[n].flags, ZELTO_RANGE_END);
    }
}

TEST(RegMap, FirstGen4FamilyDiffersOnlyAt0x4000)
{
    for (size_t i = 0; i < 23; i++) {
        const zelto_register_range &a = gen4_register_map[i], &b = gen_kvtn_register_map[i];
        EXPECT_EQ(a.base, b.base);
        EXPECT_EQ(a.size, b.size);
        bool reserved_there = a.base >= 0x4000 && a.base < 0x5000;
        EXPECT_EQ(a.flags, reserved_there ? ZELTO_RANGE_RW : b.flags) << std::hex << a.base;
        EXPECT_EQ(b.flags, reserved_there ? ZELTO_RANGE_RSVD : a.flags) << std::hex << a.base;
    }
}

TEST(RegMap, MapPerDevice)
{
    struct Case {
        uint32_t devid;
        const zelto_register_range *rows;
        uint32_t top;
    };
    std::vector<Case> cases = {
        {first_of_gen(6), gen6_gt_register_map, 0x180000},
        {kTolmark, gen6_gt_register_map, 0x180000},
        {first_of_gen(8), gen6_gt_register_map, 0x180000},
        {first_of_gen(9), gen6_gt_register_map, 0x180000},
        {first_of_gen(5), gen4_register_map, 0x80000},
    };
    for (const zelto_pciids::entry &e : zelto_pciids::of_gen(4))
        cases.push_back({e.id, zelto_is_gen4_first(e.id) ? gen_kvtn_register_map : gen4_register_map, 0x80000});
    for (const Case &c : cases) {
        zelto_register_map m = zelto_get_register_map(c.devid);
        EXPECT_EQ(m.map, c.rows) << std::hex << c.devid;
        EXPECT_EQ(m.top, c.top) << std::hex << c.devid;
        EXPECT_EQ(m.alignment_mask, 3u) << std::hex << c.devid;
    }
}

TEST(RegMap, NoMapBelowGeneration4)
{
    for (uint32_t devid : {first_of_gen(2), first_of_gen(3), uint32_t{zelto_pciids::NOT_IN_TABLE}})
        EXPECT_DEATH(zelto_get_register_map(devid),
                     "^Gen2/3 Ranges are not supported\\. Please use unsafe access\\.$")
            << std::hex << devid;
}

TEST(RegMap, Lookups)
{
    zelto_register_map gen6 = zelto_get_register_map(kTolmark);
    zelto_register_map gen4 = zelto_get_register_map(first_of_gen(5));
    zelto_register_map kvtn = zelto_get_register_map(first_of_gen(4));
    struct Case {
        const char *what;
        const zelto_register_map &map;
        uint32_t offset;
        int mode;
        int64_t base; // of the row found, -1 for none
    };
    const Case cases[] = {
        {"first register", gen6, 0x0, ZELTO_RANGE_READ, 0x0},
        {"last of a row", gen6, 0xFFC, ZELTO_RANGE_WRITE, 0x0},
        {"reserved row", gen6, 0x1000, ZELTO_RANGE_READ, -1},
        {"reserved row's end", gen6, 0x1FFC, ZELTO_RANGE_WRITE, -1},
        {"after a reserved row", gen6, 0x2000, ZELTO_RANGE_READ, 0x2000},
        {"unaligned by 1", gen6, 0x2001, ZELTO_RANGE_READ, -1},
        {"unaligned by 2", gen6, 0x2002, ZELTO_RANGE_WRITE, -1},
        {"first of a split row", gen6, 0x3200, ZELTO_RANGE_READ, 0x3200},
        {"last before the top", gen6, 0x17FFFC, ZELTO_RANGE_READ, 0x140000},
        {"the top", gen6, 0x180000, ZELTO_RANGE_READ, -1},
        {"far beyond the top", gen6, 0xFFFFFFFC, ZELTO_RANGE_READ, -1},
        {"DDI buffer translation", gen6, 0x64E00, ZELTO_RANGE_WRITE, 0x60000},
        {"gen4 at 0x4000", gen4, 0x4000, ZELTO_RANGE_READ, 0x4000},
        {"gen4 at 0x4400", gen4, 0x4400, ZELTO_RANGE_WRITE, 0x4400},
        {"first gen4 family at 0x4000", kvtn, 0x4000, ZELTO_RANGE_READ, -1},
        {"first gen4 family at 0x4FFC", kvtn, 0x4FFC, ZELTO_RANGE_WRITE, -1},
        {"gen4 last before the top", gen4, 0x7FFFC, ZELTO_RANGE_READ, -1},
        {"gen4 top", gen4, 0x80000, ZELTO_RANGE_READ, -1},
        {"gen4 0x73FFC", gen4, 0x73FFC, ZELTO_RANGE_READ, 0x73000},
    };
    for (const Case &c : cases) {
        const zelto_register_range *r = zelto_get_register_range(c.map, c.offset, c.mode);
        EXPECT_EQ(r ? static_cast<int64_t>(r->base) : -1, c.base) << c.what;
    }
}

// The walk's own rules, on a table made for them: a register must lie
// wholly inside its row, a row without the mode's bits does not end the
// walk, a row beyond the offset does.
TEST(RegMap, WalkRules)
{
    const zelto_register_range rows[] = {
        {0x00, 0x05, ZELTO_RANGE_RW},    {0x06, 0x09, ZELTO_RANGE_RW},   {0x10, 0x0F, ZELTO_RANGE_READ},
        {0x10, 0x0F, ZELTO_RANGE_WRITE}, {0x20, 0x0F, ZELTO_RANGE_READ}, {0x30, 0x0F, ZELTO_RANGE_RW},
        {0, 0, ZELTO_RANGE_END},
    };
    zelto_register_map map = {rows, 0x40, 3};
    struct Case {
        uint32_t offset;
        int mode;
        int row; // -1: none
    } cases[] = {
        {0x0, ZELTO_RANGE_READ, 0},   {0x4, ZELTO_RANGE_READ, -1},  {0x8, ZELTO_RANGE_READ, 1},
        {0x10, ZELTO_RANGE_READ, 2},  {0x10, ZELTO_RANGE_WRITE, 3}, {0x1C, ZELTO_RANGE_WRITE, 3},
        {0x24, ZELTO_RANGE_WRITE, -1}, {0x24, ZELTO_RANGE_RW, -1},  {0x3C, ZELTO_RANGE_RW, 5},
        {0x40, ZELTO_RANGE_READ, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zelto_get_register_range(map, c.offset, c.mode), c.row < 0 ? nullptr : &rows[c.row])
            << std::hex << c.offset << " mode " << c.mode;
}

// ---- access through a register dump ----------------------------------------------------------

class DumpFile : public testing::Test {
  protected:
    void SetUp() override
    {
        path = make_dump(0x180000);
        zelto_map_file(path.c_str());
        ASSERT_NE(mmio, nullptr);
    }
    void TearDown() override
    {
        zelto_register_access_fini();
        unlink(path.c_str());
    }
    std::string path;
};

// Safe mode from generation 4 on, each device through its own map: the
// first generation-4 family has no registers at 0x4000, the later parts
// have, and generation 6 reaches past the older maps' top.
TEST_F(DumpFile, SafeReadsAndWritesStayInsideTheMap)
{
    struct Case {
        const char *what;
        uint32_t devid;
        uint32_t top;
        uint32_t last; // the last readable register
        bool at_0x4000; // the map has registers at 0x4000
    } cases[] = {
        {"Tolmark", kTolmark, 0x180000, 0x17FFFC, true},
        {"generation 6", first_of_gen(6), 0x180000, 0x17FFFC, true},
        {"generation 5", first_of_gen(5), 0x80000, 0x73FFC, true},
        {"later generation 4", kGen4Later, 0x80000, 0x73FFC, true},
        {"first generation-4 family", kGen4First, 0x80000, 0x73FFC, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pci_device dev = device_with_id(c.devid);
        ASSERT_EQ(zelto_register_access_init(&dev, 1), 0);
        EXPECT_TRUE(mmio_data.safe);
        EXPECT_EQ(zelto_register_read(0x2000), dump_word(0x2000));
        EXPECT_EQ(zelto_register_read(c.last), dump_word(c.last));

        testing::internal::CaptureStderr();
        EXPECT_EQ(zelto_register_read(0x1000), 0xffffffffu);
        EXPECT_EQ(zelto_register_read(c.top), 0xffffffffu);
        zelto_register_write(0x1004, 0x12345678);
        uint32_t at_0x4000 = zelto_register_read(0x4000);
        char top[80];
        snprintf(top, sizeof(top), "Register read blocked for safety (*0x%08x)\n", c.top);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Register read blocked for safety (*0x00001000)\n" + std::string(top) +
                      "Register write blocked for safety (*0x00001004 = 0x12345678)\n" +
                      (c.at_0x4000 ? "" : "Register read blocked for safety (*0x00004000)\n"));
        EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(static_cast<char *>(mmio) + 0x1004), dump_word(0x1004));
        EXPECT_EQ(at_0x4000, c.at_0x4000 ? dump_word(0x4000) : 0xffffffffu);

        zelto_register_write(0x2004, 0xcafe);
        EXPECT_EQ(zelto_register_read(0x2004), 0xcafeu);
        zelto_register_write(0x2004, dump_word(0x2004));
        zelto_register_access_fini();
    }

    // The mapping is private: the dump keeps what it held.
    pci_device dev = device_with_id(kTolmark);
    ASSERT_EQ(zelto_register_access_init(&dev, 1), 0);
    zelto_register_write(0x2004, 0xcafe);
    zelto_register_access_fini();
    int fd = open(path.c_str(), O_RDONLY);
    uint32_t v = 0;
    ASSERT_EQ(pread(fd, &v, sizeof(v), 0x2004), 4);
    close(fd);
    EXPECT_EQ(v, dump_word(0x2004));
}

TEST_F(DumpFile, UnsafeAndUnmappedGenerationsAreNotChecked)
{
    // Unsafe asked for, and generations 2 and 3 even when safe is asked for.
    struct Case {
        uint32_t devid;
        int safe;
    } cases[] = {{kTolmark, 0}, {first_of_gen(2), 1}, {first_of_gen(3), 1}, {zelto_pciids::NOT_IN_TABLE, 1}};
    for (const Case &c : cases) {
        pci_device dev = device_with_id(c.devid);
        ASSERT_EQ(zelto_register_access_init(&dev, c.safe), 0) << std::hex << c.devid;
        EXPECT_FALSE(mmio_data.safe);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zelto_register_read(0x1000), dump_word(0x1000));
        zelto_register_write(0x1000, 7);
        EXPECT_EQ(zelto_register_read(0x1000), 7u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        zelto_register_write(0x1000, dump_word(0x1000));
        zelto_register_access_fini();
    }
}

// ---- set-up and release ------------------------------------------------------------------------

TEST_F(DumpFile, InitAndFiniComeInPairs)
{
    pci_device dev = device_with_id(kTolmark);
    int base = gpu_usage();

    ASSERT_EQ(zelto_register_access_init(&dev, 0), 0);
    EXPECT_EQ(mmio_data.inited, 1);
    EXPECT_EQ(std::string(mmio_data.debugfs_path), "/sys/kernel/debug/dri/0/");
    EXPECT_EQ(std::string(mmio_data.debugfs_forcewake_path), "/sys/kernel/debug/dri/0/zq70_forcewake_user");
    EXPECT_TRUE(mmio_data.key_held);
    EXPECT_FALSE(zelto_register_access_needs_fakewake());
    EXPECT_EQ(gpu_usage(), base + 1) << "no forcewake held";

    // A second set-up is refused and changes nothing.
    int key = mmio_data.key;
    EXPECT_EQ(zelto_register_access_init(&dev, 1), -1);
    EXPECT_EQ(mmio_data.inited, 1);
    EXPECT_EQ(mmio_data.key, key);
    EXPECT_FALSE(mmio_data.safe);

    zelto_register_access_fini();
    EXPECT_EQ(mmio_data.inited, 0);
    EXPECT_EQ(gpu_usage(), base) << "forcewake still held";
    EXPECT_EQ(fcntl(key, F_GETFD), -1) << "forcewake descriptor left open";

    // A release without a set-up does nothing: the next set-up works.
    zelto_register_access_fini();
    EXPECT_EQ(mmio_data.inited, 0);
    EXPECT_EQ(zelto_register_access_init(&dev, 0), 0);
    EXPECT_EQ(mmio_data.inited, 1);
}

TEST_F(DumpFile, ForcewakeOnDescriptorZeroIsReleased)
{
    pci_device dev = device_with_id(kTolmark);
    int saved = dup(0);
    close(0);
    int base = gpu_usage();

    ASSERT_EQ(zelto_register_access_init(&dev, 0), 0);
    EXPECT_EQ(mmio_data.key, 0);
    EXPECT_EQ(gpu_usage(), base + 1);
    zelto_register_access_fini();
    EXPECT_EQ(gpu_usage(), base) << "forcewake on descriptor 0 still held";
    EXPECT_EQ(fcntl(0, F_GETFD), -1);

    dup2(saved, 0);
    close(saved);
}

TEST_F(DumpFile, AccessWithoutSetUpStopsTheProcess)
{
    EXPECT_DEATH(zelto_register_read(0x2000), "mmio_data\\.inited");
    EXPECT_DEATH(zelto_register_write(0x2000, 1), "mmio_data\\.inited");
}

// From generation 6 a read needs the forcewake file actually opened.
TEST_F(DumpFile, KeyThatDidNotOpenRefusesFromGeneration6)
{
    struct Case {
        uint32_t devid;
        bool refused;
    } cases[] = {{kTolmark, true}, {first_of_gen(6), true}, {first_of_gen(5), false}, {kGen4Later, false}};
    for (const Case &c : cases) {
        pci_device dev = device_with_id(c.devid);
        ASSERT_EQ(zelto_register_access_init(&dev, 0), 0);
        int key = mmio_data.key;
        bool held = mmio_data.key_held;
        mmio_data.key = -1;
        mmio_data.key_held = false;
        if (c.refused)
            EXPECT_DEATH(zelto_register_read(0x2000), "mmio_data\\.key != -1") << std::hex << c.devid;
        else
            EXPECT_EQ(zelto_register_read(0x2000), dump_word(0x2000)) << std::hex << c.devid;
        mmio_data.key = key;
        mmio_data.key_held = held;
        zelto_register_access_fini();
    }
}

TEST(MapFile, FailuresExit)
{
    EXPECT_EXIT(zelto_map_file("/nonexistent/regs"), testing::ExitedWithCode(1),
                "^Couldn't open /nonexistent/regs: No such file or directory\n$");
    char path[] = "/tmp/regdump-empty.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EXIT(zelto_map_file(path), testing::ExitedWithCode(1),
                "^Couldn't mmap " + std::string(path) + ": Invalid argument\n$");
    unlink(path);
}

// ---- the emulated GPU's register BAR --------------------------------------------------------

// The window read through the BAR shows what the driver's own register
// files show; a write through it reaches the GPU.
TEST(Bar, ReadsWhatTheDriverShows)
{
    struct pci_device *dev = zelto_get_pci_device();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(zelto_register_access_init(dev, 1), 0);
    ASSERT_NE(mmio, nullptr);
    EXPECT_TRUE(mmio_data.safe);

    std::string shown = slurp(kDri0 + "zq70_gt_registers") + slurp(kDri0 + "zq70_display_registers");
    unsigned reg, val;
    int n = 0;
    for (const char *p = shown.c_str(); sscanf(p, "0x%x: 0x%x\n", &reg, &val) == 2; p = strchr(p, '\n') + 1, n++)
        EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(static_cast<char *>(mmio) + reg), val) << std::hex << reg;
    EXPECT_EQ(n, 8) << shown;

    uint32_t gtier = zelto_register_read(0x4401C);
    zelto_register_write(0x4401C, gtier ^ 0x100);
    EXPECT_NE(slurp(kDri0 + "zq70_display_registers").find("0x04401c: 0x" + [&] {
        char b[16];
        snprintf(b, sizeof(b), "%08x", gtier ^ 0x100);
        return std::string(b);
    }()),
              std::string::npos);
    zelto_register_write(0x4401C, gtier);
    zelto_register_access_fini();
}

// ---- a driver without its debugfs file ------------------------------------------------------

// On a kernel without the user forcewake file, or a machine whose only
// card is another driver's, the file is nowhere; the driver's module is
// loaded, so set-up refuses, counts nothing, and the release after it does
// nothing either.
TEST(NoForcewakeFile, LoadedDriverRefusesSetUp)
{
    std::string path = make_dump(0x180000);
    zelto_map_file(path.c_str());
    pci_device dev = device_with_id(kTolmark);

    testing::internal::CaptureStderr();
    EXPECT_EQ(zelto_register_access_init(&dev, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Couldn't find path to dri/debugfs entry\nzq70 loaded; not proceeding.\n");
    EXPECT_EQ(mmio_data.inited, 0);
    EXPECT_EQ(mmio_data.debugfs_path[0], '\0');
    EXPECT_EQ(mmio_data.debugfs_forcewake_path[0], '\0');

    zelto_register_access_fini();
    EXPECT_EQ(mmio_data.inited, 0);
    EXPECT_DEATH(zelto_register_read(0x2000), "mmio_data\\.inited");
    unlink(path.c_str());
}

// The driver's module path that is there but no directory (a stat that says
// so; a kernel's would fail with ENOTDIR on the trailing slash) is a broken
// platform: set-up stops with the platform's directory test as its report.
bool module_path_regular;

} // namespace

extern "C" int stat(const char *path, struct stat *sb) __THROW
{
    using stat_fn = int (*)(const char *, struct stat *);
    static stat_fn real = reinterpret_cast<stat_fn>(dlsym(RTLD_NEXT, "stat"));
    int rc = real(path, sb);
    if (rc == 0 && module_path_regular && strcmp(path, "/sys/module/zq70/") == 0)
        sb->st_mode = (sb->st_mode & ~S_IFMT) | S_IFREG;
    return rc;
}

namespace {

TEST(NoForcewakeFile, ModulePathNotADirectory)
{
    std::string path = make_dump(0x180000);
    zelto_map_file(path.c_str());
    pci_device dev = device_with_id(kTolmark);

    EXPECT_DEATH(
        {
            module_path_regular = true;
            zelto_register_access_init(&dev, 0);
        },
        "Assertion `\\(\\(\\(\\(sb\\.st_mode\\)\\) & 0170000\\) == \\(0040000\\)\\)' failed");
    zelto_register_access_fini();
    unlink(path.c_str());
}

// ---- no driver at all -----------------------------------------------------------------

// Neither the forcewake file nor the driver's module: nothing holds the GPU
// awake for the caller, who is told to wake it itself, and the registers
// are read all the same, also from generation 6. Set-up and release still
// come in pairs.
TEST(NoDriverModule, FakeKeyWithoutTheDriver)
{
    struct stat sb;
    ASSERT_NE(stat("/sys/module/zq70/", &sb), 0) << "the driver's module directory is there";
    std::string path = make_dump(0x180000);
    zelto_map_file(path.c_str());
    pci_device dev = device_with_id(kTolmark);
    ASSERT_GT(zelto_gen(kTolmark), 5);

    for (int round = 0; round < 2; round++) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(zelto_register_access_init(&dev, 0), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't find path to dri/debugfs entry\n");
        EXPECT_EQ(mmio_data.inited, 1);
        EXPECT_EQ(mmio_data.key, ZELTO_FAKEWAKE_KEY);
        EXPECT_FALSE(mmio_data.key_held);
        EXPECT_TRUE(zelto_register_access_needs_fakewake());
        EXPECT_EQ(zelto_register_read(0x2000), dump_word(0x2000));
        zelto_register_access_fini();
        EXPECT_EQ(mmio_data.inited, 0);
    }
    unlink(path.c_str());
}

} // namespace
