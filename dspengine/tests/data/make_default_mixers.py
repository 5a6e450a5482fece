#!/usr/bin/env python3
"""Writes the expected default mixer of every card model and clock mode, from
the default set-up's rules alone: the element lists, every control in
creation order with its start value, the sums the command budget allows and
the links of the stereo pairs.  The inputs, outputs and routings that the
model's map gives are taken from the description files (make_descriptions.py),
whose sum lines this script also checks against its own sum plan.
Run from this folder: python3 make_default_mixers.py"""
import re
import struct

CASES = [('4980', 0), ('4780', 0), ('4720', 0), ('8110', 0x9816), ('8110', 0x9016),
         ('4630', 0), ('4820', 0), ('4840', 0), ('4880', 0), ('8001', 0)]
# Clock mode: DSP type and command budget.
MODES = {1: (2, 256), 2: (1, 512), 3: (0, 1024)}


def f32(x):
    return '%.9g' % struct.unpack('<f', struct.pack('<f', x))[0]


def text(s):
    return '"%s"' % s[:29]


def plan_sums(n, r, budget):
    p = (budget - r) // n
    sums = []
    if p >= 2:
        sums += [('Master L', 0, 0, True, -3.0), ('Master R', 0, 1, True, -3.0)]
        p -= 2
        if p >= 3:
            sums += [('HP L', 1, 0, False, -3.0), ('HP R', 1, 1, False, -3.0)]
            p -= 2
    k = 1
    while p > 0 and len(sums) < 8:
        sums.append(('Aux %d' % k, 1, 2, False, 0.0))
        k += 1
        p -= 1
    return sums


BANDS = [('IIR_LOWSHELVE', 0.7, 125), ('IIR_PEAK', 1.2, 300), ('IIR_PEAK', 1.2, 2500), ('IIR_HIGHSHELVE', 0.7, 8000)]


def signal_controls(master, odd):
    c = ['SIGNAL_VOLUME=' + f32(0.0 if master else -102.0), 'SIGNAL_MUTE_BUTTON=false', 'SIGNAL_ACTIVE_BUTTON=true',
         'SIGNAL_EQ_ENABLE_BUTTON=false', 'SIGNAL_SOLO_BUTTON=false', 'SIGNAL_LEVEL_PREFADER_BUTTON=false', 'SIGNAL_LEVEL']
    c.append(('SIGNAL_PANNING=' + ('100' if odd else '-100')) if master else 'SIGNAL_PREFADER_BUTTON=false')
    return c


def write(code, hw, mode):
    dsp_type, budget = MODES[mode]
    src = open('description_%s_%x_%u.txt' % (code, hw, dsp_type)).read().splitlines()
    inputs = [re.match(r'input \d+ "(.*)" kind', l).group(1) for l in src if l.startswith('input ')]
    outputs = [re.match(r'output \d+ "(.*)" kind \d+ channel \d+ default (\d+)', l).groups()
               for l in src if l.startswith('output ')]
    routings = [re.match(r'routing (\d+) output (\d+) source channel (-?\d+)', l).groups()
                for l in src if l.startswith('routing ')]
    old_sums = [re.match(r'sum \d+ "(.*)" type (\d) side (\d) signals (\d+)', l).groups()
                for l in src if l.startswith('sum ')]
    n, r = len(inputs), len(routings)
    sums = plan_sums(n, r, budget) if n else []
    assert [(s[0], str(s[1]), str(s[2]), str(n)) for s in sums] == list(old_sums), (code, hw, mode)
    out = ['model %s hwflags 0x%x clock_mode %u dsp_type %u budget %u' % (code, hw, mode, dsp_type, budget),
           'channels %u routings %u sums %u commands %u' % (n, r, len(sums), r + n * len(sums))]
    for b, (kind, q, hz) in enumerate(BANDS):
        out.append('filter %u FILTER_GAIN=0 FILTER_TYPE_CHOOSER=%s FILTER_Q=%s FILTER_FREQ=%u FILTER_ENABLE_BUTTON=false'
                   % (b + 1, kind, f32(q), hz))
    for i, name in enumerate(inputs):
        out.append('channel %u CHANNEL_INPUT_SELECTOR=input:%u CHANNEL_MUTE_BUTTON=false CHANNEL_GAIN=0 '
                   'CHANNEL_PHASE_BUTTON=false CHANNEL_DIGITAL_BUTTON=false CHANNEL_INPUT_NAME=%s '
                   'CHANNEL_INPUT_DESCRIPTION=%s CHANNEL_NAME="Channel %u"' % (i, i, text(name), text(name), i + 1))
    for number, output, source in routings:
        oname, default = outputs[int(output)]
        d = int(default) if int(default) < n else 0
        assert int(source) == d
        out.append('routing %s output %s ROUTE_INPUT_SELECTOR=channel:%u ROUTE_MUTE_BUTTON=false ROUTE_VOLUME=0 '
                   'ROUTE_LEVEL ROUTE_LEVEL_PREFADER_BUTTON=false ROUTE_EQ_ENABLE_BUTTON=false ROUTE_OUTPUT_NAME=%s '
                   'ROUTE_OUTPUT_DESCRIPTION=%s ROUTE_INPUT_NAME=%s ROUTE_INPUT_DESCRIPTION="Channel %u"'
                   % (number, output, d, text(oname), text(oname), text(inputs[d]), d + 1))
    for k, (name, typ, side, master, vol) in enumerate(sums):
        out.append('sum %u type %u side %u signals %u SUM_VOLUME=%s SUM_KILL_SOLO_BUTTON=false SUM_KILL_MUTE_BUTTON=false '
                   'SUM_LEVEL_PREFADER_BUTTON=false SUM_LEVEL SUM_NAME=%s SUM_DESCRIPTION=%s'
                   % (k, typ, side, n, f32(vol), text(name), text(name)))
        out.append('sum %u even signals %s' % (k, ' '.join(signal_controls(master, False))))
        if n > 1:
            out.append('sum %u odd signals %s' % (k, ' '.join(signal_controls(master, True))))
    # Each stereo pair: every signal control of a channel on the left sum
    # with the one at its position on the right sum, and the two level
    # pre-fader buttons.
    for k, s in enumerate(sums):
        if s[2] == 0:
            out.append('link sum %u sum %u signal controls %u sum controls SUM_LEVEL_PREFADER_BUTTON' % (k, k + 1, 8 * n))
    open('default_%s_%x_mode%u.txt' % (code, hw, mode), 'w').write('\n'.join(out) + '\n')


for code, hw in CASES:
    for mode in MODES:
        write(code, hw, mode)
