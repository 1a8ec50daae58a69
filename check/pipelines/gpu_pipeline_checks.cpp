// Every copy and fill on the emulated machine of its generation against a
// CPU reference (linear and tiled, the rectangle's edges, the fills'
// remainders), and each fault of the machine's pipeline decoders caught.
#include "subprocess.h"
#include "zelto_pciids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <unistd.h>

using check::Options;
using check::Result;

namespace {

std::string machine_file(const std::string &name, uint32_t devid)
{
    char id[16];
    snprintf(id, sizeof(id), "0x%04x", devid);
    std::string path = "/tmp/vrk-pipe-" + name + "-" + std::to_string(getpid()) + ".json";
    std::ofstream(path) << "{\"name\": \"" << name << "\", \"gpu\": {\"device_id\": \"" << id
                        << "\"}}";
    return path;
}

Result on_machine(const std::string &fx_mode, uint32_t devid, const std::string &name,
                  const std::vector<std::string> &faults = {})
{
    std::string m = machine_file(name, devid);
    std::vector<std::string> argv{EMU_RUN, "run", "--machine", m};
    for (const auto &f : faults) {
        argv.push_back("--fault");
        argv.push_back(f);
    }
    argv.push_back("--");
    argv.push_back(std::string(FIXTURE_BIN_DIR) + "/fx_pipelines");
    Options o;
    o.env = {{"FX_MODE", fx_mode}};
    Result r = check::run(argv, o);
    unlink(m.c_str());
    return r;
}

struct Device {
    const char *name;
    uint32_t devid;
};

uint32_t gen7_plain()
{
    for (const auto &e : zelto_pciids::of_gen(7))
        if (!(e.roles & ZELTO_ROLE_TOLMARK))
            return e.id;
    return 0;
}

const std::vector<Device> copy_devices = {
    {"gen2", zelto_pciids::of_gen(2)[0].id},
    {"gen3", zelto_pciids::of_gen(3)[0].id},
    {"gen6", zelto_pciids::of_gen(6)[0].id},
    {"gen7", gen7_plain()},
    {"tolmark", zelto_pciids::first_with_role(ZELTO_ROLE_TOLMARK)},
    {"gen8", zelto_pciids::first_with_role(ZELTO_ROLE_GEN8_FAMILY)},
};

const std::vector<Device> fill_devices = {
    {"gen7", gen7_plain()},
    {"gen8", zelto_pciids::first_with_role(ZELTO_ROLE_GEN8_FAMILY)},
    {"gen8lp", zelto_pciids::first_with_role(ZELTO_ROLE_GEN8_LP)},
};

// Whether the run ended well with n lines, each saying "0 wrong".
bool all_right(const Result &r, size_t n)
{
    std::vector<std::string> lines = check::split_lines(r.out);
    if (r.exit_status != 0 || lines.size() != n)
        return false;
    for (const auto &l : lines)
        if (!l.ends_with(": 0 wrong"))
            return false;
    return true;
}

} // namespace

TEST(GpuPipelines, CopiesMatchTheReference)
{
    for (const auto &d : copy_devices) {
        Result r = on_machine("copy", d.devid, d.name);
        EXPECT_TRUE(all_right(r, 5 * 5)) << d.name << "\n" << r.out << r.err;
    }
}

TEST(GpuPipelines, FillsMatchTheReference)
{
    for (const auto &d : fill_devices) {
        Result r = on_machine("fill", d.devid, d.name);
        EXPECT_TRUE(all_right(r, 3 * 3)) << d.name << "\n" << r.out << r.err;
    }
}

// Each fault of the machine's pipeline decoders is seen by the pipelines
// it concerns.
TEST(GpuPipelines, EachDecoderFaultIsCaught)
{
    struct Row {
        const char *fault;
        const char *mode;
        Device device;
    };
    const std::vector<Row> rows = {
        {"state-base-modify-ignored", "copy", copy_devices[3]},
        {"state-base-modify-ignored", "fill", fill_devices[1]},
        {"normalised-coords-ignored", "copy", copy_devices[1]}, // texel coordinates
        {"normalised-coords-ignored", "copy", copy_devices[4]},
        {"binding-table-swapped", "copy", copy_devices[2]},
        {"drawing-rect-ignored", "copy", copy_devices[5]},
        {"media-block-row-short", "fill", fill_devices[2]},
    };
    for (const auto &row : rows) {
        Result r = on_machine(row.mode, row.device.devid, row.device.name, {row.fault});
        // The program ran (a fault the machine does not know stops it
        // before), and some case came out wrong.
        EXPECT_FALSE(check::split_lines(r.out).empty()) << row.fault << "\n" << r.err;
        EXPECT_FALSE(all_right(r, strcmp(row.mode, "copy") == 0 ? 5 * 5 : 3 * 3))
            << row.fault << " on " << row.device.name << "\n"
            << r.out << r.err;
    }
}
