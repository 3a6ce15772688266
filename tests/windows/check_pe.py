#!/usr/bin/env python3
"""Checks a built Windows program by reading its PE file.

    check_pe.py resources --program PATH --version VERSION [--description TEXT]
        The version resource holds the project's name, version and the
        program's own file name and description (any, when none is given),
        in its fixed part and its strings; the manifest asks for no elevation (asInvoker) and names
        every Windows from Vista to 10/11 as supported.
    check_pe.py imports --program PATH
        Every function the program imports exists in Windows Vista: each is
        in the list below (functions of XP or earlier, and the few of Vista),
        so an import added by our code or a runtime library fails here until
        someone has checked its "minimum supported client". The subsystem
        version in the header must be one that Vista loads (6.0 or lower).

No dependency beyond Python: the PE headers, the import table and the
resource tree are read with struct.
"""
import argparse
import struct
import sys
import xml.etree.ElementTree as ET

RT_VERSION = 16
RT_MANIFEST = 24
IMAGE_DIRECTORY_ENTRY_IMPORT = 1
IMAGE_DIRECTORY_ENTRY_RESOURCE = 2
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
VISTA = (6, 0)

# Every function the programs may import, per DLL: all exist in Windows
# Vista. Most are in Windows 2000 or XP; the ones Vista added are marked.
# Before adding a name, check its "minimum supported client" on Microsoft's
# documentation (for msvcrt.dll: its export list on Vista).
KERNEL32 = """
AddVectoredExceptionHandler CloseHandle CreateEventA CreateFileW CreateSemaphoreA
DeleteCriticalSection DuplicateHandle EnterCriticalSection FlushConsoleInputBuffer
FreeLibrary GetConsoleMode GetCurrentProcess GetCurrentProcessId GetCurrentThread
GetCurrentThreadId GetFileInformationByHandle GetFileSizeEx GetFileType
GetHandleInformation GetLastError GetModuleHandleA GetModuleHandleW GetProcAddress
GetProcessAffinityMask GetStartupInfoA GetStdHandle GetSystemTimeAsFileTime
GetThreadContext GetThreadPriority InitializeCriticalSection IsDBCSLeadByteEx
IsDebuggerPresent LeaveCriticalSection LoadLibraryA LoadLibraryW MultiByteToWideChar OpenProcess
OutputDebugStringA RaiseException ReadConsoleInputW ReadFile ReleaseSemaphore
RemoveVectoredExceptionHandler ResetEvent ResumeThread RtlCaptureContext
RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind SetEndOfFile SetEvent
SetLastError SetProcessAffinityMask SetThreadContext SetThreadPriority
SetUnhandledExceptionFilter Sleep SuspendThread TlsAlloc TlsGetValue TlsSetValue
TryEnterCriticalSection VirtualProtect VirtualQuery WaitForMultipleObjects
WaitForSingleObject WideCharToMultiByte WriteConsoleW WriteFile
__C_specific_handler
DeleteFileW FlushFileBuffers FormatMessageA GetFileAttributesExW LocalFree MoveFileExW
ReplaceFileW SetConsoleCtrlHandler SetFilePointerEx
"""
# The progress line's width: the console's (Windows 2000).
KERNEL32 += """
GetConsoleScreenBufferInfo
"""
KERNEL32_FROM_VISTA = """
GetFileInformationByHandleEx GetTickCount64 SetFileInformationByHandle
"""
MSVCRT = """
__C_specific_handler ___lc_codepage_func ___mb_cur_max_func __dllonexit
__getmainargs __initenv __iob_func __mb_cur_max __p__acmdln __p__commode
__p__fmode __set_app_type __setusermatherr __wgetmainargs _acmdln _amsg_exit
_beginthreadex _cexit _close _commode _endthreadex _errno _fmode _initterm _iob
_lock _onexit _read _setjmp _setjmp3 _strdup _ultoa _unlock abort atoi calloc
exit fflush fprintf fputc fputs free fwrite localeconv longjmp malloc memchr
memcmp memcpy memmove memset printf realloc setlocale signal strchr strcmp
strerror strlen strncmp vfprintf wcslen
"""
ALLOWED = {
    "kernel32.dll": set((KERNEL32 + KERNEL32_FROM_VISTA).split()),
    "msvcrt.dll": set(MSVCRT.split()),
}
# Functions a runtime library may come to call that Vista lacks, with the
# Windows that added them: named in the failure, to save a search.
LATER = {
    "GetSystemTimePreciseAsFileTime": "Windows 8",
    "CreateFile2": "Windows 8",
    "GetCurrentThreadStackLimits": "Windows 8",
    "SetThreadDescription": "Windows 10 1607",
    "WaitOnAddress": "Windows 8",
    "WakeByAddressSingle": "Windows 8",
    "WakeByAddressAll": "Windows 8",
}

