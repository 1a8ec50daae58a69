/*
 * The driver's buffer-object, context, PRIME and feature requests.
 *
 * Record variables keep the names the assertion reports show (create,
 * close_bo, gem_pwrite, ...), since those reports print the failing call as
 * written.
 */
#include "ioctl_wrappers.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pciaccess.h>

#include "zelto_chipset.h"

/* ---- Buffer objects ------------------------------------------------------ */

uint32_t gem_create(int fd, int size)
{
    // The record is zeroed before it is filled, so a field not set below, padding included,
    // reaches the kernel as 0 and not as stack garbage. The other wrappers that memset do it for
    // the same reason.
    struct drm_zq70_gem_create create;

    memset(&create, 0, sizeof(create));
    create.handle = 0;
    // The cast widens the int with its sign, so a negative size goes out as a huge 64-bit value
    // and is not cut to 32 bits.
    create.size = (int64_t)size;
    do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &create);
    // Handle 0 stands for "no object" throughout these wrappers, so a request that succeeds but
    // returns 0 still counts as a failure.
    vrk_assert(create.handle);

    return create.handle;
}

// Unlike gem_create, this hands failure back as handle 0 and leaves errno as the failed request
// set it, so a caller can tell why. Only success clears errno.
uint32_t __gem_create(int fd, int size)
{
    struct drm_zq70_gem_create create;

    memset(&create, 0, sizeof(create));
    create.handle = 0;
    create.size = (int64_t)size;
    if (drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &create) != 0)
        return 0;

    errno = 0;
    return create.handle;
}

void gem_close(int fd, uint32_t handle)
{
    struct drm_gem_close close_bo;

    // Both fields are assigned by hand, which covers the whole record without a memset. A field
    // added here would need its own assignment.
    close_bo.handle = handle;
    close_bo.pad = 0;
    do_ioctl(fd, DRM_IOCTL_GEM_CLOSE, &close_bo);
}

uint32_t gem_flink(int fd, uint32_t handle)
{
    struct drm_gem_flink flink;
    int ret;

    memset(&flink, 0, sizeof(flink));
    flink.handle = handle;
    ret = ioctl(fd, DRM_IOCTL_GEM_FLINK, &flink);
    vrk_assert(ret == 0);
    errno = 0;

    // The result is a global name, not a handle. Another descriptor turns it into a handle of its
    // own with gem_open.
    return flink.name;
}

uint32_t gem_open(int fd, uint32_t name)
{
    struct drm_gem_open open_struct;
    int ret;

    memset(&open_struct, 0, sizeof(open_struct));
    open_struct.name = name;
    ret = ioctl(fd, DRM_IOCTL_GEM_OPEN, &open_struct);
    vrk_assert(ret == 0);
    errno = 0;
    vrk_assert(open_struct.handle != 0);

    // The handle belongs to fd, not to the descriptor that made the name, and it must be closed
    // through fd with gem_close.
    return open_struct.handle;
}

void gem_write(int fd, uint32_t handle, uint32_t offset, const void *buf, uint32_t length)
{
    struct drm_zq70_gem_pwrite gem_pwrite;

    memset(&gem_pwrite, 0, sizeof(gem_pwrite));
    gem_pwrite.handle = handle;
    gem_pwrite.offset = offset;
    gem_pwrite.size = length;
    // The pointer travels as an integer. Going through uintptr_t, which is unsigned, means a
    // 32-bit address is widened with zeros and not with its top bit.
    gem_pwrite.data_ptr = (uintptr_t)buf;
    do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &gem_pwrite);
}

void gem_read(int fd, uint32_t handle, uint32_t offset, void *buf, uint32_t length)
{
    struct drm_zq70_gem_pread gem_pread;

    memset(&gem_pread, 0, sizeof(gem_pread));
    gem_pread.handle = handle;
    gem_pread.offset = offset;
    gem_pread.size = length;
    gem_pread.data_ptr = (uintptr_t)buf;
    do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_PREAD, &gem_pread);
}

void gem_set_domain(int fd, uint32_t handle, uint32_t read_domains, uint32_t write_domain)
{
    struct drm_zq70_gem_set_domain set_domain;

    memset(&set_domain, 0, sizeof(set_domain));
    set_domain.handle = handle;
    set_domain.read_domains = read_domains;
    set_domain.write_domain = write_domain;
    do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_SET_DOMAIN, &set_domain);
}

void gem_sync(int fd, uint32_t handle)
{
    // There is no separate wait request here: the wait is a side effect of moving the object to
    // the GTT domain for both reading and writing. The object is therefore left in that domain,
    // which matters to a caller that had set another one.
    gem_set_domain(fd, handle, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT);
}

