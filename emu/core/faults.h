// Faults: named misbehaviours of the driver or the hardware, switched on per
// run. Every fault is one row of ZQ70_EMU_FAULTS: its enumerator (so that a
// misspelt fault fails to build), its name, the argument it takes and what it
// breaks (the same text as the fault table of emu/README.md, which a check
// compares with this list).
#ifndef ZQ70_EMU_CORE_FAULTS_H
#define ZQ70_EMU_CORE_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

// What a fault's argument is: none, free text, "LEVEL:TEXT", a count, or a
// number of milliseconds.
enum class FaultArg { None, Text, LevelText, Count, Millis };

// X(enumerator, name, argument, what it breaks)
#define ZQ70_EMU_FAULTS(X)                                                                                             \
	X(KernelWarning, "kernel-warning", Text,                                                                       \
	  "a kernel warning is logged each time a reader seeks to the end of the kernel log, i.e. "                    \
	  "in every subtest's window: results become WARN")                                                            \
	X(KernelMessage, "kernel-message", LevelText,                                                                  \
	  "every GEM_SW_FINISH makes the driver log TEXT at LEVEL (default 4): a program chooses "                     \
	  "when a kernel message of a given level appears")                                                            \
	X(RingStopReadback, "ring-stop-readback", None,                                                                \
	  "`zq70_ring_stop` reads back one more than a nonzero value written: the readback warning "                   \
	  "of the ring-stop control")                                                                                  \
	X(NoMmapVersion, "no-mmap-version", None, "GETPARAM 29 is unknown: no write-combined mappings")                \
	X(UserptrUnsyncOnly, "userptr-unsync-only", None,                                                              \
	  "GEM_USERPTR refused (ENODEV) unless the unsynchronised flag is set")                                        \
	X(NoContextParam, "no-context-param", None, "context get/set parameter refused (EINVAL)")                      \
	X(ContextGetparamRefused, "context-getparam-refused", None,                                                    \
	  "only reading a context parameter is refused (EINVAL): hang injection cannot save the ban "                  \
	  "period, so it must not write one back")                                                                     \
	X(WaitUnknown, "wait-unknown", None,                                                                           \
	  "GEM_WAIT answers ENOTTY, as a kernel without the request: the wait-deadline program skips")                 \
	X(ClientListEndless, "client-list-endless", None,                                                              \
	  "GET_CLIENT answers every index with some other authenticated client: the "                                  \
	  "client-authentication program stops its walk at its bound and fails")                                       \
	X(FreqInvalidAccepted, "freq-invalid-accepted", None,                                                          \
	  "a write of a frequency limit outside [RPn, RP0] succeeds and changes nothing: only the "                    \
	  "check that such writes are refused sees it")                                                                \
	X(MmapGttRefused, "mmap-gtt-refused", Count,                                                                   \
	  "GEM_MMAP_GTT answers ENOMEM once N mappings (0) were granted: a program that writes "                       \
	  "through its GTT mappings must stop at the refusal")                                                         \
	X(NoRtcwake, "no-rtcwake", None,                                                                               \
	  "the machine has no suspend command: `rtcwake` is an empty file that cannot be executed, "                   \
	  "so suspend skips")                                                                                          \
	X(AutosuspendRefused, "autosuspend-refused", None,                                                             \
	  "writes to the GPU's `autosuspend_delay_ms` fail: runtime PM set-up returns false")                          \
	X(DropCachesIgnored, "drop-caches-ignored", None, "drop-caches writes succeed and do nothing")                 \
	X(ClientUnauthenticated, "client-unauthenticated", None,                                                       \
	  "GET_CLIENT reports every client as not authenticated: the client-authentication check "                     \
	  "fails")                                                                                                     \
	X(WaitIgnoresTimeout, "wait-ignores-timeout", None,                                                            \
	  "GEM_WAIT waits until the object is idle and succeeds: the wait-deadline program's overrun "                 \
	  "check fails")                                                                                               \
	X(WaitNoTimeLeft, "wait-no-time-left", None,                                                                   \
	  "a successful GEM_WAIT reports 0 ns left: \"timeout != 0\" fails")                                           \
	X(BusyAlwaysIdle, "busy-always-idle", None,                                                                    \
	  "GEM_BUSY answers idle for busy objects: the \"busy == true\" checks fail")                                  \
	X(SetDomainNoWait, "set-domain-no-wait", None,                                                                 \
	  "GEM_SET_DOMAIN moves the object at once without waiting for the GPU: the blit-race "                        \
	  "programs read or overwrite data too early")                                                                 \
	X(RelocNotApplied, "reloc-not-applied", None,                                                                  \
	  "stale relocations are written back to the caller but not into the batch: blits go to "                      \
	  "address 0 (a GPU fault) and nothing is copied")                                                             \
	X(BlitDropsLastRow, "blit-drops-last-row", None,                                                               \
	  "every 2D blit leaves out its last row: whole-object copies miss their last 4 KiB")                          \
	X(FillWrongColour, "fill-wrong-colour", None, "colour fills write the complement of their colour")             \
	X(CopyIgnoresSrcTiling, "copy-ignores-src-tiling", None, "a copy reads a source flagged tiled as linear")      \
	X(UserptrNotAliased, "userptr-not-aliased", None,                                                              \
	  "GEM_USERPTR makes an object holding a copy of the pages: user-memory programs see no data "                 \
	  "move")                                                                                                      \
	X(CachingNotHonoured, "caching-not-honoured", None,                                                            \
	  "SET_CACHING is accepted and GET_CACHING reports the level, but snooping stays as it was; "                  \
	  "an object set to CACHED that is not really snooped (a machine without a shared cache) "                     \
	  "then gets no copies between its CPU and GPU stores at domain changes: the caching-level "                   \
	  "program reads stale data")                                                                                  \
	X(HangUndetected, "hang-undetected", None,                                                                     \
	  "a hung request is never reset: the hang helper's set-domain blocks forever")                                \
	X(FreqLimitsUnchecked, "freq-limits-unchecked", None,                                                          \
	  "`gt_min/max_freq_mhz` accept values outside [RPn, RP0] (crossing the other limit is still "                 \
	  "refused): the frequency-limits program sees the minimum below RPn")                                         \
	X(FreqCurEscapes, "freq-cur-escapes", None,                                                                    \
	  "`gt_cur_freq_mhz` reads RP0 whatever the limits: pinned to the minimum, the current "                       \
	  "frequency is not the minimum")                                                                              \
	X(FreqReadStall, "freq-read-stall", Millis,                                                                    \
	  "a read of `gt_cur_freq_mhz` while a limit differs from its boot value takes MS ms (2000): "                 \
	  "not a driver fault but a window for a check to signal a program that has the GPU pinned")                   \
	X(Rc6Stuck, "rc6-stuck", None,                                                                                 \
	  "the render C-state residency counters never grow: the residency program finds the GPU "                     \
	  "\"not in RC6 long enough\"")                                                                                \
	X(Rc6FixedGain, "rc6-fixed-gain", Millis,                                                                      \
	  "each read of `rc6_residency_ms` shows MS ms (3000) more than the one before, the deeper states hold "       \
	  "still: the residency a program measures over its window is exactly MS, whatever the window")                \
	X(Rc6WhileBusy, "rc6-while-busy", None,                                                                        \
	  "the residency counters grow while the GPU is busy too (a program that keeps the GPU idle "                  \
	  "cannot see it; `emu.fault.rc6-while-busy` does)")                                                           \
	X(SuspendLosesLinear, "suspend-loses-linear", None,                                                            \
	  "suspend zeroes every untiled object: the suspend program's first canary reads back zeroes")                 \
	X(SuspendScramblesTiled, "suspend-scrambles-tiled", None,                                                      \
	  "resume puts each tiled object's fence one object off, onto the object given an aperture "                   \
	  "mapping after it: that object's contents are permuted by the tile layout and the tiled "                    \
	  "object's aperture view shows its raw tiles; the suspend program's second canary changes "                   \
	  "when the third object is tiled")                                                                            \
	X(ConsoleIoctlsFail, "console-ioctls-fail", None,                                                              \
	  "KDGETMODE and KDSETMODE on `/dev/tty0` fail with EIO: a program that switches the console must fail its "   \
	  "assertion")                                                                                                 \
	X(FlipEventLost, "flip-event-lost", None,                                                                      \
	  "a flip completes but its flip-complete event is never sent: a program waiting for it times out")            \
	X(VblankEventLost, "vblank-event-lost", None,                                                                  \
	  "vblank events are never sent (blocking waits still return): a program waiting for one times out")           \
	X(FlipImmediate, "flip-immediate", None,                                                                       \
	  "a flip completes at once, at the request, with the last vblank's sequence and timestamp: a second flip is " \
	  "not refused with EBUSY and the event's timestamp lies in the past")                                         \
	X(FlipLate, "flip-late", None,                                                                                 \
	  "flips complete one vblank after the one they were due at: a program that checks flip latency sees a frame " \
	  "too many")                                                                                                  \
	X(TimestampWrongClock, "timestamp-wrong-clock", None,                                                          \
	  "vblank and flip timestamps are taken on the other clock than GET_CAP reports (real time for monotonic): "   \
	  "timestamps lie far from the program's clock")                                                               \
	X(TimestampAhead, "timestamp-ahead", Millis,                                                                   \
	  "vblank and flip timestamps carry a time MS ms (5) after their vblank's: an event arrives before the time "  \
	  "it is stamped with")                                                                                        \
	X(CounterResetAtModeset, "counter-reset-at-modeset", None,                                                     \
	  "a modeset or DPMS on sets the CRTC's vblank counter back to 0: sequences go backwards")                     \
	X(TimestampInconsistent, "timestamp-inconsistent", None,                                                       \
	  "flip-complete events carry a timestamp 1 ms after the one vblank events and replies carry for the same "    \
	  "vblank")                                                                                                    \
	X(VblankDropped, "vblank-dropped", Count,                                                                      \
	  "every Nth vblank (20) is missed: the counter skips it and nothing completes at it, so sequences jump by 2 " \
	  "and a program counting frames sees them dropped")                                                           \
	X(AbsoluteWaitEarly, "absolute-wait-early", None,                                                              \
	  "an absolute vblank wait completes one vblank before its target")                                            \
	X(AbsoluteWaitLate, "absolute-wait-late", None,                                                                \
	  "an absolute vblank wait completes one vblank after its target")                                             \
	X(ExpiredWaitBlocks, "expired-wait-blocks", None,                                                              \
	  "an absolute wait for a sequence already passed blocks until the next vblank instead of returning at once")  \
	X(WaitOnOffCrtc, "wait-on-off-crtc", None,                                                                     \
	  "vblank waits and flips on a CRTC that is off or DPMS-off are accepted instead of refused with EINVAL")      \
	X(HighCrtcIgnored, "high-crtc-ignored", None,                                                                  \
	  "the high-CRTC field of a vblank wait is ignored: every wait goes to the first or second CRTC")              \
	X(GetcrtcWrongFb, "getcrtc-wrong-fb", None, "GETCRTC reports framebuffer 0 for a lit CRTC")                    \
	X(SetcrtcIgnoresFb, "setcrtc-ignores-fb", None,                                                                \
	  "SETCRTC with the mode a lit CRTC has keeps scanning out the framebuffer it showed (GETCRTC reports the "    \
	  "new one): the picture and its CRC do not change")                                                           \
	X(CrcConstant, "crc-constant", None,                                                                           \
	  "every pipe CRC line carries the same words whatever the picture: a changed picture gives an equal "         \
	  "CRC")                                                                                                       \
	X(CrcStale, "crc-stale", None,                                                                                 \
	  "each pipe CRC line carries the words of the frame before it: the line of the first frame after a "          \
	  "change shows the old picture")                                                                              \
	X(CrcAllOnes, "crc-all-ones", None,                                                                            \
	  "every pipe CRC word reads 0xffffffff, as a register of a powered-down well reads: the library's null "      \
	  "check warns")                                                                                               \
	X(CrcUnparsable, "crc-unparsable", None,                                                                       \
	  "pipe CRC lines are 54 bytes that do not parse as a frame number and five words: a reader that reads "       \
	  "such lines again waits until its time-out")                                                                 \
	X(ForceIgnored, "force-ignored", None,                                                                         \
	  "writes to a connector's `force` file succeed but the next probe ignores them")                              \
	X(EdidOverrideIgnored, "edid-override-ignored", None,                                                          \
	  "writes to a connector's `edid_override` file succeed but the next probe keeps the connector's own EDID "    \
	  "and modes")                                                                                                 \
	X(RotationIgnored, "rotation-ignored", None,                                                                   \
	  "a plane's rotation property is accepted and reported but the picture is not rotated: the CRC stays "        \
	  "the same after a rotation by 180 degrees")                                                                  \
	X(RpmLeakCrtcOff, "rpm-leak-crtc-off", None,                                                                   \
	  "switching a CRTC off takes a runtime-PM reference and never drops it: the GPU never "                       \
	  "suspends once a screen went dark")                                                                          \
	X(RpmLeakGetconnector, "rpm-leak-getconnector", None,                                                          \
	  "a connector probe (GETCONNECTOR, a connector's `status` or `edid` file) leaks its "                         \
	  "reference: the GPU stays active after the first probe")                                                     \
	X(RpmLeakI2c, "rpm-leak-i2c", None,                                                                            \
	  "an I2C transfer on the GPU's buses leaks its reference: the GPU stays active after the "                    \
	  "first transfer")                                                                                            \
	X(RpmLeakDebugfs, "rpm-leak-debugfs", None,                                                                    \
	  "reading `zq70_gt_registers` leaks its reference: the debugfs walk finds the GPU awake "                     \
	  "after that file")                                                                                           \
	X(RpmLeakEvery, "rpm-leak-every", Count,                                                                       \
	  "every Nth modeset or submission (10) leaks its reference: the stress rounds find the GPU"                   \
	  " awake after the Nth")                                                                                      \
	X(ModesetNoResume, "modeset-no-resume", None,                                                                  \
	  "lighting a CRTC does not resume the GPU and a lit CRTC does not keep it awake: "                            \
	  "runtime_status stays \"suspended\" with a screen on")                                                       \
	X(RuntimeSuspendZeroes, "runtime-suspend-zeroes", None,                                                        \
	  "runtime suspend zeroes every object's backing pages: contents written before the GPU "                      \
	  "suspended read back as zeroes")                                                                             \
	X(SuspendedSubmissionDropped, "suspended-submission-dropped", None,                                            \
	  "a batch submitted while the GPU is runtime-suspended succeeds but is not executed: a "                      \
	  "fill submitted then never lands")                                                                           \
	X(RequestNeverRetired, "request-never-retired", None,                                                          \
	  "once a batch was submitted, an unretired request is counted for ever: the GPU never "                       \
	  "suspends again")                                                                                            \
	X(ResidencyStuck, "residency-stuck", None,                                                                     \
	  "the package C8+ residency counters never move: \"Machine is not reaching PC8+ states\"")                    \
	X(ResidencyWhileLit, "residency-while-lit", None,                                                              \
	  "the package C8+ residency counters also move while a CRTC is lit: \"PC8+ residency "                        \
	  "didn't stop with screen enabled\"")                                                                         \
	X(I2cGarbageSuspended, "i2c-garbage-suspended", None,                                                          \
	  "a transfer on the GPU's I2C buses while it is runtime-suspended answers garbage instead "                   \
	  "of the EDID: fewer valid EDIDs over I2C than the connectors have")                                          \
	X(I2cEdidTwice, "i2c-edid-twice", None,                                                                        \
	  "the first pin bus, which no connector uses, answers with a connector's EDID too: more "                     \
	  "valid EDIDs over I2C than the connectors have")                                                             \
	X(ForcewakeExpires, "forcewake-expires", Millis,                                                               \
	  "a user forcewake hold stops counting MS ms (3000) after it was taken: the GPU suspends "                    \
	  "while the file is still open")                                                                              \
	X(Pc8RegisterLost, "pc8-register-lost", None,                                                                  \
	  "the driver does not restore the buffer translation register 0x64E00 at package C8+ exit:"                   \
	  " the register comparison across PC8+ fails")                                                                \
	X(SuspendedWritesLost, "suspended-writes-lost", None,                                                          \
	  "a PWRITE while the GPU is runtime-suspended succeeds and writes nothing: data written "                     \
	  "then reads back as it was")                                                                                 \
	X(EioAfterLongSuspend, "eio-after-long-suspend", Millis,                                                       \
	  "a submission after the GPU was runtime-suspended for MS ms (3000) or longer fails with "                    \
	  "EIO: the first batch after a long idle spell is refused")                                                   \
	X(EdidBlobRecreated, "edid-blob-recreated", None,                                                              \
	  "each runtime resume makes the connectors' EDID blobs anew under new ids: KMS snapshots "                    \
	  "taken across a suspend differ in \"e1->id == e2->id\"")                                                     \
	X(EarlyCompletion, "early-completion", None,                                                                   \
	  "a request is done at its start and its effects land its cost (at least 1 ms) later: "                       \
	  "readers after a wait see old data")                                                                         \
	X(StateBaseModifyIgnored, "state-base-modify-ignored", None,                                                   \
	  "STATE_BASE_ADDRESS loads no base, as if no modify bit were set: state offsets resolve from address 0, "     \
	  "and every render copy of generations 6 to 8 and every media fill ends in a GPU fault")                      \
	X(NormalisedCoordsIgnored, "normalised-coords-ignored", None,                                                  \
	  "samplers take every coordinate as normalised whatever their coordinate-mode bit: the generation-3 and "     \
	  "generation-7 copies, which sample in texels, sample outside their source (a GPU fault)")                    \
	X(BindingTableSwapped, "binding-table-swapped", None,                                                          \
	  "the 3D pixel shader reads binding-table entry 0 as its source and writes entry 1: a render copy of "        \
	  "generations 6 to 8 writes its source and leaves its destination as it was")                                 \
	X(MediaBlockRowShort, "media-block-row-short", None,                                                           \
	  "each media object fills 15 rows of its 16 x 16 block: a fill leaves every sixteenth row as it was")         \
	X(DrawingRectIgnored, "drawing-rect-ignored", None,                                                            \
	  "3DSTATE_DRAWING_RECTANGLE has no effect: the drawing rectangle stays the single pixel (0, 0), so "          \
	  "a render copy writes at most that pixel")                                                                   \
	X(RequestNeverRetiredFrom, "request-never-retired-from", Count,                                                \
	  "as `request-never-retired`, once N batches (5) were submitted: the quiesce of a program's first "           \
	  "open (one batch on each of four rings) still retires, the program's own first batch does not")              \
	X(Pc8DeierChanged, "pc8-deier-changed", None,                                                                  \
	  "the driver restores the display interrupt enable register 0x4400C at package C8+ exit with its "            \
	  "lowest bit flipped: not a fault but a change that the register comparison across PC8+ records "             \
	  "and must not report")                                                                                       \
	X(Pc8RegisterLostLater, "pc8-register-lost-later", Text,                                                       \
	  "the driver does not restore the register at offset TEXT (0x64E00, one of the registers the image "          \
	  "keeps) at package C8+ exit, from the second time the package leaves C8+ for a lit screen on: a program "    \
	  "whose set-up lit a screen after PC8+ sees the register restored then and lost when it lights one again")    \
	X(SetcrtcOffChecksFb, "setcrtc-off-checks-fb", None,                                                           \
	  "SETCRTC switching a CRTC off (no mode, no connectors) looks its framebuffer id up: an off request with "    \
	  "fb 0xFFFFFFFF fails with ENOENT")                                                                           \
	X(ProbeSuspendedNoModes, "probe-suspended-no-modes", None,                                                     \
	  "a connector probed while the GPU is runtime-suspended reports no modes: KMS snapshots taken across a "      \
	  "suspend differ in \"c1->count_modes == c2->count_modes\"")                                                  \
	X(EdidMissingSuspended, "edid-missing-suspended", None,                                                        \
	  "a connector probed while the GPU is runtime-suspended has no EDID blob: KMS snapshots taken across a "      \
	  "suspend differ in \"e1 && e2\"")                                                                            \
	X(ResumeModeChanged, "resume-mode-changed", Text,                                                              \
	  "a probe reports every connector's first mode with its field TEXT (clock, hdisplay, hsync_start, "           \
	  "hsync_end, htotal, hskew, vdisplay, vsync_start, vsync_end, vtotal, vscan, vrefresh, flags, type; name: "   \
	  "the resume's number appended) one more for each runtime resume so far: KMS snapshots taken across a "      \
	  "suspend differ in \"m1->TEXT == m2->TEXT\"")                                                                \
	X(PropertyAddedAtResume, "property-added-at-resume", None,                                                     \
	  "each runtime resume adds one more property to every connector: KMS snapshots taken across a suspend "       \
	  "differ in \"c1->count_props == c2->count_props\"")                                                          \
	X(EdpNoResume, "edp-no-resume", None,                                                                          \
	  "lighting a CRTC that drives the eDP panel does not resume the GPU and does not keep it awake: "             \
	  "runtime_status stays \"suspended\" with the panel on, other screens are not affected")                      \
	X(PowerWellLeakNonEdp, "power-well-leak-non-edp", None,                                                        \
	  "switching off a CRTC that drove a connector other than eDP keeps its power-well reference: the GPU never "  \
	  "suspends once such a screen went dark")                                                                     \
	X(ResumeRestoresStale, "resume-restores-stale", None,                                                          \
	  "a runtime resume puts back every object's contents as they were at the suspend: CPU writes through a "      \
	  "mapping while the GPU was suspended are lost")                                                              \
	X(RpmLeakMmap, "rpm-leak-mmap", None,                                                                          \
	  "GEM_MMAP and GEM_MMAP_GTT take a runtime-PM reference and never drop it: the GPU stays active after the "   \
	  "first mapping")                                                                                             \
	X(SuspendedPreadZeroes, "suspended-pread-zeroes", None,                                                        \
	  "a PREAD while the GPU is runtime-suspended succeeds and reads zeroes: data read then differs from what "    \
	  "was written")                                                                                               \
	X(RegisterReadNoWakeref, "register-read-no-wakeref", None,                                                     \
	  "the debugfs register files read the registers without a runtime-PM reference: read while the GPU is "       \
	  "suspended, they log a register access while suspended, and results become WARN")                            \
	X(ForcewakeOpenNoWake, "forcewake-open-no-wake", None,                                                         \
	  "opening `zq70_forcewake_user` takes no reference: the GPU stays suspended while the file is open")          \
	X(ForcewakeCloseLeaks, "forcewake-close-leaks", None,                                                          \
	  "closing `zq70_forcewake_user` does not drop its reference: the GPU never suspends again")                   \
	X(BusyDuringResume, "busy-during-resume", Millis,                                                              \
	  "a runtime resume takes MS ms (100) and a SETCRTC during it fails with EBUSY: a screen switched off right "  \
	  "after it was lit is refused")                                                                               \
	X(WalkFileBlocks, "walk-file-blocks", None,                                                                    \
	  "the GPU's debugfs directory has `zq70_events`, whose reads wait for an event that never comes (until a "    \
	  "signal ends them with EINTR): a directory walk without a bound hangs there")                                \
	X(WalkFileStreams, "walk-file-streams", None,                                                                  \
	  "the GPU's debugfs directory has `zq70_stream`, whose every read returns as many bytes as asked: a "         \
	  "directory walk without a bound never gets past it")

