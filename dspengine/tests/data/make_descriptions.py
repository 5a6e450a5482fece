#!/usr/bin/env python3
"""Writes the expected description of a standard-layout mixer for every card
model and DSP type, worked out from the map notation and the layout rules
alone (slot and command allocation simulated here), independently of the
engine's code.  Run from this folder: python3 make_descriptions.py"""
import re

MAPS = {
 'A': ('"Analog 1" .. "Analog 8"; 2; 0-7. "TDM 1" .. "TDM 8"; 9; 24-31. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 16"; 10; 0-15; 0-15. "DAW IN 17" .. "DAW IN 32"; 10; 16-31; 32-47. "Analog 1" .. "Analog 8"; 2; 32-39; 16-23. "TDM 1" .. "TDM 8"; 9; 56-63; 24-31.'),
 'B': ('"Analog 1" .. "Analog 8"; 2; 0-7. "AES3 1L" .. "AES3 4R"; 5; 8-15. "TDM 1" .. "TDM 8"; 9; 24-31. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 24"; 10; 0-23; 0-23. "DAW IN 25" .. "DAW IN 32"; 10; 24-31; 48-55. "Analog 1" .. "Analog 8"; 2; 32-39; 24-31. "AES3 1L" .. "AES3 4R"; 5; 40-47; 32-39. "TDM 1" .. "TDM 8"; 9; 56-63; 40-47.'),
 'C': ('"Analog 1", "Analog 2"; 2; 2, 3. "AES L", "AES R"; 5; 0, 1. "TDM 1" .. "TDM 8"; 9; 24-31. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 12"; 10; 0-11; 0-11. "DAW IN 13" .. "DAW IN 32"; 10; 12-31; 24-43. "Analog 1", "Analog 2"; 2; 34, 35; 12, 13. "AES L", "AES R"; 5; 32, 33; 14, 15. "TDM 1" .. "TDM 8"; 9; 56-63; 16-23.'),
 'D': ('"AES L", "AES R"; 5; 0, 1. "TDM 1" .. "TDM 8"; 9; 24-31. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 32"; 10; 0-31; 0-31. "AES L", "AES R"; 5; 32, 33; 10, 11. "TDM 1" .. "TDM 8"; 9; 56-63; 12-19.'),
 'E': ('"AES L", "AES R"; 5; 0, 1. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 32"; 10; 0-31; 0-31. "AES L", "AES R"; 5; 32, 33; 2, 3.'),
 'F': ('"S/MUX 1" .. "S/MUX 4"; 6; 0-3. "S/MUX 5" .. "S/MUX 8"; 6; 8-11. "S/MUX 9" .. "S/MUX 12"; 6; 16-19. "TDM 1" .. "TDM 8"; 9; 24-31. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 20"; 10; 0-19; 0-19. "DAW IN 21" .. "DAW IN 32"; 10; 20-31; 40-51. "S/MUX 1" .. "S/MUX 4"; 6; 32-35; 20-23. "S/MUX 5" .. "S/MUX 8"; 6; 40-43; 24-27. "S/MUX 9" .. "S/MUX 12"; 6; 48-51; 28-31. "TDM 1" .. "TDM 8"; 9; 56-63; 32-39.'),
 'G': ('"ADAT 1" .. "ADAT 24"; 6; 0-23. "TDM 1" .. "TDM 8"; 9; 24-31. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 32"; 10; 0-31; 0-31. "ADAT 1" .. "ADAT 24"; 6; 32-55; 32-55. "TDM 1" .. "TDM 8"; 9; 56-63; 56-63.'),
 'H': ('"AES3 1L" .. "AES3 2R"; 5; 0-3. "TDM 1" .. "TDM 8"; 9; 24-31. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 12"; 10; 0-11; 0-11. "DAW IN 13" .. "DAW IN 32"; 10; 12-31; 24-43. "AES3 1L" .. "AES3 2R"; 5; 32-35; 12-15. "TDM 1" .. "TDM 8"; 9; 56-63; 16-23.'),
 'I': ('"AES3 1L" .. "AES3 4R"; 5; 0-7. "TDM 1" .. "TDM 8"; 9; 24-31. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 16"; 10; 0-15; 0-15. "DAW IN 17" .. "DAW IN 32"; 10; 16-31; 32-47. "AES3 1L" .. "AES3 4R"; 5; 32-39; 16-23. "TDM 1" .. "TDM 8"; 9; 56-63; 24-31.'),
 'J': ('"AES3 1L" .. "AES3 8R"; 5; 0-15. "TDM 1" .. "TDM 8"; 9; 24-31. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 24"; 10; 0-23; 0-23. "DAW IN 25" .. "DAW IN 32"; 10; 24-31; 48-55. "AES3 1L" .. "AES3 8R"; 5; 32-47; 24-39. "TDM 1" .. "TDM 8"; 9; 56-63; 40-47.'),
 'K': ('"PHYS 1" .. "PHYS 24"; 5; 0-23. "TDM 1" .. "TDM 8"; 9; 24-31. "DAW OUT 1" .. "DAW OUT 32"; 10; 32-63.',
       '"DAW IN 1" .. "DAW IN 32"; 10; 0-31; 0-31. "PHYS 1" .. "PHYS 24"; 5; 32-55; 32-55. "TDM 1" .. "TDM 8"; 9; 56-63; 56-63.'),
}

