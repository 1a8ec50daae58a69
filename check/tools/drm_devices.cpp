// libdrm's device enumeration on the machine, as a display client finds
// its card: drmGetDevices2 lists the GPU with its PCI identity and nodes,
// drmGetDevice2 on each of its nodes gives the same device, and every
// character device the machine shows is reachable from its number through
// /sys/dev/char. DRM_CARD names the GPU's primary node; with DRM_OTHER
// another driver's platform card (primary node only) comes before it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xf86drm.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// A file that cannot be opened gives an empty string rather than an error, so a missing sysfs
// attribute shows up as a failed comparison in the caller.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Base 16 accepts the 0x prefix and parsing stops at the newline: "0x1a2b\n" gives 6699. An
// unreadable file gives 0.
unsigned hex_file(const std::string &path) { return static_cast<unsigned>(strtoul(slurp(path).c_str(), nullptr, 16)); }

std::string card() { return getenv("DRM_CARD") ? getenv("DRM_CARD") : "/dev/dri/card0"; }
const char *other() { return getenv("DRM_OTHER"); }
int expected_devices() { return other() ? 2 : 1; }

// The GPU among the devices libdrm lists, checking the other driver's card.
drmDevicePtr gpu_of(drmDevicePtr *devs, int n)
{
    drmDevicePtr gpu = nullptr;
    for (int i = 0; i < n; i++) {
        if (devs[i]->bustype == DRM_BUS_PCI) {
            // A second PCI device fails here, but the loop goes on and the last one found is
            // returned.
            EXPECT_EQ(gpu, nullptr);
            gpu = devs[i];
            continue;
        }
        EXPECT_TRUE(other());
        EXPECT_EQ(devs[i]->bustype, DRM_BUS_PLATFORM);
        // Equality, not a mask test: a card that also had a render node would give 5 instead of 1
        // and fail.
        EXPECT_EQ(devs[i]->available_nodes, 1 << DRM_NODE_PRIMARY);
        if (other() && devs[i]->available_nodes & (1 << DRM_NODE_PRIMARY))
            EXPECT_STREQ(devs[i]->nodes[DRM_NODE_PRIMARY], other());
    }
    // ASSERT macros cannot be used in a function that returns a value, so a null result is only
    // recorded here and callers must check it before use.
    EXPECT_NE(gpu, nullptr);
    return gpu;
}

// The address in this path, 0000:00:02.0, is the one expect_gpu spells out as domain 0, bus 0, dev
// 2, func 0; change them together.
const std::string kGpu = "/sys/devices/pci0000:00/0000:00:02.0";

void expect_gpu(drmDevicePtr d, bool revision)
{
    // The bus type decides which member of businfo and deviceinfo is valid, so it must be settled
    // before any pci field is read.
    ASSERT_EQ(d->bustype, DRM_BUS_PCI);
    EXPECT_EQ(d->businfo.pci->domain, 0);
    EXPECT_EQ(d->businfo.pci->bus, 0);
    EXPECT_EQ(d->businfo.pci->dev, 2);
    EXPECT_EQ(d->businfo.pci->func, 0);
    EXPECT_EQ(d->deviceinfo.pci->vendor_id, hex_file(kGpu + "/vendor"));
    EXPECT_EQ(d->deviceinfo.pci->device_id, hex_file(kGpu + "/device"));
    EXPECT_EQ(d->deviceinfo.pci->subvendor_id, hex_file(kGpu + "/subsystem_vendor"));
    EXPECT_EQ(d->deviceinfo.pci->subdevice_id, hex_file(kGpu + "/subsystem_device"));
    // libdrm reads the revision only when asked with DRM_DEVICE_GET_PCI_REVISION, so callers that
    // pass flags 0 must pass false.
    if (revision)
        EXPECT_EQ(d->deviceinfo.pci->revision_id, hex_file(kGpu + "/revision"));
    // An entry of nodes is meaningful only when its bit is set in available_nodes, hence the stop
    // before reading it.
    ASSERT_TRUE(d->available_nodes & (1 << DRM_NODE_PRIMARY));
    EXPECT_EQ(d->nodes[DRM_NODE_PRIMARY], card());
    ASSERT_TRUE(d->available_nodes & (1 << DRM_NODE_RENDER));
    std::string render = d->nodes[DRM_NODE_RENDER];
    EXPECT_EQ(render.rfind("/dev/dri/renderD", 0), 0u) << render;
}

