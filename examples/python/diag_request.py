#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""One Diag request and its answer, then what the device sends by itself for a moment.

    diag_request.py (--tcp HOST:PORT | --serial PATH [--baud N]) [--type T] [--watch S]

Needs the protochan module on the path (installed, or PYTHONPATH=build/<preset>/python).
"""

import argparse
import sys
import time

import protochan


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    link = parser.add_mutually_exclusive_group(required=True)
    link.add_argument("--tcp", metavar="HOST:PORT")
    link.add_argument("--serial", metavar="PATH")
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--type", type=lambda text: int(text, 0), default=0x3B)
    parser.add_argument("--watch", type=float, default=0.5, metavar="SECONDS")
    args = parser.parse_args()

    channel = protochan.DiagChannel()
    # Link events arrive on the channel's own thread.
    channel.on_event(lambda event: print(f"event: {event.name}"))
    try:
        if args.tcp:
            host, port = args.tcp.rsplit(":", 1)
            channel.open_tcp(host, int(port))
        else:
            channel.open_serial(args.serial, args.baud)
    except protochan.OpenError as error:
        print(f"open failed: {error}", file=sys.stderr)
        return 1

    with channel:
        try:
            answer = channel.request(args.type, payload=b"\x01\x02\x03\x04", timeout=2.0)
        except protochan.TimeoutError as error:
            print(f"no answer: {error}", file=sys.stderr)
            return 1
        except protochan.LinkClosedError as error:
            print(f"the link went: {error}", file=sys.stderr)
            return 1
        # The answer's packages: one, or several for a type the multi-package table lists.
        for package in answer:
            print(f"answer: {package}")

        # Packages that answer no request, for --watch seconds.
        deadline = time.monotonic() + args.watch
        while (left := deadline - time.monotonic()) > 0:
            package = next(channel.packages(timeout=left), None)
            if package is None:
                break
            print(f"unsolicited: {package}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