# One representative code per map, with the HwFlags and DSP types it is built for.
CASES = [('4980', 0, 'A'), ('4780', 0, 'B'), ('4720', 0, 'C'), ('8110', 0x9816, 'D'), ('8110', 0x9016, 'E'),
         ('4630', 0, 'F'), ('4820', 0, 'H'), ('4840', 0, 'I'), ('4880', 0, 'J'), ('8001', 0, 'K')]


def numbers(text):
    text = text.strip()
    if '-' in text:
        a, b = text.split('-')
        return list(range(int(a), int(b) + 1))
    return [int(x) for x in text.split(',')]


def names(text):
    quoted = re.findall(r'"([^"]*)"', text)
    if '..' not in text:
        return quoted
    first, last = quoted
    m1 = re.match(r'(.*?)(\d+)([LR]?)$', first)
    m2 = re.match(r'(.*?)(\d+)([LR]?)$', last)
    prefix, a, b = m1.group(1), int(m1.group(2)), int(m2.group(2))
    if m1.group(3):
        return [f'{prefix}{n}{side}' for n in range(a, b + 1) for side in 'LR']
    return [f'{prefix}{n}' for n in range(a, b + 1)]


def rows(notation, destinations):
    out = []
    for run in re.split(r'(?<=\d)\. ', notation.rstrip('.')):
        fields = [f.strip() for f in run.split(';')]
        ns, kind, chans = names(fields[0]), int(fields[1]), numbers(fields[2])
        defaults = numbers(fields[3]) if destinations else [None] * len(ns)
        assert len(ns) == len(chans) == len(defaults), run
        out += [(n, kind, c, d) for n, c, d in zip(ns, chans, defaults)]
    return out


def describe(code, hw, letter, dsp_type):
    src, dst = rows(MAPS[letter][0], False), rows(MAPS[letter][1], True)
    budget = {1: 512, 2: 256}.get(dsp_type, 1024)
    lines = [f'model {code} hwflags {hw:#x} dsp_type {dsp_type} map {letter} rows {len(src)} budget {budget}']
    for i, (n, k, c, _) in enumerate(src):
        lines.append(f'input {i} "{n}" kind {k} channel {c}')
    for i, (n, k, c, d) in enumerate(dst):
        lines.append(f'output {i} "{n}" kind {k} channel {c} default {d}')
    # IIR slots: a head takes the lowest free slot, a cascaded stage the lowest
    # free slot at least four behind the stage it reads.
    used = [False] * 256
    channels = []
    for i, (n, k, c, _) in enumerate(src):
        slots = []
        for band in range(4):
            start = 0 if band == 0 else slots[-1] + 4
            s = next(x for x in range(start, 256) if not used[x])
            used[s] = True
            slots.append(s)
        channels.append(slots)
        lines.append(f'channel {i} input {i} slots {" ".join(map(str, slots))} mixer_output {i}')
    n = len(src)
    bottom, top, index = 0, budget - 1, 0
    for i, (name, k, c, d) in enumerate(dst):
        source = d if d < n else 0
        lines.append(f'routing {i} output {i} source channel {source} command {index} position {top}')
        top -= 1
        index += 1
    p = (budget - len(dst)) // n
    plan = []
    if p >= 2:
        plan += [('Master L', 0, 0), ('Master R', 0, 1)]
        p -= 2
        if p >= 3:
            plan += [('HP L', 1, 0), ('HP R', 1, 1)]
            p -= 2
    k = 1
    while p > 0 and len(plan) < 8:
        plan.append((f'Aux {k}', 1, 2))
        k += 1
        p -= 1
    for number, (name, typ, side) in enumerate(plan):
        first = bottom
        bottom += n
        index += n
        lines.append(f'sum {number} "{name}" type {typ} side {side} signals {n} positions {first}-{bottom - 1} '
                     f'store_command {index - 1} stored_sum {number}')
    lines.append(f'used commands {index} iir_stages {4 * n} mixer_outputs {n}')
    return '\n'.join(lines) + '\n'


if __name__ == '__main__':
    for code, hw, letter in CASES:
        types = [1] if letter == 'F' else ([0, 2] if code == '4630' else [0, 1, 2])
        for t in types:
            with open(f'description_{code}_{hw:x}_{t}.txt', 'w') as f:
                f.write(describe(code, hw, letter, t))
    for t in (0, 2):
        with open(f'description_4630_0_{t}.txt', 'w') as f:
            f.write(describe('4630', 0, 'G', t))
