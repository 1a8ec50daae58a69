// The display helpers and the pipe-CRC capture driven one scenario (subtest)
// at a time, on the emulated machine, for kms_checks to judge what they
// printed, how they ended and what the machine was left with.
//
// The program stands in front of ioctl and write (ioctl_hook.h), so that a
// scenario can make the console switch deliver a signal while the library
// holds its exit handlers off (FX_SIGTERM_AT_GRAPHICS), and make writes to
// the files whose path contains FX_SHORT_WRITE report one byte less than
// they wrote. It also counts the vertical-blank waits the library makes and
// the planes it reads, so that a scenario can show how many a commit waited
// for and where the display's initialisation stopped.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include "drmtest.h"
#include "ioctl_hook.h"
#include "vrk_core.h"
#include "vrk_debugfs.h"
#include "vrk_fb.h"
#include "vrk_kms.h"

// The vertical-blank waits since the last print_waits(), the last one's
// request, and the planes read since the start.
int vblank_waits;
// These two keep their values after print_waits() has zeroed the count, so they mean something
// only while vblank_waits is above zero.
unsigned int last_wait_type, last_wait_sequence;
int planes_read;
// Starts at 0, which is no valid KMS object id, so the first plane requested is counted.
unsigned int last_plane_read;

// Looks at each request before passing it on, so a call the kernel then refuses is counted too,
// and the signal is raised before the console switch itself takes place.
int hooked_ioctl(int fd, unsigned long request, void *arg)
{
    // KDSETMODE carries the mode in the argument itself, not behind a pointer, so arg is compared
    // as a number and must not be dereferenced here.
    if (request == KDSETMODE && (unsigned long)arg == KD_GRAPHICS &&
        getenv("FX_SIGTERM_AT_GRAPHICS"))
        kill(getpid(), SIGTERM);
    if (request == DRM_IOCTL_WAIT_VBLANK) {
        const union drm_wait_vblank *w = (const union drm_wait_vblank *)arg;

        vblank_waits++;
        // The request has to be copied before the call goes on: request and reply share one union,
        // and the kernel writes the reply over it.
        last_wait_type = w->request.type;
        last_wait_sequence = w->request.sequence;
    }
    // libdrm asks for a plane twice, its formats the second time.
    if (request == DRM_IOCTL_MODE_GETPLANE &&
        ((const struct drm_mode_get_plane *)arg)->plane_id != last_plane_read) {
        // Comparing with the previous id alone folds repeats that follow each other. Requests for
        // planes 31, 31, 32, 32, 31 would count as three, not two.
        last_plane_read = ((const struct drm_mode_get_plane *)arg)->plane_id;
        planes_read++;
    }

    return next_ioctl(fd, request, arg);
}

// "WHAT waits N", and the request of the last one ("type T sequence S").
void print_waits(const char *what)
{
    printf("%s waits %d", what, vblank_waits);
    // With no wait in this period the stored request would be that of an earlier one, so it is
    // left out and the line ends after the 0.
    if (vblank_waits)
        printf(" type 0x%x sequence %u", last_wait_type, last_wait_sequence);
    printf("\n");
    // Starting again from zero makes each printed count cover just the commits since the previous
    // call, so a scenario prints the waits of its set-up before the step it wants to measure.
    vblank_waits = 0;
}

// Takes the place of the C library's write for the program by having the same unmangled name,
// hence the extern "C". The bytes go out in full through the real function and just the reported
// count changes.
extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    using write_fn = ssize_t (*)(int, const void *, size_t);
    // RTLD_NEXT looks for the next definition of the name after this one. A plain call to write
    // would come back here and recurse. The static makes the lookup happen once, on the first
    // call.
    static write_fn real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    const char *shorten = getenv("FX_SHORT_WRITE");
    ssize_t ret = real(fd, buf, count);
    char link[64], path[256];

    if (!shorten || ret <= 0)
        return ret;
    // The /proc/self/fd entry is a symbolic link to the open file, which gives the path to match
    // when nothing but a descriptor is known.
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink does not terminate what it stores, so one byte of path is kept back for the
    // terminator that is added before strstr reads it.
    ssize_t n = readlink(link, path, sizeof(path) - 1);
    if (n <= 0)
        return ret;
    path[n] = '\0';
    // A 4-byte write to a matching file is reported as 3. Errors and empty writes have returned
    // earlier, so the result here cannot fall below 0 and look like a failure.
    return strstr(path, shorten) ? ret - 1 : ret;
}

