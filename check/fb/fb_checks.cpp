// Framebuffers on the emulated machine: each case runs one subtest of fx_fb
// and compares how it ended, what it printed and the requests it issued
// ("REQ ..." lines), with what the machine itself holds for a framebuffer.
#include "machine_run.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One finished run of fx_fb: r is the raw result, out is r.out split into lines, and report is the
// machine's JSON account of the run. The checks match single lines of out and print shown() on
// failure, which adds the error output.
struct FxRun {
    check::Result r;
    std::vector<std::string> out;
    nlohmann::json report;

    std::string shown() const
    {
        return r.out + r.err;
    }

    // The "REQ NAME ..." lines, or those of one request.
    std::vector<std::string> reqs(const std::string &name = "") const
    {
        // The name is matched as a prefix, so "ADDFB" would also return the ADDFB2 lines.
        std::vector<std::string> v;
        for (const std::string &l : out)
            if (l.rfind("REQ " + name, 0) == 0)
                v.push_back(l);
        return v;
    }

    // The lines from "creating SHAPE" up to the next "creating" line.
    std::vector<std::string> block(const std::string &shape) const
    {
        // A shape that was not announced gives an empty vector, and one announced twice gives its
        // first block. The last shape's block runs to the end of the output, so it can also hold
        // the harness's closing lines and requests issued at exit.
        std::vector<std::string> v;
        bool in = false;
        for (const std::string &l : out) {
            if (l.rfind("creating ", 0) == 0) {
                if (in)
                    break;
                in = l == "creating " + shape;
                continue;
            }
            if (in)
                v.push_back(l);
        }
        return v;
    }
};

// fx_fb's SUBTEST on the emulated machine with FAULTS switched on.
FxRun on_machine(const std::string &subtest, check::Options o = {},
                 const std::vector<std::string> &faults = {})
{
    // In a sanitizer build the runtime cannot come first in the library
    // list, since the machine preloads its shim.
    const char *asan = getenv("ASAN_OPTIONS");
    // The option is appended to what the environment has, so "a=1" becomes
    // "a=1:verify_asan_link_order=0", and an unset or empty variable adds no leading colon.
    // emplace leaves an entry the caller already put in o.env as it is.
    o.env.emplace("ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") +
                                      "verify_asan_link_order=0");
    o.env.emplace("VRK_LOG_LEVEL", std::nullopt);
    check::MachineRun m =
        check::run_on_machine(EMU_BIN, "", faults, {FX_FB, "--run-subtest", subtest}, o);
    FxRun run{m.result, check::split_lines(m.result.out), m.report};
    return run;
}

FxRun with_env(const std::string &subtest, std::map<std::string, std::optional<std::string>> env,
               const std::vector<std::string> &faults = {})
{
    check::Options o;
    o.env = std::move(env);
    return on_machine(subtest, o, faults);
}

// The harness's report of a failed assertion in FUNC of the framebuffer
// module, as patterns of its two lines.
std::vector<std::string> assertion(const std::string &func, const std::string &expr)
{
    // The expression is C text with characters that mean something in a pattern, so each of those
    // gets a backslash: "(a) == 0" becomes "\(a\) == 0". In the replacement, $& stands for the
    // matched character. func goes in unescaped, so it must be a plain identifier.
    auto quote = [](const std::string &s) {
        return std::regex_replace(s, std::regex(R"([\[\]()*+?.^$|{}\\])"), R"(\$&)");
    };
    // The line number is left open, so moving code within the module does not disturb the checks;
    // renaming the function or rewording the assertion does.
    return {"Test assertion failure function " + func + ", file vrk_fb\\.cpp:[0-9]+:",
            "Failed assertion: " + quote(expr)};
}

void expect_failed(const FxRun &run, const std::string &subtest, const std::string &func,
                   const std::string &expr)
{
    EXPECT_EQ(run.r.exit_status, 99) << run.shown();
    check::expect_lines_match(run.out, assertion(func, expr), run.shown());
    check::expect_lines_match(run.out, {"Subtest " + subtest + ": FAIL.*"}, run.shown());
}

