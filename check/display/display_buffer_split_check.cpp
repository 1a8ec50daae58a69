// Checks of display_buffer_split: the program's table, and its allocation
// and checking routines on other inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "subprocess.h"

// The program itself, without its main.
#define DISPLAY_BUFFER_SPLIT_NO_MAIN
#include "display_buffer_split.cpp"

namespace {

// Runs the built program as a separate process, so its own main is exercised too, which the
// include above leaves out.
TEST(DisplayBufferSplitProgram, PrintsTheFixedSplit)
{
    // All-zero entries count as empty and are skipped by the checks, so these rows bring no
    // overlap error although the running end is already 892 after pipe A.
    const std::string zero_pipe = "  Plane1              0       0       0\n"
                                  "  Plane2              0       0       0\n"
                                  "  Plane3              0       0       0\n"
                                  "  Cursor              0       0       0\n";
    // The hole is one block wide: Plane2 ends at 859 and the cursor starts at 860. The cursor ends
    // at 892, the full buffer, so no finding follows the last pipe.
    const std::string expected = "                  Start     End    Size\n"
                                 "Pipe A\n"
                                 "  Plane1              0     853     853\n"
                                 "  Plane2            853     859       6\n"
                                 "  Plane3              0       0       0\n"
                                 "  Cursor            860     892      32\n"
                                 "warning: allocation leaves a hole\n"
                                 "Pipe B\n" +
                                 zero_pipe + "Pipe C\n" + zero_pipe;

    check::Result r = check::run({DISPLAY_BUFFER_SPLIT_PROGRAM});
    EXPECT_EQ(r.signal, 0);
    // A hole is only a warning: the status stays 0, and the message goes to stdout among the table
    // rows.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

// Returns what f prints to stdout. The first flush keeps text buffered earlier out of the capture,
// the second pushes f's own output into it. Calls must not nest, as gtest allows one stdout
// capture at a time.
template <typename F> std::string captured(F f)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

const char kOverlap[] = "error: allocation overlaps previous block\n";
const char kHole[] = "warning: allocation leaves a hole\n";

TEST(DisplayBufferSplitChecks, Entry)
{
    // The cursor is the end of the previous block. A non-empty entry moves it to its own end even
    // after a finding, and even backwards: {0, 8} after 892 reports an overlap and leaves 8. An
    // empty entry, with end 0 or end equal to start, prints nothing and leaves it alone, wherever
    // its start lies.
    struct Case {
        const char *what;
        dxm_ddb_entry entry;
        int16_t cursor_before;
        const char *output;
        int16_t cursor_after;
    } cases[] = {
        {"equal: silent", {10, 20}, 10, "", 20},
        {"hole", {12, 20}, 10, kHole, 20},
        {"overlap", {5, 20}, 10, kOverlap, 20},
        {"overlap from the start of the buffer", {0, 8}, 892, kOverlap, 8},
        {"first entry at 0", {0, 853}, 0, "", 853},
        {"empty: end 0", {5, 0}, 10, "", 10},
        {"empty: end 0, start below", {0, 0}, 10, "", 10},
        {"empty: end equal to start, beyond the end", {30, 30}, 10, "", 10},
        {"empty: end equal to start, before the end", {3, 3}, 10, "", 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int16_t cursor = c.cursor_before;
        EXPECT_EQ(captured([&] { dxm_ddb_check_entry(&c.entry, &cursor); }), c.output);
        EXPECT_EQ(cursor, c.cursor_after);
    }
}

TEST(DisplayBufferSplitChecks, LastAllocation)
{
    // The buffer has 892 blocks, so a last end of 859 leaves 892 - 859 = 33. Only an exact 892 is
    // silent.
    struct Case {
        int16_t cursor;
        const char *output;
    } cases[] = {
        {0, "warning: 892 blocks not allocated\n"},
        {859, "warning: 33 blocks not allocated\n"},
        {891, "warning: 1 blocks not allocated\n"},
        {892, ""},
        {893, "error: allocation greater than available space\n"},
        {1000, "error: allocation greater than available space\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cursor);
        EXPECT_EQ(captured([&] { dxm_ddb_check_last_allocation(c.cursor); }), c.output);
    }
}

// The checks of the printed table run over all pipes with one running end.
TEST(DisplayBufferSplitChecks, PrintChecksAcrossPipes)
{
    struct Case {
        const char *what;
        // Planes and cursors not named here are zero and so count as empty. In the overlap case
        // pipe B restarts at 0 while the running end is 446, which gives one error; its cursor
        // then follows on from 438, and the final end of 446 leaves 446 blocks.
        display_buffer_split ddb;
        std::string findings;
    } cases[] = {
        {"empty pipe between two full ones: no hole",
         {.plane = {{{0, 400}, {400, 438}, {0, 0}}, {}, {{446, 884}}},
          .cursor = {{438, 446}, {}, {884, 892}}},
         ""},
        {"second pipe starts over: overlap",
         {.plane = {{{0, 438}}, {{0, 438}}}, .cursor = {{438, 446}, {438, 446}}},
         std::string(kOverlap) + "warning: 446 blocks not allocated\n"},
        {"over-allocation",
         {.plane = {{{0, 900}}}, .cursor = {{900, 932}}},
         "error: allocation greater than available space\n"},
        {"nothing allocated", {}, "warning: 892 blocks not allocated\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = captured([&] { dxm_ddb_print(&c.ddb); });
        // Keep only the findings: the lines that are not table rows.
        std::string findings;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            // The newline stays in the line, so that findings compare equal to the message
            // constants. The loop relies on the last line ending in one too.
            std::string line = out.substr(pos, end - pos + 1);
            // Searching backwards from position 0 can match only there, which makes this a prefix
            // test.
            if (line.rfind("error:", 0) == 0 || line.rfind("warning:", 0) == 0)
                findings += line;
            pos = end + 1;
        }
        EXPECT_EQ(findings, c.findings);
    }
}

// gtest builds a new fixture for each test, so out starts zeroed. That matters because the
// allocator does not write the entries of disabled planes on an active pipe.
struct Allocation : testing::Test {
    wm_input in;
    display_buffer_split out = {};

    void SetUp() override
    {
        init_stub();
        wm_input_reset(&in);
    }
};

TEST_F(Allocation, OnePipeGetsTheWholeBufferAndA32BlockCursor)
{
    wm_enable_plane(&in, PIPE_B, PLANE_1, 1920, 1080, 4);
    EXPECT_EQ(in.config.num_pipes_active, 1u);
    dxm_ddb_allocate(&in, &out);

    // The cursor takes the last 32 blocks, 892 - 32 = 860, and the only plane gets all that
    // remains.
    EXPECT_EQ(out.cursor[PIPE_B].start, 860);
    EXPECT_EQ(out.cursor[PIPE_B].end, 892);
    EXPECT_EQ(out.plane[PIPE_B][PLANE_1].start, 0);
    EXPECT_EQ(out.plane[PIPE_B][PLANE_1].end, 860);
    EXPECT_EQ(dxm_ddb_entry_size(&out.cursor[PIPE_A]), 0);
    EXPECT_EQ(dxm_ddb_entry_size(&out.cursor[PIPE_C]), 0);
}

TEST_F(Allocation, TwoPipesGetHalfEachAnd8BlockCursors)
{
    // The planes differ in size on purpose: the split between pipes ignores it. Each gets 892 / 2
    // = 446 blocks, less 8 for the cursor, which leaves 438.
    wm_enable_plane(&in, PIPE_A, PLANE_1, 1280, 1024, 4);
    wm_enable_plane(&in, PIPE_C, PLANE_1, 1920, 1080, 4);
    EXPECT_EQ(in.config.num_pipes_active, 2u);
    dxm_ddb_allocate(&in, &out);

    // The stub CRTCs are never marked active, so every pipe counts itself
    // the first one and takes the first half of the buffer.
    for (int pipe : {PIPE_A, PIPE_C}) {
        SCOPED_TRACE(pipe);
        EXPECT_EQ(out.cursor[pipe].start, 438);
        EXPECT_EQ(out.cursor[pipe].end, 446);
        EXPECT_EQ(out.plane[pipe][PLANE_1].start, 0);
        EXPECT_EQ(out.plane[pipe][PLANE_1].end, 438);
    }
    EXPECT_EQ(dxm_ddb_entry_size(&out.cursor[PIPE_B]), 0);
}

TEST_F(Allocation, DisabledPlaneKeepsItsEntryAndTakesNoShare)
{
    // A non-zero entry tells "left alone" from "cleared". It lies inside the range Plane1 will
    // get, yet does not shift the other planes.
    out.plane[PIPE_A][PLANE_2] = {7, 9}; // whatever was there before
    wm_enable_plane(&in, PIPE_A, PLANE_1, 100, 100, 4);
    wm_enable_plane(&in, PIPE_A, PLANE_3, 300, 100, 4);
    dxm_ddb_allocate(&in, &out);

    // 860 blocks at 1 : 3.
    EXPECT_EQ(out.plane[PIPE_A][PLANE_1].start, 0);
    EXPECT_EQ(out.plane[PIPE_A][PLANE_1].end, 215);
    EXPECT_EQ(out.plane[PIPE_A][PLANE_2].start, 7);
    EXPECT_EQ(out.plane[PIPE_A][PLANE_2].end, 9);
    // PLANE_3 starts where PLANE_1 ends, 860 / 4 = 215, and takes the other 645 blocks.
    EXPECT_EQ(out.plane[PIPE_A][PLANE_3].start, 215);
    EXPECT_EQ(out.plane[PIPE_A][PLANE_3].end, 860);
}

TEST_F(Allocation, InactivePipeIsCleared)
{
    // Unlike a disabled plane on an active pipe, stale entries of a pipe with no enabled plane
    // must be wiped.
    out.plane[PIPE_C][PLANE_1] = {1, 2};
    out.cursor[PIPE_C] = {3, 4};
    wm_enable_plane(&in, PIPE_A, PLANE_1, 100, 100, 4);
    dxm_ddb_allocate(&in, &out);

    // An end of 0 is enough to make a plane entry empty, whatever its start.
    EXPECT_EQ(out.plane[PIPE_C][PLANE_1].end, 0);
    EXPECT_EQ(out.cursor[PIPE_C].start, 0);
    EXPECT_EQ(out.cursor[PIPE_C].end, 0);
}

} // namespace
