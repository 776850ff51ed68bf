/*
 * Fills the four buffer counts first, because os_startup takes cfg.
 */
#include "app/InitSystem.h"

KernelCfg cfg;

int InitSystem() {
    cfg.bufCount[0] = 400;
    cfg.bufCount[1] = 25;
    cfg.bufCount[2] = 100;
    cfg.bufCount[3] = 400;
    os_startup(nullptr, 0, &cfg);
    return 0;
}