namespace {

// ---- Pure helpers ----------------------------------------------------------

void print_names()
{
    // Starting at -1 asks the lookup for a value below the first index as well, so the output also
    // shows what it answers for numbers that are no connector type.
    for (int t = -1; t <= 15; t++)
        printf("connector %d %s\n", t, kmstest_connector_type_str(t));
    for (int t = 0; t <= 4; t++)
        printf("status %d %s\n", t, kmstest_connector_status_str(t));
    for (int t = -1; t <= 5; t++)
        printf("encoder %d %s\n", t, kmstest_encoder_type_str(t));
    for (int p = -1; p <= 3; p++)
        printf("pipe %d %s\n", p, kmstest_pipe_name((enum pipe)p));
    // Stays within 0 to 3, unlike the loops above: the plane names for 4 and -1 are asked for in
    // subtests of their own.
    for (int p = 0; p <= 3; p++)
        printf("plane %d %s\n", p, kmstest_plane_name((enum vrk_plane)p));
}

// Builds a mode whose timings follow from its size, so the numbers in a dump can be checked by
// hand: 640x480 gives hsync 650 to 660 and htotal 670, vsync 481 to 482 and vtotal 483. Refresh
// and clock stay the same whatever the size.
drmModeModeInfo make_mode(const char *name, int w, int h, uint32_t type, uint32_t flags)
{
    drmModeModeInfo m;

    memset(&m, 0, sizeof(m));
    // The name field has a fixed size, and snprintf cuts a longer name and still terminates it.
    snprintf(m.name, sizeof(m.name), "%s", name);
    m.hdisplay = w;
    m.hsync_start = w + 10;
    m.hsync_end = w + 20;
    m.htotal = w + 30;
    m.vdisplay = h;
    m.vsync_start = h + 1;
    m.vsync_end = h + 2;
    m.vtotal = h + 3;
    m.vrefresh = 60;
    m.clock = 1000;
    m.type = type;
    m.flags = flags;
    return m;
}

// Asks for the default mode of a connector made up on the stack, with -1 as the device. The one
// preferred mode is last in the list, so lowering count_modes to 2 hides it without changing the
// array, and 0 leaves nothing to choose from.
void default_modes()
{
    drmModeModeInfo modes[3] = {
        make_mode("first", 640, 480, 0, 0),
        make_mode("second", 800, 600, 0, 0),
        make_mode("third", 1024, 768, DRM_MODE_TYPE_PREFERRED, 0),
    };
    drmModeConnector c;
    drmModeModeInfo m;

    memset(&c, 0, sizeof(c));
    c.connector_id = 7;
    c.modes = modes;

    c.count_modes = 3;
    // The argument m.name is only an address, and printf reads the text behind it after the call
    // in the same argument list has returned, so the name printed is the one just filled in.
    printf("preferred third %d %s\n", kmstest_get_connector_default_mode(-1, &c, &m), m.name);
    c.count_modes = 2;
    printf("none preferred %d %s\n", kmstest_get_connector_default_mode(-1, &c, &m), m.name);
    c.count_modes = 0;
    // The name is not printed here, since with no mode to copy m may still hold the result of the
    // call before.
    printf("no modes %d\n", kmstest_get_connector_default_mode(-1, &c, &m));
}

void dump_modes()
{
    drmModeModeInfo plain = make_mode("1024x768", 1024, 768, 0x48, 0x5);
    drmModeModeInfo tb = make_mode("1920x1080", 1920, 1080, 0x40, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM);
    drmModeModeInfo fp = make_mode("1280x720", 1280, 720, 0x40, DRM_MODE_FLAG_3D_FRAME_PACKING);
    // The 3D layout is a number stored from bit 14 of the flags up. The highest layout drm_mode.h
    // defines is 8, side by side (half), so 9 is one that has no name.
    drmModeModeInfo bad = make_mode("odd", 640, 480, 0x40, 9 << 14);

    kmstest_dump_mode(&plain);
    kmstest_dump_mode(&tb);
    kmstest_dump_mode(&fp);
    kmstest_dump_mode(&bad);
}

// A base EDID block with a valid checksum and `extensions` in byte 126.
void make_edid(unsigned char *edid, size_t length, int extensions)
{
    unsigned char sum = 0;

    // Clears just length bytes, while the steps below write up to byte 127 whatever the length.
    // The caller's buffer must therefore hold at least 128 bytes, even for a length of 127.
    memset(edid, 0, length);
    for (int i = 0; i < 8; i++)
        edid[i] = (i == 0 || i == 7) ? 0x00 : 0xff;
    edid[8] = 0x12;
    edid[126] = (unsigned char)extensions;
    for (int i = 0; i < 127; i++)
        sum += edid[i];
    // Makes the 128 bytes add up to 0 modulo 256. With no extensions the header gives 6 * 255 =
    // 1530, which is 250 in a byte, and 0x12 brings it to 12, so the checksum is 244. A sum of 0
    // gives 256, which the cast turns back into 0.
    edid[127] = (unsigned char)(256 - sum);
    // Fills what follows the base block with its own offsets, so that a copy which is shifted or
    // cut shows up in the comparison. These blocks get no checksum: bytes 128 to 255 add up to 192
    // modulo 256.
    for (size_t b = 128; b < length; b++)
        edid[b] = (unsigned char)b;
}

// The checksum byte is part of the sum, so a block with a valid checksum gives 0. The caller must
// have 128 readable bytes at block.
unsigned block_sum(const unsigned char *block)
{
    unsigned sum = 0;

    for (int i = 0; i < 128; i++)
        sum += block[i];
    return sum & 0xff;
}

// Prints what the library made of the EDID instead of asserting on it. The input must fit the
// 512-byte buffer, and the reading of the added block takes it to start at offset length in the
// result.
void edid_3d(size_t length, int extensions)
{
    unsigned char edid[512];
    unsigned char *out = NULL;
    size_t out_len = 0;

    make_edid(edid, length, extensions);
    kmstest_edid_add_3d(edid, length, &out, &out_len);

    // Bytes 126 and 127, the extension count and the checksum, are left out of the comparison
    // because adding a block changes both. The subtraction is unsigned, so a length below 128 must
    // not get as far as this line.
    printf("length %zu count %d base-sum %u same-prefix %d\n", out_len, out[126],
           block_sum(out), memcmp(out, edid, 126) == 0 && memcmp(out + 128, edid + 128,
                                                               length - 128) == 0);
    // Starts after the base block, whose sum is already printed, and takes in the blocks copied
    // from the input as well as the added one.
    for (size_t b = 128; b < out_len; b += 128)
        printf("block %zu sum %u\n", b, block_sum(out + b));
    printf("cea");
    // The added block is shown in three parts that cover its 128 bytes: 21 printed as they are,
    // 106 (21 to 126) reduced to whether all are zero, and the checksum in byte 127.
    for (int i = 0; i < 21; i++)
        printf(" %02x", out[length + i]);
    printf(" rest-zero %d checksum %02x\n",
           [&] {
               for (int i = 21; i < 127; i++)
                   if (out[length + i])
                       return 0;
               return 1;
           }(),
           out[length + 127]);
    // The result belongs to the caller, who releases it with free().
    free(out);
}

void print_crc(const char *what, vrk_crc_t *crc)
{
    char *s = vrk_crc_to_string(crc);

    // The frame is printed apart from the words, so two samples of the same picture from different
    // frames differ just in that field. The string is allocated for the caller, hence the free
    // below.
    printf("%s frame %u words %s\n", what, crc->frame, s);
    free(s);
}

void crc_helpers()
{
    // The initialisers give the frame, the number of words in use and then five words. Against a,
    // the sample b differs in the frame alone, c in the last word alone and four in the count
    // alone, so each comparison below tests one field.
    vrk_crc_t zero = {7, 5, {0, 0, 0, 0, 0}};
    vrk_crc_t ones = {7, 5, {0, 0xffffffff, 0xffffffff, 0, 0}};
    vrk_crc_t a = {1, 5, {1, 2, 3, 4, 5}};
    vrk_crc_t b = {2, 5, {1, 2, 3, 4, 5}};
    vrk_crc_t c = {1, 5, {1, 2, 3, 4, 6}};
    vrk_crc_t four = {1, 4, {1, 2, 3, 4, 5}};
    // With a count of 0 the words are not part of the sample. That none and none2 hold different
    // ones shows whether a comparison looks at words beyond the count.
    vrk_crc_t none = {1, 0, {1, 2, 3, 4, 5}};
    vrk_crc_t none2 = {1, 0, {9, 9, 9, 9, 9}};

    printf("null zero %d\n", vrk_crc_is_null(&zero));
    printf("null none %d\n", vrk_crc_is_null(&none));
    printf("null a %d\n", vrk_crc_is_null(&a));
    // Sends out the lines so far, so that they are not lost with the buffer should the next call
    // end the process.
    fflush(stdout);
    printf("null ones %d\n", vrk_crc_is_null(&ones));
    printf("equal frames differ %d\n", vrk_crc_equal(&a, &b));
    printf("equal word differs %d\n", vrk_crc_equal(&a, &c));
    printf("equal count differs %d\n", vrk_crc_equal(&a, &four));
    printf("equal no words %d\n", vrk_crc_equal(&none, &none2));
    print_crc("a", &a);
}

// ---- CRC lines from a file ---------------------------------------------------

char stream_path[64];
// The capture over the file, kept where a failed read's long jump cannot lose it.
vrk_pipe_crc_t *stream_crc;

// A capture over a file holding the lines given (each written as it is;
// CRC lines are 54 bytes with their line end), with a control file that
// takes every command.
vrk_pipe_crc_t *stream_capture(const char *const *lines, int n)
{
    // Zeroed memory, so that fields not set below start as 0 or null. The capture is filled in by
    // hand here instead of through vrk_pipe_crc_new, which would need a kernel with CRC support.
    vrk_pipe_crc_t *pipe_crc = (vrk_pipe_crc_t *)calloc(1, sizeof(*pipe_crc));
    int fd;

    // What a scenario before this one left behind by failing.
    free(stream_crc);

    snprintf(stream_path, sizeof(stream_path), "/tmp/fx_kms_crc_XXXXXX");
    // mkstemp replaces the six X's in stream_path with the name it made, which is why the path
    // lives in an array that can be written and is formatted afresh for each capture.
    fd = mkstemp(stream_path);
    vrk_assert(fd >= 0);
    for (int i = 0; i < n; i++)
        vrk_assert(write(fd, lines[i], strlen(lines[i])) == (ssize_t)strlen(lines[i]));
    close(fd);

    // Opened again by its path to get a read-only descriptor that starts at offset 0. This must
    // come before the unlink, after which the path no longer leads to the file.
    pipe_crc->crc_fd = open(stream_path, O_RDONLY);
    // The open descriptor keeps the contents readable, and with the name gone nothing stays in
    // /tmp even when the scenario ends in a failed assertion.
    unlink(stream_path);
    pipe_crc->ctl_fd = open("/dev/null", O_WRONLY);
    // A line is 8 characters of frame number, five words of a space and 8 digits, and the line
    // end: 8 + 5 * 9 + 1 = 54. The buffer length is one byte more, and both have to change
    // together with the line format.
    pipe_crc->line_len = 54;
    pipe_crc->buffer_len = 55;
    pipe_crc->pipe = PIPE_A;
    pipe_crc->source = ZELTO_PIPE_CRC_SOURCE_AUTO;
    stream_crc = pipe_crc;
    return pipe_crc;
}

#define GOOD1 "       1 00000011 00000012 00000013 00000014 00000015\n"
#define GOOD2 "       2 00000021 00000022 00000023 00000024 00000025\n"
#define GOOD3 "       3 00000031 00000032 00000033 00000034 00000035\n"
#define ZEROS "       4 00000000 00000000 00000000 00000000 00000000\n"
// As long as a good line, 54 bytes with its end, so reading in steps of one line stays aligned
// after it and the following lines can still be parsed.
#define BAD "frame 5 is not a number, and this line does not parse\n"
// The frame and the first word are good and the second word is not hexadecimal, so a parser has
// already stored some values by the time it fails.
#define PARTIAL "       6 00000061 zz000062 00000063 00000064 00000065\n"
#define SHORT "       7 00000071 00000072 00000073 00000074 0000075\n"

void crc_stream_reread()
{
    const char *const lines[] = {GOOD1, BAD, GOOD2, GOOD3, GOOD1};
    vrk_pipe_crc_t *pipe_crc = stream_capture(lines, 5);
    vrk_crc_t *crcs = NULL;

    vrk_pipe_crc_get_crcs(pipe_crc, 3, &crcs);
    for (int i = 0; i < 3; i++)
        print_crc("sample", &crcs[i]);
    // The offset tells how many lines were consumed. Three samples with the unparsable line
    // skipped take four lines, 4 * 54 = 216 bytes, and leave the fifth unread.
    printf("offset %ld\n", (long)lseek(pipe_crc->crc_fd, 0, SEEK_CUR));
    free(crcs);
    vrk_pipe_crc_free(pipe_crc);
    // The capture has just been freed. Clearing the pointer keeps the next stream_capture(), which
    // frees whatever is left in it, from freeing it a second time.
    stream_crc = NULL;
}

// Reads n_crcs samples from a file that repeats one line count times. The array of lines limits
// count to 32. With n_crcs at 0 the reader is asked for nothing, and crcs starts as NULL so that
// the free is valid whatever was stored.
void crc_stream_of(const char *line, int count, int n_crcs)
{
    const char *lines[32];

    for (int i = 0; i < count; i++)
        lines[i] = line;
    vrk_pipe_crc_t *pipe_crc = stream_capture(lines, count);
    vrk_crc_t *crcs = NULL;

    vrk_pipe_crc_get_crcs(pipe_crc, n_crcs, &crcs);
    printf("read %d\n", n_crcs);
    free(crcs);
    vrk_pipe_crc_free(pipe_crc);
    stream_crc = NULL;
}

// n_bad lines that do not parse, then one that does.
void crc_stream_bad_then_good(int n_bad)
{
    // The good line needs a slot after the bad ones, so n_bad can be at most 15.
    const char *lines[16];

    for (int i = 0; i < n_bad; i++)
        lines[i] = BAD;
    lines[n_bad] = GOOD1;
    vrk_pipe_crc_t *c = stream_capture(lines, n_bad + 1);
    vrk_crc_t *crcs = NULL;

    vrk_pipe_crc_get_crcs(c, 1, &crcs);
    // The frame shows that the good line was reached: GOOD1 carries frame 1.
    print_crc("sample", &crcs[0]);
    free(crcs);
    vrk_pipe_crc_free(c);
    stream_crc = NULL;
}

void crc_collect_from(const char *const *lines, int n)
{
    vrk_pipe_crc_t *pipe_crc = stream_capture(lines, n);
    vrk_crc_t crc;

    // A pattern instead of stack leftovers, so that a field the call leaves unwritten prints the
    // same recognisable value on each run.
    memset(&crc, 0x5a, sizeof(crc));
    vrk_pipe_crc_collect_crc(pipe_crc, &crc);
    print_crc("collected", &crc);
    vrk_pipe_crc_free(pipe_crc);
    stream_crc = NULL;
}

// ---- Console ---------------------------------------------------------------

// ---- The display -----------------------------------------------------------

int drm_fd = -1;
vrk_display_t display;
// Records a scenario holds while a library call may fail it, kept where the
// leak check at exit finds them (volatile: never read, yet not dropped).
drmModeRes *volatile held_res;
drmModeConnector *volatile held_connector;
unsigned char *volatile held_edid;
// make_fb() hands out the slots in order and none is given back, so one run of the program can
// make at most eight framebuffers.
struct kmstest_fb fbs[8];
int n_fbs;

const char *slot_kind(vrk_plane_t *p)
{
    if (p->is_primary)
        return "primary";
    if (p->is_cursor)
        return "cursor";
    return "overlay";
}

void print_display(vrk_display_t *d)
{
    printf("pipes %d universal %d outputs %d\n", vrk_display_get_n_pipes(d),
           d->has_universal_planes, d->n_outputs);
    for (int i = 0; i < d->n_pipes; i++) {
        vrk_pipe_t *pipe = &d->pipes[i];

        printf("pipe %s planes %d:", kmstest_pipe_name(pipe->pipe), pipe->n_planes);
        // A slot without a kernel plane behind it is marked as modelled. Such a slot must not be
        // given to print_plane(), which reads the kernel's plane id.
        for (int j = 0; j < pipe->n_planes; j++)
            printf(" %d=%s%s", pipe->planes[j].index, slot_kind(&pipe->planes[j]),
                   pipe->planes[j].drm_plane ? "" : "(modelled)");
        printf("\n");
    }
    for (int i = 0; i < d->n_outputs; i++) {
        vrk_output_t *o = &d->outputs[i];

        printf("output %s valid %d", vrk_output_name(o), o->valid);
        // Pipe, CRTC and mode are printed just for a valid output, since the configuration of an
        // invalid one is not there to be read.
        if (o->valid)
            printf(" pipe %s crtc %d mode %dx%d", kmstest_pipe_name((enum pipe)o->config.pipe),
                   o->config.crtc_idx, vrk_output_get_mode(o)->hdisplay,
                   vrk_output_get_mode(o)->vdisplay);
        printf("\n");
    }
}

// Fills the drm_fd and display that the helpers below read, so a scenario has to call it before
// valid_output(), make_fb() or show().
void open_display()
{
    drm_fd = drm_open_any_master();
    vrk_display_init(&display, drm_fd);
}

vrk_output_t *valid_output(int nth)
{
    // The && makes nth count down on valid outputs alone. With outputs valid, invalid, valid and
    // nth 1, the first lowers nth to 0, the second leaves it and the third is returned.
    for (int i = 0; i < display.n_outputs; i++)
        if (display.outputs[i].valid && nth-- == 0)
            return &display.outputs[i];
    // A machine with too few connected outputs makes the scenario a skip, not a failure, so
    // callers can use the result without testing it for NULL.
    vrk_require_f(false, "not enough connected outputs\n");
    return NULL;
}

vrk_output_t *invalid_output()
{
    for (int i = 0; i < display.n_outputs; i++)
        if (!display.outputs[i].valid)
            return &display.outputs[i];
    vrk_require_f(false, "no disconnected output\n");
    return NULL;
}

// A framebuffer of one colour, with a white square at (x, y) when x >= 0.
struct kmstest_fb *make_fb(int w, int h, double r, double g, double b, int x = -1, int y = -1)
{
    struct kmstest_fb *fb = &fbs[n_fbs++];
    cairo_t *cr;

