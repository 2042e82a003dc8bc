#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"

namespace kavex::platform {

namespace {
bool directoryOfPathExists(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return true;
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// errno to the DOS numbering of runtime stops. One rule tells a drive from
// a file: a drive's sectors fail as a device does (deviceErrorCode), so a
// refused write there is the medium's write protection (150) and any other
// failed transfer the device's fault; a file's refused write is access
// denied (5), as the file system refuses it to this user.
//   2 file not found        ENOENT (3 when a directory of the path is missing)
//   3 path not found        ENOTDIR, ENAMETOOLONG, ELOOP
//   4 too many open files   EMFILE, ENFILE
//   5 access denied         EACCES, EPERM, EISDIR, EROFS, ETXTBSY
//   6 invalid handle        EBADF
//   8 not enough memory     ENOMEM
//  12 invalid access code   EINVAL
//  15 invalid drive         ENXIO, ENODEV
//  17 not same device       EXDEV
//  32 sharing violation     EBUSY
//  33 lock violation        EAGAIN, EWOULDBLOCK
//  80 file exists           EEXIST
// 101 disk write error      ENOSPC, EDQUOT, EFBIG
// 156 seek error            ESPIPE, EOVERFLOW
// 160 write fault           EPIPE
// 160/161 write/read fault EIO, by the direction of the transfer
// 162 hardware failure      anything else
int dosErrorCode(int err, const std::string& path, bool writing) {
    switch (err) {
        case ENOENT: return directoryOfPathExists(path) ? 2 : 3;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return 3;
        case EMFILE:
        case ENFILE: return 4;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY: return 5;
        case EBADF: return 6;
        case ENOMEM: return 8;
        case EINVAL: return 12;
        case ENXIO:
        case ENODEV: return 15;
        case EXDEV: return 17;
        case EBUSY: return 32;
        case EAGAIN: return 33;
        case EEXIST: return 80;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return 101;
        case ESPIPE:
        case EOVERFLOW: return 156;
        case EPIPE: return 160;
        case EIO: return writing ? 160 : 161;
        default: return 162;
    }
}

// A drive's sector transfers, as DOS device errors (150 + the device's code):
// 150 write-protected      EROFS, EACCES, EPERM (writing)
// 152 drive not ready      ENOMEDIUM, ENXIO, ENODEV
// 101 disk write error     ENOSPC, EDQUOT (an image's file system full)
// 160/161 write/read fault anything else, by the direction of the transfer
int deviceErrorCode(int err, bool writing) {
    switch (err) {
        case EROFS:
        case EACCES:
        case EPERM:
            if (writing) return 150;
            break;
        case ENOMEDIUM:
        case ENXIO:
        case ENODEV: return 152;
        case ENOSPC:
        case EDQUOT:
            if (writing) return 101;
            break;
        default: break;
    }
    return writing ? 160 : 161;
}

std::string errorText(int err) { return std::strerror(err); }

}  // namespace kavex::platform