void gem_sw_finish(int fd, uint32_t handle)
{
    struct drm_zq70_gem_sw_finish finish;

    memset(&finish, 0, sizeof(finish));
    finish.handle = handle;
    do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_SW_FINISH, &finish);
}

bool gem_bo_busy(int fd, uint32_t handle)
{
    struct drm_zq70_gem_busy busy;

    memset(&busy, 0, sizeof(busy));
    busy.handle = handle;
    busy.busy = 0;
    do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_BUSY, &busy);

    // Any nonzero answer counts as busy; whatever else the value may carry is dropped here.
    return busy.busy != 0;
}

int gem_madvise(int fd, uint32_t handle, int state)
{
    struct drm_zq70_gem_madvise madv;

    memset(&madv, 0, sizeof(madv));
    madv.handle = handle;
    madv.madv = state;
    // Preset to "still has its pages", so the object is reported as lost only when the kernel
    // writes 0 into the record.
    madv.retained = 1;
    do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_MADVISE, &madv);

    return madv.retained;
}

#ifdef VRK_HAVE_ZELTO_BUFMGR
drm_zelto_bo *gem_handle_to_libdrm_bo(drm_zelto_bufmgr *bufmgr, int fd, const char *name,
                                      uint32_t handle)
{
    struct drm_gem_flink flink;
    drm_zelto_bo *bo;
    int ret;

    memset(&flink, 0, sizeof(flink));
    flink.handle = handle;
    ret = ioctl(fd, DRM_IOCTL_GEM_FLINK, &flink);
    vrk_assert(ret == 0);
    errno = 0;

    // Two different names meet here: the name argument is passed along as the caller gave it,
    // while flink.name is the number that identifies the object to be opened.
    bo = drm_zelto_bo_gem_create_from_name(bufmgr, name, flink.name);
    vrk_assert(bo);

    return bo;
}
#endif

/* ---- Tiling and caching --------------------------------------------------- */

void gem_get_tiling(int fd, uint32_t handle, uint32_t *tiling, uint32_t *swizzle)
{
    struct drm_zq70_gem_get_tiling get_tiling;
    int ret;

    memset(&get_tiling, 0, sizeof(get_tiling));
    get_tiling.handle = handle;
    ret = drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_GET_TILING, &get_tiling);
    // The outputs are written only after this check, so a caller never reads tiling values from a
    // failed request.
    vrk_assert(ret == 0);

    *tiling = get_tiling.tiling_mode;
    *swizzle = get_tiling.swizzle_mode;
}

int __gem_set_tiling(int fd, uint32_t handle, uint32_t tiling, uint32_t stride)
{
    struct drm_zq70_gem_set_tiling st;
    int ret;

    /* The kernel may have changed the record before it was interrupted, so
     * each try starts from a freshly filled one. */
    do {
        memset(&st, 0, sizeof(st));
        st.handle = handle;
        st.tiling_mode = tiling;
        // With ZQ70_TILING_NONE a stride of 512 is sent as 0; with any other mode the 512 goes
        // through unchanged.
        st.stride = tiling != ZQ70_TILING_NONE ? stride : 0;
        // The plain call is deliberate: drmIoctl would repeat an interrupted request with the same
        // record, while this loop has to refill it before each try.
        ret = ioctl(fd, DRM_IOCTL_ZQ70_GEM_SET_TILING, &st);
    } while (ret == -1 && (errno == EINTR || errno == EAGAIN));
    // Only errors other than EINTR and EAGAIN get this far. The caller receives them negated, for
    // example -EINVAL, and errno itself also stays set.
    if (ret != 0)
        return -errno;

    errno = 0;
    // Success alone is not enough: the record must come back with the mode that was asked for. A
    // different mode is an assertion even in this form, which otherwise returns its errors.
    vrk_assert(st.tiling_mode == tiling);
    return 0;
}

void gem_set_tiling(int fd, uint32_t handle, uint32_t tiling, uint32_t stride)
{
    vrk_assert(__gem_set_tiling(fd, handle, tiling, stride) == 0);
}

void gem_set_caching(int fd, uint32_t handle, uint32_t caching)
{
    struct local_drm_zq70_gem_caching arg;
    int ret;

    memset(&arg, 0, sizeof(arg));
    arg.handle = handle;
    arg.caching = caching;
    ret = ioctl(fd, DRM_IOCTL_ZQ70_GEM_SET_CACHING, &arg);

    // The two checks split failures by errno. ENOTTY and EINVAL pass this one and then skip the
    // test at the next; anything else, such as ENOENT, fails here. Swapping them would turn every
    // failure into a skip.
    vrk_assert(ret == 0 || (errno == ENOTTY || errno == EINVAL));
    vrk_require(ret == 0);
    errno = 0;
}

