#!/usr/bin/env python3
"""Fails when a file of one of cinhost's rooms includes a header of a room
above its own. The rooms and their order, from the bottom up, are those of
CINHOST_ROOMS in cinhost/CMakeLists.txt.

Usage: check_rooms.py CINHOST_SOURCE_FOLDER
"""
import os
import re
import sys


def main():
    top = sys.argv[1]
    with open(os.path.join(top, "CMakeLists.txt")) as f:
        rooms = re.search(r"set\(CINHOST_ROOMS ([^)]*)\)", f.read()).group(1).split()
    rank = {room: i for i, room in enumerate(rooms)}
    include = re.compile(r'#include "cinhost/([^/"]+)/')
    faults = []
    for room in rooms:
        folder = os.path.join(top, room)
        for name in sorted(os.listdir(folder)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(folder, name)) as f:
                for number, line in enumerate(f, 1):
                    m = include.match(line)
                    if not m:
                        continue
                    used = m.group(1)
                    if used not in rank:
                        faults.append("%s/%s:%d includes %s, which is no room" % (room, name, number, used))
                    elif rank[used] > rank[room]:
                        faults.append("%s/%s:%d includes the higher room %s" % (room, name, number, used))
    for fault in faults:
        print(fault)
    print("%d rooms, %s" % (len(rooms), "%d wrong includes" % len(faults) if faults else "every include runs downward"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
