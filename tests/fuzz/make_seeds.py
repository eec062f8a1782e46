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


# ---- plugin call sequences (plugin_sequence_fuzzer.cc) ------------------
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


# ---- model files (model_reader_fuzzer.cc) --------------------------------
# A small flatbuffer writer of our own: tables, vectors and strings laid out
# front to back, each object before the objects it points to, so every
# offset points forward as the format wants. Field ids follow the public
# TFLite schema.

class Table:
    def __init__(self, *fields):   # (id, kind, value); kinds: u8 i32 u32 ref
        self.fields = fields


class Vec:
    def __init__(self, kind, items):   # kinds: i32 f32 u8 ref
        self.kind, self.items = kind, items


class Str:
    def __init__(self, text):
        self.text = text


SCALAR = {"u8": "<B", "i32": "<i", "u32": "<I", "f32": "<f"}


class Writer:
    def __init__(self):
        self.buf = bytearray()

    def align(self, n):
        while len(self.buf) % n:
            self.buf.append(0)

    def patch_ref(self, at, target):
        struct.pack_into("<I", self.buf, at, target - at)

    def emit(self, obj):
        if isinstance(obj, Str):
            self.align(4)
            pos = len(self.buf)
            data = obj.text.encode()
            self.buf += struct.pack("<I", len(data)) + data + b"\0"
            return pos
        if isinstance(obj, Vec):
            self.align(4)
            pos = len(self.buf)
            self.buf += struct.pack("<I", len(obj.items))
            if obj.kind == "ref":
                slots = []
                for _ in obj.items:
                    slots.append(len(self.buf))
                    self.buf += b"\0\0\0\0"
                for slot, item in zip(slots, obj.items):
                    self.patch_ref(slot, self.emit(item))
            else:
                for item in obj.items:
                    self.buf += struct.pack(SCALAR[obj.kind], item)
            return pos
        # Table: its vtable first, then the table, then what it points to.
        fields = sorted(obj.fields)
        layout, size = [], 4
        for fid, kind, value in fields:
            width = 1 if kind == "u8" else 4
            size += (-size) % width
            layout.append((fid, kind, value, size))
            size += width
        size += (-size) % 4
        count = max(f[0] for f in fields) + 1 if fields else 0
        self.align(2)
        if (len(self.buf) + 4 + 2 * count) % 4:
            self.buf += b"\0\0"   # keeps the table that follows 4-aligned
        vtable = len(self.buf)
        slots = [0] * count
        for fid, _, _, at in layout:
            slots[fid] = at
        self.buf += struct.pack("<HH", 4 + 2 * count, size) + b"".join(struct.pack("<H", s) for s in slots)
        self.align(4)
        table = len(self.buf)
        self.buf += struct.pack("<i", table - vtable) + bytes(size - 4)
        refs = []
        for fid, kind, value, at in layout:
            if kind == "ref":
                refs.append((table + at, value))
            else:
                struct.pack_into(SCALAR[kind], self.buf, table + at, value)
        for at, value in refs:
            self.patch_ref(at, self.emit(value))
        return table


def tflite(model):
    w = Writer()
    w.buf += b"\0\0\0\0TFL3"
    w.patch_ref(0, w.emit(model))
    return bytes(w.buf)


FLOAT32 = 0
CONV_2D, LOGISTIC, ADD, MUL, RELU = 3, 14, 0, 18, 19
CONV_OPTIONS, ADD_OPTIONS, MUL_OPTIONS = 1, 11, 21


def tensor(shape, buffer=0, name="t"):
    return Table((0, "ref", Vec("i32", shape)), (1, "u8", FLOAT32), (2, "u32", buffer), (3, "ref", Str(name)))


def floats(values):
    return Table((0, "ref", Vec("u8", list(struct.pack("<%df" % len(values), *values)))))


def operator(opcode, inputs, outputs, options_type=0, options=None):
    fields = [(0, "u32", opcode), (1, "ref", Vec("i32", inputs)), (2, "ref", Vec("i32", outputs))]
    if options is not None:
        fields += [(3, "u8", options_type), (4, "ref", options)]
    return Table(*fields)


def model(codes, tensors, buffers, operators, inputs, outputs):
    opcodes = Vec("ref", [Table((0, "u8", c), (3, "i32", c)) for c in codes])
    subgraph = Table((0, "ref", Vec("ref", tensors)), (1, "ref", Vec("i32", inputs)),
                     (2, "ref", Vec("i32", outputs)), (3, "ref", Vec("ref", operators)))
    return Table((0, "u32", 3), (1, "ref", opcodes), (2, "ref", Vec("ref", [subgraph])),
                 (4, "ref", Vec("ref", [Table()] + buffers)))