    vrk_assert(kmstest_create_fb(drm_fd, w, h, 32, 24, false, fb));
    cr = kmstest_get_cairo_ctx(drm_fd, fb);
    // The background covers the whole framebuffer, so it has to be painted before the square.
    // Without x the default of -1 leaves the square out.
    kmstest_paint_color(cr, 0, 0, w, h, r, g, b);
    if (x >= 0)
        kmstest_paint_color(cr, x, y, 16, 16, 1, 1, 1);
    cairo_destroy(cr);
    return fb;
}

struct kmstest_fb *mode_fb(vrk_output_t *output, double r, double g, double b)
{
    drmModeModeInfo *mode = vrk_output_get_mode(output);

    return make_fb(mode->hdisplay, mode->vdisplay, r, g, b);
}

// What the kernel shows on the output's CRTC.
void print_crtc(vrk_output_t *output)
{
    // Asks the kernel afresh instead of printing what the display structure holds, so the two can
    // be compared. The output must have a CRTC bound to it.
    drmModeCrtc *crtc = drmModeGetCrtc(drm_fd, output->config.crtc->crtc_id);

    vrk_assert(crtc);
    printf("crtc %u fb %u at %u,%u mode_valid %d\n", crtc->crtc_id, crtc->buffer_id, crtc->x,
           crtc->y, crtc->mode_valid);
    drmModeFreeCrtc(crtc);
}

void print_plane(vrk_plane_t *plane)
{
    drmModePlane *p = drmModeGetPlane(drm_fd, plane->drm_plane->plane_id);

    vrk_assert(p);
    printf("plane %u fb %u crtc %u\n", p->plane_id, p->fb_id, p->crtc_id);
    drmModeFreePlane(p);
}

// The output's primary showing fb, committed.
void show(vrk_output_t *output, struct kmstest_fb *fb)
{
    vrk_plane_set_fb(vrk_output_get_plane(output, VRK_PLANE_PRIMARY), fb);
    // The commit covers the whole display, so changes still pending on other planes and outputs go
    // out with it.
    vrk_display_commit(&display);
}

// An overlay plane of the output's pipe, or a skip.
vrk_plane_t *overlay(vrk_output_t *output)
{
    // On a pipe with just a primary and a cursor this slot can turn out to be the cursor, which is
    // why the kind is tested before the plane is used as an overlay.
    vrk_plane_t *p = vrk_output_get_plane(output, VRK_PLANE_2);

    vrk_require_f(!p->is_cursor, "no overlay plane\n");
    return p;
}

// The display open, its first valid output showing a framebuffer of one
// colour, committed.
vrk_output_t *open_showing(double r, double g, double b)
{
    open_display();
    vrk_output_t *output = valid_output(0);

    show(output, mode_fb(output, r, g, b));
    return output;
}

// An overlay plane of the output's pipe that can rotate, or a skip.
vrk_plane_t *rotating_overlay(vrk_output_t *output)
{
    vrk_plane_t *plane = overlay(output);

    // A zero property id means the plane has no rotation property, and the scenario is then
    // skipped.
    vrk_require_f(plane->rotation_property, "the overlay cannot rotate\n");
    return plane;
}

// Over the first output showing blue, an overlay given a small red
// framebuffer and a turn by 90 degrees, neither committed yet.
vrk_plane_t *overlay_turned_90()
{
    vrk_output_t *output = open_showing(0, 0, 1);
    vrk_plane_t *plane = rotating_overlay(output);

    vrk_plane_set_fb(plane, make_fb(64, 64, 1, 0, 0));
    vrk_plane_set_rotation(plane, VRK_ROTATION_90);
    return plane;
}

// ---- CRCs on the machine ---------------------------------------------------

vrk_pipe_crc_t *pipe_crc;

void crc_setup(vrk_output_t *output)
{
    vrk_require_pipe_crc();
    // Takes the pipe the output is bound to at this moment, so the output has to be committed
    // first and must not change pipe while the capture is in use.
    pipe_crc = vrk_pipe_crc_new((enum pipe)output->config.pipe, ZELTO_PIPE_CRC_SOURCE_AUTO);
    vrk_require_f(pipe_crc, "the pipe refuses the source\n");
}

// The end of a scenario on the machine's CRCs: the capture freed, the
// display closed.
void crc_done()
{
    // Freed while the display is still up, before vrk_display_fini() gives up the outputs and
    // pipes.
    vrk_pipe_crc_free(pipe_crc);
    vrk_display_fini(&display);
}

void collect(vrk_crc_t *crc, const char *what)
{
    vrk_pipe_crc_collect_crc(pipe_crc, crc);
    print_crc(what, crc);
}

// The picture after `change` differs from the one before, and the picture
// before is the same when captured twice.
#define EXPECT_CRC_CHANGE(output, change)                                                          \
    do {                                                                                           \
        vrk_crc_t before, again, after;                                                            \
        crc_setup(output);                                                                         \
        collect(&before, "before");                                                                \
        collect(&again, "again");                                                                  \
        vrk_assert(vrk_crc_equal(&before, &again));                                                \
        change;                                                                                    \
        collect(&after, "after");                                                                  \
        vrk_assert(!vrk_crc_equal(&before, &after));                                               \
    } while (0)

// ---- Connectors ------------------------------------------------------------

drmModeConnector *connector_of_type(int type)
{
    drmModeRes *res = drmModeGetResources(drm_fd);

    vrk_assert(res);
    for (int i = 0; i < res->count_connectors; i++) {
        drmModeConnector *c = drmModeGetConnector(drm_fd, res->connectors[i]);

        // The connector is returned without being freed and belongs to the caller. The list of
        // resources is released on both ways out, and before the skip below, which does not come
        // back here.
        if (c && (int)c->connector_type == type) {
            drmModeFreeResources(res);
            return c;
        }
        // Also reached with a null connector when the query failed, which drmModeFreeConnector
        // accepts.
        drmModeFreeConnector(c);
    }
    drmModeFreeResources(res);
    vrk_require_f(false, "no %s connector\n", kmstest_connector_type_str(type));
    return NULL;
}

void print_connector(uint32_t id)
{
    // A connector record is a snapshot, so it is fetched again by id: this is how the effect of
    // forcing a state or an EDID becomes visible between two calls.
    drmModeConnector *c = drmModeGetConnector(drm_fd, id);
    drmModePropertyBlobPtr blob = NULL;
    uint64_t edid_id = 0;
    int stereo = 0;

    vrk_assert(c);
    // A connector can have the EDID property with the value 0, meaning no blob. The blob then
    // stays NULL and the length is printed as 0.
    if (kmstest_get_property(drm_fd, id, DRM_MODE_OBJECT_CONNECTOR, "EDID", NULL, &edid_id, NULL) &&
        edid_id)
        blob = drmModeGetPropertyBlob(drm_fd, (uint32_t)edid_id);
    for (int i = 0; i < c->count_modes; i++)
        if (c->modes[i].flags & DRM_MODE_FLAG_3D_MASK)
            stereo++;
    printf("connector %s-%d %s modes %d stereo %d edid %u\n",
           kmstest_connector_type_str(c->connector_type), c->connector_type_id,
           kmstest_connector_status_str(c->connection), c->count_modes, stereo,
           blob ? blob->length : 0);
    drmModeFreePropertyBlob(blob);
    drmModeFreeConnector(c);
}

} // namespace

