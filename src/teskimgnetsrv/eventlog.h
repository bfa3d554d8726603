// The server's opt-in event log: one terse key=value line per event on standard error, switched on by
// the environment variable TESKIMGNET_LOG (any value but empty or "0"). Standard output is never
// touched, so the server's specified messages stay exactly as they are. While the log is off every
// call returns at once.
//
//   start port=2002 fifo=/var/lock/teskimgnetctl pause_ms=40 pid=812
//   accept peer=127.0.0.1:50312
//   attach name=/cam size=640x480 pitch=641 type=2 pid=905
//   withdraw name=/cam size=640x480 type=2 pid=905 reason=closed
//   refuse name=/cam pid=905 reason=not-fifo-group
//   idle after_ms=60000
//   end peer=127.0.0.1:50312 requests=17 result=0
#pragma once

#include "core/record.h"

inline constexpr const char* kEventLogEnv = "TESKIMGNET_LOG";

// Reads TESKIMGNET_LOG once; the other calls log only after it found the log switched on.
void evlog_init();
bool evlog_enabled();

void evlog_start(int port, const char* fifoPath, int rest_ms);
// A connection accepted from the IPv4 peer (address and port in network byte order); it becomes the
// current connection, whose requests evlog_request counts.
void evlog_accept(unsigned int addr, unsigned short port);
void evlog_request();
// The current connection ended with the connection loop's result.
void evlog_end(int result);
// A record's image was installed as the live record.
void evlog_attach(const TeskImgNetCtl& ctl);
// The attached image is being let go of (called before the record is reset): "closed", its producer
// no longer holds it; "broken", the producer took its pages away under the server's reads.
void evlog_withdraw(const TeskImgNetCtl& ctl, const char* reason);
// A record consumed and dropped, and why (docs/protocol.md lists the reasons). `name` is the
// record's name field, which need not be terminated: at most 255 bytes of it are shown, escaped.
void evlog_refuse(const char* name, int pid, const char* reason);
// The same for a read of fewer bytes than a record: nothing of it is shown but its length.
void evlog_refuse_short(long bytes);
// One free-form event line, for events of other units: "WORD key=value ...".
void evlog_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