// The enumerators number the rows from 0 in list order: KernelWarning is 0, KernelMessage 1,
// RingStopReadback 2, NoMmapVersion 3. That value is the index of the fault in the catalogue, in
// FaultConfig's two arrays and in FaultSet's counters, so no enumerator may be given a value by
// hand. Inserting or moving a row renumbers those after it, and everything that includes this
// header must then be rebuilt. uint8_t leaves room for 256 rows; one more does not compile.
enum class Fault : uint8_t {
// Keeps the enumerator of a row and drops the other three columns; the comma it adds after the
// last row is allowed in an enum. Commas inside a row's texts do no harm because they stand within
// string literals, and adjacent literals count as one macro argument. A row must therefore have
// exactly four arguments: a comma between two pieces of its last text would make a fifth and stop
// the build.
#define ZQ70_EMU_FAULT_ENUM(id, name, arg, what) id,
	// Expands to "KernelWarning, KernelMessage, RingStopReadback, ..." as one logical line, since
	// the list is joined by backslashes; an error in a row may thus be reported here and not at
	// the row. Each line of the list except the last needs its backslash. Without one the macro
	// ends early, and the rows below it become stray text. Two rows with the same enumerator fail
	// to compile here, whereas two rows with the same name string would pass.
	ZQ70_EMU_FAULTS(ZQ70_EMU_FAULT_ENUM)
#undef ZQ70_EMU_FAULT_ENUM
};

