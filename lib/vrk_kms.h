/*
 * Display helpers. For now only the hardware pipes and their names.
 */
#ifndef VRK_KMS_H
#define VRK_KMS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Hardware pipes; -1 stands for any pipe. */
enum pipe {
    PIPE_ANY = -1,
    PIPE_A = 0,
    PIPE_B,
    PIPE_C,
    ZQ70_MAX_PIPES
};

/* "A", "B" or "C"; "invalid" for any other value, -1 included. */
const char *kmstest_pipe_name(enum pipe pipe);

#ifdef __cplusplus
}
#endif

#endif /* VRK_KMS_H */
