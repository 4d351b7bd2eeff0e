// SPDX-License-Identifier: Apache-2.0
// Named constants of the public interfaces: message number, channel types, properties,
// event codes, codec error codes, log levels, log type bits and log options.
#ifndef PROTOCHAN_CONSTANTS_H
#define PROTOCHAN_CONSTANTS_H

// Thread message by which a lower channel delivers data and events to a receive thread.
// Data: wParam points to a block of bytes, lParam is its non-zero length.
// Event: lParam is 0, wParam points to a CommEventRecord (or is null).
#define WM_CHANNEL_DATA 1357

// OpenArgument::nChannelType
#define CHANNEL_TYPE_UART 0
#define CHANNEL_TYPE_SOCKET 1
#define CHANNEL_TYPE_DEVICE_CHANGE 3 // created but never opened
// Or-ed into nChannelType: the record goes on after its first three fields with
// lpszDevicePath and dwConnectTimeout. Without it only the first three are read, and the
// device path and the connect time-out take their defaults. The type that the lower module
// is created with, and that the log names, is nChannelType without this bit; the lower
// channel's Open gets the record as it is.
#define CHANNEL_TYPE_EXTENDED 0x40000000

// Channel properties (IProtocolChannel::GetProperty / SetProperty).
#define PROP_ENDIAN 0            // high-level order * 256 + low-level order
#define PROP_PACKAGE_STATUS 1    // codec statistics of the last decode (read only)
#define PROP_DEVICE_CHANGE 2     // forwarded to the lower channel (write only)
#define PROP_PACKAGE_CAPACITY 3  // delivered packages the package list may keep
#define PROP_CLEAR_KEEP 4        // Clear leaves the package list alone (one byte)
#define PROP_DIAG_FRAME_MODE 256 // Diag: 0 framed, 1 unframed
#define PROP_BM_CHECK_MODE 257   // BM: 0 checksum, non-zero CRC-16
#define PROP_SEQUENCE_LIMIT 258  // Diag codec: sequence counter wraps at this value

// Link and receive path, both protocols (see docs/API.md).
#define PROP_LINK_STATE 0x200       // read: 0, or the event code (1 to 3) that ended the link
#define PROP_RECEIVE_LIMIT 0x201    // bytes each receive stage may hold (0: the default)
#define PROP_DROPPED_PACKAGES 0x202 // read: unclaimed packages dropped at the receive limit
#define PROP_WRITE_TIMEOUT 0x203    // ms a link write may take (0: default, 0xFFFFFFFF: none)
// The link's own figures (read only). They stay readable after Close and after a failed Open
// (then they are the last link's), until the next Open or attach starts afresh.
#define PROP_LINK_ERROR 0x204         // the system's code of the link's last failure; 0: none
#define PROP_LINK_BYTES_READ 0x205    // bytes the link read (wraps at 2^32)
#define PROP_LINK_BYTES_WRITTEN 0x206 // bytes the link wrote (wraps at 2^32)

// Decode totals of a channel's codec, or of a codec alone: counted since the channel opened
// or attached (a codec alone: since it was made), never wrapping at 256 as the last
// decode's counts do. Read; writing 0 sets one back to 0. Frames = packages + refused.
#define PROP_DECODE_FRAMES 0x210     // frames that ended: closed by a flag, or cut by "7D 7E"
#define PROP_DECODE_PACKAGES 0x211   // of these, the frames that became packages
#define PROP_DECODE_BAD_LENGTH 0x212 // refused: the length field does not fit the frame
#define PROP_DECODE_BAD_CHECK 0x213  // refused: the check value is wrong (BM)
#define PROP_DECODE_OVERLONG 0x214   // dropped, not counted as frames: 65536 bytes, no flag

#define RECEIVE_LIMIT_DEFAULT (32u * 1024u * 1024u) // bytes
#define WRITE_TIMEOUT_DEFAULT 5000u                 // ms

// Lower channel property: the device-change flag (value points to a one-byte bool).
#define LOWER_PROP_DEVICE_CHANGE 101

// Properties of the lower module's channels: a DWORD through GetProperty's pointer.
#define COMM_PROP_LAST_ERROR 0x7F00      // errno/GetLastError of the last failed Open or I/O
#define COMM_PROP_BYTES_READ 0x7F01      // bytes read from the link, posted or dropped (wraps)
#define COMM_PROP_LIVE_BLOCKS 0x7F02     // blocks of the whole module not yet given back
#define COMM_PROP_WRITE_TIMEOUT 0x7F03   // get/set: ms a Write may take (as PROP_WRITE_TIMEOUT)
#define COMM_PROP_RECEIVE_LIMIT 0x7F04   // get/set: pending bytes at which the reader holds back
#define COMM_PROP_RECEIVE_PENDING 0x7F05 // bytes posted and not yet given back by FreePackage
#define COMM_PROP_BYTES_DROPPED 0x7F06   // bytes a link without flow control dropped at it
#define COMM_PROP_BYTES_WRITTEN 0x7F07   // bytes written to the link (wraps)
// Set only: a CommDirectReceiver pointer (icommchannel.h), or 0 to end it.
#define COMM_PROP_DIRECT_RECEIVER 0x7F08

// Byte orders (low byte and high byte of PROP_ENDIAN).
#define ENDIAN_LITTLE 0
#define ENDIAN_BIG 1
#define ENDIAN_DETECT 2 // low-level only: learn it from the first well-formed frames

