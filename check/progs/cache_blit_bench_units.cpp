// The benchmark's rate and time arithmetic, taken from the program itself:
// its source is compiled here with its entry point renamed.
#define main cache_blit_bench_main
#include "../../tests/cache_blit_bench.cpp"
#undef main

#include <gtest/gtest.h>

namespace {

// The rate's unit changes only above 1024 of the smaller one.
TEST(CacheBlitBench, RateUnits)
{
    struct Case {
        double rate;
        const char *text;
    } cases[] = {
        {0, "0.0/s"},
        {1023.9, "1023.9/s"},
        {1024, "1024.0/s"},
        {1024.5, "1.0KiB/s"},
        {1024.0 * 1024, "1024.0KiB/s"},
        {1024.0 * 1024 + 1024, "1.0MiB/s"},
        {1.6384e9, "1.5GiB/s"},
        {1024.0 * 1024 * 1024 * 1024, "1024.0GiB/s"},
        // Past the last unit the value just grows.
        {4096.0 * 1024 * 1024 * 1024 * 1024 * 1024, "4096.0PiB/s"},
    };
    for (const Case &c : cases) {
        char buf[100];
        EXPECT_STREQ(bytes_per_sec(buf, c.rate), c.text) << c.rate;
    }
}

// Microseconds per iteration, across a second boundary.
TEST(CacheBlitBench, ElapsedPerIteration)
{
    struct timeval a = {10, 900000}, b = {12, 100000};
    EXPECT_DOUBLE_EQ(elapsed(&a, &b, 1), 1200000.0);
    EXPECT_DOUBLE_EQ(elapsed(&a, &b, 4), 300000.0);
    // One line's figures: a 16384-byte object copied 4 times in 1200 us is
    // 300 us a copy, 16384 / 300e-6 bytes a second.
    struct timeval c = {5, 999500}, d = {6, 700};
    double t = elapsed(&c, &d, 4);
    EXPECT_DOUBLE_EQ(t, 300.0);
    char buf[100];
    EXPECT_STREQ(bytes_per_sec(buf, 16384 / t * 1000000), "52.1MiB/s");
}

} // namespace