void expect_success(const FxRun &run, const std::string &subtest)
{
    EXPECT_EQ(run.r.exit_status, 0) << run.shown();
    check::expect_lines_match(run.out, {"Subtest " + subtest + ": SUCCESS.*"}, run.shown());
}

// ---- Geometry and formats ---------------------------------------------------

struct GeometryRow {
    bool legacy; // kmstest_create_fb, else kmstest_create_fb2
    int w, h;
    const char *format; // "BPP/DEPTH" or the fourcc's characters
    bool tiled;
    unsigned size, stride;
    const char *name; // of the format

    std::string dims() const
    {
        return std::to_string(w) + "x" + std::to_string(h);
    }
    // Used twice: joined into FX_FBS to request the framebuffer, and again to find its block in
    // the output. The first row gives "fb:100x100:32/24:tiled". It holds no special pattern
    // characters, so it can go into a regular expression as it is.
    std::string shape() const
    {
        return std::string(legacy ? "fb:" : "fb2:") + dims() + ":" + format +
               (tiled ? ":tiled" : ":linear");
    }
};

const bool kLegacy = true, kFb2 = false, kTiled = true, kLinear = false;

// Worked from the rows: 100 pixels of 4 bytes are 400, so the tiled stride is 512, and 512 * 100
// is raised to 1 MiB. 129 pixels need 516 bytes and so 1024. 2048 rows of 512 fill 1 MiB exactly;
// one row more doubles it. Linear, 17 pixels are 68 bytes, rounded up to 128, and 4 rows make 512;
// 33 pixels of 2 bytes are 66, also 128, and 20 rows make 2560.
const GeometryRow kGeometry[] = {
    // Tiled: a power-of-two stride of at least 512, a power-of-two size of
    // at least 1 MiB.
    {kLegacy, 100, 100, "32/24", kTiled, 1048576, 512, "XRGB8888"},
    {kLegacy, 128, 16, "32/24", kTiled, 1048576, 512, "XRGB8888"},
    {kLegacy, 129, 16, "32/24", kTiled, 1048576, 1024, "XRGB8888"},
    {kLegacy, 128, 2048, "32/24", kTiled, 1048576, 512, "XRGB8888"},
    {kLegacy, 128, 2049, "32/24", kTiled, 2097152, 512, "XRGB8888"},
    {kLegacy, 1920, 1080, "32/24", kTiled, 16777216, 8192, "XRGB8888"},
    // Linear: rows of whole pixels rounded up to 64 bytes, packed.
    {kLegacy, 16, 4, "32/24", kLinear, 256, 64, "XRGB8888"},
    {kLegacy, 17, 4, "32/24", kLinear, 512, 128, "XRGB8888"},
    {kLegacy, 33, 20, "16/16", kLinear, 2560, 128, "RGB565"},
    {kLegacy, 1920, 1080, "32/24", kLinear, 8294400, 7680, "XRGB8888"},
    {kLegacy, 64, 16, "32/32", kLinear, 4096, 256, "ARGB8888"},
    {kLegacy, 64, 16, "32/30", kLinear, 4096, 256, "XRGB2101010"},
    {kFb2, 1920, 1080, "XR24", kTiled, 16777216, 8192, "XRGB8888"},
    {kFb2, 33, 20, "RG16", kLinear, 2560, 128, "RGB565"},
    {kFb2, 64, 16, "AR24", kLinear, 4096, 256, "ARGB8888"},
};