// Event codes handed to IProtocolObserver::OnChannelEvent.
#define CHANNEL_EVENT_LINK 0          // lower channel event of kind 0, 2 or unknown
#define CHANNEL_EVENT_PEER_CLOSED 1   // lower channel event of kind 1
#define CHANNEL_EVENT_READ_ERROR 2    // lower channel event of kind 3
#define CHANNEL_EVENT_WRITE_ERROR 3   // lower channel event of kind 4
#define CHANNEL_EVENT_ENDIAN_LITTLE 4 // low-level byte order decided as 0
#define CHANNEL_EVENT_ENDIAN_BIG 5    // low-level byte order decided as not 0
#define CHANNEL_EVENT_DEVICE 6        // lower channel event of kind 5 or 6
#define CHANNEL_EVENT_OVERRUN 7       // data dropped at the receive limit; data: the count

// Event kinds of the lower channel's event record (CommEventRecord::dwKind).
#define COMM_EVENT_INFO 0        // informational; dwValue is free
#define COMM_EVENT_PEER_CLOSED 1 // the peer closed the link (end of stream)
#define COMM_EVENT_OTHER 2       // reported as CHANNEL_EVENT_LINK
#define COMM_EVENT_READ_ERROR 3  // dwValue: the system error code
#define COMM_EVENT_WRITE_ERROR 4 // dwValue: the system error code
#define COMM_EVENT_DEVICE_ADDED 5
#define COMM_EVENT_DEVICE_REMOVED 6
#define COMM_EVENT_OVERRUN 8 // dwValue: bytes dropped so far at the receive limit

// Error codes of IProtocolPackage::EncodeData. ENCODE_TOO_LONG: the package does not fit its
// 16-bit length field (Diag: more than 65527 payload bytes), or its BM frame would not fit
// a decoder's 65536-byte frame buffer (more than 65528 payload bytes).
#define ENCODE_OK 0
#define ENCODE_NULL_OUTPUT 1 // an out pointer is null
#define ENCODE_NO_MEMORY 2
#define ENCODE_ENDIAN_UNKNOWN 3 // the low-level byte order is still being detected
#define ENCODE_TOO_LONG 4       // the package is too long (above)
#define ENCODE_NULL_PAYLOAD 5   // the request announces payload bytes but has no payload

// Bits of the codec's error field (second 16 bits of PROP_PACKAGE_STATUS).
#define PACKAGE_ERROR_INVALID_LENGTH 0x0001 // "invlen"
#define PACKAGE_ERROR_NO_TAIL 0x0002        // "notail"
#define PACKAGE_ERROR_CHECK 0x0004          // "crcerr"

// PROP_PACKAGE_STATUS, what the codec's last DecodeData call saw (each call starts it at 0):
//   bits 0-7   frames that ended in it (wraps at 256)
//   bits 8-15  of these, the packages queued (wraps at 256)
//   bits 16-31 the error field: PACKAGE_ERROR_* shifted up by 16; the other bits read 0
#define PACKAGE_STATUS_FRAME_MASK 0x000000FFu
#define PACKAGE_STATUS_PACKAGE_MASK 0x0000FF00u
#define PACKAGE_STATUS_PACKAGE_SHIFT 8
#define PACKAGE_STATUS_ERROR_MASK 0xFFFF0000u
#define PACKAGE_STATUS_ERROR_SHIFT 16
#define PACKAGE_STATUS_INVALID_LENGTH 0x00010000u // a frame was refused for its length
// A frame without its closing flag: cut by "7D 7E", dropped at 65536 bytes, or (no fault)
// going on in the next chunk.
#define PACKAGE_STATUS_NO_TAIL 0x00020000u
#define PACKAGE_STATUS_CHECK 0x00040000u // a frame was refused for its check value

// Log levels.
#define LOG_LEVEL_ERROR 1
#define LOG_LEVEL_WARNING 2
#define LOG_LEVEL_INFO 3
#define LOG_LEVEL_DATA 4
#define LOG_LEVEL_FUNCTION 5

// Log type bits.
#define LOG_TYPE_TIME_NAME 0x0001
#define LOG_TYPE_DATE_NAME 0x0002
#define LOG_TYPE_READ_FILE 0x0100
#define LOG_TYPE_WRITE_FILE 0x0200
#define LOG_TYPE_APPEND 0x2000
#define LOG_TYPE_TEXT 0x4000
#define LOG_TYPE_DATA 0x8000
#define LOG_TYPE_DEFAULT 0x5002 // text file with the date in its name

// Log options (SetOption / GetOption of the trace log). GetOption cannot see the size of the
// buffer it writes to: for the string options (directory, file name, data extension) it
// must hold 260 wchar_t (a string of up to 259 characters and its terminator: 520 bytes on
// Windows, 1040 on Linux); for every other option one 32-bit value.
#define LOG_OPTION_DIRECTORY 0      // string
#define LOG_OPTION_FILE_NAME 1      // string
#define LOG_OPTION_BYTES_PER_LINE 2 // 32-bit value
#define LOG_OPTION_TIMESTAMP 3      // 32-bit value
#define LOG_OPTION_OFFSET 4         // 32-bit value
#define LOG_OPTION_ASCII 5          // 32-bit value
// 0 off, 1 shown, 2 hidden (32-bit value). POSIX has no console window and so no hidden
// console: standard error stands in for it and gets the mirror under 1 and 2 alike.
#define LOG_OPTION_CONSOLE 6
#define LOG_OPTION_DATA_EXT 7      // string
#define LOG_OPTION_MAX_FILE_SIZE 8 // 32-bit value

#endif // PROTOCHAN_CONSTANTS_H
