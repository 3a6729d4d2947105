// ztk-txr: the subcommands and what they share.
#ifndef ZTK_TOOLS_TXR_H
#define ZTK_TOOLS_TXR_H

#include <string>

namespace txr {

// Exit statuses (README.md).
constexpr int kExitOk = 0;
constexpr int kExitTransactionFailed = 1;
constexpr int kExitUsage = 2;
// A run stopped by signal N exits with 128 + N, after removing its temporary folder.

// Each subcommand takes the arguments after its name and returns the exit status.
int runCommand(int argc, char** argv);
// "reap --older-than AGE [--dry-run]": ends abandoned conversations (reap.cpp).
int reapCommand(int argc, char** argv);

// The conversion tables that came with this program: share/ztk/tables beside its bin/
// (the installed tree, wherever it was put), the build tree's copy, or the configured
// installation place.  Empty when none holds a table.
std::string installedTablesDir();
// The installed sample descriptor NAME.desc, for a --desc that names no file; empty when
// there is none.
std::string installedDescriptor(const std::string& name);

}  // namespace txr

#endif