// Each row turns into "+1", whatever it contains, so the list counts itself. With three rows the
// sum below would read 0 +1 +1 +1, which is 3. The leading 0 there keeps the expression valid even
// for an empty list. The macro is needed just for that one sum and is undefined right after it,
// which is possible because the constant has its value by then.
#define ZQ70_EMU_FAULT_COUNT(id, name, arg, what) +1
// Has to be a constant expression, because it is the bound of four arrays: the catalogue, the on
// flags, the argument strings and the hit counters. They grow together when a row is added. Valid
// indexes run from 0 to kFaultCount - 1, the value of the last enumerator. The count is kept out
// of the Fault enum, so a switch over Fault has no artificial last case to handle. Being inline,
// it can be defined in this header and included from several source files.
inline constexpr size_t kFaultCount = 0 ZQ70_EMU_FAULTS(ZQ70_EMU_FAULT_COUNT);
#undef ZQ70_EMU_FAULT_COUNT

// An aggregate filled by position in the catalogue, for example {Fault::MmapGttRefused,
// "mmap-gtt-refused", FaultArg::Count, "GEM_MMAP_GTT answers ..."}. The order of the fields must
// stay the same as in the row macro of the catalogue. The compiler would reject an exchange of id
// and arg, but not one of name and what: both are plain character pointers, and lookups would then
// compare names against descriptions.
struct FaultInfo {
	// For catalogue entry i this equals i, because the enum and the table are expanded from the
	// same list. It is the bridge from a name to the arrays: FaultConfig::set() finds the row by
	// name and uses id as its index. For "no-mmap-version" the row found is the fourth, its id is
	// 3, and on[3] and arg[3] are written. Code that asks later with Fault::NoMmapVersion arrives
	// at the same two elements.
	Fault id;
	// The key a user writes, compared character by character: "flip-late" is found, "Flip-Late"
	// and "flip-late " are not. Names must be unique, which the compiler does not enforce; with
	// two equal ones the search stops at the first row and the second could not be switched on by
	// name. It points to a string literal, so it stays valid for the whole run and must not be
	// freed.
	const char *name;
	// Decides what FaultConfig::set() accepts. None refuses any argument, so "flip-late" with "3"
	// is an error. Count takes up to 18 decimal digits, and Millis also demands at most
	// kMaxLatencyMs: 2147483647 passes, 2147483648 is refused. Text and LevelText are stored
	// without a look at their form, so the code that uses them has to deal with odd input. An
	// empty argument passes for every kind. Changing a row's kind also changes the syntax shown in
	// the error message.
	FaultArg arg;
	// Text for people; nothing here is parsed. Values in parentheses such as the 3000 of
	// "rc6-fixed-gain" describe a default but do not set it: the number in effect is the def that
	// the caller passes to FaultSet::number(), so the two have to be changed together. In the list
	// the text is split into adjacent literals, which are joined with nothing between them; the
	// space between two words must be inside one of the pieces.
	const char *what;
};