def conv_logistic(h, w):
    # input 1xHxWx3 -> 1x1 convolution to one channel -> logistic mask
    tensors = [tensor([1, h, w, 3], name="input"), tensor([1, 1, 1, 3], 1, "filter"), tensor([1], 2, "bias"),
               tensor([1, h, w, 1], name="logits"), tensor([1, h, w, 1], name="mask")]
    conv = Table((0, "u8", 0), (1, "i32", 1), (2, "i32", 1), (3, "u8", 0), (4, "i32", 1), (5, "i32", 1))
    ops = [operator(0, [0, 1, 2], [3], CONV_OPTIONS, conv), operator(1, [3], [4])]
    return model([CONV_2D, LOGISTIC], tensors, [floats([0.5, -0.25, 1.0]), floats([0.1])], ops, [0], [4])


def binary_ops(h, w):
    # mask = logistic(sum of the input's channels times a constant, plus itself)
    tensors = [tensor([1, h, w, 3], name="input"), tensor([1, 1, 1, 3], 1, "filter"), tensor([1], 2, "bias"),
               tensor([1, h, w, 1], name="a"), tensor([1, h, w, 1], name="b"), tensor([1], 3, "k"),
               tensor([1, h, w, 1], name="c"), tensor([1, h, w, 1], name="mask")]
    conv = Table((1, "i32", 1), (2, "i32", 1))
    ops = [operator(0, [0, 1, 2], [3], CONV_OPTIONS, conv),
           operator(1, [3, 3], [4], ADD_OPTIONS, Table((0, "u8", 1))),
           operator(2, [4, 5], [6], MUL_OPTIONS, Table((0, "u8", 0))),
           operator(3, [6], [7])]
    buffers = [floats([1.0, 1.0, 1.0]), floats([0.0]), floats([0.5])]
    return model([CONV_2D, ADD, MUL, LOGISTIC], tensors, buffers, ops, [0], [7])


def conv_relu_without_output(h, w):
    # found by the fuzzer: a RELU with an empty output list after a 1x1 convolution
    tensors = [tensor([1, h, w, 3], name="input"), tensor([1, 1, 1, 3], 1, "filter"), tensor([1], 2, "bias"),
               tensor([1, h, w, 1], name="logits"), tensor([1, h, w, 1], name="mask")]
    conv = Table((1, "i32", 1), (2, "i32", 1))
    ops = [operator(0, [0, 1, 2], [3], CONV_OPTIONS, conv), operator(1, [3], [])]
    return model([CONV_2D, RELU], tensors, [floats([0.5, -0.25, 1.0]), floats([0.1])], ops, [0], [4])


write("model_reader_fuzzer", "conv_logistic_4x4.tflite", tflite(conv_logistic(4, 4)))
write("model_reader_fuzzer", "conv_logistic_3x5.tflite", tflite(conv_logistic(3, 5)))
write("model_reader_fuzzer", "conv_add_mul.tflite", tflite(binary_ops(2, 2)))
write("model_reader_fuzzer", "conv_relu_without_output.tflite", tflite(conv_relu_without_output(3, 3)))
write("model_reader_fuzzer", "not_a_model", b"PNG\r\n\x1a\n not a model at all")


# ---- pictures (picture_decoder_fuzzer.cc) --------------------------------
# First byte: bit 0 decodes to RGBA (else RGB), bit 1 reduces the picture to
# at most 64 x 64 pixels while decoding; then the file. PNGs are written
# here; JPEGs come from ffmpeg when it is installed (scripts/setup.sh has it).
import subprocess
import tempfile
import zlib


def png(width, height, colour_type, depth, rows, palette=None, extra=b""):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    if palette:
        out += chunk(b"PLTE", bytes(palette))
    return out + extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def adam7(width, height, rows):
    """The rows of an 8-bit picture reordered into the seven interlace passes."""
    out = []
    for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)]:
        if x0 >= width:
            continue
        for y in range(y0, height, dy):
            channels = len(rows[y]) // width
            out.append([v for x in range(x0, width, dx) for v in rows[y][x * channels:(x + 1) * channels]])
    return out


def interlaced_png(width, height, colour_type, rows):
    data = png(width, height, colour_type, 8, adam7(width, height, rows))
    # The interlace byte of IHDR (and its checksum) after the rest was written.
    ihdr = bytearray(data[12:29])
    ihdr[16] = 1
    return data[:12] + bytes(ihdr) + struct.pack(">I", zlib.crc32(bytes(ihdr)) & 0xFFFFFFFF) + data[33:]


