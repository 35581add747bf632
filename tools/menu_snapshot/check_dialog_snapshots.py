#!/usr/bin/env python3
"""Checks the exit-question snapshots the menu layer's tests write.

Runs quenmark_menu_ui_tests with QUENMARK_MENU_SNAPSHOT_DIR set, then reads
dialog-1280x720.ppm and dialog-1920x1080.ppm back: the dialog's red left
border (3 px at 720 lines, 5 px at 1080), the dialog centred on the screen,
the leftmost button's orange plate, and tesseract reading "EXIT GAME?".

usage: check_dialog_snapshots.py BIN_DIR
"""
import os
import subprocess
import sys
import tempfile


def read_ppm(path):
    with open(path, 'rb') as f:
        data = f.read()
    parts = data.split(b'\n', 3)
    if parts[0] != b'P6' or parts[2] != b'255':
        raise SystemExit('%s: not a binary PPM' % path)
    width, height = map(int, parts[1].split())
    return width, height, parts[3]


def pixel(image, x, y):
    width, _, px = image
    at = (y * width + x) * 3
    return px[at], px[at + 1], px[at + 2]


def is_red(c):
    return c[0] > 150 and c[1] < 90 and c[2] < 90


def is_orange(c):
    return c[0] > 200 and 80 < c[1] < 160 and c[2] < 80


def check(image, name, border):
    width, height, px = image
    y = height // 2
    reds = [x for x in range(width) if is_red(pixel(image, x, y))]
    if not reds:
        return ['%s: no red border on the middle row' % name]
    left = reds[0]
    run = 0
    while left + run < width and is_red(pixel(image, left + run, y)):
        run += 1
    faults = []
    if run != border:
        faults.append('%s: red border %d px wide, expected %d' % (name, run, border))
    # The dialog's right edge: the last pixel of the middle row brighter than the veil.
    right = max(x for x in range(width) if sum(pixel(image, x, y)) > 48)
    if abs((left + right + 1) - width) > 4:
        faults.append('%s: dialog spans %d..%d, not centred in %d' % (name, left, right, width))
    oranges = [(x, yy) for yy in range(height) for x in range(left, (left + right) // 2, 2)
               if is_orange(pixel(image, x, yy))]
    if not oranges:
        faults.append('%s: no orange button plate in the left half of the dialog' % name)
    with tempfile.TemporaryDirectory() as tmp:
        inverted = os.path.join(tmp, 'inverted.pgm')
        grey = bytes(255 - max(px[k], px[k + 1], px[k + 2]) for k in range(0, len(px), 3))
        with open(inverted, 'wb') as f:
            f.write(b'P5\n%d %d\n255\n' % (width, height) + grey)
        text = subprocess.run(['tesseract', inverted, 'stdout'], capture_output=True, text=True).stdout
    if 'EXIT GAME?' not in text:
        faults.append('%s: tesseract read %r' % (name, text))
    return faults


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else 'build/dev/bin'
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, QUENMARK_MENU_SNAPSHOT_DIR=out)
        subprocess.run([os.path.join(bin_dir, 'quenmark_menu_ui_tests'), '--gtest_filter=*Snapshot*'],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        faults = []
        for size, border in (('1280x720', 3), ('1920x1080', 5)):
            name = 'dialog-%s.ppm' % size
            faults += check(read_ppm(os.path.join(out, name)), name, border)
    for fault in faults:
        print(fault)
    print('menu snapshots: ' + ('FAILED' if faults else 'ok'))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
