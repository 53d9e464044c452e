#!/usr/bin/env python3
"""Prints how the kernel holds a file's pages in its page cache: how many of
them sit in large folios (more than one page each) and how many alone.

    folios.py <file>

A read from the page cache handles each folio once (lookup, accessed mark,
LRU move), so a file held one 4 KiB page per folio costs more per byte than
one held in large folios. The file's pages are mapped and looked up in
/proc/self/pagemap and /proc/kpageflags, which needs root; only pages already
in the page cache are counted as they stand (mapping a missing one reads it).
"""
import mmap
import os
import struct
import sys

PAGE = os.sysconf("SC_PAGE_SIZE")
KPF_COMPOUND_HEAD = 15
KPF_COMPOUND_TAIL = 16


def main():
    path = sys.argv[1]
    fd = os.open(path, os.O_RDONLY)
    size = os.fstat(fd).st_size
    pages = size // PAGE
    if pages == 0:
        print("no whole page")
        return
    mapped = mmap.mmap(fd, pages * PAGE, prot=mmap.PROT_READ)
    for i in range(pages):
        mapped[i * PAGE]  # maps the page, so pagemap names its frame
    start = None
    for line in open("/proc/self/maps"):
        # The path is the sixth field and may hold spaces of its own.
        fields = line.rstrip("\n").split(None, 5)
        if len(fields) == 6 and fields[5] == os.path.realpath(path):
            start = int(fields[0].split("-")[0], 16)
            break
    if start is None:
        sys.exit("the file's mapping is not in /proc/self/maps")
    with open("/proc/self/pagemap", "rb") as pagemap, open("/proc/kpageflags", "rb") as flags:
        pagemap.seek(start // PAGE * 8)
        entries = struct.unpack("%dQ" % pages, pagemap.read(pages * 8))
        large = heads = alone = 0
        for entry in entries:
            if not entry >> 63 & 1:
                continue
            flags.seek((entry & ((1 << 55) - 1)) * 8)
            (word,) = struct.unpack("Q", flags.read(8))
            if word >> KPF_COMPOUND_HEAD & 1:
                heads += 1
                large += 1
            elif word >> KPF_COMPOUND_TAIL & 1:
                large += 1
            else:
                alone += 1
    print("%d of %d pages in %d large folios, %d alone" % (large, pages, heads, alone))


if __name__ == "__main__":
    main()
