"""A labelled drawing of the LMA header and of one event record, to scale."""

import matplotlib.pyplot as plt
from matplotlib.patches import Rectangle

UNUSED = "(unused)"

general = [  # (bytes, label, type)
    (4, "header\nsize − 4", "int32"),
    (2, "n", "int16"),
    (2, "bytes", "int16"),
    (8, "sample interval", "float64"),
    (4, "nsamples", "int32"),
    (8, UNUSED, "float64"),
    (2, UNUSED, "int16"),
    (8, UNUSED, "float64"),
    (2, UNUSED, "int16"),
    (4, "used-\nchannel\nmask", "uint32"),
    (4, UNUSED, "uint32"),
    (2, UNUSED, "int16"),
]
channel = [
    (2, "fullscale", "int16"),
    (2, "offset", "int16"),
    (8, "gain", "float64"),
    (2, "baseline", "int16"),
    (10, UNUSED, ""),
]
event = [
    (4, "tag", "int32"),
    (8, "horpos", "float64"),
    (2, "m = 1", "int16"),
    (4, "first\nindex", "int32"),
    (4, "length\n= 6", "int32"),
    (12, "6 raw samples", "6 × int16"),
    (2, "m = 0", "int16"),
]

COLORS = {"header": "#cfe3f3", "channel": "#d9efd3", "event": "#fbe3c7", "pulse": "#f6cfa0"}

H = 1.5  # height of a row of fields
fig, ax = plt.subplots(figsize=(8, 7.4))


def row(fields, y, x0=0, color="#ddd", pulse_slice=None):
    x = x0
    for k, (size, label, kind) in enumerate(fields):
        unused = label == UNUSED
        face = "white" if unused else color
        if pulse_slice and k in pulse_slice:
            face = COLORS["pulse"]
        ax.add_patch(Rectangle((x, y), size, H, facecolor=face, edgecolor="0.3", lw=0.8,
                               hatch="///" if unused else None))
        narrow = size <= 2
        text = label if unused else f"{label}\n{kind}"
        if unused:
            text = "" if narrow else label
        if text:
            ax.text(x + size / 2, y + H / 2, text, ha="center", va="center",
                    fontsize=7.5 if narrow else 8, rotation=90 if narrow else 0,
                    color="0.35" if unused else "k", linespacing=1.05,
                    bbox={"facecolor": "white", "edgecolor": "none", "pad": 1} if unused else None)
        x += size
    return x


def offsets(fields, y, x0=0, start=0):
    x, off = x0, start
    ax.text(x, y + H + 0.08, str(off), ha="center", va="bottom", fontsize=6.5, color="0.4")
    for size, *_ in fields:
        x += size
        off += size
        ax.text(x, y + H + 0.08, str(off), ha="center", va="bottom", fontsize=6.5, color="0.4")


# header: general block
y = 8.0
end = row(general, y, color=COLORS["header"])
offsets(general, y)
ax.text(0, y + H + 0.6, "Header: general block, 50 bytes", fontsize=10, fontweight="bold")

# header: channel blocks, one per used channel
y = 5.0
row(channel, y, color=COLORS["channel"])
row(channel, y, x0=24, color=COLORS["channel"])
offsets(channel, y, start=50)
ax.text(12, y - 0.25, "first used channel", ha="center", va="top", fontsize=8, color="0.3")
ax.text(36, y - 0.25, "second used channel …", ha="center", va="top", fontsize=8, color="0.3")
ax.text(0, y + H + 0.6, "Header: one channel block per used channel, 24 bytes each", fontsize=10,
        fontweight="bold")
ax.text(49, y + H / 2, "…", ha="center", va="center", fontsize=14)

# one event record with two used channels
y = 0.5
row(event, y, color=COLORS["event"], pulse_slice={3, 4, 5})
offsets(event, y, start=0)
ax.text(0, y + H + 1.75, "Event record (a file with two used channels)", fontsize=10,
        fontweight="bold")
ax.text(37, y + H / 2, "next record …", ha="left", va="center", fontsize=9, color="0.3")


def brace(x0, x1, y, text):
    ax.annotate("", xy=(x0, y), xytext=(x1, y),
                arrowprops={"arrowstyle": "|-|", "color": "0.3", "lw": 0.8,
                            "shrinkA": 0, "shrinkB": 0})
    ax.text((x0 + x1) / 2, y - 0.15, text, ha="center", va="top", fontsize=8, color="0.2")


brace(0, 12, y - 0.35, "tag and horpos")
brace(12, 34, y - 0.35, "first channel: one partial pulse")
brace(34, 36, y - 1.15, "second channel:\nno partial pulse")
brace(14, 34, y + H + 0.75, "partial pulse (8 + 2 × length bytes)")

ax.text(0, -1.7, "Events begin at byte (header size − 4) + 4 = 50 + 24 × used channels, and\n"
        "follow one another up to the end of the file.", fontsize=9, ha="left", va="top")

ax.set_xlim(-0.5, 51)
ax.set_ylim(-2.7, 10.3)
ax.axis("off")
fig.tight_layout()