# The manifest's supportedOS entries, Vista to 10/11.
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"


class PE:
    """The parts of a PE file read here: the optional header's versions and
    data directories, and the sections, to turn addresses into offsets."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic not in (0x10B, 0x20B):
            raise ValueError("unknown optional header magic %#x" % magic)
        self.pe32_plus = magic == 0x20B
        self.os_version = struct.unpack_from("<HH", data, optional + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, optional + 48)
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        directories = optional + (112 if self.pe32_plus else 96)
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(count)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            size, address, raw_size, raw_at = struct.unpack_from("<IIII", data,
                                                                 table + 40 * i + 8)
            self.sections.append((address, max(size, raw_size), raw_at))

    def offset(self, rva):
        for address, size, raw_at in self.sections:
            if address <= rva < address + size:
                return raw_at + rva - address
        raise ValueError("address %#x lies in no section" % rva)

    def u16(self, rva):
        return struct.unpack_from("<H", self.data, self.offset(rva))[0]

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def c_string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imports(self):
        """{DLL name as written: [function name, or "#ordinal"]}."""
        rva, size = self.directories[IMAGE_DIRECTORY_ENTRY_IMPORT]
        found = {}
        entry_size, by_ordinal = (8, 1 << 63) if self.pe32_plus else (4, 1 << 31)
        while size:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data,
                                                            self.offset(rva))
            if name == 0:
                break
            functions = found.setdefault(self.c_string(name), [])
            at = lookup or thunks
            while True:
                value = struct.unpack_from("<Q" if self.pe32_plus else "<I", self.data,
                                           self.offset(at))[0]
                if value == 0:
                    break
                if value & by_ordinal:
                    functions.append("#%d" % (value & 0xFFFF))
                else:
                    functions.append(self.c_string((value & 0x7FFFFFFF) + 2))
                at += entry_size
            rva += 20
        return found

    def resources(self, kind):
        """The data of every resource of type `kind` (an id), in tree order."""
        base, size = self.directories[IMAGE_DIRECTORY_ENTRY_RESOURCE]
        if not size:
            return []

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, self.offset(directory + 12))
            for i in range(named + numbered):
                yield struct.unpack_from("<II", self.data,
                                         self.offset(directory + 16 + 8 * i))

        def leaves(directory):
            for _, target in entries(directory):
                if target & 0x80000000:
                    yield from leaves(base + (target & 0x7FFFFFFF))
                else:
                    data_rva, data_size = struct.unpack_from(
                        "<II", self.data, self.offset(base + target))
                    at = self.offset(data_rva)
                    yield self.data[at:at + data_size]

        found = []
        for ident, target in entries(base):
            if ident == kind and target & 0x80000000:
                found += leaves(base + (target & 0x7FFFFFFF))
        return found


def version_info(block):
    """Parses a VS_VERSIONINFO block: (fixed file and product versions as
    4-tuples, {string name: value} of every string table)."""

    def node(at):
        length, value_length, is_text = struct.unpack_from("<HHH", block, at)
        key_at = at + 6
        key_end = key_at
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[key_at:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        if is_text:
            value = block[value_at:value_at + 2 * value_length].decode("utf-16-le")
            value = value.rstrip("\0")
            children_at = value_at + 2 * value_length
        else:
            value = block[value_at:value_at + value_length]
            children_at = value_at + value_length
        children = []
        child = (children_at + 3) & ~3
        while child < at + length:
            children.append(node(child))
            child = (child + children[-1][3] + 3) & ~3
        return key, value, children, length

    key, fixed, children, _ = node(0)
    if key != "VS_VERSION_INFO":
        raise ValueError("version resource starts with %r" % key)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from(
        "<IIIIII", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError("no VS_FIXEDFILEINFO signature")

    def quad(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    strings = {}
    for name, _, tables, _ in children:
        if name == "StringFileInfo":
            for _, _, entries, _ in tables:
                for entry_name, value, _, _ in entries:
                    strings[entry_name] = value
    return quad(file_ms, file_ls), quad(product_ms, product_ls), strings


def manifest_problems(text):
    problems = []
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        return ["manifest is not well-formed XML: %s" % e]
    levels = [(e.get("level"), e.get("uiAccess")) for e in
              root.iter("{%s}requestedExecutionLevel" % ASM_V3)]
    if levels != [("asInvoker", "false")]:
        problems.append("manifest: requestedExecutionLevel %r, expected asInvoker "
                        "without uiAccess" % levels)
    ids = [e.get("Id") for e in root.iter("{%s}supportedOS" % COMPATIBILITY)]
    for guid, name in SUPPORTED_OS.items():
        if guid not in ids:
            problems.append("manifest: no supportedOS entry for %s" % name)
    for guid in ids:
        if guid not in SUPPORTED_OS:
            problems.append("manifest: unknown supportedOS %s" % guid)
    if root.tag != "{%s}assembly" % ASM_V1:
        problems.append("manifest: root element %s, expected an asm.v1 assembly" % root.tag)
    return problems


def check_resources(pe, opts):
    problems = []
    file_name = opts.program.replace("\\", "/").rsplit("/", 1)[-1]
    versions = pe.resources(RT_VERSION)
    if len(versions) != 1:
        problems.append("%d version resources, expected 1" % len(versions))
    else:
        file_version, product_version, strings = version_info(versions[0])
        numbers = tuple(int(n) for n in opts.version.split(".")) + (0,)
        for what, got in (("file", file_version), ("product", product_version)):
            if got != numbers:
                problems.append("fixed %s version %s, expected %s"
                                % (what, ".".join(map(str, got)),
                                   ".".join(map(str, numbers))))
        #          string              value
        wanted = {"CompanyName": "keldro project",
                  "FileDescription": opts.description,
                  "FileVersion": opts.version,
                  "OriginalFilename": file_name,
                  "ProductName": "keldro",
                  "ProductVersion": opts.version}
        if opts.description is None:
            wanted["FileDescription"] = strings.get("FileDescription") or "(any)"
        for name, value in wanted.items():
            if strings.get(name) != value:
                problems.append("version string %s: %r, expected %r"
                                % (name, strings.get(name), value))
    manifests = pe.resources(RT_MANIFEST)
    if len(manifests) != 1:
        problems.append("%d manifests, expected 1" % len(manifests))
    else:
        problems += manifest_problems(manifests[0])
    return problems


def check_imports(pe, opts):
    problems = []
    if tuple(pe.subsystem_version) > VISTA:
        problems.append("subsystem version %d.%d: Vista (6.0) refuses to load it"
                        % tuple(pe.subsystem_version))
    if pe.subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        problems.append("subsystem %d, expected a console program (3)" % pe.subsystem)
    imports = pe.imports()
    if not imports:
        problems.append("no imports found")
    for dll, functions in sorted(imports.items()):
        allowed = ALLOWED.get(dll.lower())
        if allowed is None:
            problems.append("imports from %s, a DLL not checked against Vista: %s"
                            % (dll, " ".join(sorted(functions))))
            continue
        for function in sorted(functions):
            if function not in allowed:
                since = LATER.get(function, "not checked against Vista")
                problems.append("%s!%s: %s" % (dll, function, since))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=("resources", "imports"))
    parser.add_argument("--program", required=True)
    parser.add_argument("--version")
    parser.add_argument("--description")
    opts = parser.parse_args()
    if opts.check == "resources" and not opts.version:
        parser.error("resources needs --version")
    with open(opts.program, "rb") as f:
        pe = PE(f.read())
    check = check_resources if opts.check == "resources" else check_imports
    problems = check(pe, opts)
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("ok   %s of %s" % (opts.check, opts.program))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
