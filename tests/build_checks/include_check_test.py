#!/usr/bin/env python3
"""The include check on a small tree of its own: a library of level 1 and one of level 2, the
upper one including the lower one's header, each case changing what the upper one links or
lists."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_check  # noqa: E402

CASES = [
    # name, what km_high sees, what km_high.cpp includes, the faults expected (by their words)
    ("a linked library's header", "km_low", '#include "low/low.h"', []),
    ("its own header", "", '#include "high/high.h"', []),
    ("an unlinked library's header", "", '#include "low/low.h"',
     ['high/high.cpp:2: #include "low/low.h": km_high (level 2) includes a header of km_low '
      '(level 1), which it does not link']),
    ("a header no library lists", "km_low", '#include "low/stray.h"',
     ['high/high.cpp:2: #include "low/stray.h": no library lists low/stray.h']),
    ("a generated or system header", "", '#include "foundation/km_version.h"', []),
]


def run(visible, include):
    with tempfile.TemporaryDirectory() as root:
        for folder in ("low", "high"):
            os.mkdir(os.path.join(root, folder))
        files = {"low/low.h": "#pragma once\n", "low/low.cpp": '#include "low/low.h"\n',
                 "low/stray.h": "#pragma once\n", "high/high.h": "#pragma once\n",
                 "high/high.cpp": f'// the upper library\n{include}\n'}
        for name, text in files.items():
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        path = lambda *names: ";".join(os.path.join(root, n) for n in names)  # noqa: E731
        with open(os.path.join(root, "libraries.txt"), "w", encoding="utf-8") as f:
            f.write(f"km_low\t1\tkm_flags\t{path('low/low.h', 'low/low.cpp')}\n")
            f.write(f"km_high\t2\t{visible}\t{path('high/high.h', 'high/high.cpp')}\n")
        targets = include_check.read_targets(os.path.join(root, "libraries.txt"))
        return include_check.check(os.path.normpath(root), targets)


failed = 0
for name, visible, include, expected in CASES:
    faults = run(visible, include)
    if faults != expected:
        failed += 1
        print(f"{name}: expected {expected}, got {faults}")
print(f"{len(CASES) - failed} of {len(CASES)} cases as expected")
sys.exit(1 if failed else 0)
