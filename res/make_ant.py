#!/usr/bin/env python3
"""Draws the test bitmap: a black ant facing left, on brown ground, under a sky-blue sky.

Writes a 48 x 48, 8-bit BMP with the full 256-entry palette of the Windows
system colours plus a colour cube. With no argument it prints the picture as
text; with a path it writes the BMP there (res/ant.bmp is this output).
"""
import struct
import sys

SIZE = 48
GROUND_ROWS = 10
SKY, BLACK, GREY, WHITE, GROUND = 9, 0, 7, 255, 93

STATIC_LOW = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128),
              (128, 0, 128), (0, 128, 128), (192, 192, 192), (192, 220, 192), (166, 202, 240)]
STATIC_HIGH = [(255, 251, 240), (160, 160, 164), (128, 128, 128), (255, 0, 0), (0, 255, 0),
               (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def palette():
    colours = list(STATIC_LOW)
    for i in range(10, 246):
        colours.append((32 * (i % 8), 32 * ((i // 8) % 8), 64 * (i // 64)))
    return colours + STATIC_HIGH


def ellipse(pic, cx, cy, rx, ry, colour):
    for y in range(SIZE):
        for x in range(SIZE):
            if ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0:
                pic[y][x] = colour


def line(pic, points, colour):
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        steps = max(abs(x1 - x0), abs(y1 - y0))
        for s in range(steps + 1):
            pic[round(y0 + (y1 - y0) * s / steps)][round(x0 + (x1 - x0) * s / steps)] = colour


def draw():
    """Rows top to bottom of colour-table indices."""
    pic = [[SKY] * SIZE for _ in range(SIZE - GROUND_ROWS)]
    pic += [[GROUND] * SIZE for _ in range(GROUND_ROWS)]
    ground = SIZE - GROUND_ROWS - 1  # the last sky row: where the feet stand

    # Elbowed antennae reaching forward from the top of the head.
    line(pic, [(9, 20), (7, 12), (2, 9)], BLACK)
    line(pic, [(11, 20), (11, 13), (6, 8)], BLACK)
    # Legs, three on the near side, three behind them; each bends at the knee.
    for hip, knee, foot in [((17, 27), (12, 31), (9, ground)),
                            ((20, 27), (20, 32), (17, ground)),
                            ((23, 27), (28, 31), (31, ground)),
                            ((18, 27), (15, 31), (13, ground)),
                            ((21, 27), (24, 32), (23, ground)),
                            ((24, 27), (32, 30), (36, ground))]:
        line(pic, [hip, knee, foot], BLACK)
    # Head with jaws, thorax, waist and abdomen.
    ellipse(pic, 10, 24, 5, 4, BLACK)
    line(pic, [(5, 26), (3, 28)], BLACK)
    ellipse(pic, 19.5, 25, 5, 3, BLACK)
    ellipse(pic, 25.5, 25, 1.5, 1.5, BLACK)
    ellipse(pic, 35, 23, 9.5, 6.5, BLACK)
    # The eye, and the shine on the body.
    ellipse(pic, 8, 23, 1.2, 1.2, WHITE)
    line(pic, [(30, 19), (34, 18), (38, 18)], GREY)
    line(pic, [(17, 23), (20, 23)], GREY)
    line(pic, [(9, 21), (12, 21)], GREY)
    return pic


def bmp(pic):
    info = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE, 1, 8, 0, SIZE * SIZE, 3780, 3780, 0, 0)
    table = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in palette())
    pixels = b''.join(bytes(row) for row in reversed(pic))  # bottom row first
    header = struct.pack('<2sIHHI', b'BM', 14 + len(info) + len(table) + len(pixels), 0, 0,
                         14 + len(info) + len(table))
    return header + info + table + pixels


def main():
    pic = draw()
    if len(sys.argv) > 1:
        with open(sys.argv[1], 'wb') as f:
            f.write(bmp(pic))
    else:
        glyph = {SKY: '.', BLACK: '#', GREY: 'g', WHITE: 'W', GROUND: '='}
        for row in pic:
            print(''.join(glyph[c] for c in row))


if __name__ == '__main__':
    main()
