/*
 * Finds the kind and number of a failure along a chain of wrapped errors, and builds such errors
 * from errno values. Kind and Errno each walk the chain on their own, so their answers may come
 * from different links.
 */
#include "base/error.h"

#include <cerrno>

namespace pellora::base {

ErrorKind Error::Kind() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ != ErrorKind::kNone) return e->kind_;
  }
  return ErrorKind::kNone;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

ErrorKind ErrnoKind(int errnum) {
  switch (errnum) {
    case ENOENT: return ErrorKind::kNotFound;
    case EEXIST: case ENOTEMPTY: return ErrorKind::kExists;
    case EACCES: case EPERM: return ErrorKind::kPermission;
    case EINVAL: return ErrorKind::kInvalid;
    case ETIMEDOUT: return ErrorKind::kTimeout;
    case ECONNREFUSED: return ErrorKind::kUnavailable;
    default: return ErrorKind::kNone;
  }
}

Error ErrnoError(int errnum) { return Error(ErrnoText(errnum), ErrnoKind(errnum), errnum); }

Error PathError(const std::string& op, const std::string& path, int errnum) {
  // Message never adds the cause's text, so the description is written out here too.
  return Error::Wrapping(op + " " + path + ": " + ErrnoText(errnum), ErrnoError(errnum));
}

}  // namespace pellora::base
