#!/usr/bin/env python3
"""Rewrites a release archive (.tar.gz or .zip) so that the same files give
the same bytes: members sorted by name, an entry for every folder, every
time stamp set to SOURCE_DATE_EPOCH, owner root, modes 0755 (folders and
programs) or 0644, no extra fields and no name or time in the gzip header. For a .deb only the
outer ar headers are rewritten (owner 0, mode 0644, the same time stamp):
its inner archives are already in order.

    repack_sorted.py ARCHIVE...
"""
import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile


def epoch():
    return int(os.environ.get("SOURCE_DATE_EPOCH", "0"))


def mode_of(is_dir, mode):
    return 0o755 if is_dir or mode & 0o111 else 0o644


def repack_tar_gz(path):
    with tarfile.open(path, "r:gz") as old:
        members = [(m, old.extractfile(m).read() if m.isfile() else None)
                   for m in old.getmembers()]
    # Every folder gets an entry of its own (CPack leaves out the top one):
    # a folder that tar makes only because a file lies in it takes the
    # unpacking user's umask, and under 077 nobody else could run the program.
    folders = {m.name.rstrip("/") for m, _ in members if m.isdir()}
    for member, _ in list(members):
        parts = member.name.rstrip("/").split("/")
        for depth in range(1, len(parts)):
            parent = "/".join(parts[:depth])
            if parent not in folders:
                folders.add(parent)
                folder = tarfile.TarInfo(parent)
                folder.type = tarfile.DIRTYPE
                members.append((folder, None))
    members.sort(key=lambda item: item[0].name.rstrip("/"))
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as new:
        for member, data in members:
            info = tarfile.TarInfo(member.name)
            info.type = member.type
            info.linkname = member.linkname
            info.mode = mode_of(member.isdir(), member.mode)
            info.mtime = epoch()
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.size = len(data) if data is not None else 0
            new.addfile(info, io.BytesIO(data) if data is not None else None)
    with open(path, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=epoch(),
                           compresslevel=9) as gz:
            gz.write(raw.getvalue())


def repack_zip(path):
    with zipfile.ZipFile(path) as old:
        members = [(i, old.read(i)) for i in old.infolist()]
    members.sort(key=lambda item: item[0].filename.rstrip("/"))
    # Zip keeps local time to two seconds, from 1980 on.
    stamp = time.gmtime(max(epoch(), 315532800))[:6]
    with zipfile.ZipFile(path, "w") as new:
        for old_info, data in members:
            info = zipfile.ZipInfo(old_info.filename, date_time=stamp)
            is_dir = old_info.is_dir()
            unix_mode = (old_info.external_attr >> 16) & 0o7777
            info.external_attr = ((stat.S_IFDIR if is_dir else stat.S_IFREG)
                                  | mode_of(is_dir, unix_mode)) << 16
            info.create_system = 3  # Unix: the mode above is read
            info.compress_type = zipfile.ZIP_STORED if is_dir else zipfile.ZIP_DEFLATED
            new.writestr(info, data, compresslevel=9)


def repack_deb(path):
    """The ar archive of a .deb: "!<arch>\\n", then per member a 60-byte
    header (name 16, time 12, owner 6, group 6, mode 8, size 10, "`\\n") and
    its data, padded to an even length."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:8] != b"!<arch>\n":
        raise SystemExit("%s: not an ar archive" % path)
    at = 8
    while at + 60 <= len(data):
        size = int(data[at + 48:at + 58].decode().strip())
        data[at + 16:at + 28] = b"%-12d" % epoch()
        data[at + 28:at + 34] = b"%-6d" % 0
        data[at + 34:at + 40] = b"%-6d" % 0
        data[at + 40:at + 48] = b"%-8s" % b"100644"
        at += 60 + size + (size & 1)
    with open(path, "wb") as f:
        f.write(data)


def main(paths):
    for path in paths:
        if path.endswith(".deb"):
            repack_deb(path)
        elif path.endswith(".tar.gz"):
            repack_tar_gz(path)
        elif path.endswith(".zip"):
            repack_zip(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
