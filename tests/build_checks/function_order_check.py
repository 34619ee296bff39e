#!/usr/bin/env python3
"""kmzd keeps the functions of its order list side by side at the front of its code: most of
the listed names are still defined (the list has not gone stale), and they lie together, within
little more than their own size of one another.

Usage: function_order_check.py KMZD ORDER_FILE
"""
import subprocess
import sys

kmzd, order_file = sys.argv[1:3]
with open(order_file, encoding="utf-8") as f:
    listed = {line.strip() for line in f if line.strip()}
symbols = subprocess.run(["nm", "--defined-only", "-S", kmzd], check=True, capture_output=True,
                         text=True).stdout
found = {}
for line in symbols.splitlines():
    fields = line.split()
    if len(fields) == 4 and fields[2] in "tTwW" and fields[3] in listed:
        found.setdefault(fields[3], (int(fields[0], 16), int(fields[1], 16)))
# Aliases (a constructor's two names) share one body: count each address once.
bodies = dict(found.values())
total = sum(bodies.values())
first = min(bodies) if bodies else 0
last = max((a + s for a, s in bodies.items()), default=0)
print(f"{len(found)} of {len(listed)} listed functions defined, {total} bytes, "
      f"spanning {last - first} bytes")
if len(found) < 0.8 * len(listed):
    sys.exit("the order list is stale: run scripts/order_functions.sh")
if last - first > 1.5 * total + 65536:
    sys.exit("the listed functions are not side by side: is kmzd linked with the order list?")
