#!/usr/bin/env python3
"""Counts how often byte values and pairs of adjacent bytes occur in x86-64
code, and writes the tables of signature/src/byte_frequency.h from the count.

The code is the executable sections of the files given (ELF64 shared objects
or PE32+ images, for x86-64; other files are skipped), by default of the
LARGEST largest shared objects in /usr/lib/x86_64-linux-gnu, by file size.
What it counts depends on the packages the system has; a new table is worth
keeping only when scripts/bench's signature_scan rows show no regression.

Usage: signature/tools/count_byte_frequency.py [--largest N] [--out FILE] [FILE...]
       (then scripts/format lays the written header out)
"""
import argparse
import collections
import glob
import os
import struct
import sys

SCALE = 1 << 20  # frequencies are per 2^20 positions
LISTED_PAIRS = 512
DEFAULT_FOLDER = '/usr/lib/x86_64-linux-gnu'


def is_x86_64_elf(data):
    return data[:4] == b'\x7fELF' and len(data) >= 64 and data[4] == 2 and struct.unpack_from('<H', data, 0x12)[0] == 62


def elf_sections(data):
    """The executable sections of an ELF64 x86-64 file, or None."""
    if not is_x86_64_elf(data):
        return None
    (table,) = struct.unpack_from('<Q', data, 0x28)
    entry_size, count = struct.unpack_from('<HH', data, 0x3A)
    sections = []
    for i in range(count):
        at = table + i * entry_size
        if at + 0x28 > len(data):
            return None
        kind, flags = struct.unpack_from('<IQ', data, at + 4)
        offset, size = struct.unpack_from('<QQ', data, at + 0x18)
        executable, no_bits = 0x4, 8  # SHF_EXECINSTR, SHT_NOBITS
        if flags & executable and kind != no_bits and offset + size <= len(data):
            sections.append(data[offset:offset + size])
    return sections


def pe_sections(data):
    """The executable sections of a PE32+ x86-64 image's file, or None."""
    if data[:2] != b'MZ' or len(data) < 0x40:
        return None
    (header,) = struct.unpack_from('<I', data, 0x3C)
    if data[header:header + 4] != b'PE\0\0' or struct.unpack_from('<H', data, header + 4)[0] != 0x8664:
        return None
    count, optional_size = struct.unpack_from('<H', data, header + 6)[0], struct.unpack_from('<H', data, header + 20)[0]
    table = header + 24 + optional_size
    sections = []
    for i in range(count):
        at = table + i * 40
        if at + 40 > len(data):
            return None
        virtual_size, _, raw_size, raw_offset = struct.unpack_from('<IIII', data, at + 8)
        (characteristics,) = struct.unpack_from('<I', data, at + 36)
        if characteristics & 0x20000000:  # IMAGE_SCN_MEM_EXECUTE
            size = min(virtual_size or raw_size, raw_size)
            sections.append(data[raw_offset:raw_offset + size])
    return sections


def largest_shared_objects(count):
    sizes = {}
    for path in glob.glob(os.path.join(DEFAULT_FOLDER, '*.so*')):
        real = os.path.realpath(path)
        if os.path.isfile(real):
            sizes[real] = os.path.getsize(real)
    ordered = sorted(sizes, key=lambda path: (-sizes[path], path))
    chosen = []
    for path in ordered:
        if len(chosen) == count:
            break
        with open(path, 'rb') as file:
            if is_x86_64_elf(file.read(64)):
                chosen.append(path)
    return chosen


def count_code(paths):
    """Pair counts keyed first << 8 | second, byte counts, and the files and
    bytes counted."""
    pairs = collections.Counter()
    last_bytes = collections.Counter()
    files = total = 0
    for path in paths:
        with open(path, 'rb') as file:
            data = file.read()
        sections = elf_sections(data)
        if sections is None:
            sections = pe_sections(data)
        if sections is None:
            print(f'count_byte_frequency: skipping {path}: not x86-64 ELF64 or PE32+', file=sys.stderr)
            continue
        files += 1
        for code in sections:
            if not code:
                continue
            total += len(code)
            last_bytes[code[-1]] += 1
            # Native 16-bit units hold second << 8 | first; both alignments
            # together are every adjacent pair.
            view = memoryview(code)
            for start in (0, 1):
                length = (len(code) - start) // 2 * 2
                pairs.update(view[start:start + length].cast('H'))
    swapped = collections.Counter({(unit & 0xFF) << 8 | unit >> 8: n for unit, n in pairs.items()})
    singles = [last_bytes[value] for value in range(256)]
    for pair, n in swapped.items():
        singles[pair >> 8] += n
    return swapped, singles, files, total


def per_scale(count, total):
    return max(1, round(count * SCALE / total))


def header(pairs, singles, files, total, described):
    byte_rows = []
    for row in range(16):
        values = [str(per_scale(singles[row * 16 + i], total)) for i in range(16)]
        end = '' if row == 15 else ','
        byte_rows.append(f'    {", ".join(values[:8])},\n    {", ".join(values[8:])}{end}  // 0x{row:X}0')
    pair_total = sum(pairs.values())
    listed = sorted(pairs.items(), key=lambda item: (-item[1], item[0]))[:LISTED_PAIRS]
    share = sum(n for _, n in listed) / pair_total
    frequencies = sorted((pair, per_scale(n, pair_total)) for pair, n in listed)
    pair_list = ', '.join(f'{{0x{pair:04X}, {frequency}}}' for pair, frequency in frequencies)
    return f'''#pragma once

#include <array>
#include <cstdint>

namespace signature {{

// How often bytes occur in x86-64 code, per 2^20 positions (at least 1):
// counted once over the executable sections of
// {described}, {round(total / 1e6)} MB
// (signature/tools/count_byte_frequency.py). Anchors are chosen where they
// are lowest.
inline constexpr std::uint32_t byte_frequency_scale = 1u << 20;

// Each byte value alone.
inline constexpr std::array<std::uint32_t, 256> byte_frequency = {{
{chr(10).join(byte_rows)}
}};

// The {LISTED_PAIRS} most frequent pairs of adjacent bytes (first << 8 | second), by
// pair: together {share:.0%} of all pairs. Instructions make pairs far more
// frequent than their bytes alone tell (85 C0, test eax, eax).
struct PairFrequency {{
  std::uint16_t pair;
  std::uint32_t frequency;
}};
inline constexpr std::uint32_t least_listed_pair_frequency = {min(f for _, f in frequencies)};
inline constexpr PairFrequency common_pairs[] = {{{pair_list}}};

}}  // namespace signature
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--largest', type=int, default=300, metavar='N',
                        help='without FILEs, the N largest shared objects (300)')
    parser.add_argument('--out', help='the header to write (standard output by default)')
    parser.add_argument('files', nargs='*', metavar='FILE')
    arguments = parser.parse_args()
    if arguments.files:
        paths = arguments.files
        names = [os.path.basename(path) for path in paths]
        described = ', '.join(names) if len(names) <= 3 else f'{len(names)} files'
    else:
        paths = largest_shared_objects(arguments.largest)
        described = f'the {len(paths)} largest shared objects of a Debian system'
    pairs, singles, files, total = count_code(paths)
    if total == 0:
        print('count_byte_frequency: no x86-64 code in the files', file=sys.stderr)
        return 1
    print(f'count_byte_frequency: {files} files, {total} bytes of code', file=sys.stderr)
    text = header(pairs, singles, files, total, described)
    if arguments.out:
        with open(arguments.out, 'w') as file:
            file.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
