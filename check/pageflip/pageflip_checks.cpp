// The page-flip program, end to end: every subtest in a run of its own on a
// machine of its own (the page-flip machine: one connected output whose
// encoder reaches only the second CRTC, and a disconnected one), healthy,
// on generation 8, with a counter that starts high and with no connected
// output; and the display-timing faults it exists to catch, each against
// the subtest that catches it with the failure code it gives. Then two
// usable pairs, the first with the modes its set-up must cope with, and
// the whole program where the first pair fails in every subtest.
#include "program_table.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using check::Gpu;
using check::ProgramRow;

const char *const kSubtests[] = {
    "wf_vblank",
    "blocking-wf_vblank",
    "absolute-wf_vblank",
    "blocking-absolute-wf_vblank",
    "wf_vblank-vs-dpms",
    "delayed-wf_vblank-vs-dpms",
    "wf_vblank-vs-modeset",
    "delayed-wf_vblank-vs-modeset",
    "plain-flip",
    "flip-vs-dpms",
    "delayed-flip-vs-dpms",
    "flip-vs-panning",
    "delayed-flip-vs-panning",
    "flip-vs-modeset",
    "delayed-flip-vs-modeset",
    "flip-vs-expired-vblank",
    "flip-vs-absolute-wf_vblank",
    "flip-vs-wf_vblank",
    "flip-vs-blocking-wf-vblank",
};

std::string test_name(std::string s)
{
    for (char &c : s)
        if (c == '-')
            c = '_';
    return s;
}

ProgramRow subtest_row(const std::string &name, const char *machine, const std::string &subtest,
                       std::vector<std::string> faults, int status, const std::string &result,
                       std::vector<std::string> lines)
{
    ProgramRow r;
    r.name = name;
    r.program = "page_flip_check";
    r.machine = machine;
    r.faults = std::move(faults);
    r.args = {"--run-subtest", subtest};
    r.exit_status = status;
    // A subtest that fails in its step loop ends its line of progress dots
    // with the result.
    lines.push_back("\\.*Subtest " + subtest + ": " + result + " \\([0-9.]+s\\)");
    r.lines = std::move(lines);
    r.gpu = Gpu::Clean;
    r.timeout_s = 120;
    return r;
}

// Both outputs of the page-flip machine end with DPMS on.
void dpms_on(const nlohmann::json &rep)
{
    EXPECT_EQ(rep["dpms"], nlohmann::json({{"eDP-1", "On"}, {"VGA-1", "On"}})) << rep.dump(2);
}

// A fault ("NAME" or "NAME=ARG"), the subtest that catches it and the code
// and message it fails with; a row is named after its fault unless it has
// a name of its own.
struct FaultCase {
    const char *fault;
    const char *subtest;
    int status;
    std::vector<std::string> lines;
    const char *name = nullptr;
};

// The command of a row whose output is also counted: the program's own
// lines, then "COUNT: N" with the lines that contain TEXT, and its status.
std::string counting(const std::string &args, const std::string &text, const std::string &count)
{
    return "out=$(\"$P\" " + args + " 2>&1); s=$?; printf '%s\\n' \"$out\"; printf '" + count +
           ": %s\\n' \"$(printf '%s\\n' \"$out\" | grep -c '" + text + "')\"; exit $s";
}