TEST(Devices, EnumerationFindsTheGpu)
{
    for (uint32_t flags : {0u, static_cast<uint32_t>(DRM_DEVICE_GET_PCI_REVISION)}) {
        SCOPED_TRACE(flags);
        drmDevicePtr devs[8] = {};
        int n = drmGetDevices2(flags, devs, 8);
        // A failed enumeration returns a negative number, so this also stops gpu_of from running
        // on an unfilled array.
        ASSERT_EQ(n, expected_devices());
        drmDevicePtr gpu = gpu_of(devs, n);
        ASSERT_TRUE(gpu);
        expect_gpu(gpu, flags != 0);
        // With a null array libdrm only counts the devices, and the count must match the filled
        // list.
        EXPECT_EQ(drmGetDevices2(flags, nullptr, 0), expected_devices());
        // gpu points into devs, so the list is freed only after its last use.
        drmFreeDevices(devs, n);
    }
}

TEST(Devices, EachNodeGivesItsDevice)
{
    drmDevicePtr all[8] = {};
    int n = drmGetDevices2(0, all, 8);
    ASSERT_EQ(n, expected_devices());
    drmDevicePtr gpu = gpu_of(all, n);
    ASSERT_TRUE(gpu);
    for (int node : {DRM_NODE_PRIMARY, DRM_NODE_RENDER}) {
        SCOPED_TRACE(gpu->nodes[node]);
        int fd = open(gpu->nodes[node], O_RDWR);
        ASSERT_GE(fd, 0);
        drmDevicePtr d = nullptr;
        ASSERT_EQ(drmGetDevice2(fd, 0, &d), 0);
        expect_gpu(d, false);
        // Compares the bus type and bus address, so either node must lead back to the same PCI
        // slot.
        EXPECT_TRUE(drmDevicesEqual(d, gpu));
        drmFreeDevice(&d);
        close(fd);
    }
    drmFreeDevices(all, n);
}

// Every device node of the machine, by its number: the directory's dev
// and DEVNAME name it.
TEST(Devices, EveryCharacterDeviceHasItsNumberLink)
{
    std::vector<std::string> nodes = {"/dev/tty0", "/dev/kmsg"};
    for (const char *pattern : {"/dev/dri/", "/dev/"})
        if (DIR *d = opendir(pattern)) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.rfind("card", 0) == 0 || n.rfind("renderD", 0) == 0 || n.rfind("i2c-", 0) == 0)
                    nodes.push_back(pattern + n);
            }
            closedir(d);
        }
    if (access("/dev/cpu/0/msr", F_OK) == 0)
        nodes.push_back("/dev/cpu/0/msr");
    // The two fixed names alone are not enough: a directory that could not be opened is skipped
    // silently above, and this minimum catches a scan that found too little.
    EXPECT_GE(nodes.size(), 6u);
    for (const std::string &p : nodes) {
        SCOPED_TRACE(p);
        int fd = open(p.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        ASSERT_TRUE(S_ISCHR(st.st_mode));
        // st_rdev is the number of the device itself, while st_dev would be that of the filesystem
        // holding the node. Major 226 and minor 0 give "226:0".
        std::string num = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        std::string dir = "/sys/dev/char/" + num;
        EXPECT_EQ(slurp(dir + "/dev"), num + "\n");
        // substr(5) drops "/dev/", so /dev/dri/card0 is looked up as "DEVNAME=dri/card0\n"; the
        // newline keeps card1 from matching card10.
        EXPECT_NE(slurp(dir + "/uevent").find("DEVNAME=" + p.substr(5) + "\n"), std::string::npos);
        char real[PATH_MAX];
        ASSERT_TRUE(realpath(dir.c_str(), real));
        EXPECT_EQ(std::string(real).rfind("/sys/devices/", 0), 0u) << real;
    }
}

// The connectors beside the card in /sys/class/drm, as the DRM core links
// them.
TEST(Devices, ConnectorsLinkedBesideTheCard)
{
    std::string name = card().substr(card().rfind('/') + 1);
    int connected = 0, links = 0;
    DIR *d = opendir("/sys/class/drm");
    ASSERT_TRUE(d);
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The dash leaves out the card's own entry and, for card1, the connectors of card10.
        if (n.rfind(name + "-", 0) != 0)
            continue;
        links++;
        char real[PATH_MAX], own[PATH_MAX];
        ASSERT_TRUE(realpath(("/sys/class/drm/" + n).c_str(), real)) << n;
        ASSERT_TRUE(realpath(("/sys/class/drm/" + name + "/" + n).c_str(), own)) << n;
        EXPECT_STREQ(real, own);
        // The whole text is compared, so "disconnected\n" adds 0, as does a status file that
        // cannot be read.
        connected += slurp("/sys/class/drm/" + n + "/status") == "connected\n";
    }
    closedir(d);
    EXPECT_GT(links, 0);
    EXPECT_GT(connected, 0);
}

} // namespace