TEST(FbMachine, GeometryIsWhatTheMachineIsAskedForAndHolds)
{
    std::string shapes;
    for (const GeometryRow &g : kGeometry)
        shapes += (shapes.empty() ? "" : ";") + g.shape();
    FxRun run = with_env("create", {{"FX_FBS", shapes}});
    expect_success(run, "create");

    for (const GeometryRow &g : kGeometry) {
        SCOPED_TRACE(g.shape());
        std::vector<std::string> b = run.block(g.shape());
        std::string size = std::to_string(g.size), stride = std::to_string(g.stride);
        std::string fmt = g.format;

        // Handles and ids are left open as patterns, while sizes and strides must match exactly,
        // both in the requests and in the record fx_fb prints. ADDFB and SET_TILING are appended
        // after RMFB, so the list is not in the order of the requests.
        std::vector<std::string> expected = {
            "REQ GEM_CREATE size=" + size + " -> 0 handle=[0-9]+",
            g.shape() + ": id set stride=" + stride + " size=" + size + " format=" + g.name +
                " tiling=" + (g.tiled ? "1 " : "0 ") + g.dims() + " surface=0",
            "getfb: " + g.dims() + " pitch=" + stride + " .*",
            "REQ RMFB [0-9]+ -> 0",
            "REQ GEM_CLOSE handle=[0-9]+ -> 0",
        };
        // For a legacy row the format splits at the slash, "32/24" into bpp=32 and depth=24;
        // otherwise it is the fourcc, used whole.
        if (g.legacy)
            expected.push_back("REQ ADDFB " + g.dims() + " pitch=" + stride +
                               " bpp=" + fmt.substr(0, fmt.find('/')) +
                               " depth=" + fmt.substr(fmt.find('/') + 1) + " handle=[0-9]+ -> 0");
        else
            expected.push_back("REQ ADDFB2 " + g.dims() + " format=" + fmt +
                               " handles=[0-9]+,0,0,0 pitches=" + stride +
                               ",0,0,0 offsets=0,0,0,0 flags=0 -> 0");
        if (g.tiled)
            expected.push_back("REQ SET_TILING handle=[0-9]+ tiling=1 stride=" + stride + " -> 0");
        check::expect_lines_match(b, expected, run.shown());
        if (!g.tiled) {
            for (const std::string &l : b)
                EXPECT_EQ(l.find("SET_TILING"), std::string::npos) << l;
        }
    }
}

TEST(FbMachine, ARefusedFramebufferClosesItsObject)
{
    // The machine takes no framebuffer without pixels.
    const char *shapes[] = {"fb:0x16:32/24:tiled", "fb2:64x0:XR24:tiled"};
    // Both shapes get as far as an object because the tiled minimums apply: width 0 still has a
    // stride of 512, 64 pixels of 4 bytes are raised from 256 to it, and with 16 or 0 rows the
    // size becomes 1048576.
    FxRun run = with_env("create", {{"FX_FBS", std::string(shapes[0]) + ";" + shapes[1]}});
    expect_success(run, "create");
    for (const char *shape : shapes) {
        SCOPED_TRACE(shape);
        std::vector<std::string> b = run.block(shape);
        std::smatch m;
        ASSERT_FALSE(b.empty()) << run.shown();
        // The creation must be the block's first line. Its handle is captured so that the close
        // expected below is tied to this very object.
        ASSERT_TRUE(std::regex_match(
            b[0], m, std::regex("REQ GEM_CREATE size=1048576 -> 0 handle=([0-9]+)")))
            << run.shown();
        std::string handle = m[1];
        check::expect_lines_match(
            b,
            {"REQ ADDFB2? [0-9]+x[0-9]+ .* -> -[0-9]+", "REQ GEM_CLOSE handle=" + handle + " -> 0",
             // The geometry and the closed handle stay in the record.
             std::string(shape) +
                 ": id 0 stride=512 size=1048576 format=invalid tiling=0 0x0 surface=0"},
            run.shown());
        for (const std::string &l : b)
            EXPECT_EQ(l.find("RMFB"), std::string::npos) << l;
    }
}

