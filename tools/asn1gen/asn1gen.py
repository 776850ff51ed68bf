#!/usr/bin/python3
"""Generates the ASN.1 module tables of the H.323 stack.

Reads the published modules (H.225.0, H.235, H.245, H.450.1 to H.450.7 with
the remote-operations module, V.150.1) and the project's own modules in
h323/asn1/ (the Q.931 message module and the PBX maker's module), and writes
for each table module three files into the output folder (h323/tables/):
<P>_module.h with the type numbers and the component names, <P>_module.cpp
with the records, and <P>_module.txt, a listing of every type and component.

    asn1gen.py [--published DIR] [--local DIR] [--out DIR | --check DIR]

--check generates into a temporary folder and fails when the result differs
from DIR, so that a test can tell whether the committed tables are current.
Python 3 standard library only.
"""

import argparse
import filecmp
import glob
import os
import re
import sys
import tempfile

# The generator runs from the source tree; it leaves no byte code there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import asn1emit  # noqa: E402
import asn1parse  # noqa: E402
import asn1tables  # noqa: E402

# The tables the stack carries, in the order of their prefixes.
TABLES = [
    "Q931-MESSAGES",
    "H323-MESSAGES",
    "MULTIMEDIA-SYSTEM-CONTROL",
    "H4501-Supplementary-ServiceAPDU-Structure",
    "Call-Transfer-Operations",
    "Call-Diversion-Operations",
    "Call-Hold-Operations",
    "Call-Park-Pickup-Operations",
    "Call-Waiting-Operations",
    "Message-Waiting-Indication-Operations",
    "Zentravox-H323-Extentions",
    "V150MOIP-CAPABILITY",
]

# Module references of the IMPORTS clauses that are not module names: the
# H.450 files name H.225.0 and each other by short names, and the modules
# that H.450.1 says it includes directly by the names of the originals.
MODULE_ALIASES = {
    "H225": "H323-MESSAGES",
    "X880": "Remote-Operations-Apdus",
    "H4501": "H4501-Supplementary-ServiceAPDU-Structure",
    "H4501-General-Error-List": "H4501-Supplementary-ServiceAPDU-Structure",
    "H225-generic-parameters-definition": "H4501-Supplementary-ServiceAPDU-Structure",
    "Manufacturer-specific-service-extension-definition": "H4501-Supplementary-ServiceAPDU-Structure",
    "Addressing-Data-Elements": "H4501-Supplementary-ServiceAPDU-Structure",
    "H4504": "Call-Hold-Operations",
}

# Types whose published name differs from the simplified files.
RENAMES = {
    ("H4501-Supplementary-ServiceAPDU-Structure", "SupplementaryService"): "H4501SupplementaryService",
}


def published_name(module, name):
    """The published name of a type: "ARGUMENT-callRerouting" of the
    simplified H.450 files is CallReroutingArg, "RESULT-x" is XRes."""
    if (module, name) in RENAMES:
        return RENAMES[(module, name)]
    match = re.fullmatch(r"(ARGUMENT|RESULT)-(\w)([\w-]*)", name)
    if match:
        suffix = "Arg" if match.group(1) == "ARGUMENT" else "Res"
        return match.group(2).upper() + match.group(3) + suffix
    return name


def read_modules(paths):
    modules = {}
    files = {}
    for path in paths:
        module = asn1parse.parse_file(path)
        if module.name in modules:
            raise asn1parse.Asn1Error("%s: module %s defined twice" % (path, module.name))
        modules[module.name] = module
        files[module.name] = os.path.basename(path)
    return modules, files


def sources_of(builder, files):
    origins = []
    for entry in builder.types:
        if entry.origin not in origins:
            origins.append(entry.origin)
    return [files[name] for name in origins]


def generate(published, local, out):
    paths = sorted(glob.glob(os.path.join(published, "*.asn"))) + \
        sorted(glob.glob(os.path.join(local, "*.asn")))
    modules, files = read_modules(paths)
    written = []
    for name in TABLES:
        if name not in modules:
            raise asn1parse.Asn1Error("module %s not found" % name)
        builder = asn1tables.TableBuilder(modules, MODULE_ALIASES, name, published_name)
        types = builder.build_table()
        prefix = asn1tables.PREFIXES[name]
        table = asn1emit.Table(name, prefix, types, sources_of(builder, files))
        outputs = {
            "%s_module.h" % prefix: asn1emit.emit_header(table),
            "%s_module.cpp" % prefix: asn1emit.emit_source(table),
            "%s_module.txt" % prefix: asn1emit.emit_listing(table),
        }
        for file_name, text in outputs.items():
            with open(os.path.join(out, file_name), "w", encoding="ascii", newline="\n") as handle:
                handle.write(text)
            written.append(file_name)
    return written


def check(published, local, committed):
    with tempfile.TemporaryDirectory() as temp:
        written = generate(published, local, temp)
        stale = []
        for file_name in written:
            path = os.path.join(committed, file_name)
            if not os.path.exists(path) or not filecmp.cmp(path, os.path.join(temp, file_name), shallow=False):
                stale.append(file_name)
        extra = sorted(set(os.listdir(committed)) - set(written)) if os.path.isdir(committed) else []
    for file_name in stale:
        print("asn1gen: %s differs from the generated table" % file_name)
    for file_name in extra:
        print("asn1gen: %s is not generated any more" % file_name)
    if stale or extra:
        print("asn1gen: run tools/asn1gen/asn1gen.py to regenerate %s" % committed)
        return 1
    print("asn1gen: %d files are current" % len(written))
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", ".."))
    parser = argparse.ArgumentParser(description="Generates the ASN.1 module tables.")
    parser.add_argument("--published", default=os.path.join(root, "h323", "asn1", "published"),
                        help="folder of the published modules")
    parser.add_argument("--local", default=os.path.join(root, "h323", "asn1"),
                        help="folder of the project's own modules")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--out", default=os.path.join(root, "h323", "tables"),
                       help="folder to write the tables to")
    group.add_argument("--check", metavar="DIR", help="compare with the tables in DIR")
    args = parser.parse_args()
    try:
        if args.check:
            return check(args.published, args.local, args.check)
        os.makedirs(args.out, exist_ok=True)
        generate(args.published, args.local, args.out)
        return 0
    except (asn1parse.Asn1Error, ValueError, OSError) as error:
        print("asn1gen: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
