#!/usr/bin/env python3
"""Holds the end of a process from its parent: a program that will not stop when it is told to.

Run with a process id. It seizes that process as its tracer and prints "held". A traced process
that ends stays a zombie its parent cannot reap until the tracer has seen its end; so once it is
killed, its parent waits for it until this program reads a line on its standard input (or its
input ends), collects the end and exits, printing "let go".
"""
import ctypes
import os
import sys

PTRACE_SEIZE = 0x4206
WALL = 0x40000000

pid = int(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
if libc.ptrace(PTRACE_SEIZE, pid, None, None) != 0:
    print("cannot hold %d: %s" % (pid, os.strerror(ctypes.get_errno())), flush=True)
    sys.exit(1)
print("held", flush=True)
sys.stdin.readline()
try:
    os.waitpid(pid, WALL)
except ChildProcessError:
    pass
print("let go", flush=True)