uint32_t gem_get_caching(int fd, uint32_t handle)
{
    struct local_drm_zq70_gem_caching arg;
    int ret;

    memset(&arg, 0, sizeof(arg));
    arg.handle = handle;
    arg.caching = 0;
    ret = ioctl(fd, DRM_IOCTL_ZQ70_GEM_GET_CACHING, &arg);
    // There is no skip here, unlike in gem_set_caching: a kernel without this request fails the
    // test. Call gem_require_caching first where support is in doubt.
    vrk_assert(ret == 0);
    errno = 0;

    return arg.caching;
}

// Probes for caching control by setting the plainest mode on a throwaway object of 4096 bytes, so
// no object of the test is touched.
void gem_require_caching(int fd)
{
    struct local_drm_zq70_gem_caching arg;
    int ret;

    memset(&arg, 0, sizeof(arg));
    arg.handle = gem_create(fd, 4096);
    vrk_assert(arg.handle != 0);

    arg.caching = ZQ70_CACHING_NONE;
    ret = ioctl(fd, DRM_IOCTL_ZQ70_GEM_SET_CACHING, &arg);
    // The object is closed before the requirement is checked, because a skip leaves the function
    // at that point and would leak it. ret keeps the probe's answer across the close, which resets
    // errno.
    gem_close(fd, arg.handle);

    vrk_require(ret == 0);
    errno = 0;
}

/* ---- Execution -------------------------------------------------------------- */

void gem_execbuf(int fd, struct drm_zq70_gem_execbuffer2 *execbuf)
{
    int ret;

    // The caller's own record is passed, not a copy, so whatever the kernel writes back is visible
    // to the caller afterwards.
    ret = drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, execbuf);
    vrk_assert(ret == 0);
    errno = 0;
}

/* ---- Mappings ------------------------------------------------------------- */

void *gem_mmap__cpu(int fd, uint32_t handle, int size, int prot)
{
    struct drm_zq70_gem_mmap mmap_arg;

    (void)prot;
    memset(&mmap_arg, 0, sizeof(mmap_arg));
    mmap_arg.handle = handle;
    mmap_arg.offset = 0;
    mmap_arg.size = (int64_t)size;
    if (drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP, &mmap_arg))
        return NULL;

    errno = 0;
    // The driver has already made the mapping and reports its address, so no mmap call is needed.
    // The caller releases it with munmap.
    return (void *)(uintptr_t)mmap_arg.addr_ptr;
}

void *gem_mmap__gtt(int fd, uint32_t handle, int size, int prot)
{
    struct drm_zq70_gem_mmap_gtt mmap_arg;
    void *ptr;

    memset(&mmap_arg, 0, sizeof(mmap_arg));
    mmap_arg.handle = handle;
    // The first of two steps: this maps nothing and only yields an offset that stands for the
    // object. The mmap below then uses that offset on the DRM descriptor itself.
    if (drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP_GTT, &mmap_arg))
        return NULL;

    ptr = mmap(NULL, (size_t)(int64_t)size, prot, MAP_SHARED, fd, (off_t)mmap_arg.offset);
    // mmap reports failure as MAP_FAILED, which is not a null pointer. It is turned into NULL so
    // that callers can test all three mapping wrappers alike; errno keeps the reason.
    if (ptr == MAP_FAILED)
        ptr = NULL;

    return ptr;
}

void *gem_mmap__wc(int fd, uint32_t handle, int size, int prot)
{
    struct local_zq70_gem_mmap_v2 arg;

    (void)prot;
    if (!gem_mmap__has_wc(fd)) {
        /* Set after the probe, which clears errno when it succeeds. */
        errno = ENODEV;
        return NULL;
    }

    memset(&arg, 0, sizeof(arg));
    arg.handle = handle;
    arg.offset = 0;
    arg.size = (int64_t)size;
    arg.flags = ZQ70_MMAP_WC;
    if (drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP_v2, &arg))
        return NULL;

    errno = 0;
    return (void *)(uintptr_t)arg.addr_ptr;
}

/* ---- Aperture -------------------------------------------------------------- */