// The catalogue, in the order of ZQ70_EMU_FAULTS.
extern const FaultInfo kFaultCatalogue[kFaultCount];
// Searches the catalogue from the front and returns a pointer into it, or null when no row has
// exactly this name; the caller must test for null before using the row. An empty name finds
// nothing, as no row has one. The pointer refers to a constant table with static storage, so it
// can be kept and is not to be deleted. The cost is one string comparison per row, which suits
// reading a configuration better than a path run at every request; there the Fault enumerator
// indexes directly.
const FaultInfo *fault_by_name(const std::string &name);
// How the argument is written in the fault table ("", "=TEXT", "=N", ...).
const char *fault_arg_syntax(FaultArg a);

// The faults switched on for a run, with their arguments. A machine
// description and the command line fill it; the model counts injections.
struct FaultConfig {
	// The initialiser makes every flag false, so a newly made configuration switches no fault on;
	// without it the flags of a local object would hold arbitrary values. set() only ever turns a
	// flag on. To switch a fault off again, code has to write the element itself or start from a
	// fresh FaultConfig. The index is the numeric value of the Fault, the same as for arg below.
	bool on[kFaultCount] = {};
	// Holds the text as it was given, not a parsed number; an empty string means that no argument
	// was given and the reader's default applies. Setting a fault twice keeps the last argument:
	// "timestamp-ahead" with "8" and then with "" ends up empty, so the default is back. An empty
	// string does not show that the fault is off, since one switched on without an argument looks
	// the same; that is what the flag is for.
	std::string arg[kFaultCount];
	// Switches NAME on with ARG, checked against the catalogue: false with
	// err naming the fault when the name is unknown or the argument is not
	// of the fault's kind.
	bool set(const std::string &name, const std::string &arg, std::string &err);
};

