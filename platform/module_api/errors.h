// Error numbers and the error-pointer convention: an error travels in a
// pointer as a value in the last 4095 bytes of the address space. The
// numbers are the host C library's, so host code may have them as macros.
#pragma once

#include "platform/module_api/types.h"

#ifndef EPERM
constexpr int EPERM = 1;
#endif
#ifndef ENOENT
constexpr int ENOENT = 2;
#endif
#ifndef EIO
constexpr int EIO = 5;
#endif
#ifndef E2BIG
constexpr int E2BIG = 7;
#endif
#ifndef ENOEXEC
constexpr int ENOEXEC = 8;
#endif
#ifndef EAGAIN
constexpr int EAGAIN = 11;
#endif
#ifndef ENOMEM
constexpr int ENOMEM = 12;
#endif
#ifndef EACCES
constexpr int EACCES = 13;
#endif
#ifndef EFAULT
constexpr int EFAULT = 14;
#endif
#ifndef EBUSY
constexpr int EBUSY = 16;
#endif
#ifndef EEXIST
constexpr int EEXIST = 17;
#endif
#ifndef ENODEV
constexpr int ENODEV = 19;
#endif
#ifndef EINVAL
constexpr int EINVAL = 22;
#endif
#ifndef ENFILE
constexpr int ENFILE = 23;
#endif
#ifndef EFBIG
constexpr int EFBIG = 27;
#endif
#ifndef ENOSPC
constexpr int ENOSPC = 28;
#endif
#ifndef ERANGE
constexpr int ERANGE = 34;
#endif
#ifndef ENODATA
constexpr int ENODATA = 61;
#endif
#ifndef EOPNOTSUPP
constexpr int EOPNOTSUPP = 95;
#endif
#ifndef EADDRNOTAVAIL
constexpr int EADDRNOTAVAIL = 99;
#endif
#ifndef ENETDOWN
constexpr int ENETDOWN = 100;
#endif

constexpr unsigned long MAX_ERRNO = 4095;

inline void* ERR_PTR(long error) { return reinterpret_cast<void*>(error); }
inline long PTR_ERR(const void* pointer) { return reinterpret_cast<long>(pointer); }
inline bool IS_ERR_VALUE(unsigned long value) { return value >= static_cast<unsigned long>(-MAX_ERRNO); }
inline bool IS_ERR(const void* pointer) { return IS_ERR_VALUE(reinterpret_cast<unsigned long>(pointer)); }
inline bool IS_ERR_OR_NULL(const void* pointer) { return !pointer || IS_ERR(pointer); }
// A typed error pointer for functions that return objects.
template <typename T>
inline T* ERR_PTR_AS(long error) { return static_cast<T*>(ERR_PTR(error)); }
inline int PTR_ERR_OR_ZERO(const void* pointer) { return IS_ERR(pointer) ? static_cast<int>(PTR_ERR(pointer)) : 0; }
