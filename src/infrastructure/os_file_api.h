#pragma once

// The operating system's own file functions, for the infrastructure code that opens, reads and
// writes files below the C++ library: Win32 handles on Windows (without its min/max macros,
// which would break std::min and std::max), POSIX descriptors elsewhere.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#endif
