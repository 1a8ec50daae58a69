/*
 * Package deep C-states (PC8, PC9 and PC10, together PC8+) on Tolmark GPUs:
 * the package must enter them while every pipe is off and the GPU is idle,
 * leave them while one screen is lit, and the display resources, the EDIDs
 * read over I2C, GPU work and a set of GPU registers must come through a
 * stay in them unchanged. Residency is judged from the CPU's residency
 * counters; nothing here changes a power setting.
 */
#include "power_common.h"

#include "drmtest.h"
#include "zelto_batchbuffer.h"
#include "zelto_mmio.h"

#include <getopt.h>

static int drm_fd, msr_fd;
static bool do_register_compare;
static struct mode_set_data ms_data;

/* ---- Residency ------------------------------------------------------------ */

static bool pc8_plus_residency_changed(unsigned int timeout_sec)
{
    return pc8_plus_residency_changed_on(msr_fd, timeout_sec);
}

/* The package enters PC8+ at least now and then. */
static bool pc8_plus_enabled(void)
{
    return pc8_plus_residency_changed(30);
}

/* The package stays out of PC8+. */
static bool pc8_plus_disabled(void)
{
    return !pc8_plus_residency_changed(5);
}

/* ---- Screens -------------------------------------------------------------- */

static void disable_all_screens(void)
{
    disable_all_screens(&ms_data);
}

/* The first connected connector of the set-up snapshot that has a mode, lit
 * on the first CRTC with its first mode; one framebuffer per size serves
 * every call. */
static void enable_one_screen(void)
{
    uint32_t connector_id;
    drmModeModeInfoPtr mode;

    find_one_screen(&ms_data, SCREEN_TYPE_ANY, &connector_id, &mode);
    vrk_assert(connector_id);
    set_one_screen(&ms_data, connector_id, mode, CALL_SITE);
}

/* ---- GPU work ------------------------------------------------------------- */

/*
 * Colour fills into one object, submitted only as the batch fills up: the
 * fills left in the batch at the end are discarded with it. The raster
 * operation is 0x00 and the pitch (240 bytes) smaller than a row (512
 * bytes), so the rows overlap; only the GPU's work and its end matter here.
 */
static void blt_color_fill(struct zelto_batchbuffer *batch, drm_zelto_bo *buf)
{
    BEGIN_BATCH(5);
    OUT_BATCH(COLOR_BLT_CMD | XY_COLOR_BLT_WRITE_ALPHA | XY_COLOR_BLT_WRITE_RGB);
    OUT_BATCH((3 << 24) | /* 32 bits */
              (0x00 << 16) | /* raster operation */
              0xF0);         /* pitch */
    OUT_BATCH(0x10000200);   /* 4096 rows of 512 bytes */
    OUT_RELOC(buf, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER, 0);
    OUT_BATCH(rand()); /* colour */
    ADVANCE_BATCH();
}

static void test_batch(void)
{
    struct zelto_batchbuffer *batch;
    drm_zelto_bo *dst;
    int rc;

    dst = drm_zelto_bo_alloc(ms_data.bufmgr, "dst", 0x800000, 4096);
    batch = zelto_batchbuffer_alloc(ms_data.bufmgr, zelto_get_drm_devid(drm_fd));

    for (int i = 0; i < 1000; i++)
        blt_color_fill(batch, dst);

    rc = drm_zelto_gem_bo_wait(dst, 2000000000);
    vrk_assert(!rc);

    zelto_batchbuffer_free(batch);
    drm_zelto_bo_unreference(dst);
}

/* ---- Register snapshots --------------------------------------------------- */

/* Offsets the driver restores at PC8+ exit, read straight through the
 * mapping while register access holds the GPU awake. */
#define ARB_MODE 0x4030
#define TILECTL 0x101000
#define GEN6_UCGCTL2 0x9404
#define TRANSA_CHICKEN1 0xF0060
#define DEIER 0x4400C
#define GTIER 0x4401C
#define DDI_BUF_TRANS_A_1 0x64E00
#define DDI_BUF_TRANS_B_5 0x64E70
#define DDI_BUF_TRANS_C_10 0x64EE0
#define DDI_BUF_TRANS_D_15 0x64F58
#define DDI_BUF_TRANS_E_20 0x64FCC

#define INREG(reg) (*(volatile uint32_t *)((volatile char *)mmio + (reg)))

