#!/usr/bin/env python3
"""Checks the Windows executables from their PE headers, standard library only.

    check_pe.py launcher <launcher.exe> <folder of icon-N.png>
        GUI subsystem; resources are exactly icon group 1 and icon images 1 to 7
        (the committed PNGs, 16 to 256 pixels, in order); no version block and
        no manifest.
    check_pe.py imports <program.exe>...
        every imported DLL is one that Windows itself provides.

Prints one "PASS name" or "FAIL name: why" line per check; exit code 1 when any
failed.
"""
import os
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SUBSYSTEM_WINDOWS_GUI = 2
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll", "ws2_32.dll", "bcrypt.dll", "advapi32.dll"}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

results = []


def check(name, ok, why=""):
    results.append(ok)
    print("PASS %s" % name if ok else "FAIL %s: %s" % (name, why), flush=True)


class pe_image:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        (pe_offset,) = struct.unpack_from("<I", self.data, 0x3C)
        if self.data[pe_offset:pe_offset + 4] != b"PE\0\0":
            raise ValueError("%s is not a PE image" % path)
        coff = pe_offset + 4
        _, section_count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", self.data, coff)
        optional = coff + 20
        (magic,) = struct.unpack_from("<H", self.data, optional)
        if magic != 0x20B:
            raise ValueError("%s is not a 64-bit image" % path)
        (self.subsystem,) = struct.unpack_from("<H", self.data, optional + 68)
        directories = optional + 112
        self.directories = [struct.unpack_from("<II", self.data, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(section_count):
            _, virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", self.data, table + 40 * i)
            self.sections.append((rva, max(virtual_size, raw_size), raw_offset))

    def offset_of(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("address %#x lies in no section" % rva)

    def c_string(self, rva):
        start = self.offset_of(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")

    def imported_dlls(self):
        rva, size = self.directories[1]
        names = []
        if size == 0:
            return names
        at = self.offset_of(rva)
        while True:
            descriptor = struct.unpack_from("<IIIII", self.data, at)
            if descriptor == (0, 0, 0, 0, 0):
                return names
            names.append(self.c_string(descriptor[3]))
            at += 20

    def resources(self):
        """{type id: {name id: bytes}}, taking the first language of each."""
        rva, size = self.directories[2]
        if size == 0:
            return {}
        base = self.offset_of(rva)

        def entries(offset):
            _, _, _, _, named, numbered = struct.unpack_from("<IIHHHH", self.data, base + offset)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                yield ident, target

        found = {}
        for type_id, type_target in entries(0):
            names = found.setdefault(type_id, {})
            for name_id, name_target in entries(type_target & 0x7FFFFFFF):
                language_entries = list(entries(name_target & 0x7FFFFFFF))
                leaf = language_entries[0][1]
                data_rva, data_size, _, _ = struct.unpack_from("<IIII", self.data, base + leaf)
                start = self.offset_of(data_rva)
                names[name_id] = self.data[start:start + data_size]
        return found


def png_size(png):
    if not png.startswith(PNG_SIGNATURE) or png[12:16] != b"IHDR":
        return None
    width, height, depth, colour = struct.unpack_from(">IIBB", png, 16)
    return width, height, depth, colour


def check_launcher(path, icon_folder):
    image = pe_image(path)
    check("launcher is a GUI program", image.subsystem == SUBSYSTEM_WINDOWS_GUI, "subsystem %d" % image.subsystem)
    res = image.resources()
    check("launcher resources are icons only", sorted(res) == [RT_ICON, RT_GROUP_ICON], repr(sorted(res)))
    check("no version block", RT_VERSION not in res)
    check("no manifest", RT_MANIFEST not in res)
    groups = res.get(RT_GROUP_ICON, {})
    icons = res.get(RT_ICON, {})
    check("icon group 1", sorted(groups) == [1], repr(sorted(groups)))
    check("icon images 1 to 7", sorted(icons) == list(range(1, 8)), repr(sorted(icons)))

    wrong = []
    for i, size in enumerate(ICON_SIZES, start=1):
        png = icons.get(i, b"")
        with open(os.path.join(icon_folder, "icon-%d.png" % size), "rb") as f:
            committed = f.read()
        if png_size(png) != (size, size, 8, 6) or png != committed:
            wrong.append((i, size, png_size(png), png == committed))
    check("icon images 1 to 7 are the committed 32-bit PNGs of 16 to 256 pixels", not wrong, repr(wrong))

    group = groups.get(1, b"")
    if len(group) < 6:
        check("icon group directory", False, "%d bytes" % len(group))
        return
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    check("icon group directory", (reserved, kind, count) == (0, 1, 7) and len(group) == 6 + 14 * count,
          repr((reserved, kind, count, len(group))))
    wrong = []
    for i in range(min(count, 7)):
        entry = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        width, height, _, _, _, bits, size, ident = entry
        expected = ICON_SIZES[i] % 256  # 0 stands for 256
        if (width, height, bits, ident) != (expected, expected, 32, i + 1) or size != len(icons.get(ident, b"")):
            wrong.append(entry)
    check("icon group entries name images 1 to 7 in order", not wrong, repr(wrong))


def check_imports(paths):
    for path in paths:
        dlls = pe_image(path).imported_dlls()
        foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
        check("%s needs only system DLLs" % os.path.basename(path), dlls and not foreign, repr(dlls))


def main():
    mode = sys.argv[1]
    if mode == "launcher":
        check_launcher(sys.argv[2], sys.argv[3])
    elif mode == "imports":
        check_imports(sys.argv[2:])
    else:
        raise SystemExit("usage: check_pe.py launcher <exe> <icon folder> | imports <exe>...")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
