/* Starting and stopping the signal helper many times leaves nothing behind. */
#include "vrk_aux.h"
#include "vrk_core.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;

    for (int i = 0; i < 1000; i++) {
        vrk_fork_signal_helper();
        vrk_stop_signal_helper();
    }

    return 0;
}