struct compare_registers {
    uint32_t arb_mode;
    uint32_t tilectl;
    uint32_t gen6_ucgctl2;
    uint32_t gen7_l3cntlreg1;
    uint32_t transa_chicken1;
    uint32_t deier;
    uint32_t gtier;
    uint32_t ddi_buf_trans_a_1;
    uint32_t ddi_buf_trans_b_5;
    uint32_t ddi_buf_trans_c_10;
    uint32_t ddi_buf_trans_d_15;
    uint32_t ddi_buf_trans_e_20;
};

static void get_registers(struct compare_registers *data)
{
    /* Found once: every search starts the PCI system afresh, losing the
     * records of the one before. */
    static struct pci_device *pci_dev;
    int ret;

    if (!pci_dev)
        pci_dev = zelto_get_pci_device();

    /* Without set-up the registers would be read unpowered: garbage. */
    ret = zelto_register_access_init(pci_dev, 0);
    vrk_require_f(ret == 0, "Register access refused, no registers to compare.\n");

    data->arb_mode = INREG(ARB_MODE);
    data->tilectl = INREG(TILECTL);
    data->gen6_ucgctl2 = INREG(GEN6_UCGCTL2);
    data->gen7_l3cntlreg1 = INREG(GEN7_L3CNTLREG1);
    data->transa_chicken1 = INREG(TRANSA_CHICKEN1);
    data->deier = INREG(DEIER);
    data->gtier = INREG(GTIER);
    data->ddi_buf_trans_a_1 = INREG(DDI_BUF_TRANS_A_1);
    data->ddi_buf_trans_b_5 = INREG(DDI_BUF_TRANS_B_5);
    data->ddi_buf_trans_c_10 = INREG(DDI_BUF_TRANS_C_10);
    data->ddi_buf_trans_d_15 = INREG(DDI_BUF_TRANS_D_15);
    data->ddi_buf_trans_e_20 = INREG(DDI_BUF_TRANS_E_20);

    zelto_register_access_fini();
}

/* The interrupt enables may differ with what the display does: deier is
 * recorded, not compared. */
static void compare_registers(struct compare_registers *d1, struct compare_registers *d2)
{
    COMPARE(d1, d2, gen6_ucgctl2);
    COMPARE(d1, d2, gen7_l3cntlreg1);
    COMPARE(d1, d2, transa_chicken1);
    COMPARE(d1, d2, arb_mode);
    COMPARE(d1, d2, tilectl);
    COMPARE(d1, d2, gtier);
    COMPARE(d1, d2, ddi_buf_trans_a_1);
    COMPARE(d1, d2, ddi_buf_trans_b_5);
    COMPARE(d1, d2, ddi_buf_trans_c_10);
    COMPARE(d1, d2, ddi_buf_trans_d_15);
    COMPARE(d1, d2, ddi_buf_trans_e_20);
}

/* ---- I2C ------------------------------------------------------------------ */

/* As many of the GPU's own I2C buses (those below its sysfs directory)
 * answer with a valid EDID as the connectors had valid EDIDs at set-up. */
static bool test_i2c(struct mode_set_data *data)
{
    char gpu_dir[PATH_MAX];
    bool found = gpu_sysfs_dir(drm_fd, gpu_dir, sizeof(gpu_dir));
    int i2c_edids, drm_edids;

    vrk_assert(found);
    i2c_edids = count_i2c_valid_edids(gpu_dir);
    drm_edids = count_drm_valid_edids(data);

    return i2c_edids == drm_edids;
}

/* ---- Set-up and tear-down ------------------------------------------------- */

static bool setup_environment(void)
{
    DIR *dev_dir;
    struct dirent *dirent;
    int i2c_dev_files = 0;

    drm_fd = drm_open_any();
    if (drm_fd <= 0)
        return false;

    ms_data.drm_fd = drm_fd;
    ms_data.bufmgr = drm_zelto_bufmgr_gem_init(drm_fd, 4096);
    init_mode_set_data(&ms_data);
    drm_zelto_bufmgr_gem_enable_reuse(ms_data.bufmgr);

    if (!zelto_is_tolmark(ms_data.devid)) {
        puts("PC8+ feature only supported on Tolmark.");
        return false;
    }

    msr_fd = open("/dev/cpu/0/msr", O_RDONLY);
    if (msr_fd == -1) {
        puts("Can't open /dev/cpu/0/msr.");
        return false;
    }

    dev_dir = opendir("/dev");
    if (!dev_dir) {
        puts("Can't open /dev.");
        return false;
    }
    while ((dirent = readdir(dev_dir)))
        if (strncmp(dirent->d_name, "i2c-", 4) == 0)
            i2c_dev_files++;
    closedir(dev_dir);
    if (!i2c_dev_files) {
        puts("No /dev/i2c-* files.");
        return false;
    }

    /* A CPU without the counters is an environment without PC8+, not a
     * failure of every subtest at its first judgement. */
    if (!supports_pc8_plus_residencies(msr_fd)) {
        puts("Can't read PC8+ residency counters.");
        return false;
    }

    disable_all_screens();
    if (!pc8_plus_enabled()) {
        puts("Machine is not reaching PC8+ states, please check its configuration.");
        return false;
    }

    enable_one_screen();
    if (!pc8_plus_disabled()) {
        puts("PC8+ residency didn't stop with screen enabled.");
        return false;
    }

    return true;
}

