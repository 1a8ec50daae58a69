// The pure parts of the GPU identification: the device-ID override, the
// generation and ring lookups as the library exposes them, RAM and swap.
#include "zelto_chipset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

class DevidOverride : public ::testing::Test {
protected:
	void TearDown() override { unsetenv("ZELTO_DEVID_OVERRIDE"); }
	static uint32_t with(const char *value)
	{
		setenv("ZELTO_DEVID_OVERRIDE", value, 1);
		// An invalid descriptor: the kernel must not be asked.
		return zelto_get_drm_devid(-1);
	}
};

std::string hex(uint32_t v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%x", v);
	return buf;
}

TEST_F(DevidOverride, HexAndDecimalOfAGen7IdAgree)
{
	const uint32_t id = zelto_pciids::of_gen(7)[0].id;
	EXPECT_EQ(with(hex(id).c_str()), id);
	EXPECT_EQ(with(std::to_string(id).c_str()), id);
	EXPECT_EQ(zelto_gen(with(hex(id).c_str())), 7);
}

TEST_F(DevidOverride, Conversions)
{
	struct {
		const char *text;
		uint32_t want;
	} cases[] = {
		{"abc", 0},
		{"", 0},
		{"0x", 0},
		{"42", 42},
		{"42.9", 42},          // truncated toward zero
		{"4.2e1", 42},         // exponent form
		{"0x7c24", 0x7c24},
		{"0x7c24zz", 0x7c24},  // the number's prefix counts
		{"-0.5", 0},
		{"-1", 0},             // negative: no device ID
		{"-4294967295", 0},
		{"4294967295", 0xffffffffu},
		{"4294967295.75", 0xffffffffu},
		{"4294967296", 0},     // beyond 32 bits: not wrapped
		{"1e300", 0},
		{"1e999", 0},          // overflows to infinity
		{"inf", 0},
		{"-infinity", 0},
		{"nan", 0},
		{"NAN(123)", 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(zelto_devid_from_string(c.text), c.want) << '"' << c.text << '"';
		EXPECT_EQ(with(c.text), c.want) << '"' << c.text << '"';
	}
	EXPECT_EQ(zelto_gen(with("abc")), -1);
}

// Without the override the chipset ID comes from the kernel; a descriptor
// that refuses the request fails the test with the harness's code.
TEST(DevidKernel, FailingRequestIsAnAssertion)
{
	unsetenv("ZELTO_DEVID_OVERRIDE");
	EXPECT_EXIT(
		{
			// The report goes to standard output; let the death test see it.
			fflush(stdout);
			dup2(2, 1);
			zelto_get_drm_devid(-1);
		},
		::testing::ExitedWithCode(99), "Failed assertion: ret == 0");
}

TEST(Chipset, GenerationAndRingsFollowTheTable)
{
	EXPECT_EQ(zelto_gen(0), -1);
	EXPECT_EQ(zelto_gen(zelto_pciids::NOT_IN_TABLE), -1);
	int bsd = 0, blt = 0;
	for (const zelto_pciids::entry &e : zelto_pciids::all) {
		EXPECT_EQ(zelto_gen(e.id), e.gen);
		bsd += HAS_BSD_RING(e.id);
		blt += HAS_BLT_RING(e.id);
	}
	EXPECT_EQ(bsd, 122);
	EXPECT_EQ(blt, 120);
	EXPECT_FALSE(HAS_BSD_RING(zelto_pciids::NOT_IN_TABLE));
}

uint64_t meminfo_mb(const std::string &key)
{
	std::ifstream f("/proc/meminfo");
	std::string line;
	while (std::getline(f, line))
		if (line.rfind(key + ":", 0) == 0) {
			std::istringstream in(line.substr(key.size() + 1));
			uint64_t kb = 0;
			in >> kb;
			return kb >> 10;
		}
	ADD_FAILURE() << key << " not in /proc/meminfo";
	return 0;
}

TEST(Chipset, RamAndSwapInMiB)
{
	EXPECT_EQ(zelto_get_total_ram_mb(), meminfo_mb("MemTotal"));
	EXPECT_EQ(zelto_get_total_swap_mb(), meminfo_mb("SwapTotal"));
	EXPECT_GT(zelto_get_total_ram_mb(), 0u);
}

} // namespace
