#pragma once
// Force-included into every file of the Windows build: the few POSIX names
// that MinGW's C library lacks, with their Windows meaning.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <ctime>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT  // not inherited by started programs
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0  // no FIFOs to wait for on Windows
#endif

#ifndef SIGPIPE
// No such signal on Windows: a broken connection fails the write. The C
// library refuses to set a handler for it, which callers ignore.
#define SIGPIPE 13
#endif

#ifdef __cplusplus
inline std::tm* localtime_r(const std::time_t* t, std::tm* out) {
  return localtime_s(out, t) == 0 ? out : nullptr;
}
inline std::tm* gmtime_r(const std::time_t* t, std::tm* out) {
  return gmtime_s(out, t) == 0 ? out : nullptr;
}

// No symbolic links are followed or told apart here.
inline int lstat(const char* path, struct stat* st) {
  return stat(path, st);
}

// Reads at an offset without moving the file position (as pread(2)).
long long pread(int fd, void* buf, std::size_t len, off_t off);
#endif
