#!/usr/bin/env python3
"""The deb-src entries that mirror the machine's own `deb` entries of the
Debian archive: same URIs, suites, components and options (Signed-By
included), so `apt-get source` sees every suite the binaries come from,
security updates included. No archive address is written anywhere but in
what this prints: it is read from the apt sources.

    deb_src_entries.py --archive URI SUITE [--archive URI SUITE ...]
                       --skip FILE [--skip FILE ...] OUT_SOURCES OUT_LIST SOURCE_FILE...

--archive names an (address, suite) pair whose Release file says
Origin: Debian (deb-src.sh asks apt for them); only those are mirrored.
Entries of the deb822 form (*.sources) become OUT_SOURCES, one-line entries
(sources.list, *.list) become OUT_LIST with their options verbatim. A suite
that already has a deb-src entry (outside the --skip files, which are our
own output) is left alone. Prints nothing; writes each output file (empty
when there is nothing to add).
"""
import re
import sys


def norm(uri):
    return uri.rstrip("/")


def deb822_stanzas(text):
    """Stanzas as lists of (field, value-with-continuation-lines)."""
    stanzas, fields = [], []
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
                fields = []
            continue
        if line[0] in " \t" and fields:
            name, value = fields[-1]
            fields[-1] = (name, value + "\n" + line)
            continue
        name, _, value = line.partition(":")
        fields.append((name.strip(), value.strip()))
    if fields:
        stanzas.append(fields)
    return stanzas


def field(stanza, name):
    for n, v in stanza:
        if n.lower() == name.lower():
            return v
    return None


ONE_LINE = re.compile(r"^\s*(deb|deb-src)\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)(.*)$")


def one_line_entries(text):
    """(type, options, uri, suite, components) of each one-line entry."""
    out = []
    for line in text.splitlines():
        line = line.split("#", 1)[0]
        m = ONE_LINE.match(line)
        if m:
            out.append((m.group(1), (m.group(2) or "").strip(), m.group(3), m.group(4), m.group(5).split()))
    return out


def main(argv):
    archive, skip, rest = set(), set(), []
    i = 0
    while i < len(argv):
        if argv[i] == "--archive":
            archive.add((norm(argv[i + 1]), argv[i + 2]))
            i += 3
        elif argv[i] == "--skip":
            skip.add(argv[i + 1])
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    if len(rest) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    out_sources, out_list, files = rest[0], rest[1], [f for f in rest[2:] if f not in skip]

    texts = {}
    for f in files:
        try:
            with open(f, encoding="utf-8") as fh:
                texts[f] = fh.read()
        except OSError:
            pass  # a glob that matched nothing, or a file apt ignores too

    # Suites that already have sources: nothing to add for them.
    have_src = set()
    for f, text in texts.items():
        if f.endswith(".sources"):
            for st in deb822_stanzas(text):
                if (field(st, "Enabled") or "yes").lower() == "no":
                    continue
                if "deb-src" in (field(st, "Types") or "").split():
                    for u in (field(st, "URIs") or "").split():
                        for s in (field(st, "Suites") or "").split():
                            have_src.add((norm(u), s))
        else:
            for typ, _, uri, suite, _ in one_line_entries(text):
                if typ == "deb-src":
                    have_src.add((norm(uri), suite))

    def wanted(uri, suite):
        return (norm(uri), suite) in archive and (norm(uri), suite) not in have_src

    stanzas, lines = [], []
    for f, text in texts.items():
        if f.endswith(".sources"):
            for st in deb822_stanzas(text):
                if (field(st, "Enabled") or "yes").lower() == "no":
                    continue
                if "deb" not in (field(st, "Types") or "").split():
                    continue
                uris = (field(st, "URIs") or "").split()
                suites = (field(st, "Suites") or "").split()
                keep_uris = [u for u in uris if any(wanted(u, s) for s in suites)]
                keep_suites = [s for s in suites if any(wanted(u, s) for u in uris)]
                if not keep_uris or not keep_suites:
                    continue
                out = ["Types: deb-src"]
                for name, value in st:
                    low = name.lower()
                    if low == "types":
                        continue
                    if low == "uris":
                        value = " ".join(keep_uris)
                    elif low == "suites":
                        value = " ".join(keep_suites)
                    out.append("%s:%s%s" % (name, "" if value.startswith("\n") else " ", value))
                stanzas.append("\n".join(out))
        else:
            for typ, opts, uri, suite, comps in one_line_entries(text):
                if typ == "deb" and wanted(uri, suite):
                    lines.append(" ".join(["deb-src"] + (["[ %s ]" % opts] if opts else []) + [uri, suite] + comps))

    with open(out_sources, "w", encoding="utf-8") as fh:
        fh.write("\n\n".join(stanzas) + ("\n" if stanzas else ""))
    with open(out_list, "w", encoding="utf-8") as fh:
        fh.write("".join(line + "\n" for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
