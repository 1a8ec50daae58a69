/*
 * mapped_pages_blit: blits between GPU objects backed by mapped user pages.
 *
 * The driver offers no such mapping request, so there is nothing to test:
 * the program says so and skips. It links nothing but the C library.
 */
#include <stdio.h>

int main(void)
{
    fputs("No vmap support in drm.\n", stderr);
    return 77;
}
