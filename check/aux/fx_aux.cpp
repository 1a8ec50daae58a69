// Runs one auxiliary as FX_MODE says and prints what a check needs to see.
#include "vrk_aux.h"
#include "vrk_core.h"

#include <grp.h>
#include <string.h>
#include <unistd.h>

static bool mode(const char *m)
{
    const char *v = getenv("FX_MODE");
    return v && strcmp(v, m) == 0;
}

static unsigned exchanges;
static void counting_exchange(void *array, unsigned i, unsigned j)
{
    exchanges++;
    vrk_exchange_int(array, i, j);
}

int main(int argc, char **argv)
{
    if (mode("progress")) {
        uint64_t total = strtoull(argv[1], NULL, 10);
        if (getenv("FX_WARN_THRESHOLD"))
            vrk_log_level = VRK_LOG_WARN;
        for (uint64_t i = 0; i < total; i++)
            vrk_progress("hdr ", i, total);
        vrk_print_activity();
        return 0;
    }
    if (mode("permute")) {
        unsigned size = (unsigned)atoi(argv[1]);
        int a[64];
        for (unsigned i = 0; i < size; i++)
            a[i] = (int)i;
        srandom((unsigned)atoi(argv[2]));
        vrk_permute_array(a, size, counting_exchange);
        for (unsigned i = 0; i < size; i++)
            printf("%d ", a[i]);
        printf("exchanges=%u\n", exchanges);
        return 0;
    }
    if (mode("drop_root")) {
        vrk_drop_root();
        gid_t groups[8];
        int n = getgroups(8, groups);
        printf("uid=%d gid=%d groups=%d\n", (int)getuid(), (int)getgid(), n);
        vrk_drop_root();
        printf("dropped twice\n");
        return 0;
    }
    if (mode("keypress")) {
        vrk_debug_wait_for_keypress("modeset");
        printf("continued\n");
        return 0;
    }
    if (mode("boolean")) {
        printf("%d\n", vrk_check_boolean_env_var("FX_BOOL", argc > 1));
        return 0;
    }
    return 3;
}
