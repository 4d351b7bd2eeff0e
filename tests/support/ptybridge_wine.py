#!/usr/bin/env python3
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
FIRST_PORT = 100
LAST_PORT = 250


def make_link(dosdevices, slave_name):
    for number in range(FIRST_PORT, LAST_PORT + 1):
        link = os.path.join(dosdevices, "com%d" % number)
        try:
            os.symlink(slave_name, link)
            return number, link
        except FileExistsError:
            # A link whose terminal is gone was left by a bridge that was killed.
            if not os.path.exists(os.path.realpath(link)):
                try:
                    os.unlink(link)
                except OSError:
                    pass
                try:
                    os.symlink(slave_name, link)
                    return number, link
                except OSError:
                    pass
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
    number, link = make_link(dosdevices, slave_name)
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        conn.sendall(b"COM%d\n" % number)
        pump(conn, master, deadline, hold)
        conn.close()
    finally:
        os.close(master)
        try:
            os.unlink(link)
        except OSError:
            pass


if __name__ == "__main__":
    main()
