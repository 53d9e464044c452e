#!/usr/bin/env python3
"""Creates empty files in a folder, one open-create-close each, from one or
more creator processes at once; prints the seconds from the first create to
the last close.

    create_files.py <folder> <count> <creators> [--durable] [--folder-each]

With --durable each create is made durable before the next as a careful
local program would: the file is synchronized, then its folder (fsync of
both), the floor that a create acknowledged only once it survives a power
cut cannot go below.

With --folder-each every creator makes its files in a folder of its own
(creator-<n>): the kernel holds a folder's lock over each create in it, so
creators of one folder take turns however fast each create is.
"""
import os
import sys
import time


def create(folder, first, count, durable):
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY) if durable else -1
    for i in range(first, first + count):
        fd = os.open(os.path.join(folder, "new-%d.txt" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        if durable:
            os.fsync(fd)
        os.close(fd)
        if durable:
            os.fsync(folder_fd)
    if folder_fd >= 0:
        os.close(folder_fd)


def main():
    folder, count, creators = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    durable = "--durable" in sys.argv[4:]
    folder_each = "--folder-each" in sys.argv[4:]
    share = [count // creators + (1 if c < count % creators else 0) for c in range(creators)]
    start = time.monotonic()
    children, first = [], 1
    for c in range(creators):
        pid = os.fork()
        if pid == 0:
            try:
                own = folder
                if folder_each:
                    own = os.path.join(folder, "creator-%d" % c)
                    os.mkdir(own)
                create(own, first, share[c], durable)
            except BaseException as error:  # noqa: BLE001 - reported as the exit status
                print(error, file=sys.stderr)
                os._exit(1)
            os._exit(0)
        children.append(pid)
        first += share[c]
    failed = 0
    for pid in children:
        _, status = os.waitpid(pid, 0)
        failed += status != 0
    elapsed = time.monotonic() - start
    if failed:
        sys.exit("%d creators failed" % failed)
    print("%.3f" % elapsed)


if __name__ == "__main__":
    main()
