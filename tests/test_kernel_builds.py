"""The compositing kernels on their own, as shipped and in their portable form.

The kernels are pure C++.  They are built here twice into small shared
libraries -- once as the module builds them (AVX2 chosen by what the CPU
has) and once with VIZ_KERNELS_NO_SIMD (the portable code only) -- and both
are compared with the blend written out in numpy, over every alpha, every
frame value and row widths around the vector sizes, and the runs of
pixels composited row by row; the label composite against Pillow's own
alpha_composite, every pair of alphas at every row width up to 40.
Skipped where no C++ compiler is installed.
"""

import ctypes
import sys

import numpy as np
import pytest

import native_lib


@pytest.fixture(scope="module", params=["shipped", "portable"])
def kernels(request):
    defines = ("VIZ_KERNELS_NO_SIMD",) if request.param == "portable" else ()
    try:
        lib = native_lib.load(["kernels.cpp", "runs.cpp"], "kernels_shim.cpp", defines=defines)
    except native_lib.NoCompiler as exc:
        pytest.skip(str(exc))
    lib.shim_composite.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    lib.shim_fill.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    lib.shim_copy_frame.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_long, ctypes.c_long, ctypes.c_ulong,
                                    ctypes.c_ulong, ctypes.c_void_p]
    lib.shim_composite_spans.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    lib.shim_paint_spans.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong]
    lib.shim_composite_labelled.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                                            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong,
                                            ctypes.c_ulong, ctypes.c_int]
    lib.shim_alpha_composite.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                                         ctypes.c_ulong, ctypes.c_ulong]
    return lib


def reference(layer, frame):
    """Pillow's alpha_composite over an opaque base, BGR frame, RGBA layer."""
    a = layer[..., 3:4].astype(np.uint32)
    colour = layer[..., 2::-1].astype(np.uint32)  # RGB -> BGR
    s = colour * a + frame.astype(np.uint32) * (255 - a)
    return np.where(a > 0, ((s + 128) * 257) >> 16, frame).astype(np.uint8)


def composite(lib, layer, frame):
    out = frame.copy()
    lib.shim_composite(layer.ctypes.data, out.ctypes.data, frame.shape[0], frame.shape[1])
    return out