def gradient(width, height, channels, scale=1):
    return [[(x * 40 + y * 20 + c * 70) % 256 for x in range(width) for c in range(channels * scale)]
            for y in range(height)]


write("picture_decoder_fuzzer", "rgb_5x3.png", [0] + list(png(5, 3, 2, 8, gradient(5, 3, 3))))
write("picture_decoder_fuzzer", "rgba_4x4.png", [1] + list(png(4, 4, 6, 8, gradient(4, 4, 4))))
write("picture_decoder_fuzzer", "grey_7x2.png", [1] + list(png(7, 2, 0, 8, gradient(7, 2, 1))))
write("picture_decoder_fuzzer", "grey_alpha_3x3.png", [0] + list(png(3, 3, 4, 8, gradient(3, 3, 2))))
write("picture_decoder_fuzzer", "rgb16_2x2.png", [1] + list(png(2, 2, 2, 16, gradient(2, 2, 3, 2))))
write("picture_decoder_fuzzer", "palette_4x2.png",
      [1] + list(png(4, 2, 3, 8, [[0, 1, 2, 1], [2, 1, 0, 1]], palette=[255, 0, 0, 0, 255, 0, 0, 0, 255],
                     extra=b"\0\0\0\x03tRNS\xff\x80\x00" + struct.pack(">I", zlib.crc32(b"tRNS\xff\x80\x00")))))
# Reduced while decoding: box only, and through the interlaced passes.
write("picture_decoder_fuzzer", "rgb_100x45_reduced.png", [2] + list(png(100, 45, 2, 8, gradient(100, 45, 3))))
write("picture_decoder_fuzzer", "rgba_75x61_interlaced_reduced.png",
      [3] + list(interlaced_png(75, 61, 6, gradient(75, 61, 4))))
write("picture_decoder_fuzzer", "rgb_9x7_interlaced.png", [0] + list(interlaced_png(9, 7, 2, gradient(9, 7, 3))))
# A header that promises far more than the file holds.
write("picture_decoder_fuzzer", "bomb_1024x1024.png",
      [1] + list(png(1024, 1024, 6, 8, [[0] * 16])[:33]) + list(struct.pack(">I", 5)) + list(b"IDAT") +
      list(zlib.compress(b"\0" * 16)[:5]) + [0] * 4)
for name, args in [("rgb_96x64_reduced.jpg", ["-f", "lavfi", "-i", "testsrc=size=96x64", "-pix_fmt", "yuvj420p"]),
                   ("rgb_8x8.jpg", ["-f", "lavfi", "-i", "testsrc=size=8x8", "-pix_fmt", "yuvj420p"]),
                   ("grey_9x5.jpg", ["-f", "lavfi", "-i", "testsrc=size=9x5", "-pix_fmt", "gray"]),
                   ("rgb_16x6_444.jpg", ["-f", "lavfi", "-i", "testsrc=size=16x6", "-pix_fmt", "yuvj444p"])]:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, name)
        try:
            subprocess.run(["ffmpeg", "-v", "error", "-y"] + args + ["-frames:v", "1", "-q:v", "5", out], check=True)
        except (OSError, subprocess.CalledProcessError):
            print("make_seeds: no ffmpeg, JPEG seed %s left as it is" % name)
            continue
        with open(out, "rb") as f:
            write("picture_decoder_fuzzer", name, [3 if "reduced" in name else 0] + list(f.read()))


# ---- Y4M streams (tools/fuzz_y4m.cc) --------------------------------------
def y4m(header, frames, width, height, frame_header=b"FRAME"):
    size = width * height + 2 * ((width + 1) // 2) * ((height + 1) // 2)
    body = b"".join(frame_header + b"\n" + bytes((i * 7 + f) % 256 for i in range(size)) for f in range(frames))
    return header + b"\n" + body


write("fuzz_y4m", "two_frames_4x2", y4m(b"YUV4MPEG2 W4 H2 F30:1 Ip A1:1 C420jpeg", 2, 4, 2))
write("fuzz_y4m", "odd_sides_5x3", y4m(b"YUV4MPEG2 W5 H3 F25:1 It C420mpeg2 XYSCSS=420MPEG2", 1, 5, 3))
write("fuzz_y4m", "frame_tags", y4m(b"YUV4MPEG2 W2 H2 C420", 2, 2, 2, frame_header=b"FRAME Ip Xcomment"))
write("fuzz_y4m", "cut_off", y4m(b"YUV4MPEG2 W6 H4 F30000:1001 C420paldv", 1, 6, 4)[:-5])
write("fuzz_y4m", "other_colour_space", y4m(b"YUV4MPEG2 W2 H2 C444", 1, 2, 2))