// The model's view: whether a fault is on, and how often it was injected.
class FaultSet {
      public:
	// Keeps a reference to c and copies nothing, so the configuration must live at least as long
	// as this object; passing a temporary would leave the reference dangling after the statement.
	// It also means that a fault switched on in c later is seen at the next query. Two FaultSets
	// built on one configuration share the switches but count their injections separately.
	// explicit stops a FaultConfig from being converted unnoticed, which would make a second set
	// with counters of its own.
	explicit FaultSet(const FaultConfig &c) : cfg_(c) {}
	// A question without side effects: it leaves the hit counter alone, hence const. It is for
	// places that need to know about a fault before, or without, changing behaviour, such as
	// deciding whether to prepare something for it. Three calls of on() followed by one inject()
	// of a switched-on fault leave hits() at 1. Using on() where the behaviour really changes
	// would leave the count at 0, as if the fault had never struck.
	bool on(Fault f) const { return cfg_.on[idx(f)]; }
	// Tests a fault and counts it as injected when it is on: call it exactly
	// where the fault changes what the model does.
	bool inject(Fault f)
	{
		// Leaves before the counter, so asking about a fault that is off costs one array read and
		// leaves no trace. In a condition, inject() belongs last: in "due && inject(f)" the short
		// circuit skips the call when due is false, whereas "inject(f) && due" would count an
		// injection that then does not take place.
		if (!on(f))
			return false;
		// Counts calls, not effects: two calls for the same event add 2, so code that needs the
		// answer in two places should keep the result in a variable. The argument plays no part
		// here. For "vblank-dropped" with 20, a call at each of 20 vblanks adds 20, while a call
		// made only at the twentieth adds 1, which is the number dropped. The increment is a plain
		// one, so threads that share a FaultSet have to take a common lock around it.
		hits_[idx(f)]++;
		// By now the injection is on record, so the caller has to go through with the
		// misbehaviour; returning or failing for another reason first would make the count too
		// high.
		return true;
	}
	// Returns the stored string itself, not a copy. The reference stays usable as long as the
	// configuration does, and its content changes if set() is called again for the same fault. The
	// result is empty both for a fault that is off and for one switched on without an argument, so
	// test on() or inject() first and supply the default at the call. A LevelText argument comes
	// back whole, with its level still in front; splitting it is up to the caller.
	const std::string &arg(Fault f) const { return cfg_.arg[idx(f)]; }
	// A Count or Millis argument, or def when none was given.
	uint64_t number(Fault f, uint64_t def) const;
	// The number of times inject() returned true for f on this object. Zero has two possible
	// meanings: the fault is off, or it is on but the run never came to the place where it would
	// act. Combined with on() this tells them apart: on(f) true with hits(f) at 0 means that the
	// run did not exercise the fault, so its outcome says nothing about it.
	uint64_t hits(Fault f) const { return hits_[idx(f)]; }

      private:
	// The one place in this class where a Fault becomes an index; a scoped enum does not convert
	// by itself, so the cast is required. idx(Fault::NoMmapVersion) is 3. There is no range check,
	// and for the named enumerators none is needed, since the count comes from the same list and
	// is one more than the last of them. A Fault made by casting an arbitrary number has no such
	// guarantee and could index past the end of the arrays.
	static size_t idx(Fault f) { return static_cast<size_t>(f); }
	// Const, so the model can read the switches but not change them through this object. A
	// reference member cannot be bound again, which is why a FaultSet can be copy-constructed but
	// not assigned. A copy refers to the same configuration and takes over the counters as they
	// are at that moment; from then on the two count apart. Pass a FaultSet by reference,
	// therefore, or injections made through the copy will be missing from the original's totals.
	const FaultConfig &cfg_;
	// One counter per fault, zeroed at construction by the initialiser and afterwards changed only
	// by inject(). No method resets them, so counts cover the whole life of the object; a part of
	// a run is measured as a difference, for instance 7 after minus 4 before gives 3 injections.
	// They live here and not in FaultConfig, which lets the configuration stay const while the
	// model runs.
	uint64_t hits_[kFaultCount] = {};
};

} // namespace emu

#endif
