#ifndef PPWEB_LIBC_COMPAT_H_
#define PPWEB_LIBC_COMPAT_H_

// What the web's C library lacks of the Linux one that the program uses;
// the web build includes this in every source of the program
// (thread_names.cc implements it).

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int pthread_getname_np(pthread_t thread, char* name, size_t size);

#ifdef __cplusplus
}
#endif

#endif  // PPWEB_LIBC_COMPAT_H_
