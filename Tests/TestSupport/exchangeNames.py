#!/usr/bin/python3
# Exchanges two names in a loop with renameat2(RENAME_EXCHANGE), as someone who can write a folder
# would while a request runs: a folder and a link to another folder trade places, each exchange in
# one step. Stops when the file UNTIL exists, after an even number of exchanges (each name back in
# its place), and prints that number.
#   exchangeNames.py A B UNTIL
import ctypes
import os
import sys

AT_FDCWD = -100
RENAME_EXCHANGE = 2

libc = ctypes.CDLL(None, use_errno=True)
libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]


def exchange(a, b):
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def main():
    a, b, until = (os.fsencode(name) for name in sys.argv[1:4])
    count = 0
    while count % 2 or not os.path.exists(until):
        exchange(a, b)
        count += 1
    print(count)


main()