std::vector<ProgramRow> rows()
{
    std::vector<ProgramRow> v;
    for (const char *s : kSubtests) {
        std::string sub = s;
        v.push_back(subtest_row(test_name(sub), "page-flip", sub, {}, 0, "SUCCESS",
                                {"Beginning " + sub + " on crtc 45, connector 60",
                                 sub + " on crtc 45, connector 60: PASSED"}));
        // Generation 8, where the delayed subtests' blitter load takes its
        // 64-bit form.
        v.push_back(subtest_row(test_name(sub) + "_gen8", "@page-flip-gen8", sub, {}, 0, "SUCCESS",
                                {sub + " on crtc 45, connector 60: PASSED"}));
        // The expired wait must come back within 500 us of the flip event
        // that precedes it, a race the program keeps by design. The machine
        // answers it at real-time priority, yet one of its 300 waits now and
        // then misses the bound all the same: waking the thread that serves
        // it, or getting the program's CPU back, took the host up to a
        // millisecond and more here, often with the sanitized checks beside
        // it (most runs failed), rarely on a quiet host. These rows run once
        // the other checks are done (label race), and a few runs give them
        // their chances; a wait that really blocks (the fault below) fails
        // every one of them.
        if (sub == "flip-vs-expired-vblank")
            for (size_t i = v.size() - 2; i < v.size(); i++)
                v[i].script = "t=$(mktemp); for i in 1 2 3; do \"$P\" --run-subtest " + sub +
                              " >$t 2>&1 && { cat $t; rm -f $t; exit 0; }; done; rm -f $t; exec \"$P\" "
                              "--run-subtest " + sub;
    }

    // Absolute waits count from the CRTC's counter, wherever it stands.
    for (const char *s : {"absolute-wf_vblank", "blocking-absolute-wf_vblank", "flip-vs-absolute-wf_vblank"})
        v.push_back(subtest_row(test_name(s) + "_counter_high", "@page-flip-counter-high", s, {}, 0,
                                "SUCCESS", {std::string(s) + " on crtc 45, connector 60: PASSED"}));

    // Nothing connected: nothing can be tested, which is not a pass.
    v.push_back(subtest_row("no_output", "@page-flip-no-output", "plain-flip", {}, 77, "SKIP",
                            {"Test requirement not met.*", "no usable connector and CRTC pair"}));

    const std::vector<FaultCase> faults = {
        {"flip-event-lost", "plain-flip", 1, {"select timed out or error \\(ret 0\\)"}},
        {"vblank-event-lost", "wf_vblank", 1, {"select timed out or error \\(ret 0\\)"}},
        {"flip-immediate", "plain-flip", 99, {"Failed assertion: .*"}},
        {"flip-late", "plain-flip", 3, {"dropped frames, expected [0-9]+, counted [0-9]+, encoder type 2"}},
        {"timestamp-wrong-clock", "wf_vblank", 5, {"vblank ts delayed for too long: .*"}},
        // Stamped a few milliseconds after the vblank, an event arrives
        // before its time: more than 2 ms is a failure.
        {"timestamp-ahead=5", "flip-vs-panning", 5, {"flip ts delayed for too long: 0s, [0-9]+usec"},
         "timestamp_ahead_5ms"},
        // Completed at the request with the last vblank's time: stamped
        // before the previous event was received.
        {"flip-immediate", "flip-vs-panning", 6,
         {"flip ts before the flip was issued!", "timerdiff -?[0-9]+s, [0-9]+us"},
         "flip_immediate_vs_panning"},
        {"counter-reset-at-modeset", "wf_vblank-vs-modeset", 10, {"unexpected vblank seq [0-9]+, should be >= [0-9]+"}},
        {"timestamp-inconsistent", "flip-vs-wf_vblank", 14,
         {"timestamp mismatch between flip and vblank \\(diff -?0\\.00[0-9]+ sec\\)"}},
        {"vblank-dropped", "wf_vblank", 3, {"dropped frames, expected [0-9]+, counted [0-9]+, encoder type 2"}},
        {"absolute-wait-early", "absolute-wf_vblank", 10, {"unexpected vblank seq [0-9]+, should be >= [0-9]+"}},
        {"absolute-wait-late", "flip-vs-absolute-wf_vblank", 3,
         {"dropped frames, expected [0-9]+, counted [0-9]+, encoder type 2"}},
        {"expired-wait-blocks", "flip-vs-expired-vblank", 99, {"Failed assertion: gettime_us\\(\\) - start < 500"}},
        {"wait-on-off-crtc", "wf_vblank-vs-dpms", 99,
         {"Failed assertion: do_wait_for_vblank\\(o, o->pipe, target_seq, &vbl_reply\\) == -22"}},
        {"high-crtc-ignored", "wf_vblank", 99, {"Failed assertion: .*"}},
        {"getcrtc-wrong-fb", "plain-flip", 99, {"Failed assertion: fb_is_bound\\(o, o->fb_ids\\[0\\]\\)"}},
    };
    for (const FaultCase &f : faults) {
        std::string name = f.name ? f.name : test_name(f.fault);
        v.push_back(subtest_row(name, "page-flip", f.subtest, {f.fault}, f.status, "FAIL", f.lines));
    }
    // Within 2 ms of its receipt an event's stamp is no delay.
    v.push_back(subtest_row("timestamp_ahead_1ms", "page-flip", "flip-vs-panning", {"timestamp-ahead=1"}, 0,
                            "SUCCESS", {"flip-vs-panning on crtc 45, connector 60: PASSED"}));

    // Two usable pairs: a 4096-pixel panel whose mode reports no refresh
    // rate (its timings give 60 Hz) on the first CRTC, and a 640x480
    // monitor on the second. Panned, the panel's framebuffers are 8192
    // pixels, a stride beyond the blitter's pitch: its pair runs without a
    // load, said once; the monitor's with it. Each pair removes its
    // framebuffers before the next makes its own.
    ProgramRow pairs = subtest_row(
        "two_pairs", "page-flip-two-pairs", "delayed-flip-vs-panning", {}, 0, "SUCCESS",
        {"  4096x480 0 4096 4104 4136 4200 480 490 492 525 0xa 0x48 132300",
         "delayed-flip-vs-panning on crtc 41, connector 60: PASSED",
         "\\.*could not find requested crtc 45", "delayed-flip-vs-panning on crtc 45, connector 63: PASSED",
         "pitch warnings: 1"});
    pairs.script = counting("--run-subtest delayed-flip-vs-panning", "is beyond the blitter", "pitch warnings");
    pairs.timeout_s = 150;
    pairs.report = [](const nlohmann::json &r) {
        EXPECT_EQ(r["counters"]["framebuffers_added"].get<long>(), 4) << r.dump(2);
        EXPECT_EQ(r["counters"]["framebuffers_peak"].get<long>(), 2) << r.dump(2);
    };
    v.push_back(pairs);
    // The frames of a mode without a refresh rate are counted at its
    // timings' rate: dropped ones fail its pair (TMDS, encoder type 2).
    v.push_back(subtest_row("two_pairs_no_refresh_dropped", "page-flip-two-pairs", "wf_vblank",
                            {"vblank-dropped"}, 3, "FAIL",
                            {"dropped frames, expected 9[0-9][0-9], counted [0-9]+, encoder type 2"}));
    // The whole program where the first pair's mode set is refused (its
    // mode's refresh is above 1000 Hz): every subtest fails there (the panned
    // ones with double-width framebuffers), and each failed pair's
    // framebuffers are removed before the next subtest's pair makes its own.
    ProgramRow refused;
    refused.name = "first_pair_refused";
    refused.program = "page_flip_check";
    refused.machine = "@page-flip-first-refused";
    refused.exit_status = 3;
    refused.script = counting("", "failed to set mode ([0-9]*x480@1190Hz): Invalid argument", "refused");
    refused.lines = {"Subtest plain-flip: FAIL \\([0-9.]+s\\)",
                     "Subtest flip-vs-blocking-wf-vblank: FAIL \\([0-9.]+s\\)", "refused: 19"};
    refused.gpu = Gpu::Clean;
    refused.timeout_s = 120;
    refused.report = [](const nlohmann::json &r) {
        EXPECT_EQ(r["counters"]["framebuffers_added"].get<long>(), 38) << r.dump(2);
        EXPECT_EQ(r["counters"]["framebuffers_peak"].get<long>(), 2) << r.dump(2);
    };
    v.push_back(refused);

    // SIGTERM while a DPMS step has the output off (its vblank event lost,
    // the program waits 30 s for it with the output dark): the exit handler
    // switches it on again.
    {
        ProgramRow r = subtest_row("dpms_restored_after_sigterm", "page-flip", "delayed-wf_vblank-vs-dpms",
                                   {"vblank-event-lost"}, 0, "SUCCESS", {"killed with status 143"});
        r.lines = {"killed with status 143"};
        r.script = "t=$(mktemp); \"$P\" --run-subtest delayed-wf_vblank-vs-dpms >$t 2>&1 & p=$!; i=0; "
                   "while ! grep -q '^\\.' $t && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; "
                   "sleep 1; kill -TERM $p; wait $p; echo \"killed with status $?\"; rm -f $t; exit 0";
        r.report = dpms_on;
        v.push_back(r);
    }

    // The same wait failing on its own, 3 s later, with the output off: it
    // is on again when the program has ended.
    {
        ProgramRow r = subtest_row("dpms_restored_after_failure", "page-flip", "wf_vblank-vs-dpms",
                                   {"vblank-event-lost"}, 1, "FAIL", {"select timed out or error \\(ret 0\\)"});
        r.report = dpms_on;
        v.push_back(r);
    }

    // Every subtest fails, each after its first mode set: the run ends
    // with the program's code, whatever the failed subtests held (in a
    // sanitizer build a record they leaked would end it with the leak
    // checker's status instead).
    {
        ProgramRow r;
        r.name = "every_subtest_fails";
        r.program = "page_flip_check";
        r.machine = "page-flip";
        r.faults = {"getcrtc-wrong-fb"};
        r.exit_status = 99;
        for (const char *s : kSubtests)
            r.results.push_back(std::string(s) + ": FAIL");
        r.lines = {"Failed assertion: fb_is_bound\\(o, o->fb_ids\\[0\\]\\)"};
        r.gpu = Gpu::Clean;
        r.timeout_s = 120;
        v.push_back(r);
    }

    // Standard input that is not a terminal is not watched: /dev/null, read
    // at once, must not end the event waits.
    ProgramRow r = subtest_row("stdin_dev_null", "page-flip", "plain-flip", {}, 0, "SUCCESS",
                               {"plain-flip on crtc 45, connector 60: PASSED"});
    r.script = "exec \"$P\" --run-subtest plain-flip </dev/null";
    v.push_back(r);
    return v;
}

using check::Program;
INSTANTIATE_TEST_SUITE_P(PageFlip, Program, testing::ValuesIn(check::program_rows(rows())),
                         check::program_test_name);

} // namespace
