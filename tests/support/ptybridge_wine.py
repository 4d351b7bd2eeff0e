#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The board's side of a pseudo-terminal for serial tests of the Windows build under Wine.

A Windows test program cannot make a pseudo-terminal, but Wine serves any terminal named
by a "comN" link of its prefix as the port COMN. The test's CPtyPair starts this program
(Wine runs host programs too) with a loopback port it listens on; this program makes the
terminal pair, links a free COMN to the slave, connects, sends "COMN\\n", and then carries
bytes both ways between the connection and the master side. When the connection ends, the
master is closed (a hang-up, as when a device goes away) and the link removed. It ends by
itself after a time limit, so a broken test cannot leave it behind. With --hold the master
is never read, so the port's writes fill the terminal and block, as with a board that
reads nothing.

Usage: ptybridge_wine.py [--hold] <port> [wine prefix]
"""
import errno
import os
import select
import socket
import sys
import time
import tty

TIME_LIMIT_S = 600
# Up to 199: the tests take COM231 for a port that is not there.
FIRST_PORT = 100
LAST_PORT = 199


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def claim(lock):
    """Takes the number whose lock file this is; a lock of a bridge that died is taken over."""
    try:
        fd = os.open(lock, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    except FileExistsError:
        try:
            with open(lock) as held:
                pid = int(held.read() or "0")
        except (OSError, ValueError):
            return False  # being written by its owner right now
        if pid == 0 or alive(pid):
            return False
        try:
            os.unlink(lock)
        except OSError:
            return False
        return claim(lock)
    os.write(fd, b"%d" % os.getpid())
    os.close(fd)
    return True


def make_link(dosdevices, slave_name):
    # Each number is held through a lock file with the bridge's pid, so bridges running at
    # once never take each other's port, even when a terminal name comes round again.
    # The search starts at a number of the pid's: Wine has been seen to refuse a port for
    # good in a process that opened the same name shortly before, so names come round late.
    count = LAST_PORT - FIRST_PORT + 1
    for step in range(count):
        number = FIRST_PORT + (os.getpid() + step) % count
        lock = os.path.join(dosdevices, ".com%d.bridge" % number)
        if not claim(lock):
            continue
        link = os.path.join(dosdevices, "com%d" % number)
        try:
            os.unlink(link)  # left by a bridge that was killed
        except FileNotFoundError:
            pass
        os.symlink(slave_name, link)
        return number, link, lock
    raise RuntimeError("no free COM number")


def pump(conn, master, deadline, hold):
    conn.setblocking(False)
    to_master = b""
    to_conn = b""
    while time.monotonic() < deadline:
        readers = [conn] if hold else [conn, master]
        writers = ([master] if to_master else []) + ([conn] if to_conn else [])
        ready_r, ready_w, _ = select.select(readers, writers, [], 1.0)
        if conn in ready_r:
            try:
                data = conn.recv(65536)
            except BlockingIOError:
                data = None
            except OSError:
                return
            if data == b"":
                return  # the test closed its side: hang up
            if data:
                to_master += data
        if master in ready_r:
            try:
                to_conn += os.read(master, 65536)
            except OSError as e:
                # EIO while no one holds the slave open (the port is closed): wait on.
                if e.errno != errno.EIO:
                    return
                time.sleep(0.01)
        if master in ready_w and to_master:
            try:
                to_master = to_master[os.write(master, to_master):]
            except BlockingIOError:
                pass
            except OSError as e:
                if e.errno != errno.EIO:
                    return
                time.sleep(0.01)
        if conn in ready_w and to_conn:
            try:
                to_conn = to_conn[conn.send(to_conn):]
            except BlockingIOError:
                pass
            except OSError:
                return


def main():
    args = sys.argv[1:]
    hold = "--hold" in args
    args = [arg for arg in args if arg != "--hold"]
    port = int(args[0])
    prefix = args[1] if len(args) > 1 else os.environ.get("WINEPREFIX", "")
    if not prefix:
        prefix = os.path.join(os.path.expanduser("~"), ".wine")
    dosdevices = os.path.join(prefix, "dosdevices")
    deadline = time.monotonic() + TIME_LIMIT_S

    master, slave = os.openpty()
    tty.setraw(slave)
    slave_name = os.ttyname(slave)
    # Only Wine's side holds the slave from now on, so that closing the master hangs it up.
    os.close(slave)
    os.set_blocking(master, False)
    number, link, lock = make_link(dosdevices, slave_name)
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        conn.sendall(b"COM%d\n" % number)
        pump(conn, master, deadline, hold)
        conn.close()
    finally:
        # The link goes before the terminal: once the terminal is gone another bridge may
        # take the link as stale and make it its own, and this unlink would then remove it.
        try:
            os.unlink(link)
        except OSError:
            pass
        os.close(master)
        os.unlink(lock)


if __name__ == "__main__":
    main()
