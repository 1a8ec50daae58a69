/*
 * Hangs a GPU ring on purpose and cleans up afterwards. The injection reads the default context's
 * ban period, sets it to zero, and submits a batch whose first command jumps back to its own
 * start. The struct it returns carries the batch handle and the old period, so it has to go to
 * vrk_post_hang_ring, which closes the batch and writes the period back.
 */
#include "vrk_gt.h"

#include "ioctl_wrappers.h"
#include "vrk_core.h"
#include "zq70_drm.h"

#include <string.h>

struct vrk_hang_ring vrk_hang_ring(int fd, int gen, int ring)
{
    struct drm_zq70_gem_relocation_entry reloc;
    struct drm_zq70_gem_execbuffer2 execbuf;
    struct drm_zq70_gem_exec_object2 exec;
    struct local_zq70_gem_context_param param;
    uint32_t b[8];
    unsigned ban;
    bool ban_read;
    unsigned len;

    memset(&param, 0, sizeof(param));
    param.context = 0;
    param.size = 0;
    param.param = ZQ70_CONTEXT_PARAM_BAN_PERIOD;
    param.value = 0;
    ban_read = gem_context_get_param(fd, &param) == 0;
    ban = (unsigned)param.value;

    /* Without a zero ban period the kernel would ban our context for hanging. */
    param.value = 0;
    vrk_require(gem_context_set_param(fd, &param) == 0);

    memset(&reloc, 0, sizeof(reloc));
    memset(&exec, 0, sizeof(exec));
    memset(&execbuf, 0, sizeof(execbuf));

    exec.handle = gem_create(fd, 4096);
    reloc.target_handle = exec.handle;
    // The address operand follows the command dword, so it sits at byte 4. The target is the batch
    // itself with delta 0, which makes the jump land on b[0] again.
    reloc.offset = 4;
    reloc.delta = 0;
    reloc.presumed_offset = 0;
    reloc.read_domains = ZQ70_GEM_DOMAIN_COMMAND;
    reloc.write_domain = 0;

    memset(b, 0, sizeof(b));
    // The jump takes two dwords, or three from gen 8 on, and its length field holds len - 2. On
    // gen 8 that gives length 1, the address in b[1] and b[2], and the end marker in b[3].
    len = 2;
    if (gen >= 8)
        len++;
    b[0] = MI_BATCH_BUFFER_START | (len - 2);
    b[len] = MI_BATCH_BUFFER_END;
    b[len + 1] = MI_NOOP;
    gem_write(fd, exec.handle, 0, b, sizeof(b));

    exec.relocation_count = 1;
    exec.relocs_ptr = (uintptr_t)&reloc;

    execbuf.buffers_ptr = (uintptr_t)&exec;
    execbuf.buffer_count = 1;
    execbuf.batch_start_offset = 0;
    execbuf.batch_len = sizeof(b);
    execbuf.flags = (uint64_t)ring;
    gem_execbuf(fd, &execbuf);

    struct vrk_hang_ring hang = {exec.handle, ban, ban_read};
    return hang;
}

void vrk_post_hang_ring(int fd, struct vrk_hang_ring arg)
{
    struct local_zq70_gem_context_param param;

    if (arg.handle == 0)
        return;

    gem_set_domain(fd, arg.handle, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT);
    gem_close(fd, arg.handle);

    /* Only a ban period that was read goes back. */
    if (!arg.ban_read)
        return;

    memset(&param, 0, sizeof(param));
    param.context = 0;
    param.size = 0;
    param.param = ZQ70_CONTEXT_PARAM_BAN_PERIOD;
    param.value = arg.ban;
    gem_context_set_param(fd, &param);
}

int vrk_can_hang_ring(int fd, int gen, int ring)
{
    (void)ring;
    return gem_context_has_param(fd, ZQ70_CONTEXT_PARAM_BAN_PERIOD) && gen > 5;
}
