#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>).

Run from anywhere; the files are committed, so this is only needed when a
target's input format changes.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


# ---- plugin call sequences (plugin_sequence_fuzzer.cpp) ------------------
# Operation codes and the tables the fuzzer picks from, by index.
SET, GET, ACTIVATE, LOAD, UNLOAD, FRAME, RESULT, IFACE, RELEASE, RECREATE, SUPPORTED = 0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11
KEYS = ["background_picture", "green_screen_mode", "background_video", "blur_level", "function", "Blur_Level", ""]
VALUES = ["on", "off", "ON", "0", "8", "9", "-1", " 7px", "abc", "", "99999999999", "+3", "2147483648", "-2147483649"]
RESULTS = [0, 1, 7, -1, -3, -(2**31), 2**31 - 1]
RESULT_FNS = ["BgPic", "BgReplace", "BgGreenscreen", "BgBokeh", "BgInit", "IsSupported"]


def set_param(key, value):
    return [SET, 2, 0, KEYS.index(key), 0, VALUES.index(value)]


def text(s):
    b = s.encode()
    return [len(b)] + list(b)


def load(result=0, path="res"):
    return [LOAD, RESULTS.index(result), 1] + text(path)


def frame(blur=False, shape=5, width=63, height=47):
    return [FRAME, 1 if blur else 0, shape, width, height, 0, 0, 0, 0]


def result(fn, value):
    return [RESULT, RESULT_FNS.index(fn), RESULTS.index(value)]


def every_mode():
    seq = [3] + load() + [ACTIVATE, 1] + frame()
    for key, value in [("green_screen_mode", "on"), ("green_screen_mode", "off"), ("blur_level", "8"),
                       ("blur_level", "0"), ("background_picture", "on")]:
        seq += set_param(key, value) + frame() + frame(blur=True)
    return seq + [UNLOAD]


def refusals():
    seq = [1]
    for key, value in [("blur_level", "abc"), ("blur_level", "99999999999"), ("blur_level", " 7px"),
                       ("background_video", "on"), ("function", "on"), ("Blur_Level", "8"), ("", "")]:
        seq += set_param(key, value) + [GET, 1, 0, KEYS.index(key)]
    return seq + [SET, 0, 0, 0, 0, 0, SET, 1, 0, 0, 0, 0, GET, 0]


def library_failures():
    seq = [3] + result("BgPic", -3) + set_param("background_picture", "on")
    seq += load(result=-1) + load(result=0) + load() + [UNLOAD, UNLOAD, UNLOAD]
    seq += [ACTIVATE, 1] + result("BgReplace", -1) + frame() + result("BgReplace", 1) + frame()
    return seq + [RECREATE, 4, SUPPORTED] + load()


def lifecycle():
    seq = [2] + [IFACE, 0, 1, IFACE, 0, 0, IFACE, 1, 0, 0, 0, 0] + [ACTIVATE, 1, RELEASE]
    seq += [IFACE, 1, 1] + load() + set_param("blur_level", "8") + [RECREATE, 3] + frame(blur=True)
    return seq


def bad_frames():
    seq = [3, ACTIVATE, 1]
    for shape in range(5):
        seq += frame(shape=shape) + frame(blur=True, shape=shape)
    return seq + frame(width=0, height=0)


for name, seq in [("every_mode", every_mode()), ("refusals", refusals()), ("library_failures", library_failures()),
                  ("lifecycle", lifecycle()), ("bad_frames", bad_frames())]:
    write("plugin_sequence_fuzzer", name, seq)
