/* Calling convention of the entry points, callbacks and host services. The
 * platform's default C convention unless a host defines HOST_CALL itself
 * (before any of these headers, and as the module was built). */
#ifndef HOST_HOSTCALL_H
#define HOST_HOSTCALL_H

#ifndef HOST_CALL
#define HOST_CALL
#endif

#endif
