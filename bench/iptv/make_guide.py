#!/usr/bin/env python3
"""Writes an XMLTV guide of about SIZE bytes (default 39.5 MiB) to PATH: channels with
half-hour programmes around the present, titles, descriptions and categories.

    make_guide.py PATH [SIZE]
"""
import datetime
import sys

path = sys.argv[1]
size = int(sys.argv[2]) if len(sys.argv) > 2 else int(39.5 * 1024 * 1024)
now = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
start = now - datetime.timedelta(hours=12)


def stamp(t):
    return t.strftime("%Y%m%d%H%M%S +0000")


with open(path, "w", encoding="utf-8") as out:
    out.write('<?xml version="1.0" encoding="UTF-8"?>\n<tv generator-info-name="bench">\n')
    channels = 1500
    for c in range(channels):
        out.write(f'<channel id="ch{c}.bench"><display-name>Channel {c} HD</display-name>'
                  f'<icon src="http://127.0.0.1/logo/{c}.png"/></channel>\n')
    written = out.tell()
    slot = 0
    while written < size - 4096:
        t = start + datetime.timedelta(minutes=30 * slot)
        for c in range(channels):
            piece = (f'<programme start="{stamp(t)}" stop="{stamp(t + datetime.timedelta(minutes=30))}"'
                     f' channel="ch{c}.bench"><title lang="en">Show {slot} on {c} &amp; friends'
                     f'</title><desc lang="en">Episode {slot}: a description long enough to be '
                     f'cut, with accents \u00e9\u00e8 and more words to fill the line.</desc>'
                     f'<category lang="en">Series</category></programme>\n')
            out.write(piece)
            written += len(piece.encode("utf-8"))
            if written >= size - 4096:
                break
        slot += 1
    out.write("</tv>\n")
