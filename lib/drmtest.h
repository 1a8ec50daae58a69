/*
 * Finding and opening the GPU's DRM device nodes, and bringing the GPU to an
 * idle, known state.
 *
 * The first drm_open_any of a process quiesces the GPU (a trivial batch on
 * every ring it has, a wait, a retire request) and registers an exit handler
 * that does the same again through a private descriptor of its own; the
 * render-node open has its own first-open step and handler. Descriptors
 * handed to tests are never closed here.
 */
#ifndef DRMTEST_H
#define DRMTEST_H

#include <stdbool.h>

#include "ioctl_wrappers.h"
#include "vrk_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first usable primary node; skips the test when there is none. */
int drm_open_any(void);
/* drm_open_any, then DRM master on it; skips when that is refused. */
int drm_open_any_master(void);
/* The first usable render node, else drm_open_any. */
int drm_open_any_render(void);
/* Index of the first usable primary node (for sysfs paths); skips when none. */
int drm_get_card(void);

/* Idles the GPU through fd. */
void gem_quiescent_gpu(int fd);

/* Whether fd's client is client 0 of the device, authenticated, and the only
 * client. Internal to the device module. */
bool is_master(int fd);

#ifdef __cplusplus
}
#endif

#endif /* DRMTEST_H */