TEST(FbMachine, AFourccOutsideTheTableStopsTheProcessBeforeAnythingIsCreated)
{
    FxRun run = with_env("create", {{"FX_FBS", "fb2:33x20:NV12:linear"}});
    // 128 plus the signal's number is the usual shell convention for death by a signal: the
    // process aborts instead of reporting a failed subtest, whose status is 99.
    EXPECT_EQ(run.r.exit_status, 128 + SIGABRT) << run.shown();
    std::vector<std::string> b = run.block("fb2:33x20:NV12:linear");
    // The exit handlers' quiesce makes its 4096-byte batch after the abort;
    // no framebuffer of 33 x 20 would have that size.
    for (const std::string &l : b)
        EXPECT_TRUE(l.rfind("REQ GEM_CREATE", 0) != 0 || l.find("size=4096") != std::string::npos)
            << "created before the look-up: " << l;
    for (const std::string &l : b)
        EXPECT_EQ(l.find("ADDFB"), std::string::npos) << l;
}

// ---- Surfaces and mappings ------------------------------------------------------

TEST(FbMachine, TwoContextsShareOneMappingThatGoesWithTheLastReference)
{
    FxRun run = on_machine("two-contexts");
    expect_success(run, "two-contexts");
    EXPECT_EQ(run.reqs("MMAP_GTT").size(), 1u) << run.shown();
    // Each request moves the object to the CPU domain.
    std::vector<std::string> domains = run.reqs("SET_DOMAIN");
    size_t cpu = 0;
    // Adds one for each successful move to the CPU domain for reading and writing; requests for
    // other domains are not counted.
    for (const std::string &l : domains)
        cpu += l.find("read=0x1 write=0x1 -> 0") != std::string::npos;
    EXPECT_EQ(cpu, 2u) << run.shown();
    check::expect_lines_match(
        run.out,
        {"pixels ff0000 00ff00", "mapped before removal: 1", "mapped after removal: 0",
         // Removal clears the record.
         "removed: id 0 stride=0 size=0 format=invalid tiling=0 0x0 surface=0"},
        run.shown());
}

TEST(FbMachine, AContextOutlivingItsRecordUnmapsOnItsOwn)
{
    // A cairo context holds a reference to its target surface, so removing the record does not end
    // the mapping while the context lives; it goes when the context is destroyed.
    FxRun run = on_machine("context-outlives-record");
    expect_success(run, "context-outlives-record");
    check::expect_lines_match(
        run.out, {"mapped while the context lives: 1", "mapped after the context: 0"}, run.shown());
}

TEST(FbMachine, RemovingWithoutDrawingMapsNothing)
{
    FxRun run = on_machine("remove-undrawn");
    expect_success(run, "remove-undrawn");
    EXPECT_TRUE(run.reqs("MMAP_GTT").empty()) << run.shown();
    // Id and handle must not start with 0, so a request made from a cleared record would not
    // match.
    check::expect_lines_match(
        run.out, {"REQ RMFB [1-9][0-9]* -> 0", "REQ GEM_CLOSE handle=[1-9][0-9]* -> 0"},
        run.shown());
}

TEST(FbMachine, RemovingTwiceFailsAtTheFramebufferNotOnAFreedSurface)
{
    FxRun run = on_machine("remove-twice");
    // The first removal cleared the record, so the second asks for id 0, is refused, and fails on
    // that request before it reaches the surface or the object.
    expect_failed(run, "remove-twice", "kmstest_remove_fb", "(drmModeRmFB(fd, fb->fb_id)) == 0");
    check::expect_lines_match(run.out, {"removed once", "REQ RMFB 0 -> -[0-9]+"}, run.shown());
    // The object was closed once: not again by the second removal.
    size_t closes = 0;
    bool after = false;
    for (const std::string &l : run.out) {
        // Counting starts after the first removal and stops at the harness's result line, so
        // objects closed at exit do not count.
        if (l.rfind("Subtest ", 0) == 0)
            break;
        after |= l == "removed once";
        closes += after && l.rfind("REQ GEM_CLOSE", 0) == 0;
    }
    EXPECT_EQ(closes, 0u) << run.shown();
}

struct DrawRow {
    const char *fourcc;
    bool drawable;
};

