// ztk-txr reap: ends abandoned conversations (see README.md beside this file).
#ifndef ZTK_TOOLS_TXR_REAP_H
#define ZTK_TOOLS_TXR_REAP_H

// Runs "ztk-txr reap ARGS...": argv[0] is "reap".  Returns the exit status.
int reapCommand(int argc, char** argv);

#endif
