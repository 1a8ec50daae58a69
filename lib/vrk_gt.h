/* GPU hang injection: a batch that jumps to its own start. */
#ifndef VRK_GT_H
#define VRK_GT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vrk_hang_ring {
    uint32_t handle; /* the hanging batch; 0 when no hang was injected */
    uint32_t ban;    /* the default context's ban period before the hang */
    bool ban_read;   /* whether the ban period could be read, and so restored */
};

struct vrk_hang_ring vrk_hang_ring(int fd, int gen, int ring);
void vrk_post_hang_ring(int fd, struct vrk_hang_ring arg);
int vrk_can_hang_ring(int fd, int gen, int ring);

#ifdef __cplusplus
}
#endif

#endif /* VRK_GT_H */