// No fixture sets things up for these subtests: each opens what it needs. They share drm_fd,
// display, fbs and pipe_crc, so a new subtest must fill these itself before it calls a helper that
// reads them.
vrk_main
{
    // ---- Name tables and mode helpers ----

    vrk_subtest("names")
        print_names();

    vrk_subtest("plane-name-invalid")
        printf("%s\n", kmstest_plane_name((enum vrk_plane)4));

    vrk_subtest("plane-name-negative")
        printf("%s\n", kmstest_plane_name((enum vrk_plane)-1));

    vrk_subtest("default-mode")
        default_modes();

    vrk_subtest("dump-mode")
        dump_modes();

    // ---- EDID ----

    vrk_subtest("edid-3d")
    {
        edid_3d(128, 0);
        edid_3d(256, 1);
        // The extension count is one byte, so 254 is the highest value from which one more block
        // can still be counted. The claimed blocks are not in the data, which is just the 128-byte
        // base.
        edid_3d(128, 254);
    }

    vrk_subtest("edid-3d-no-out")
    {
        unsigned char edid[128];

        make_edid(edid, 128, 0);
        kmstest_edid_add_3d(edid, 128, NULL, NULL);
    }

    vrk_subtest("edid-3d-short")
        edid_3d(127, 0);

    vrk_subtest("edid-3d-unaligned")
        edid_3d(200, 0);

    vrk_subtest("edid-3d-count-full")
        edid_3d(128, 255);

    // ---- CRC samples and lines ----

    vrk_subtest("crc-helpers")
        crc_helpers();

    vrk_subtest("crc-to-string-four-words")
    {
        vrk_crc_t four = {1, 4, {1, 2, 3, 4, 5}};
        print_crc("four", &four);
    }

    vrk_subtest("crc-stream-reread")
        crc_stream_reread();

    vrk_subtest("crc-stream-short")
        crc_stream_of(SHORT, 1, 1);

    vrk_subtest("crc-stream-unparsable")
        crc_stream_of(BAD, 30, 1);

    vrk_subtest("crc-stream-partial")
        crc_stream_of(PARTIAL, 30, 1);

    vrk_subtest("crc-stream-bad-then-good")
        crc_stream_bad_then_good(9);

    vrk_subtest("crc-stream-ten-bad")
        crc_stream_bad_then_good(10);

    vrk_subtest("crc-zero-count")
        crc_stream_of(GOOD1, 1, 0);

    vrk_subtest("crc-collect")
    {
        // The frame printed tells which line the sample came from: 1 for the first, 2 for the
        // last, with the unparsable line between them.
        const char *const lines[] = {GOOD1, PARTIAL, GOOD2};
        crc_collect_from(lines, 3);
    }

    vrk_subtest("crc-collect-unparsable")
    {
        // The first initialiser sets one good line and the loop fills the other fifteen with lines
        // that fail in their second word.
        const char *lines[16] = {GOOD1};

        for (int i = 1; i < 16; i++)
            lines[i] = PARTIAL;
        crc_collect_from(lines, 16);
    }

    vrk_subtest("crc-collect-null")
    {
        const char *const lines[] = {GOOD1, ZEROS};
        crc_collect_from(lines, 2);
    }

    // ---- The console ----

    vrk_subtest("vt-graphics")
    {
        kmstest_set_vt_graphics_mode();
        printf("switched\n");
    }

    vrk_subtest("vt-graphics-twice")
    {
        kmstest_set_vt_graphics_mode();
        kmstest_set_vt_graphics_mode();
        printf("switched twice\n");
    }

    vrk_subtest("vt-restore")
    {
        // The first restore comes before any switch and the last after the mode is already
        // restored, so both run with nothing to undo.
        kmstest_restore_vt_mode();
        kmstest_set_vt_graphics_mode();
        kmstest_restore_vt_mode();
        kmstest_restore_vt_mode();
        printf("restored\n");
    }

    vrk_subtest("vt-sigterm")
    {
        kmstest_set_vt_graphics_mode();
        // Death by a signal does not flush stdio, so anything still buffered has to go out before
        // the raise.
        fflush(stdout);
        raise(SIGTERM);
    }

    // ---- The display model ----

    vrk_subtest("display-init")
    {
        // Where an initialisation that fails stopped reading planes.
        vrk_install_exit_handler([](int) { printf("planes read %d\n", planes_read); });
        // The exit handler has to be in place before this call, because an initialisation that
        // fails ends the scenario inside it. The count it prints comes from hooked_ioctl().
        open_display();
        print_display(&display);
        vrk_display_fini(&display);
        // The address is printed but not followed: after vrk_display_fini() it shows whether the
        // pointer was cleared.
        printf("outputs %p\n", (void *)display.outputs);
    }

    vrk_subtest("commit-legacy")
    {
        open_display();
        vrk_output_t *output = valid_output(0);
        struct kmstest_fb *fb = mode_fb(output, 0, 0, 1);

        show(output, fb);
        print_waits("set");
        print_crtc(output);
        // This is the library's own record of the pipe, printed next to the kernel's answer from
        // print_crtc() so that a disagreement between them shows.
        printf("enabled %d\n", vrk_output_get_plane(output, VRK_PLANE_PRIMARY)->pipe->enabled);

        // Nothing changed: no call, no wait.
        printf("again\n");
        vrk_display_commit(&display);
        print_waits("unchanged");

        // Off: nothing to wait for.
        vrk_plane_set_fb(vrk_output_get_plane(output, VRK_PLANE_PRIMARY), NULL);
        vrk_display_commit(&display);
        print_waits("off");
        print_crtc(output);
        printf("enabled %d\n", vrk_output_get_plane(output, VRK_PLANE_PRIMARY)->pipe->enabled);
        vrk_display_fini(&display);
    }

    vrk_subtest("commit-universal")
    {
        open_display();
        vrk_output_t *output = valid_output(0);
        struct kmstest_fb *fb = mode_fb(output, 0, 1, 0);
        struct kmstest_fb *small = make_fb(64, 64, 1, 0, 0);

        show(output, fb);
        vrk_plane_t *plane = overlay(output);
        vrk_plane_set_fb(plane, small);
        vrk_plane_set_position(plane, 100, 50);
        vrk_plane_set_size(plane, 32, 32);
        // Drops a fixed choice of pipe while the overlay's changes are still pending, so the
        // commit has to choose the pipe again and still apply them.
        vrk_output_set_pipe(output, PIPE_ANY);
        // Prints, and so clears, the waits of show(), so that the next line counts the universal
        // commit alone.
        print_waits("shown");
        vrk_display_commit2(&display, COMMIT_UNIVERSAL);
        print_waits("overlay");
        print_plane(plane);

        vrk_plane_set_fb(plane, NULL);
        vrk_display_commit2(&display, COMMIT_UNIVERSAL);
        print_waits("overlay off");
        print_plane(plane);
        vrk_display_fini(&display);
    }

    vrk_subtest("commit-universal-modelled-primary")
    {
        open_display();
        vrk_output_t *output = valid_output(0);

        vrk_plane_set_fb(vrk_output_get_plane(output, VRK_PLANE_PRIMARY), mode_fb(output, 1, 0, 0));
        // The primary is set by hand instead of through show(), which would commit it the legacy
        // way first and leave nothing for this commit to do.
        vrk_display_commit2(&display, COMMIT_UNIVERSAL);
    }

    vrk_subtest("cursor-legacy")
    {
        open_display();
        vrk_output_t *output = valid_output(0);
        struct kmstest_fb *cursor = make_fb(64, 64, 1, 1, 1);

        show(output, mode_fb(output, 0, 0, 1));
        vrk_plane_t *plane = vrk_output_get_plane(output, VRK_PLANE_CURSOR);
        vrk_plane_set_fb(plane, cursor);
        vrk_plane_set_position(plane, 10, 20);
        // The cursor goes through the legacy commit here, with its framebuffer and position in the
        // same commit, and is turned off by a second one.
        vrk_display_commit(&display);
        vrk_plane_set_fb(plane, NULL);
        vrk_display_commit(&display);
        vrk_display_fini(&display);
    }

    vrk_subtest("primary-moved")
    {
        open_display();
        vrk_output_t *output = valid_output(0);
        vrk_plane_t *primary = vrk_output_get_plane(output, VRK_PLANE_PRIMARY);

        vrk_plane_set_fb(primary, mode_fb(output, 0, 0, 1));
        vrk_plane_set_position(primary, 8, 0);
        vrk_display_commit(&display);
    }

    vrk_subtest("duplicate-pipe")
    {
        open_display();
        // Taken by index and not through valid_output(), so the pipes are requested whatever the
        // connection state. The machine must have at least two outputs.
        vrk_output_set_pipe(&display.outputs[0], PIPE_A);
        vrk_output_set_pipe(&display.outputs[1], PIPE_A);
        vrk_display_commit(&display);
    }

    vrk_subtest("chosen-pipe-first")
    {
        open_display();
        vrk_output_t *first = valid_output(0);
        vrk_output_t *second = valid_output(1);

        // The later output asks for the pipe the earlier one had.
        enum pipe taken = (enum pipe)first->config.pipe;
        vrk_output_set_pipe(second, taken);
        vrk_display_commit(&display);
        // first and second point into display.outputs, so they show the state after the commit, in
        // which either may have lost its pipe and its validity.
        printf("first valid %d pipe %s, second valid %d pipe %s\n", first->valid,
               kmstest_pipe_name((enum pipe)first->config.pipe), second->valid,
               kmstest_pipe_name((enum pipe)second->config.pipe));
        vrk_display_fini(&display);
    }

    vrk_subtest("plane-moved-without-fb")
    {
        vrk_output_t *output = open_showing(0, 0, 1);
        vrk_plane_t *plane = overlay(output);

        vrk_plane_set_position(plane, 30, 40);
        vrk_display_commit2(&display, COMMIT_UNIVERSAL);
        print_plane(plane);
        printf("committed\n");
        vrk_display_fini(&display);
    }

    vrk_subtest("rotation-refused-try")
    {
        vrk_plane_t *plane = overlay_turned_90();
        // The try form hands the error back, so the scenario goes on and can print whether the
        // rotation is still pending and where the log indentation stands after the early return.
        int ret = vrk_display_try_commit2(&display, COMMIT_UNIVERSAL);
        printf("try %d pending %d shift %d\n", ret, plane->rotation_changed, display.log_shift);
        vrk_display_fini(&display);
    }

    vrk_subtest("rotation-refused")
    {
        overlay_turned_90();
        vrk_display_commit2(&display, COMMIT_UNIVERSAL);
        printf("committed\n");
    }

    vrk_subtest("invalid-output-plane")
    {
        open_display();
        vrk_output_t *output = invalid_output();

        // Printed before the call under test, so the output names the connector even if that call
        // ends the scenario.
        printf("output %s\n", vrk_output_name(output));
        vrk_output_get_plane(output, VRK_PLANE_PRIMARY);
    }

    vrk_subtest("bad-plane-index")
    {
        open_display();
        vrk_output_get_plane(valid_output(0), (enum vrk_plane)5);
    }

    vrk_subtest("mode-helpers")
    {
        open_display();
        vrk_output_t *output = valid_output(0);
        drmModeConnector *c = output->config.connector;
        struct kmstest_connector_config config;
        drmModePropertyPtr prop = NULL;
        uint32_t prop_id = 0;
        uint64_t value = 0;
        drmModeRes *res;

        res = drmModeGetResources(drm_fd);
        vrk_assert(res);
        for (int i = 0; i < res->count_crtcs; i++)
            printf("crtc %d pipe %d\n", i, kmstest_get_pipe_from_crtc_id(drm_fd, res->crtcs[i]));
        drmModeFreeResources(res);
        // "DPM" is a prefix of "DPMS", so the second lookup shows whether names are compared
        // whole. All three result pointers may be NULL when just the existence matters.
        printf("exists %d missing %d\n",
               kmstest_get_property(drm_fd, c->connector_id, DRM_MODE_OBJECT_CONNECTOR, "DPMS",
                                    NULL, NULL, NULL),
               kmstest_get_property(drm_fd, c->connector_id, DRM_MODE_OBJECT_CONNECTOR, "DPM",
                                    NULL, NULL, NULL));
        show(output, mode_fb(output, 0, 0, 1));
        // The commit bound the output again, with a new connector record.
        c = output->config.connector;
        kmstest_set_connector_dpms(drm_fd, c, DRM_MODE_DPMS_OFF);
        vrk_assert(kmstest_get_property(drm_fd, c->connector_id, DRM_MODE_OBJECT_CONNECTOR, "DPMS",
                                        &prop_id, &value, &prop));
        printf("dpms %s id %d value %d\n", prop->name, prop_id == prop->prop_id, (int)value);
        // The property record was allocated for the caller, who frees it after its name and id
        // have been printed.
        drmModeFreeProperty(prop);
        kmstest_set_connector_dpms(drm_fd, c, DRM_MODE_DPMS_ON);

        // No CRTC allowed: no configuration.
        printf("mask 0 %d\n", kmstest_get_connector_config(drm_fd, c->connector_id, 0, &config));

        res = drmModeGetResources(drm_fd);
        vrk_assert(res);
        // Switches the CRTCs off directly in the kernel, without the display structure knowing, so
        // the line after it must come from the kernel.
        kmstest_unset_all_crtcs(drm_fd, res);
        drmModeFreeResources(res);
        print_crtc(output);
        vrk_display_fini(&display);
    }

    vrk_subtest("dpms-missing")
    {
        drmModeConnector c;

        drm_fd = drm_open_any_master();
        memset(&c, 0, sizeof(c));
        // No such connector was obtained from the device: the record is zeroed except for this id,
        // so the property lookup has nothing to find.
        c.connector_id = 77;
        kmstest_set_connector_dpms(drm_fd, &c, DRM_MODE_DPMS_OFF);
    }

    // ---- CRCs on the machine ----

    vrk_subtest("crc-fb-change")
    {
        open_display();
        vrk_output_t *output = valid_output(0);
        struct kmstest_fb *red = mode_fb(output, 1, 0, 0);
        struct kmstest_fb *blue = mode_fb(output, 0, 0, 1);

        show(output, red);
        // The macro makes the capture itself, so the first picture must already be on screen and
        // pipe_crc must not hold another capture. The change runs between the second and the third
        // sample.
        EXPECT_CRC_CHANGE(output, show(output, blue));
        crc_done();
    }

    vrk_subtest("crc-same-picture")
    {
        vrk_output_t *output = open_showing(1, 0, 0);
        vrk_crc_t a, b;

        crc_setup(output);
        collect(&a, "first");
        // Another framebuffer with the same picture.
        show(output, mode_fb(output, 1, 0, 0));
        collect(&b, "second");
        // A checksum depends on the pixels shown and not on which framebuffer holds them, so the
        // two samples must be equal although their frames differ.
        vrk_assert(vrk_crc_equal(&a, &b));
        crc_done();
    }

    vrk_subtest("crc-pan")
    {
        open_display();
        vrk_output_t *output = valid_output(0);
        drmModeModeInfo *mode = vrk_output_get_mode(output);
        vrk_plane_t *primary = vrk_output_get_plane(output, VRK_PLANE_PRIMARY);

        // The framebuffer is 64 pixels larger each way, so a view that starts at (16, 16) still
        // lies inside it. The square covers 8 to 23, and after panning just 16 to 23 remains, at 0
        // to 7 on screen. A single colour would look the same after the move.
        show(output, make_fb(mode->hdisplay + 64, mode->vdisplay + 64, 0, 0, 1, 8, 8));
        EXPECT_CRC_CHANGE(output, {
            vrk_plane_set_panning(primary, 16, 16);
            vrk_display_commit(&display);
        });
        crc_done();
    }

    vrk_subtest("crc-rotation")
    {
        vrk_output_t *output = open_showing(0, 0, 1);
        vrk_plane_t *plane = rotating_overlay(output);

        // The white square in the top left corner makes the turn visible: by 180 degrees it moves
        // to the bottom right, while a plain red plane would give the same checksum.
        vrk_plane_set_fb(plane, make_fb(64, 64, 1, 0, 0, 0, 0));
        // The overlay has to be on screen unrotated before the first sample, or its mere
        // appearance would count as the change.
        vrk_display_commit2(&display, COMMIT_UNIVERSAL);
        EXPECT_CRC_CHANGE(output, {
            vrk_plane_set_rotation(plane, VRK_ROTATION_180);
            vrk_display_commit2(&display, COMMIT_UNIVERSAL);
        });
        crc_done();
    }

    vrk_subtest("crc-cursor")
    {
        vrk_output_t *output = open_showing(0, 0, 1);
        vrk_plane_t *cursor = vrk_output_get_plane(output, VRK_PLANE_CURSOR);

        EXPECT_CRC_CHANGE(output, {
            vrk_plane_set_fb(cursor, make_fb(64, 64, 1, 1, 1));
            vrk_display_commit(&display);
        });
        crc_done();
    }

    vrk_subtest("crc-first-frame-after-change")
    {
        open_display();
        vrk_output_t *output = valid_output(0);
        enum pipe pipe = (enum pipe)output->config.pipe;
        vrk_crc_t *before = NULL, *after = NULL;
        drmVBlank vbl;

        show(output, mode_fb(output, 1, 0, 0));
        crc_setup(output);
        // vrk_pipe_crc_get_crcs reads from a capture that is already running, so this scenario
        // starts and stops it itself, unlike those that go through collect().
        vrk_pipe_crc_start(pipe_crc);
        vrk_pipe_crc_get_crcs(pipe_crc, 1, &before);

        // The change straight through the kernel, not through a commit,
        // whose wait for the next frame would hide a line one frame late:
        // the lines of the frames after the one the call returned in must
        // show the new picture.
        struct kmstest_fb *blue = mode_fb(output, 0, 0, 1);
        vrk_assert(drmModeSetCrtc(drm_fd, output->config.crtc->crtc_id, blue->fb_id, 0, 0,
                                  &output->id, 1, vrk_output_get_mode(output)) == 0);
        memset(&vbl, 0, sizeof(vbl));
        // A relative wait for 0 frames returns at once with the current frame count. The pipe
        // number goes into the high CRTC bits, which start at bit 1: pipe C, number 2, becomes 4.
        vbl.request.type =
            (drmVBlankSeqType)(DRM_VBLANK_RELATIVE | (pipe << DRM_VBLANK_HIGH_CRTC_SHIFT));
        vrk_assert(drmWaitVBlank(drm_fd, &vbl) == 0);
        do {
            // Each read allocates a new sample, so the rejected one is freed first. On the first
            // pass this is free(NULL), which does nothing.
            free(after);
            vrk_pipe_crc_get_crcs(pipe_crc, 1, &after);
        } while (after->frame <= vbl.reply.sequence);
        // The loop has dropped the frames up to the one the count was taken in: with a reply of
        // 120, samples 119 and 120 are thrown away and 121 is kept.
        vrk_pipe_crc_stop(pipe_crc);

        print_crc("before", before);
        print_crc("after", after);
        // The result is saved so that both samples can be freed before the assertion, which does
        // not return when it fails.
        bool changed = !vrk_crc_equal(before, after);
        free(before);
        free(after);
        vrk_assert(changed);
        crc_done();
    }

    vrk_subtest("crc-require")
    {
        vrk_require_pipe_crc();
        printf("supported\n");
    }

    vrk_subtest("crc-sources")
    {
        vrk_require_pipe_crc();
        // MAX is the end of the range and not a source, so it is left out. Refusal is an expected
        // answer here and is printed, not asserted.
        for (int s = ZELTO_PIPE_CRC_SOURCE_NONE; s < ZELTO_PIPE_CRC_SOURCE_MAX; s++) {
            vrk_pipe_crc_t *c = vrk_pipe_crc_new(PIPE_B, (enum zelto_pipe_crc_source)s);

            printf("source %d %s\n", s, c ? "accepted" : "refused");
            vrk_pipe_crc_free(c);
        }
    }

    vrk_subtest("crc-left-running")
    {
        vrk_output_t *output = open_showing(1, 0, 0);

        crc_setup(output);
        // Neither stopped nor freed in this scenario: the capture is still running when the
        // subtest ends, so what the machine is left with depends on the clean-up at exit.
        vrk_pipe_crc_start(pipe_crc);
        printf("started on pipe %s\n", kmstest_pipe_name(pipe_crc->pipe));
    }

    // ---- Connectors ----

    vrk_subtest("force-connectors")
    {
        drm_fd = drm_open_any_master();
        static const int types[] = {DRM_MODE_CONNECTOR_VGA, DRM_MODE_CONNECTOR_DisplayPort,
                                    DRM_MODE_CONNECTOR_HDMIA, DRM_MODE_CONNECTOR_eDP};

        for (int type : types) {
            drmModeRes *res = drmModeGetResources(drm_fd);

            // Stored before the assertions and the calls that may end the scenario, so the list
            // can still be reached from a global then.
            held_res = res;

            vrk_assert(res);
            for (int i = 0; i < res->count_connectors; i++) {
                drmModeConnector *c = drmModeGetConnector(drm_fd, res->connectors[i]);

                held_connector = c;

                if (c && (int)c->connector_type == type) {
                    // The result is printed apart from the connector's state, which
                    // print_connector() reads back, so a call that reports success without effect
                    // can be told from one that worked.
                    bool off = kmstest_force_connector(drm_fd, c, FORCE_CONNECTOR_OFF);
                    printf("force %s-%d off %d\n", kmstest_connector_type_str(type),
                           c->connector_type_id, off);
                    print_connector(c->connector_id);
                    bool on = kmstest_force_connector(drm_fd, c, FORCE_CONNECTOR_ON);
                    printf("force %s-%d on %d\n", kmstest_connector_type_str(type),
                           c->connector_type_id, on);
                    print_connector(c->connector_id);
                    if (type == DRM_MODE_CONNECTOR_eDP) {
                        // A state outside the table is written as "unspecified".
                        bool odd = kmstest_force_connector(
                            drm_fd, c, (enum kmstest_force_connector_state)9);
                        printf("force %s-%d odd %d\n", kmstest_connector_type_str(type),
                               c->connector_type_id, odd);
                        print_connector(c->connector_id);
                    }
                }
                drmModeFreeConnector(c);
            }
            drmModeFreeResources(res);
        }
        // With FX_NO_RESET set the connectors stay forced when the subtest ends, and undoing that
        // is left to whatever runs at exit.
        if (!getenv("FX_NO_RESET"))
            vrk_reset_connectors();
    }

    vrk_subtest("force-all")
    {
        drmModeRes *res;

        drm_fd = drm_open_any_master();
        res = drmModeGetResources(drm_fd);
        vrk_assert(res);
        held_res = res;
        for (int i = 0; i < res->count_connectors; i++) {
            drmModeConnector *c = drmModeGetConnector(drm_fd, res->connectors[i]);

            held_connector = c;
            // The record is held before this line because the assertion also fails on a null
            // connector or a refused force, and the free below is then not reached.
            vrk_assert(c && kmstest_force_connector(drm_fd, c, FORCE_CONNECTOR_ON));
            drmModeFreeConnector(c);
        }
        printf("forced %d\n", res->count_connectors);
        drmModeFreeResources(res);
        vrk_reset_connectors();
    }

    vrk_subtest("enable-connectors")
    {
        // Comes before the device is opened and the connector read, so the state printed is the
        // one after enabling.
        vrk_enable_connectors();
        drm_fd = drm_open_any_master();
        drmModeConnector *vga = connector_of_type(DRM_MODE_CONNECTOR_VGA);

        print_connector(vga->connector_id);
        drmModeFreeConnector(vga);
    }

    vrk_subtest("edid-override")
    {
        drm_fd = drm_open_any_master();
        // The stereo modes of a 3D-capable EDID are listed only to such a client.
        drmSetClientCap(drm_fd, DRM_CLIENT_CAP_STEREO_3D, 1);
        drmModeConnector *c = connector_of_type(DRM_MODE_CONNECTOR_eDP);
        drmModePropertyBlobPtr blob = NULL;
        uint64_t edid_id = 0;
        unsigned char *edid3d = NULL;
        size_t len = 0;

        print_connector(c->connector_id);
        // A connector without an EDID gives nothing to extend, so the scenario is skipped instead
        // of failed.
        vrk_require(kmstest_get_property(drm_fd, c->connector_id, DRM_MODE_OBJECT_CONNECTOR,
                                         "EDID", NULL, &edid_id, NULL) &&
                    edid_id);
        blob = drmModeGetPropertyBlob(drm_fd, (uint32_t)edid_id);
        vrk_assert(blob);
        kmstest_edid_add_3d((const unsigned char *)blob->data, blob->length, &edid3d, &len);
        drmModeFreePropertyBlob(blob);
        // Held before the override is written, since kmstest_force_edid may end the scenario. The
        // blob can already be gone, because the extended EDID is an allocation of its own.
        held_edid = edid3d;
        held_connector = c;

        kmstest_force_edid(drm_fd, c, edid3d, len);
        print_connector(c->connector_id);
        // NULL with length 0 takes the override away. The three printed states, before, during and
        // after, show whether the connector returns to its own EDID and modes.
        kmstest_force_edid(drm_fd, c, NULL, 0);
        print_connector(c->connector_id);
        free(edid3d);
        drmModeFreeConnector(c);
    }
}
