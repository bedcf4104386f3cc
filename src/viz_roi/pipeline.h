// The overlay pipeline shared by both drawing methods: the opening (frame
// size, RGBA base, transparent overlay layer, drawing context) before the
// drawing loop and the closing (one composite, conversion back to BGR)
// after it.
//
// Words used throughout the module (one name each):
//   plain pipeline  every numpy, OpenCV and Pillow call of the overlay
//                   pipeline, each name looked up in the module's namespace
//                   at its use (exact.cpp); what fakes, patches and hooks
//                   see.  `exact` in identifiers (exact_open, close_exactly);
//                   "plain" where Python sees it (qelbo_sdk.visualize.drawing_route).
//   fused route     the same pixels, results, exceptions and warnings made
//                   in C++ (fused.cpp: opening and closing; fused_shapes.cpp;
//                   fused_labels.cpp), taken only where no caller can tell
//                   it from the plain pipeline: every library object that it
//                   stands for is the one captured at set-up (watch.h), no
//                   profile, trace or monitoring hook is set, and the frame
//                   is a plain uint8 H x W x 3 ndarray.  These checks are
//                   made again before each step that stands for a library
//                   call, since caller code can run between any two steps.
//   layer           the overlay layer: a genuine Pillow RGBA image and
//                   drawing context whose pixels live in zeroed memory of
//                   the module's own (layer_memory.h), made from a recipe
//                   without Pillow's Python code after the first call
//                   (layer_recipe.cpp).
//   shape           a polygon or line that the scan conversion stands
//                   for, checked where the pipeline draws it and kept with
//                   its inks and coordinates (shapes.h) until the closing
//                   converts it without the GIL, or the layer is made whole.
//   span            a row's stretch of pixels of one ink as the scan
//                   conversion draws it (span.h); the closing lists the
//                   shapes' spans in drawing order, later spans covering
//                   earlier ones, instead of writing them to the layer.
//   run             what the closing resolves a row's spans into: disjoint
//                   stretches of one ink, sorted by column (kernels.cpp).
//   label patch     a kept label's pixels as the package's label drawing
//                   composites them (span.h: LabelPatch), listed with its
//                   place among the shapes instead of touching the layer
//                   (fused_blend, which that drawing reaches through
//                   qelbo_sdk.visualize._labels).
//   whole           the layer made what Pillow's layer would hold: (255,
//                   255, 255, 0) with the shapes and label patches drawn on
//                   it in order (fused_make_whole), before Pillow or caller
//                   code can touch it.  From then on everything is drawn on
//                   the layer itself.
//   closing         one pass (without the GIL on frames large enough,
//                   see pixel_work in ref.h) that lists the shapes' spans,
//                   resolves them into runs and composites the runs, and
//                   where labels cross a row a row buffer of spans and
//                   label patches, or else the whole layer, over the copy of
//                   the frame made when the call opened, in the new output
//                   array.
#pragma once

#include "ref.h"
#include "shapes.h"
#include "span.h"

namespace viz {

struct Overlay {
    Ref img_h, img_w;  // the frame's height and width, host integers
    Ref base;          // the RGBA base image (plain pipeline's closing only)
    Ref layer;         // the overlay layer
    Ref draw;          // the drawing context on the layer