static void teardown_environment(void)
{
    drm_zelto_bufmgr_destroy(ms_data.bufmgr);
    fini_mode_set_data(&ms_data);
    drmClose(drm_fd);
    close(msr_fd);
}

/* ---- Subtests ------------------------------------------------------------- */

/* Outside the stack: a failed comparison leaves them to the end of the
 * process, still reachable. */
static struct compare_data lit_before, in_pc8, lit_after;

static void drm_resources_equal_subtest(void)
{
    puts("Checking the if the DRM resources match.");

    enable_one_screen();
    vrk_assert(pc8_plus_disabled());
    get_drm_info(drm_fd, &lit_before);
    vrk_assert(pc8_plus_disabled());

    disable_all_screens();
    vrk_assert(pc8_plus_enabled());
    get_drm_info(drm_fd, &in_pc8);
    vrk_assert(pc8_plus_enabled());

    enable_one_screen();
    vrk_assert(pc8_plus_disabled());
    get_drm_info(drm_fd, &lit_after);
    vrk_assert(pc8_plus_disabled());

    assert_drm_infos_equal(&lit_before, &in_pc8);
    assert_drm_infos_equal(&lit_before, &lit_after);

    free_drm_info(&lit_before);
    free_drm_info(&in_pc8);
    free_drm_info(&lit_after);
}

static void batch_subtest(void)
{
    puts("Testing batchbuffers.");

    enable_one_screen();
    vrk_assert(pc8_plus_disabled());
    disable_all_screens();
    vrk_assert(pc8_plus_enabled());
    test_batch();
    vrk_assert(pc8_plus_enabled());
}

static void i2c_subtest(void)
{
    puts("Testing raw i2c protocol calls.");

    enable_one_screen();
    vrk_assert(pc8_plus_disabled());
    disable_all_screens();
    vrk_assert(pc8_plus_enabled());
    vrk_assert(test_i2c(&ms_data));
    vrk_assert(pc8_plus_enabled());
    enable_one_screen();
}

static void stress_test(void)
{
    puts("Stress testing.");

    for (int i = 0; i < 100; i++) {
        disable_all_screens();
        vrk_assert(pc8_plus_enabled());
        test_batch();
        vrk_assert(pc8_plus_enabled());
    }
}

static void register_compare_subtest(void)
{
    struct compare_registers pre_pc8, post_pc8;

    vrk_require(do_register_compare);

    puts("Testing register compare.");

    enable_one_screen();
    vrk_assert(pc8_plus_disabled());
    get_registers(&pre_pc8);
    vrk_assert(pc8_plus_disabled());

    disable_all_screens();
    vrk_assert(pc8_plus_enabled());

    enable_one_screen();
    vrk_assert(pc8_plus_disabled());
    sleep(1);
    get_registers(&post_pc8);
    vrk_assert(pc8_plus_disabled());

    compare_registers(&pre_pc8, &post_pc8);
}

static int opt_handler(int opt, int opt_index)
{
    (void)opt;
    (void)opt_index;
    do_register_compare = true;
    return 0;
}

int main(int argc, char **argv)
{
    struct option long_options[] = {
        {"do-register-compare", no_argument, NULL, 'c'},
        {NULL, 0, NULL, 0},
    };
    const char *help_str = "  --do-register-compare\t\tcompare registers across PC8+\n";

    vrk_subtest_init_parse_opts(argc, argv, "", long_options, help_str, opt_handler);

    vrk_fixture
        vrk_require(setup_environment());

    vrk_subtest("drm-resources-equal")
        drm_resources_equal_subtest();
    vrk_subtest("batch")
        batch_subtest();
    vrk_subtest("i2c")
        i2c_subtest();
    vrk_subtest("stress-test")
        stress_test();
    vrk_subtest("register-compare")
        register_compare_subtest();

    vrk_fixture
        teardown_environment();

    vrk_exit();
}
