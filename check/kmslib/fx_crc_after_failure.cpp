// A CRC read that fails, and a capture on the same pipe after it, in one
// run: the failed subtest must not leave the pipe's capture running, or
// the kernel refuses the next one as busy. Run under the machine's
// crc-unparsable fault, both subtests in order, for kms_checks to judge.
#include <stdio.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include "drmtest.h"
#include "vrk_core.h"
#include "vrk_debugfs.h"
#include "vrk_fb.h"
#include "vrk_kms.h"

namespace {

int drm_fd = -1;
vrk_display_t display;
struct kmstest_fb fb;
enum pipe crc_pipe = PIPE_A;
// The capture of the failing subtest, released by the next one.
vrk_pipe_crc_t *pipe_crc;

} // namespace

vrk_main
{
    vrk_fixture
    {
        drm_fd = drm_open_any_master();
        vrk_display_init(&display, drm_fd);
        vrk_output_t *output = NULL;
        for (int i = 0; i < display.n_outputs && !output; i++)
            if (display.outputs[i].valid)
                output = &display.outputs[i];
        vrk_require_f(output, "no connected output\n");

        drmModeModeInfo *mode = vrk_output_get_mode(output);
        vrk_assert(kmstest_create_fb(drm_fd, mode->hdisplay, mode->vdisplay, 32, 24, false, &fb));
        vrk_plane_set_fb(vrk_output_get_plane(output, VRK_PLANE_PRIMARY), &fb);
        vrk_display_commit(&display);
        crc_pipe = (enum pipe)output->config.pipe;
        vrk_require_pipe_crc();
    }

    vrk_subtest("crc-read-fails")
    {
        vrk_crc_t crc;

        pipe_crc = vrk_pipe_crc_new(crc_pipe, ZELTO_PIPE_CRC_SOURCE_AUTO);
        vrk_assert_f(pipe_crc, "the kernel refuses the source\n");
        vrk_pipe_crc_collect_crc(pipe_crc, &crc);
    }

    vrk_subtest("crc-new-after-failure")
    {
        vrk_pipe_crc_free(pipe_crc);
        pipe_crc = vrk_pipe_crc_new(crc_pipe, ZELTO_PIPE_CRC_SOURCE_AUTO);
        vrk_assert_f(pipe_crc, "the kernel refuses the source\n");
        printf("capture made on pipe %s\n", kmstest_pipe_name(crc_pipe));
        vrk_pipe_crc_free(pipe_crc);
        pipe_crc = NULL;
    }

    vrk_fixture
    {
        vrk_display_fini(&display);
        kmstest_remove_fb(drm_fd, &fb);
        close(drm_fd);
    }
}