uint64_t gem_aperture_size(int fd)
{
    struct drm_zq70_gem_get_aperture aperture;

    memset(&aperture, 0, sizeof(aperture));
    // Presets 256 MiB (268435456 bytes). The value is returned only if the request succeeds
    // without overwriting it, since a failed request stops at the assertion.
    aperture.aper_size = 256 * 1024 * 1024;
    aperture.aper_available_size = 0;
    do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_GET_APERTURE, &aperture);

    return aperture.aper_size;
}

uint64_t gem_available_aperture_size(int fd)
{
    struct drm_zq70_gem_get_aperture aperture;

    memset(&aperture, 0, sizeof(aperture));
    aperture.aper_size = 256 * 1024 * 1024;
    aperture.aper_available_size = 0;
    do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_GET_APERTURE, &aperture);

    return aperture.aper_available_size;
}

uint64_t gem_mappable_aperture_size(void)
{
    struct pci_device *pci_dev = zelto_get_pci_device();
    int bar;

    /* Generation 2 (and an ID the table does not know) keeps the aperture
     * in BAR 0, later generations in BAR 2. */
    if (zelto_gen(pci_dev->device_id) < 3)
        bar = 0;
    else
        bar = 2;

    // The size comes from the PCI device's region record, not from a driver request, which is why
    // this function takes no descriptor.
    return pci_dev->regions[bar].size;
}

/* ---- Contexts ---------------------------------------------------------------- */

uint32_t gem_context_create(int fd)
{
    struct drm_zq70_gem_context_create create;
    int ret;

    memset(&create, 0, sizeof(create));
    ret = drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_CREATE, &create);
    // ENODEV and EINVAL mean that contexts are not available and skip the test. Another error,
    // such as ENOMEM, passes this line and fails at the assertion below, so the order of the two
    // matters.
    vrk_require(ret == 0 || (errno != ENODEV && errno != EINVAL));
    vrk_assert(ret == 0);
    errno = 0;

    return create.ctx_id;
}

int gem_context_get_param(int fd, struct local_zq70_gem_context_param *p)
{
    // The result is drmIoctl's own: 0 with the answer in *p, or -1 with errno set. Nothing is
    // asserted, so tests can check that bad parameters are refused.
    return drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_GETPARAM, p);
}

int gem_context_set_param(int fd, struct local_zq70_gem_context_param *p)
{
    return drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_SETPARAM, p);
}

int gem_context_has_param(int fd, uint64_t param)
{
    struct local_zq70_gem_context_param p;

    memset(&p, 0, sizeof(p));
    p.context = 0;
    p.size = 0;
    p.param = param;
    p.value = 0;

    // Only acceptance counts: the value read is thrown away, and a parameter whose value is 0 is
    // still reported as present. Any error reads as "not there".
    return gem_context_get_param(fd, &p) == 0;
}

/* ---- PRIME ------------------------------------------------------------------- */

int prime_handle_to_fd(int fd, uint32_t handle)
{
    struct drm_prime_handle args;

    memset(&args, 0, sizeof(args));
    args.handle = handle;
    args.flags = DRM_CLOEXEC;
    // This field is an output in this direction; the -1 makes sure that an unfilled record does
    // not look like descriptor 0.
    args.fd = -1;
    do_ioctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &args);

    return args.fd;
}

uint32_t prime_fd_to_handle(int fd, int dma_buf_fd)
{
    struct drm_prime_handle args;

    memset(&args, 0, sizeof(args));
    args.handle = 0;
    args.flags = 0;
    args.fd = dma_buf_fd;
    do_ioctl(fd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &args);

    // dma_buf_fd is not closed here and remains the caller's to close.
    return args.handle;
}

off_t prime_get_size(int dma_buf_fd)
{
    off_t ret;

    // Seeking to the end returns the offset of the end, which is the buffer's size in bytes.
    ret = lseek(dma_buf_fd, 0, SEEK_END);
    // ESPIPE means the descriptor cannot seek, which is a missing feature and skips on the next
    // line. Any other error fails here.
    vrk_assert(ret >= 0 || errno == ESPIPE);
    vrk_require(ret >= 0);
    errno = 0;

    return ret;
}

/* ---- Feature queries ----------------------------------------------------------- */

/* GETPARAM through the plain ioctl call; false when the kernel refuses. */
static bool getparam(int fd, int param, int *value)
{
    drm_zq70_getparam_t gp;

    memset(&gp, 0, sizeof(gp));
    gp.param = param;
    // The record holds a pointer, not the value: the kernel stores its answer through it into the
    // caller's variable.
    gp.value = value;
    if (ioctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &gp))
        return false;

    errno = 0;
    return true;
}