TEST(FbMachine, EveryFormatWithACairoFormatIsDrawnAndRGB888MapsNothing)
{
    // RG24 packs a pixel into 3 bytes, for which cairo has no image format; cairo's own RGB24 uses
    // 4.
    const DrawRow rows[] = {
        {"XR24", true}, {"AR24", true}, {"XR30", true}, {"RG16", true}, {"RG24", false}};
    for (const DrawRow &d : rows) {
        SCOPED_TRACE(d.fourcc);
        FxRun run = with_env("draw", {{"FX_FORMAT", d.fourcc}});
        // Expected for RG24 too: its framebuffer is created, and the failure comes with the
        // request for a surface.
        check::expect_lines_match(run.out, {"created"}, run.shown());
        if (d.drawable) {
            expect_success(run, "draw");
            EXPECT_EQ(run.reqs("MMAP_GTT").size(), 1u) << run.shown();
        } else {
            expect_failed(run, "draw", "kmstest_get_cairo_surface",
                          "cairo_surface_status(fb->cairo_surface) == CAIRO_STATUS_SUCCESS");
            EXPECT_TRUE(run.reqs("MMAP_GTT").empty()) << run.shown();
        }
    }
}

TEST(FbMachine, ARefusedMappingFailsTheTestBeforeAnySurface)
{
    FxRun run = with_env("draw", {{"FX_FORMAT", "XR24"}}, {"mmap-gtt-refused"});
    expect_failed(run, "draw", "fb_create_surface", "ptr != NULL");
    check::expect_lines_match(run.out, {"REQ MMAP_GTT handle=[0-9]+ -> -12"}, run.shown());
    // The report's count ties the failure to the injected fault, hit exactly once.
    EXPECT_EQ(check::injected(run.report, "mmap-gtt-refused"), 1) << run.report.dump();
}

// ---- PNG files ------------------------------------------------------------------

class FbPng : public ::testing::Test {
  protected:
    std::string png = ::testing::TempDir() + "fb-check-" + std::to_string(getpid()) + ".png";
    void TearDown() override
    {
        // This also runs after a failed assertion and when no file was written: removing a missing
        // path returns false and does not throw.
        fs::remove(png);
    }
};

TEST_F(FbPng, WrittenFileHoldsTheFramebuffersPixels)
{
    for (const char *shape :
         {"fb:96x64:32/24:linear", "fb:96x64:32/24:tiled", "fb2:96x64:AR24:linear"}) {
        SCOPED_TRACE(shape);
        // Otherwise the file from the previous shape could stand in for one this run failed to
        // write.
        fs::remove(png);
        FxRun run = with_env("write-fb", {{"FX_FBS", shape}, {"FX_PNG", png}});
        expect_success(run, "write-fb");
        check::expect_lines_match(run.out, {"written", "png: 0 pixels differ"}, run.shown());
        // The file is a plain PNG of the framebuffer's size.
        cairo_surface_t *s = cairo_image_surface_create_from_png(png.c_str());
        EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(s), 96);
        EXPECT_EQ(cairo_image_surface_get_height(s), 64);
        cairo_surface_destroy(s);
    }
}

TEST_F(FbPng, AFileThatCannotBeWrittenFailsTheTest)
{
    // A missing directory makes the write fail even for root, which a directory without write
    // permission would not.
    FxRun run = with_env("write-fb", {{"FX_FBS", "fb:96x64:32/24:linear"},
                                      {"FX_PNG", "/nonexistent-directory/fb.png"}});
    expect_failed(run, "write-fb", "kmstest_write_fb", "status == CAIRO_STATUS_SUCCESS");
    EXPECT_FALSE(fs::exists("/nonexistent-directory/fb.png"));
}

TEST(FbImage, AMissingImageFailsTheTest)
{
    // Painting an image needs no device, so fx_fb is run directly, without the emulated machine,
    // and the report stays empty.
    check::Options o;
    o.env.emplace("VRK_LOG_LEVEL", std::nullopt);
    check::Result r = check::run({FX_FB, "--run-subtest", "paint-image-missing"}, o);
    FxRun run{r, check::split_lines(r.out), {}};
    expect_failed(run, "paint-image-missing", "kmstest_paint_image",
                  "cairo_surface_status(image) == CAIRO_STATUS_SUCCESS");
}

} // namespace
