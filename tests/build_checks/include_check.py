#!/usr/bin/env python3
"""The sources of each library and program include only project headers of their own or of the
targets they link (directly, or through a PUBLIC link below): the include path is the same
project root for all, so nothing else stops a library from reaching a header above it. Each
header belongs to the target whose sources list it; a project header that no target lists is
an error as well, since nothing would check it.

Usage: include_check.py SOURCE_ROOT LIBRARIES_FILE
LIBRARIES_FILE is written when the project is configured (cmake/km_layering.cmake): a line a
target, tab-separated: name, level, the targets it sees (;-separated), its sources.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_targets(path):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            name, level, visible, sources = line.rstrip("\n").split("\t")
            targets[name] = (level, set(filter(None, visible.split(";"))),
                             [os.path.normpath(s) for s in sources.split(";") if s])
    return targets


def check(root, targets):
    owner = {}
    for name, (_, _, sources) in targets.items():
        for source in sources:
            owner.setdefault(source, name)
    faults = []
    for name, (level, visible, sources) in targets.items():
        for source in sources:
            with open(source, encoding="utf-8") as f:
                lines = f.readlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(1)
                # As the compiler looks: beside the including file first, then the root.
                candidates = [os.path.join(os.path.dirname(source), header),
                              os.path.join(root, header)]
                found = next((os.path.normpath(c) for c in candidates if os.path.isfile(c)), None)
                if found is None or not found.startswith(root + os.sep):
                    continue  # generated (km_version.h) or not the project's
                where = f"{os.path.relpath(source, root)}:{number}: #include \"{header}\""
                by = owner.get(found)
                if by is None:
                    faults.append(f"{where}: no library lists {os.path.relpath(found, root)}")
                elif by != name and by not in visible:
                    faults.append(f"{where}: {name} (level {level}) includes a header of {by} "
                                  f"(level {targets[by][0]}), which it does not link")
    return faults


def main():
    root, libraries = sys.argv[1:3]
    root = os.path.normpath(os.path.abspath(root))
    targets = read_targets(libraries)
    faults = check(root, targets)
    for fault in faults:
        print(fault)
    files = sum(len(sources) for _, _, sources in targets.values())
    print(f"{len(targets)} targets, {files} files: {len(faults)} include(s) out of bounds")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