    // fused route only
    bool fused = false;
    Ref output;        // the new H x W x 3 uint8 array: a copy of the frame as
                       // it was when the call opened, composited over in place
    Ref layer_memory;  // the zeroed memory that the layer's pixels live in
    Ref layer_attrs;   // a copy of the layer's attributes as made
    Ref layer_core;    // the layer's core image when the context opened
    Ref draw_core;     // the context's own drawing object on that core
    Py_ssize_t height = 0, width = 0;
    std::uint8_t *output_pixels = nullptr;  // the output's memory, C-contiguous
    std::uint8_t *layer_pixels = nullptr;   // the layer's memory, owned by layer_memory
    // Until the layer is whole, the shapes that the scan conversion stands
    // for are kept in `shapes`, and the kept labels that the package's own
    // label drawing composites in `labels`, each with its place among the
    // shapes; the labels' pixels are bytes objects held in `label_data`.
    // The closing lists the shapes' spans in `spans`.  `short_of_memory`:
    // a kept shape could not be drawn on the layer made whole.
    bool whole = false;
    ShapeList shapes;
    SpanList spans;
    LabelList labels;
    Ref label_data;
    bool short_of_memory = false;
    // The label colour whose resolution kept_label.cpp last found in the
    // label drawing's colour cache during this call, that resolution, and
    // the namespaces' generation before it was looked up (namespaces.h).
    Ref kept_colour_of, kept_colour;
    std::uint64_t kept_colour_at = 0;
};

// While one lives, the package's own label drawing may draw on the layer
// of `overlay` while it is not whole: its calls on the overlay's drawing
// context reach fused_whole and fused_blend, which make the layer whole or
// list the label's patch for the closing.  One per thread at a time,
// innermost wins.
class LabelScope {
public:
    explicit LabelScope(Overlay *overlay) noexcept;
    ~LabelScope();
    LabelScope(const LabelScope &) = delete;
    LabelScope &operator=(const LabelScope &) = delete;

private:
    Overlay *overlay_, *previous_;
};

// `_label_whole(draw)` (found by qelbo_sdk.visualize._labels on the
// module's type): before caller code can run (a warning's handlers) or
// Pillow draws on the layer under `draw`, the layer of the current
// LabelScope is made whole when `draw` is its context; nothing for any
// other context.
PyObject *fused_whole(PyObject *module, PyObject *draw) noexcept;

// `_label_blend(draw, box, data, left, top, width)` (found as
// `_label_whole` is): the RGBA label patch `data` (bytes, rows of `width`
// pixels, its top left corner at (left, top) of the layer) composited over
// the pixels of `box`, (left, top, right, bottom) with right and bottom
// excluded, of the layer under `draw`, as Pillow's alpha_composite would,
// and True.  For the context of the current LabelScope, on a layer that is
// not whole, the patch is listed for the closing and the layer untouched;
// otherwise the layer is made whole and composited on.
// False when `draw` is no such context (nothing done), or when the
// arguments do not describe a patch over a box inside the layer (the layer
// made whole first, for Pillow to composite on).
PyObject *fused_blend(PyObject *module, PyObject *const *args, Py_ssize_t nargs) noexcept;

// The opening; false with an exception set on failure.
bool overlay_open(PyObject *img, Overlay &overlay) noexcept;

// The closing; the new frame, or nullptr with an exception set.
PyObject *overlay_close(Overlay &overlay) noexcept;

// The plain pipeline's steps (exact.cpp); exact_open_copied opens from a
// copy of the frame already made.
bool exact_open(PyObject *img, Overlay &overlay) noexcept;
bool exact_open_copied(PyObject *copy, Overlay &overlay) noexcept;
PyObject *exact_close(Overlay &overlay) noexcept;

// The fused route (fused.cpp).  fused_open: 1 opened, 0 not applicable to
// this call (nothing done, no exception), -1 failed with an exception set.
int fused_open(PyObject *img, Overlay &overlay) noexcept;
PyObject *fused_close(Overlay &overlay) noexcept;

// The fused route's layer and drawing context (layer_recipe.cpp): once
// layer_recipe_record has seen a pair made by Pillow's frombuffer and Draw
// (PyErr untouched), layer_from_recipe makes every later pair for
// `overlay` without Pillow's Python code; false with an exception set.
bool layer_recipe_ready() noexcept;
void layer_recipe_record(const Overlay &overlay) noexcept;
bool layer_from_recipe(Overlay &overlay) noexcept;

// What a context made from the recipe would hold, for the steps that stand
// for it before it is made: whether it draws with its own drawing object,
// no palette and no `_getink`; its font mode (borrowed, null if unknown).
bool recipe_context_plain() noexcept;
PyObject *recipe_fontmode() noexcept;

// Within the fused route, makes the layer and its drawing context where
// the opening left them (after a process's first call) and a step needs
// them: Pillow drawing, the package's label drawing run, caller code that
// could reach the context.  Until then the scan conversion's spans and the
// kept labels' patches are listed without them, and the closing composites
// those alone.  True at once when they are made or the route is not fused;
// false with an exception set.
bool fused_layer(Overlay &overlay) noexcept;

// Before the context is made, whether the one it would be made as draws
// with the Pillow methods that the scan conversion reproduces, as
// drawing_is_ours asks of a context made (fused_shapes.cpp): 1, 0, or -1
// with an exception set.
int unmade_context_plain() noexcept;

// Within the fused route, makes the layer what Pillow would hold before
// anything but the module's own scan conversion may touch it: before a
// Pillow drawing call and before the context reaches caller code.
void fused_make_whole(Overlay &overlay) noexcept;

// Within the fused route, `method(xy=xy, fill=fill, outline=outline)` and
// `method(xy=xy, fill=fill, width=width)`, `method` being the drawing
// context's `polygon` or `line` as just looked up (null before the context
// is made, for the one it would be made as), drawn by the module's
// own scan conversion where that gives Pillow's pixels and
// no caller can tell: 1 drawn, 0 not (nothing done; draw with `method`),
// -1 failed with an exception set.
int fused_polygon(Overlay &overlay, PyObject *method, PyObject *xy, PyObject *fill,
                  PyObject *outline) noexcept;
int fused_line(Overlay &overlay, PyObject *method, PyObject *xy, PyObject *fill,
               PyObject *width) noexcept;

// Within the fused route on a layer that is not whole, whether the
// arguments of a label are of types that put_text reads without caller
// code: `text` an exact str, `text_color` an exact tuple of exact ints,
// `pos` an exact pair of ints, floats or numpy.float64.  The arguments'
// part holds for the rest of the label: caller code cannot change the
// type of such an object.
bool fused_label_arguments(const Overlay &overlay, PyObject *pos, PyObject *text,
                           PyObject *text_color) noexcept;

// Within the fused route, whether `put_text(draw=..., font=font, pos=pos,
// text=text, text_color=text_color, ...)` may run in a LabelScope on a
// layer that is not whole: `utils` and `put_text` are the package's own as
// captured at set-up, everything the label drawing reaches is unchanged,
// and every argument is of a type that runs no caller code.  1, 0, or -1
// with an exception set.
int fused_label_bounded(const Overlay &overlay, PyObject *utils, PyObject *put_text,
                        PyObject *font, PyObject *pos, PyObject *text,
                        PyObject *text_color) noexcept;

// Within the fused route, before put_text: the label placed by the module
// itself where the package's label drawing keeps its rendering
// (kept_label.cpp), exactly as utils.put_text would place it, its patch
// listed for the closing.  It asks fused_label_bounded itself, once, after
// the last allocation that could run caller code.  1 done, 0 not (nothing
// done; call put_text, asking fused_label_bounded first), -1 with an
// exception set.
int fused_kept_label(Overlay &overlay, PyObject *utils, PyObject *put_text, PyObject *font,
                     PyObject *pos, PyObject *text, PyObject *text_color) noexcept;

// The RGBA patch `data` (rows of `width` pixels, its top left corner at
// (left, top) of the layer) composited over `box` (left, top, right,
// bottom; right and bottom excluded) of the layer, as fused_blend does for
// the current LabelScope: listed for the closing on a layer that is not
// whole, else composited on it.  False when the values do not describe a
// patch over a box inside the layer: the layer is then made whole, for
// Pillow to composite on.
bool fused_label_patch(Overlay &overlay, const Py_ssize_t box[4], PyObject *data,
                       Py_ssize_t left, Py_ssize_t top, Py_ssize_t width) noexcept;

}  // namespace viz
