// Error numbers and the error-pointer convention: an error travels in a
// pointer as a value in the last 4095 bytes of the address space.
#pragma once

#include "platform/module_api/types.h"

constexpr int EPERM = 1;
constexpr int ENOENT = 2;
constexpr int EIO = 5;
constexpr int E2BIG = 7;
constexpr int ENOEXEC = 8;
constexpr int EAGAIN = 11;
constexpr int ENOMEM = 12;
constexpr int EACCES = 13;
constexpr int EFAULT = 14;
constexpr int EBUSY = 16;
constexpr int EEXIST = 17;
constexpr int ENODEV = 19;
constexpr int EINVAL = 22;
constexpr int EFBIG = 27;
constexpr int ENOSPC = 28;
constexpr int ERANGE = 34;
constexpr int ENODATA = 61;
constexpr int EOPNOTSUPP = 95;
constexpr int EADDRNOTAVAIL = 99;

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
