"""The same read from Python that bench/read_loop.c makes from C: N reads of
input 0, timed together. Prints ns per read.

    py_read.py N
"""

import sys
import time

import lineio

count = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
read = lineio.read_input
start = time.monotonic_ns()
for _ in range(count):
    read(0)
print(f"{(time.monotonic_ns() - start) / count:.1f}")