@pytest.mark.parametrize("width", [1, 2, 7, 8, 9, 10, 31, 32, 33, 41, 64, 97, 256])
def test_blend_of_random_layers(kernels, width):
    rng = np.random.default_rng(width)
    h = 64
    frame = rng.integers(0, 256, (h, width, 3), dtype=np.uint8)
    layer = rng.integers(0, 256, (h, width, 4), dtype=np.uint8)
    layer[rng.random((h, width)) < 0.3, 3] = 0  # transparent pixels among them
    layer[: h // 2, : width // 2] = (10, 200, 30, 77)  # a uniform run
    assert np.array_equal(composite(kernels, layer, frame), reference(layer, frame))


def test_every_alpha_over_every_frame_value(kernels):
    frame = np.repeat(np.arange(256, dtype=np.uint8)[None, :, None], 3, axis=2).repeat(256, axis=0)
    layer = np.zeros((256, 256, 4), np.uint8)
    layer[..., 0], layer[..., 1], layer[..., 2] = 255, 0, 127
    layer[..., 3] = np.arange(256, dtype=np.uint8)[:, None]
    assert np.array_equal(composite(kernels, layer, frame), reference(layer, frame))


@pytest.mark.parametrize("pixels", [0, 1, 7, 8, 33, 1000, 1 << 20])
def test_fill_is_transparent_white(kernels, pixels):
    buf = np.zeros(pixels * 4 + 4, np.uint8)
    kernels.shim_fill(buf.ctypes.data, pixels)
    assert (buf[: pixels * 4].reshape(-1, 4) == (255, 255, 255, 0)).all()
    assert (buf[pixels * 4:] == 0).all()


@pytest.mark.parametrize("layout", ["packed", "cropped", "reversed channels", "mirrored",
                                    "mirrored, reversed channels", "every other pixel"])
def test_frame_copy_at_every_offset(kernels, layout):
    """The frame's pixels packed into the output whatever the two buffers'
    offsets against each other (the row copies move blocks of 128 or 16
    bytes and the rest), for rows a little shorter and longer than those
    blocks, and views whose pixels or channels run backwards."""
    rng = np.random.default_rng(7)
    for width in (1, 5, 42, 43, 44, 85, 86, 171, 300):
        h = 3
        big = rng.integers(0, 256, (h + 2, 2 * width + 4, 3), dtype=np.uint8)
        frame = {
            "packed": big[:, : width + 2][1 : h + 1, 1 : width + 1].copy(),
            "cropped": big[1 : h + 1, 1 : width + 1],
            "reversed channels": big[1 : h + 1, 1 : width + 1, ::-1],
            "mirrored": big[1 : h + 1, width:0:-1],
            "mirrored, reversed channels": big[1 : h + 1, width:0:-1, ::-1],
            "every other pixel": big[1 : h + 1, 1 : 2 * width + 1 : 2],
        }[layout]
        assert frame.shape == (h, width, 3)
        for offset in range(0, 40, 3):
            store = np.full(3 * width * h + offset + 16, 0xAB, np.uint8)
            out = store[offset : offset + 3 * width * h]
            kernels.shim_copy_frame(frame.ctypes.data, frame.strides[0], frame.strides[1], frame.strides[2], h,
                                    width, out.ctypes.data)
            assert np.array_equal(out.reshape(h, width, 3), frame), (width, offset)
            assert (store[:offset] == 0xAB).all() and (store[offset + out.size :] == 0xAB).all()


def guarded_block(nbytes, flush):
    """`nbytes` writable bytes that end right before a page that cannot be
    read (`flush` "end") or begin right after one ("start"), so that a
    kernel reading past the frame's memory on that side crashes."""
    import mmap

    page = mmap.PAGESIZE
    pages = -(-nbytes // page) + 2
    area = mmap.mmap(-1, pages * page)
    whole = np.frombuffer(area, np.uint8)
    base = whole.ctypes.data
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    for at in (base, base + (pages - 1) * page):
        assert libc.mprotect(at, page, 0) == 0, ctypes.get_errno()  # PROT_NONE
    start = page if flush == "start" else (pages - 1) * page - nbytes
    return whole[start : start + nbytes]


FRAME_VIEWS = {
    "packed": lambda f: f,
    "reversed channels": lambda f: f[..., ::-1],
    "mirrored": lambda f: f[:, ::-1],
    "mirrored, reversed channels": lambda f: f[:, ::-1, ::-1],
}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="guard pages by mprotect")
@pytest.mark.parametrize("view", FRAME_VIEWS.values(), ids=FRAME_VIEWS.keys())
@pytest.mark.parametrize("flush", ["start", "end"])
def test_frame_copy_reads_only_the_frame(kernels, view, flush):
    """Frames whose memory begins right after, or ends right before, a page
    that cannot be read: the copy reads none of it, forwards or backwards."""
    rng = np.random.default_rng(3)
    for width in (1, 5, 6, 11, 16, 42, 43, 44, 86, 171):
        h = 2
        block = guarded_block(3 * width * h, flush)
        block[:] = rng.integers(0, 256, block.size, dtype=np.uint8)
        frame = view(block.reshape(h, width, 3))
        out = np.empty((h, width, 3), np.uint8)
        kernels.shim_copy_frame(frame.ctypes.data, frame.strides[0], frame.strides[1], frame.strides[2], h,
                                width, out.ctypes.data)
        assert np.array_equal(out, frame), width


SPAN = np.dtype([("y", "<i4"), ("x0", "<i4"), ("x1", "<i4"), ("ink", "u1", 4)])


# (width, longest span, rows, most spans, inks: None for any, else that many)
SPAN_LAYOUTS = {
    "short": (83, 40, 37, 400, None),
    "long": (300, 260, 37, 400, None),
    # thousands of spans on a few rows, many starting at the same column, in
    # three inks, so that runs of one ink meet and ends and starts tie
    "crowded": (200, 30, 3, 5000, 3),
    "stacked": (64, 64, 2, 3000, 2),
}


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("layout", SPAN_LAYOUTS.values(), ids=SPAN_LAYOUTS.keys())
def test_spans_composite_as_the_layer_they_draw(kernels, seed, layout):
    """Spans in drawing order, overlapping and in any row order, composited
    row by row, give what painting them on a blank layer and compositing
    that layer gives; painted on a layer, each replaces what it covers."""
    w, longest, h, most, inks = layout
    rng = np.random.default_rng(seed)
    n = int(rng.integers(0, most))
    spans = np.zeros(n, SPAN)
    spans["y"] = rng.integers(0, h, n)
    x0 = rng.integers(0, w, n) if inks is None else rng.integers(0, w // 8, n) * 8
    spans["x0"], spans["x1"] = x0, np.minimum(w - 1, x0 + rng.integers(0, longest, n))
    if inks is None:
        spans["ink"] = rng.integers(0, 256, (n, 4))
    else:
        spans["ink"] = rng.integers(0, 256, (inks, 4))[rng.integers(0, inks, n)]
    spans["ink"][rng.random(n) < 0.1, 3] = 0
    frame = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    layer = np.zeros((h, w, 4), np.uint8)
    kernels.shim_paint_spans(spans.ctypes.data, n, layer.ctypes.data, w)
    expected = np.zeros_like(layer)
    for s in spans:
        expected[s["y"], s["x0"] : s["x1"] + 1] = s["ink"]
    assert np.array_equal(layer, expected)
    out = frame.copy()
    assert kernels.shim_composite_spans(spans.ctypes.data, n, out.ctypes.data, w, h) == 1
    assert np.array_equal(out, reference(layer, frame))


def label_boxes(rng, layout, h, w):
    """Random label boxes: anywhere ("random"), or a few rows of boxes 1 to
    40 pixels wide that neither overlap nor touch ("apart", each label's
    columns its own in every row it crosses)."""
    if layout == "random":
        boxes = []
        for _ in range(int(rng.integers(0, 12))):
            left, top = int(rng.integers(0, w)), int(rng.integers(0, h))
            boxes.append((left, top, int(rng.integers(left + 1, w + 1)), int(rng.integers(top + 1, h + 1))))
        return boxes
    boxes = []
    for top in range(0, h, 9):
        left = int(rng.integers(0, 3))
        while left < w:
            right = min(w, left + int(rng.integers(1, 41)))
            boxes.append((left, top, right, min(h, top + int(rng.integers(1, 10)))))
            left = right + int(rng.integers(1, 4))
    rng.shuffle(boxes)
    return boxes


@pytest.mark.parametrize("layout", ["random", "apart"])
@pytest.mark.parametrize("seed", range(8))
def test_labels_between_spans_composite_as_the_whole_layer(kernels, seed, layout):
    """Label patches listed among spans (side by side, overlapping, at the
    edges, before, between and after the spans): composited row by row
    without a layer, the frame that painting them all in order on a
    transparent white layer and compositing that gives; and that painting
    is Pillow's alpha_composite of each patch over the layer as it stood."""
    from PIL import Image

    rng = np.random.default_rng(seed)
    h, w = 37, 83
    n = int(rng.integers(0, 300))
    spans = np.zeros(n, SPAN)
    spans["y"] = rng.integers(0, h, n)
    x0 = rng.integers(0, w, n)
    spans["x0"], spans["x1"] = x0, np.minimum(w - 1, x0 + rng.integers(0, 40, n))
    spans["ink"] = rng.integers(0, 256, (n, 4))
    spans["ink"][rng.random(n) < 0.1, 3] = 0
    patches = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    patches[rng.random((h, w)) < 0.3, 3] = 0
    boxes = label_boxes(rng, layout, h, w)
    orders = sorted(int(o) for o in rng.integers(0, n + 1, len(boxes)))
    table = np.array([(*b, o) for b, o in zip(boxes, orders)], np.int32).reshape(-1, 5)
    frame = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    outs = []
    for whole in (1, 0):
        layer = np.zeros((h, w, 4), np.uint8)
        out = frame.copy()
        assert kernels.shim_composite_labelled(spans.ctypes.data, n, table.ctypes.data, len(table),
                                               patches.ctypes.data, layer.ctypes.data, out.ctypes.data, w, h,
                                               whole) == 1
        outs.append((out, layer))
    (whole_out, layer), (listed_out, _) = outs
    assert np.array_equal(listed_out, whole_out)
    expected = np.empty((h, w, 4), np.uint8)
    expected[...] = (255, 255, 255, 0)
    pending = list(table)
    for i, s in enumerate(list(spans) + [None]):
        while pending and pending[0][4] <= i:
            x0, y0, x1, y1, _ = pending.pop(0)
            under = Image.fromarray(np.ascontiguousarray(expected[y0:y1, x0:x1]), "RGBA")
            over = Image.fromarray(np.ascontiguousarray(patches[y0:y1, x0:x1]), "RGBA")
            expected[y0:y1, x0:x1] = np.asarray(Image.alpha_composite(under, over))
        if s is not None:
            expected[s["y"], s["x0"] : s["x1"] + 1] = s["ink"]
    assert np.array_equal(layer, expected)


@pytest.mark.parametrize("seed", range(3))
def test_label_blend_is_pillows_alpha_composite(kernels, seed):
    """Every pair of source and destination alphas, in colours at and near
    the ends of the range and at random, blended in place inside a larger
    layer, against Pillow's own alpha_composite."""
    from PIL import Image

    rng = np.random.default_rng(seed)
    src = rng.integers(0, 256, (256, 256, 4), dtype=np.uint8)
    dst = rng.integers(0, 256, (256, 256, 4), dtype=np.uint8)
    src[..., 3] = np.arange(256, dtype=np.uint8)[:, None]
    dst[..., 3] = np.arange(256, dtype=np.uint8)[None, :]
    ends = np.array([0, 1, 127, 128, 254, 255], np.uint8)
    src[::7, :, :3] = ends[rng.integers(0, 6, (37, 256, 3))]
    dst[:, ::5, :3] = ends[rng.integers(0, 6, (256, 52, 3))]
    expected = np.asarray(Image.alpha_composite(Image.fromarray(dst, "RGBA"), Image.fromarray(src, "RGBA")))
    layer = np.zeros((260, 300, 4), np.uint8)
    layer[2:258, 30:286] = dst
    kernels.shim_alpha_composite(layer[2:, 30:].ctypes.data, 300 * 4, src.ctypes.data, 256 * 4, 256, 256)
    assert np.array_equal(layer[2:258, 30:286], expected)
    assert not layer[:2].any() and not layer[258:].any() and not layer[:, :30].any() and not layer[:, 286:].any()


@pytest.mark.parametrize("byte_offset", [0, 1, 2, 3])
def test_label_rows_of_every_width_are_pillows_alpha_composite(kernels, byte_offset):
    """Every pair of source and destination alphas, shuffled, in boxes of
    1 .. 40 columns (every count of pixels past the last whole vector),
    starting at pixels and bytes of any alignment in larger buffers, against
    Pillow's own alpha_composite; the bytes around each box untouched."""
    from PIL import Image

    rng = np.random.default_rng(byte_offset)
    ends = np.array([0, 1, 2, 127, 128, 129, 253, 254, 255], np.uint8)
    for width in range(1, 41):
        rows = -(-65536 // width)
        pairs = np.resize(rng.permutation(65536), rows * width).reshape(rows, width)
        src = rng.integers(0, 256, (rows, width, 4), dtype=np.uint8)
        dst = rng.integers(0, 256, (rows, width, 4), dtype=np.uint8)
        src[..., 3], dst[..., 3] = pairs >> 8, pairs & 255
        colours = rng.random((2, rows, width)) < 0.3  # colours at and near the ends among them
        src[colours[0], :3] = ends[rng.integers(0, len(ends), (int(colours[0].sum()), 3))]
        dst[colours[1], :3] = ends[rng.integers(0, len(ends), (int(colours[1].sum()), 3))]
        expected = np.asarray(Image.alpha_composite(Image.fromarray(dst, "RGBA"), Image.fromarray(src, "RGBA")))
        # Each box 3 pixels and `byte_offset` bytes into rows of its width
        # and 5 more pixels; the source likewise, 1 pixel in.
        stride = 4 * (width + 5)
        dst_buf = rng.integers(0, 256, rows * stride + 16, dtype=np.uint8)
        src_buf = rng.integers(0, 256, rows * stride + 16, dtype=np.uint8)
        dst_at, src_at = 12 + byte_offset, 4 + (3 - byte_offset)
        dst_box = dst_buf[dst_at : dst_at + rows * stride].reshape(rows, stride)[:, : 4 * width]
        src_box = src_buf[src_at : src_at + rows * stride].reshape(rows, stride)[:, : 4 * width]
        dst_box[...] = dst.reshape(rows, -1)
        src_box[...] = src.reshape(rows, -1)
        before_dst, before_src = dst_buf.copy(), src_buf.copy()
        kernels.shim_alpha_composite(dst_box.ctypes.data, stride, src_box.ctypes.data, stride, width, rows)
        assert np.array_equal(dst_box.reshape(rows, width, 4), expected), f"width {width}"
        outside = np.ones(dst_buf.shape, bool)
        outside[dst_at : dst_at + rows * stride].reshape(rows, stride)[:, : 4 * width] = False
        assert np.array_equal(dst_buf[outside], before_dst[outside]), f"width {width}"
        assert np.array_equal(src_buf, before_src), f"width {width}"
