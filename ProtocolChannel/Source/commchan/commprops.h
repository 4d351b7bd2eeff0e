// Properties of this module's channels beyond the public LOWER_PROP_DEVICE_CHANGE (101).
// GetProperty writes a DWORD for these.
#ifndef COMMCHAN_COMMPROPS_H
#define COMMCHAN_COMMPROPS_H

// System error code of the last failed Open or link operation (errno on POSIX,
// GetLastError/WSAGetLastError on Windows); 0 after a successful Open.
#define COMM_PROP_LAST_ERROR 0x7F00
// Bytes read from the link since the channel was created (wraps at 2^32), posted or
// dropped; counted after the post, so a grown count means those bytes are settled.
#define COMM_PROP_BYTES_READ 0x7F01
// Data blocks and event records of the whole module not yet given back by FreePackage.
#define COMM_PROP_LIVE_BLOCKS 0x7F02

#endif // COMMCHAN_COMMPROPS_H
