// The drawing methods: polygon regions, line regions and the polygon
// primitive.  Each step is the interpreter operation it stands for, in the
// interpreter's order of evaluation, so numbers keep numpy's and Python's
// own semantics and every exception reaches the caller unchanged.
#include "geometry.h"
#include "host.h"
#include "methods.h"
#include "pipeline.h"
#include "statements.h"
#include "watch.h"

namespace viz {

namespace {

// `value if value is not None else self.<attr>`
Ref or_setting(PyObject *value, PyObject *self, PyObject *attr) noexcept {
    // The test is for None itself, so a falsy value such as 0 or an empty tuple is kept and does
    // not fall back to the setting.
    return value != Py_None ? Ref::borrow(value) : getattr(self, attr);
}

// `np.<attr>`
Ref numpy_attr(PyObject *attr) noexcept {
    Ref np = global(names.np);
    return np ? getattr(np.get(), attr) : Ref();
}

// `roi["polygon"]`
Ref vertices(PyObject *roi) noexcept { return Ref::steal(PyObject_GetItem(roi, names.polygon)); }

// `roi["polygon"] * np.array([img_w, img_h])`
Ref scaled_vertices(PyObject *roi, const Overlay &ov) noexcept {
    Ref points = vertices(roi);
    Ref array(points ? numpy_attr(names.array) : Ref());
    // The order is the record's points, then `np.array`, then the size list, as Python evaluates
    // the product from left to right. A failed step leaves its handle empty, which skips the later
    // ones, so one test of `size` covers all three.
    Ref size = Ref::steal(array ? PyList_New(2) : nullptr);
    if (!size) {
        return Ref();
    }
    // PyList_SET_ITEM takes over a reference, and the overlay keeps its own to both size objects,
    // hence the new ones. Width comes first to match the (x, y) columns: on a frame 200 wide and
    // 100 high, the vertex (0.5, 0.25) becomes (100, 25).
    PyList_SET_ITEM(size.get(), 0, Py_NewRef(ov.img_w.get()));
    PyList_SET_ITEM(size.get(), 1, Py_NewRef(ov.img_h.get()));
    Ref factors = call(array.get(), {size.get()});
    return factors ? Ref::steal(PyNumber_Multiply(points.get(), factors.get())) : Ref();
}

// `<points>.astype(int).reshape(-1).tolist()`
Ref flat_int_list(Ref points) noexcept {
    if (!points) {
        return Ref();
    }
    // The cast to int drops the fraction, it does not round: [[10.7, 20.2], [30.9, 5.0]] ends as
    // [10, 20, 30, 5].
    Ref ints = call_method(points.get(), names.astype,
                           {reinterpret_cast<PyObject *>(&PyLong_Type)});
    Ref flat(ints ? call_method(ints.get(), names.reshape, {names.minus_one}) : Ref());
    return flat ? call_method(flat.get(), names.tolist, {}) : Ref();
}

// `x0, y0 = np.average(<points>, axis=0)`, `points` made after the lookup.
template <typename MakePoints>
bool vertex_mean(MakePoints make_points, Ref *xy) noexcept {
    Ref average = numpy_attr(names.average);
    Ref points(average ? make_points() : Ref());
    Ref mean(points ? call_arg_kw(average.get(), points.get(), names.kw_axis, names.zero) : Ref());
    return mean && unpack(mean.get(), 2, xy);
}

// `np.max(roi["polygon"]) < 1.0`: 1, 0, or -1 with an exception set.
int normalised_polygon(PyObject *roi) noexcept {
    Ref max = numpy_attr(names.max);
    Ref points(max ? vertices(roi) : Ref());
    Ref largest(points ? call(max.get(), {points.get()}) : Ref());
    // The comparison is strict and one value decides for the whole record: a largest coordinate of
    // exactly 1.0 means pixels, while (-5, 0.5) counts as normalised. The result is kept as an
    // object and tested by truth(), since numpy's comparison gives its own bool type.
    Ref below = Ref::steal(largest ? PyObject_RichCompare(largest.get(), names.one_float, Py_LT) : nullptr);
    return below ? truth(below.get()) : -1;
}

// The flat integer vertex list and the unrounded vertex mean of one record.
bool polygon_geometry(PyObject *roi, const Overlay &ov, Ref &xy, Ref *mean) noexcept {
    if (ov.fused) {
        int made = fast_geometry(roi, ov.height, ov.width, xy, mean);
        if (made != 0) {
            return made > 0;
        }
    }
    // numpy's steps, each on its statement's line, where numpy may warn.
    int normalised = -1;
    if (!run_at(Statement::polygon_form, [&]() noexcept {
            normalised = normalised_polygon(roi);
            return normalised >= 0;
        })) {
        return false;
    }
    if (normalised) {
        return run_at(Statement::normalised_xy,
                      [&]() noexcept {
                          xy = flat_int_list(scaled_vertices(roi, ov));
                          return static_cast<bool>(xy);
                      }) &&
               run_at(Statement::normalised_mean, [&]() noexcept {
                   return vertex_mean([&] { return scaled_vertices(roi, ov); }, mean);
               });
    }
    return run_at(Statement::pixel_xy,
                  [&]() noexcept {
                      xy = flat_int_list(vertices(roi));
                      return static_cast<bool>(xy);
                  }) &&
           run_at(Statement::pixel_mean, [&]() noexcept {
               return vertex_mean(
                   [roi] {
                       Ref array = numpy_attr(names.array);
                       Ref points(array ? vertices(roi) : Ref());
                       return points ? call(array.get(), {points.get()}) : Ref();
                   },
                   mean);
           });
}

// A method of the drawing context as the pipeline looks it up: `bound`,
// or, before the context is made, where the lookup would give Pillow's own
// method, the function `original` that it binds (the context is then made
// only when the method itself is needed: bind_method).
struct ContextMethod {
    Ref bound;
    PyObject *original = nullptr;
};

// `draw.<name>`; false with an exception set.
bool look_up_method(Overlay &ov, PyObject *name, PyObject *original, ContextMethod &m) noexcept {
    if (ov.fused && !ov.draw) {
        const int plain = unmade_context_plain();
        if (plain < 0) {
            return false;
        }
        if (plain > 0) {
            m.original = original;
            return true;
        }
        if (!fused_layer(ov)) {
            return false;
        }
    }
    m.bound = getattr(ov.draw.get(), name);
    return static_cast<bool>(m.bound);
}

// The looked-up method itself, the context made for it where it was not;
// false with an exception set.
bool bind_method(Overlay &ov, ContextMethod &m) noexcept {
    if (m.bound) {
        return true;
    }
    if (!fused_layer(ov)) {
        return false;
    }
    m.bound = Ref::steal(PyMethod_New(m.original, ov.draw.get()));
    return static_cast<bool>(m.bound);
}

// `method(**kwargs)` on the fused route: by the scan conversion where it
// may stand for it (`scan(method)`: 1, 0 or -1), else by Pillow on the
// layer made whole.  Off that route, `method(**kwargs)` itself.
template <typename Scan>
bool draw_with(Overlay &ov, ContextMethod &m, Scan scan, PyObject *kwnames,
               std::initializer_list<PyObject *> args) noexcept {
    if (ov.fused) {
        const int scanned = scan(m.bound.get());
        if (scanned != 0) {
            return scanned > 0;
        }
        if (!bind_method(ov, m)) {
            return false;
        }
        fused_make_whole(ov);
    }
    return static_cast<bool>(call_kw(m.bound.get(), kwnames, args));
}

// `utils.put_text(draw=..., font=..., pos=(x0, y0), large_padding=True,
// text=label, text_color=..., show_shadow=True, show_bg=False[, bg_thickness=-1])`
// with `font` and `text_color` produced after `utils.put_text` is looked up.
// On the fused route, the layer is first made whole unless the package's
// own label drawing may draw on it while it is not whole (fused_label_bounded);
// where it may, a label that it keeps is placed by the module itself
// (fused_kept_label) and put_text is not called.
template <typename Font, typename TextColor>
bool put_label(Overlay &ov, Font font_of, PyObject *x0, PyObject *y0, PyObject *label,
               TextColor text_color_of, bool polygon_form) noexcept {
    Ref utils = global(names.utils);
    Ref put_text(utils ? getattr(utils.get(), names.put_text) : Ref());
    Ref font(put_text ? font_of() : Ref());
    Ref pos = Ref::steal(font ? PyTuple_Pack(2, x0, y0) : nullptr);
    Ref text_color(pos ? text_color_of() : Ref());
    if (!text_color) {
        return false;
    }
    if (ov.fused) {
        const int kept = fused_kept_label(ov, utils.get(), put_text.get(), font.get(), pos.get(),
                                          label, text_color.get());
        if (kept != 0) {
            return kept > 0;
        }
        // put_text draws on the context: made now where it is not yet.
        if (!fused_layer(ov)) {
            return false;
        }
    }
    // Asked after the attempt and the context's making, which may have run
    // caller code.
    const int bounded = ov.fused ? fused_label_bounded(ov, utils.get(), put_text.get(), font.get(),
                                                       pos.get(), label, text_color.get())
                                 : 0;
    if (bounded < 0) {
        return false;
    }
    if (ov.fused && !bounded) {
        fused_make_whole(ov);
    }
    LabelScope scope(bounded ? &ov : nullptr);
    PyObject *draw = ov.draw.get();
    Ref done = polygon_form
                   ? call_kw(put_text.get(), names.kw_put_text_polygon,
                             {draw, font.get(), pos.get(), Py_True, label, text_color.get(),
                              Py_True, Py_False, names.minus_one})
                   : call_kw(put_text.get(), names.kw_put_text_line,
                             {draw, font.get(), pos.get(), Py_True, label, text_color.get(),
                              Py_True, Py_False});
    return static_cast<bool>(done);
}

bool draw_polygon_record(PyObject *self, PyObject *roi, Overlay &ov, PyObject *fill,
                         PyObject *outline) noexcept {
    Ref xy, mean[2];
    if (!polygon_geometry(roi, ov, xy, mean)) {
        return false;
    }
    Ref label = call_method(roi, names.get, {names.roi_name, names.empty});
    ContextMethod polygon;
    if (!label || !look_up_method(ov, names.polygon, originals().polygon, polygon)) {
        return false;
    }
    const bool drawn = draw_with(
        ov, polygon,
        [&](PyObject *method) { return fused_polygon(ov, method, xy.get(), fill, outline); },
        names.kw_polygon, {xy.get(), fill, outline});
    Ref show_label(drawn ? getattr(self, names.show_label) : Ref());
    int show = show_label ? truth(show_label.get()) : -1;
    if (show <= 0) {
        return show == 0;
    }
    return put_label(
        ov, [self] { return getattr(self, names.default_font); }, mean[0].get(),
        mean[1].get(), label.get(), [self] { return getattr(self, names.label_color); }, true);
}

// The line record's four numbers, in pixels.
struct Segment {
    // Owned references. They hold the caller's own numbers after unpack_segment() and are sure to
    // be pixels only once to_pixels() has succeeded.
    Ref x1, y1, x2, y2;
};

// `(x1, y1), (x2, y2) = record`
bool unpack_segment(PyObject *record, Segment &s) noexcept {
    Ref points[2], first[2], second[2];
    if (!unpack(record, 2, points) || !unpack(points[0].get(), 2, first) ||
        !unpack(points[1].get(), 2, second)) {
        return false;
    }
    // Assigned once all three unpackings have succeeded, so a malformed record leaves `s` as it
    // was.
    s = Segment{std::move(first[0]), std::move(first[1]), std::move(second[0]),
                std::move(second[1])};
    return true;
}

// `step()` on the line of `statement` unless every operand is an exact int
// or float, whose arithmetic warns of nothing and runs no caller code.
template <typename Step>
bool on_line_unless_builtin(Statement statement, std::initializer_list<PyObject *> operands,
                            Step step) noexcept {
    for (PyObject *operand : operands) {
        if (!PyLong_CheckExact(operand) && !PyFloat_CheckExact(operand)) {
            return run_at(statement, step);
        }
    }
    return step();
}

// `if max(x1, y1, x2, y2) < 1.0:` scale x by the width and y by the height.
bool to_pixels(Segment &s, const Overlay &ov) noexcept {
    PyObject *largest = s.x1.get();
    for (PyObject *value : {s.y1.get(), s.x2.get(), s.y2.get()}) {
        int greater = PyObject_RichCompareBool(value, largest, Py_GT);
        if (greater < 0) {
            return false;
        }
        if (greater) {
            largest = value;
        }
    }
    Ref below = Ref::steal(PyObject_RichCompare(largest, names.one_float, Py_LT));
    int normalised = below ? truth(below.get()) : -1;
    if (normalised <= 0) {
        return normalised == 0;
    }
    Ref *coords[] = {&s.x1, &s.y1, &s.x2, &s.y2};
    const Statement lines[] = {Statement::line_x1, Statement::line_y1, Statement::line_x2,
                               Statement::line_y2};
    for (int i = 0; i < 4; ++i) {
        PyObject *factor = i % 2 == 0 ? ov.img_w.get() : ov.img_h.get();
        if (!on_line_unless_builtin(lines[i], {coords[i]->get()}, [&]() noexcept {
                *coords[i] = Ref::steal(PyNumber_Multiply(coords[i]->get(), factor));
                return static_cast<bool>(*coords[i]);
            })) {
            return false;
        }
    }
    return true;
}

// `draw.line(xy=[(x1, y1), (x2, y2)], fill=..., width=...)`
bool draw_segment(PyObject *self, Overlay &ov, const Segment &s, PyObject *line_color,
                  PyObject *line_thickness) noexcept {
    ContextMethod line;
    if (!look_up_method(ov, names.line, originals().line, line)) {
        return false;
    }
    Ref start = Ref::steal(PyTuple_Pack(2, s.x1.get(), s.y1.get()));
    Ref end = Ref::steal(start ? PyTuple_Pack(2, s.x2.get(), s.y2.get()) : nullptr);
    Ref xy = Ref::steal(end ? PyList_New(2) : nullptr);
    if (!xy) {
        return false;
    }
    PyList_SET_ITEM(xy.get(), 0, start.release());
    PyList_SET_ITEM(xy.get(), 1, end.release());
    Ref fill = or_setting(line_color, self, names.default_roi_color);
    Ref width(fill ? or_setting(line_thickness, self, names.default_outline_thickness) : Ref());
    if (!width) {
        return false;
    }
    return draw_with(
        ov, line,
        [&](PyObject *method) { return fused_line(ov, method, xy.get(), fill.get(), width.get()); },
        names.kw_line, {xy.get(), fill.get(), width.get()});
}

// The caller's label at `index` if `labels` has one, else "line_<index + 1>".
Ref line_label(PyObject *labels, Py_ssize_t index) noexcept {
    if (labels != Py_None) {
        // The size is asked for again at each record, so a list that changes length during the
        // call is followed. With two labels, the third line (index 2) gets "line_3".
        Py_ssize_t count = PyObject_Size(labels);
        if (count < 0) {
            return Ref();
        }
        if (count > index) {
            Ref key = Ref::steal(PyLong_FromSsize_t(index));
            return key ? Ref::steal(PyObject_GetItem(labels, key.get())) : Ref();
        }
    }
    return Ref::steal(PyUnicode_FromFormat("line_%zd", index + 1));
}

// `int((a + b) // 2)`
Ref floored_mid(PyObject *a, PyObject *b) noexcept {
    // Floor division rounds towards minus infinity: 5 and 10 give 15 // 2 = 7, while -5 and 2 give
    // -3 // 2 = -2. Floats work too: 2.5 and 4 give 3.0, then 3.
    Ref sum = Ref::steal(PyNumber_Add(a, b));
    Ref half = Ref::steal(sum ? PyNumber_FloorDivide(sum.get(), names.two) : nullptr);
    return half ? Ref::steal(PyNumber_Long(half.get())) : Ref();
}

// The optional arguments of a line call, borrowed from the caller's argument array for the length
// of that call. Each may be None, which selects a default.
struct LineArgs {
    PyObject *labels, *label_font, *label_color, *line_color, *line_thickness;
};

bool draw_line_record(PyObject *self, PyObject *record, Py_ssize_t index, Overlay &ov,
                      const LineArgs &a) noexcept {
    Segment s;
    if (!unpack_segment(record, s) || !to_pixels(s, ov) ||
        !draw_segment(self, ov, s, a.line_color, a.line_thickness)) {
        return false;
    }
    Ref label = line_label(a.labels, index);
    Ref x0, y0;
    if (!label ||
        !on_line_unless_builtin(Statement::line_x0, {s.x1.get(), s.x2.get()}, [&]() noexcept {
            x0 = floored_mid(s.x1.get(), s.x2.get());
            return static_cast<bool>(x0);
        }) ||
        !on_line_unless_builtin(Statement::line_y0, {s.y1.get(), s.y2.get()}, [&]() noexcept {
            y0 = floored_mid(s.y1.get(), s.y2.get());
            return static_cast<bool>(y0);
        })) {
        return false;
    }
    return put_label(
                     ov,
                     [&] { return or_setting(a.label_font, self, names.default_font); },
                     x0.get(), y0.get(), label.get(),
                     [&] { return or_setting(a.label_color, self, names.label_color); },
                     false);
}

// Runs `draw_record(record, index)` over `records`, front to back.  Signal
// handlers run between records, as they would between the iterations of a
// Python loop, so Ctrl-C ends a long call within about one shape's time.
template <typename DrawRecord>
bool for_each_record(PyObject *records, DrawRecord draw_record) noexcept {
    Ref it = Ref::steal(PyObject_GetIter(records));
    if (!it) {
        return false;
    }
    for (Py_ssize_t index = 0;; ++index) {
        // A null result means either the end or an error, and only the pending exception tells
        // them apart. An empty iterable therefore succeeds with nothing drawn.
        Ref record = Ref::steal(PyIter_Next(it.get()));
        if (!record) {
            return !PyErr_Occurred();
        }
        if (!draw_record(record.get(), index) || PyErr_CheckSignals() < 0) {
            return false;
        }
    }
}

}  // namespace

PyObject *draw_polygon_rois_body(PyObject *const *args) noexcept {
    PyObject *self = args[0], *img = args[1], *rois = args[2];
    Overlay ov;
    if (!overlay_open(img, ov)) {
        return nullptr;
    }
    // Both colours are settled once, after the overlay is opened and before the first record, so
    // they hold for every region and are looked up even when `rois` is empty.
    Ref fill = or_setting(args[3], self, names.default_roi_color);
    Ref outline(fill ? or_setting(args[4], self, names.default_outline_color) : Ref());
    if (!outline || !for_each_record(rois, [&](PyObject *roi, Py_ssize_t) {
            return draw_polygon_record(self, roi, ov, fill.get(), outline.get());
        })) {
        return nullptr;
    }
    return overlay_close(ov);
}

PyObject *draw_line_rois_body(PyObject *const *args) noexcept {
    PyObject *self = args[0], *img = args[1], *lines = args[2];
    const LineArgs line_args{args[3], args[4], args[5], args[6], args[7]};
    Overlay ov;
    if (!overlay_open(img, ov) ||
        !for_each_record(lines, [&](PyObject *record, Py_ssize_t index) {
            return draw_line_record(self, record, index, ov, line_args);
        })) {
        return nullptr;
    }
    // Reached only when every record was drawn; a failure part way returns null above and the
    // overlay is not closed into a result.
    return overlay_close(ov);
}

PyObject *draw_polygon_body(PyObject *const *args) noexcept {
    PyObject *self = args[0], *draw = args[1], *polygon = args[2];
    PyObject *outline_color = args[3], *fill = args[4], *fill_color = args[5];
    int filled = truth(fill);
    if (filled < 0) {
        return nullptr;
    }
    // With `fill` false the fill colour is passed as None, whatever `fill_color` holds, and the
    // default is not looked up.
    Ref fill_value = filled ? or_setting(fill_color, self, names.default_roi_color)
                            : Ref::borrow(Py_None);
    Ref outline(fill_value ? or_setting(outline_color, self, names.default_outline_color)
                           : Ref());
    Ref draw_polygon(outline ? getattr(draw, names.polygon) : Ref());
    if (!draw_polygon ||
        !call_kw(draw_polygon.get(), names.kw_polygon, {polygon, fill_value.get(), outline.get()})) {
        return nullptr;
    }
    // The caller gets back its own drawing object with a new reference. No overlay is involved:
    // the polygon went straight to that object.
    return Py_NewRef(draw);
}

}  // namespace viz
