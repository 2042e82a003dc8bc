// The DOS error numbers a run stops with, from the errno of a failed call,
// and the system's own text of an errno.
#pragma once

#include <string>

namespace kavex::platform {

// The DOS error number nearest to an errno value (table in platform_errors.cpp).
// `path` lets ENOENT tell a missing file (2) from a missing directory (3);
// `writing` makes EIO a write fault (160) instead of a read fault (161).
int dosErrorCode(int err, const std::string& path = {}, bool writing = false);
// The same for a drive's sectors, which fail as a device: a refused write
// is write protection (150), not access denied.
int deviceErrorCode(int err, bool writing);
std::string errorText(int err);

}  // namespace kavex::platform
