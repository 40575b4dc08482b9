#pragma once
// Descriptors of regular files kept open between requests on one thread, so
// that serving a file again costs a stat instead of an open, a stat and a
// close. A kept descriptor is used only while a stat of its path still shows
// the file it was opened as: the same device, inode, mode, size, modification
// and change time. A file replaced, rewritten, truncated, renamed over or
// given other permissions is opened anew; its bytes are read on every use.
#include <sys/stat.h>

#include <string>

#include "web/file_open.hpp"

namespace web::files {

// The descriptor kept on this thread for path when the file is still the one
// it was opened as (st then holds its status), or -1. It stays open until
// this thread's next call of Kept or Keep.
int Kept(const std::string& path, struct stat& st);

// Keeps fd, a regular file opened at path whose status is st, for later
// requests on this thread, and returns it; it stays open until this thread's
// next call of Kept or Keep. What the cache cannot hold (not a regular file, or every slot
// in use) stays in fd, and -1 is returned.
int Keep(const std::string& path, Fd& fd, const struct stat& st);

}  // namespace web::files