bool gem_has_llc(int fd)
{
    int has_llc = 0;

    if (!getparam(fd, ZQ70_PARAM_HAS_LLC, &has_llc))
        return false;
    return has_llc != 0;
}

bool gem_uses_aliasing_ppgtt(int fd)
{
    int val = 0;

    if (!getparam(fd, ZQ70_PARAM_HAS_ALIASING_PPGTT, &val))
        return false;
    return val != 0;
}

int gem_available_fences(int fd)
{
    int val = 0;

    // A refused query and a real count of zero both come back as 0, so a caller cannot tell them
    // apart.
    if (!getparam(fd, ZQ70_PARAM_NUM_FENCES_AVAIL, &val))
        return 0;
    return val;
}

bool gem_has_enable_ring(int fd, int param)
{
    drm_zq70_getparam_t gp;
    int tmp = 0;

    memset(&gp, 0, sizeof(gp));
    gp.param = param;
    gp.value = &tmp;
    if (drmIoctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &gp))
        return false;

    errno = 0;
    // tmp starts at 0, and only a positive answer counts as a ring that is present.
    return tmp > 0;
}

bool gem_has_bsd(int fd)
{
    return gem_has_enable_ring(fd, ZQ70_PARAM_HAS_BSD);
}

bool gem_has_blt(int fd)
{
    return gem_has_enable_ring(fd, ZQ70_PARAM_HAS_BLT);
}

bool gem_has_vebox(int fd)
{
    return gem_has_enable_ring(fd, ZQ70_PARAM_HAS_VEBOX);
}

// With BSD and BLT present but no VEBOX the result is 3. With BSD and VEBOX but no BLT it is 2,
// because VEBOX is then never asked about, so the result is not always the number of rings
// present.
int gem_get_num_rings(int fd)
{
    int num_rings = 1; /* the render ring is always there */

    /* The count stops at the first ring missing in the fixed order. */
    if (!gem_has_bsd(fd))
        goto skip;
    num_rings++;

    if (!gem_has_blt(fd))
        goto skip;
    num_rings++;

    if (gem_has_vebox(fd))
        num_rings++;

skip:
    return num_rings;
}

void gem_require_ring(int fd, int ring_id)
{
    switch (ring_id) {
    case ZQ70_EXEC_RENDER:
        return;
    case ZQ70_EXEC_BSD:
        // BSD and BLT are judged by the device ID, whereas VEBOX below is put to the kernel
        // through its parameter.
        vrk_require(HAS_BSD_RING(zelto_get_drm_devid(fd)));
        return;
    case ZQ70_EXEC_BLT:
        vrk_require(HAS_BLT_RING(zelto_get_drm_devid(fd)));
        return;
    case ZQ70_EXEC_VEBOX:
        vrk_require(gem_has_vebox(fd));
        return;
    default:
        // The switch compares the whole value, so a ring ID combined with other execution flags
        // also ends here, as an error of the test and not as a skip.
        vrk_assert(0);
    }
}

/* The write-combining answer: -1 not asked yet, 0 no, 1 yes. */
static int has_wc = -1;

// The first call settles the answer for the whole process; later calls return it without looking
// at their fd.
bool gem_mmap__has_wc(int fd)
{
    if (has_wc != -1)
        return has_wc > 0;

    // "No" is stored before probing, so each early exit below leaves a settled answer and the
    // probe is not run again.
    has_wc = 0;

    drm_zq70_getparam_t gp;
    // The result of the request below is ignored on purpose: if it fails, this stays -1 and the
    // version check rejects it just like version 0.
    int mmap_version = -1;

    memset(&gp, 0, sizeof(gp));
    gp.param = ZQ70_PARAM_MMAP_VERSION;
    gp.value = &mmap_version;
    ioctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &gp);
    if (mmap_version < 1)
        return false;

    struct local_zq70_gem_mmap_v2 arg;

    memset(&arg, 0, sizeof(arg));
    // A high enough version is not taken as proof. A real write-combined mapping of a 4096-byte
    // object is tried, and its outcome becomes the answer.
    arg.handle = gem_create(fd, 4096);
    arg.offset = 0;
    arg.size = 4096;
    arg.flags = ZQ70_MMAP_WC;
    has_wc = drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP_v2, &arg) == 0;
    /* The probe's mapping would otherwise keep the object's pages for the
     * rest of the process. */
    if (has_wc && arg.addr_ptr)
        munmap((void *)(uintptr_t)arg.addr_ptr, arg.size);
    gem_close(fd, arg.handle);

    return has_wc > 0;
}
