#!/usr/bin/env python3
"""Bytes of the loaded sections of an executable per library and per object,
from the GNU linker's map file (-Wl,-Map)."""
import collections
import re
import sys

LOADED = (".text", ".rodata", ".data", ".bss", ".sdata", ".sbss", ".eh_frame", ".gcc_except_table",
          ".init_array", ".fini_array", ".tdata", ".tbss", ".got", "__libc")
ENTRY = re.compile(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")


def origin(path):
    match = re.search(r"([^/]+\.a)\((.*)\)$", path)
    if match:
        return match.group(1), f"{match.group(1)}({match.group(2)})"
    name = path.rsplit("/", 1)[-1]
    if ".ltrans" in name or "CMakeFiles/" in path:
        return "velkaroute's own code (with the templates it instantiates)", name
    if re.fullmatch(r"crt\w*\.o", name):
        return "C start files", name
    return name, name


def main(map_path, top=25):
    libraries, objects = collections.Counter(), collections.Counter()
    in_memory_map, pending = False, None
    for line in open(map_path, errors="replace"):
        if line.startswith("Linker script and memory map"):
            in_memory_map = True
            continue
        if not in_memory_map:
            continue
        line = line.rstrip("\n")
        # A long input-section name stands alone on its line; its numbers follow on the next.
        if re.fullmatch(r" \S+", line):
            pending = line.strip()
            continue
        match = ENTRY.match(line)
        section = pending
        pending = None
        if not match:
            continue
        section = match.group(1) or section
        if section is None or not section.startswith(LOADED):
            continue
        size, path = int(match.group(3), 16), match.group(4)
        if size == 0 or path.startswith("*") or "(size before relaxing)" in path:
            continue
        library, name = origin(path)
        libraries[library] += size
        objects[name] += size
    total = sum(libraries.values())
    print(f"loaded bytes by library (total {total}):")
    for library, size in libraries.most_common():
        print(f"  {size:9d}  {library}")
    print(f"largest objects:")
    for name, size in objects.most_common(top):
        print(f"  {size:9d}  {name}")


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:]))
