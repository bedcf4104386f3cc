#include "watch.h"

#include "host.h"
#include "namespaces.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace viz {

namespace {

struct Row {
    const char *module, *owner, *attr;
};

const Row rows[] = {
#define WATCH(module, owner, attr) {module, owner, attr},
#define IMPORTED(module, since)
#define LABEL(module, owner, attr)
#define GEOMETRY(module, owner, attr)
#include "watched.def"
#undef GEOMETRY
#undef LABEL
#undef IMPORTED
#undef WATCH
};

struct FirstImport {
    const char *module;
    const char *since;  // the first Pillow release whose plain pipeline imports it
};

const FirstImport imported_first[] = {
#define WATCH(module, owner, attr)
#define IMPORTED(module, since) {module, since},
#define LABEL(module, owner, attr)
#define GEOMETRY(module, owner, attr)
#include "watched.def"
#undef GEOMETRY
#undef LABEL
#undef IMPORTED
#undef WATCH
};

const Row label_rows[] = {
#define WATCH(module, owner, attr)
#define IMPORTED(module, since)
#define LABEL(module, owner, attr) {module, owner, attr},
#define GEOMETRY(module, owner, attr)
#include "watched.def"
#undef GEOMETRY
#undef LABEL
#undef IMPORTED
#undef WATCH
};

const Row geometry_rows[] = {
#define WATCH(module, owner, attr)
#define IMPORTED(module, since)
#define LABEL(module, owner, attr)
#define GEOMETRY(module, owner, attr) {module, owner, attr},
#include "watched.def"
#undef GEOMETRY
#undef LABEL
#undef IMPORTED
#undef WATCH
};

constexpr std::size_t row_count = sizeof(rows) / sizeof(rows[0]);
constexpr std::size_t imported_count = sizeof(imported_first) / sizeof(imported_first[0]);
constexpr std::size_t label_row_count = sizeof(label_rows) / sizeof(label_rows[0]);
constexpr std::size_t geometry_row_count = sizeof(geometry_rows) / sizeof(geometry_rows[0]);

// One captured row; strong references kept for the life of the process.
struct Captured {
    PyObject *module_dict;  // the module's namespace; for a LABEL row, nullptr when the
                            // module was not imported at set-up, attr_key then naming it
    PyObject *owner_key;    // the class's name, or nullptr for a module attribute
    PyObject *owner;        // the class
    PyObject *attr_key;     // the attribute's name
    PyObject *value;        // the attribute, or nullptr when it is absent
    bool import_func;       // builtins.__import__, which must also be the genuine one
};

Captured captured[row_count];
Captured label_captured[label_row_count];
Captured geometry_captured[geometry_row_count];
PyObject *utils_module = nullptr;  // the package's label helpers, as bound at set-up
PyObject *utils_put_text = nullptr;  // and their put_text (borrowed from label_captured)
// The names of the modules the plain pipeline imports on first use under
// the installed release; nullptr for a row of a later release.
PyObject *imported_names[imported_count];
PyObject *library_modules[4];  // numpy, cv2, PIL.Image, PIL.ImageDraw
PyMethodDef *builtin_import = nullptr;
PyObject *monitoring_get_tool = nullptr;  // sys.monitoring.get_tool (3.12+)
Originals origs;
bool enabled = false;
bool labels_enabled = false;
bool geometry_enabled = false;
bool scan_verified = false;
scan::Behaviour scan_release{};
long pillow_key = -1;  // the installed Pillow's release_key

// The Pillow releases this build knows (releases.def): the route is taken
// under the major.minor of the oldest to that of the newest, but not under
// the major.minor of a release marked as not fused.
struct KnownRelease {
    const char *version;
    bool fused;
};
constexpr KnownRelease known_releases[] = {
#define PILLOW_RELEASE(version, behaviour, fused) {version, fused},
#include "releases.def"
#undef PILLOW_RELEASE
};
constexpr std::size_t known_release_count = sizeof(known_releases) / sizeof(known_releases[0]);

// Major and minor as one comparable number; -1 for text that does not start with them.
long release_key(const char *text) noexcept {
    int major = 0, minor = 0;
    if (text == nullptr || std::sscanf(text, "%d.%d", &major, &minor) != 2 || major < 0 || minor < 0 ||
        major > 9999 || minor > 9999) {
        return -1;
    }
    return major * 10000L + minor;
}

Ref module_named(const char *name) noexcept {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    return text ? Ref::steal(PyImport_GetModule(text.get())) : Ref();
}

// `ns[key]` for a namespace dict, borrowed; nullptr without an exception
// when absent.
PyObject *lookup(PyObject *ns, PyObject *key) noexcept {
    return PyDict_GetItemWithError(ns, key);
}

PyObject *lookup(PyObject *ns, const char *name) noexcept {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    return key ? lookup(ns, key.get()) : nullptr;
}

PyObject *class_dict(PyObject *cls) noexcept {
    return PyType_Check(cls) ? reinterpret_cast<PyTypeObject *>(cls)->tp_dict : nullptr;
}

// 1 when PIL.__version__ is within the verified releases, 0 otherwise.
int verified_pillow() noexcept {
    Ref pil = module_named("PIL");
    if (!pil) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyObject *version = lookup(PyModule_GetDict(pil.get()), "__version__");  // borrowed
    const char *text = version && PyUnicode_Check(version) ? PyUnicode_AsUTF8(version) : nullptr;
    const long key = release_key(text);
    if (key < 0) {
        return PyErr_Occurred() ? -1 : 0;
    }
    scan_verified = scan::behaviour_for_release(text, &scan_release);
    pillow_key = key;
    bool fused = release_key(known_releases[0].version) <= key &&
                 key <= release_key(known_releases[known_release_count - 1].version);
    for (const KnownRelease &release : known_releases) {
        if (!release.fused && release_key(release.version) == key) {
            fused = false;
        }
    }
    return fused;
}

// 1 captured, 0 a module or class is missing (the route stays off), -1 error.
int capture_row(const Row &row, Captured &out) noexcept {
    Ref module = module_named(row.module);
    if (!module) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyObject *ns = PyModule_GetDict(module.get());  // borrowed, kept by the module
    PyObject *owner_key = nullptr, *owner = nullptr;
    if (*row.owner != '\0') {
        owner_key = PyUnicode_InternFromString(row.owner);  // kept
        owner = owner_key ? lookup(ns, owner_key) : nullptr;
        if (owner == nullptr || class_dict(owner) == nullptr) {
            return PyErr_Occurred() ? -1 : 0;
        }
    }
    PyObject *attr_key = PyUnicode_InternFromString(row.attr);  // kept
    PyObject *value = attr_key ? lookup(owner ? class_dict(owner) : ns, attr_key) : nullptr;
    if (value == nullptr && PyErr_Occurred()) {
        return -1;
    }
    const bool import_func =
        std::strcmp(row.module, "builtins") == 0 && std::strcmp(row.attr, "__import__") == 0;
    out = Captured{Py_NewRef(ns), owner_key, Py_XNewRef(owner), attr_key, Py_XNewRef(value),
                   import_func};
    module.release();  // kept for the life of the process, with its namespace
    return 1;
}

PyObject *captured_value(const char *module, const char *owner, const char *attr) noexcept {
    for (std::size_t i = 0; i < row_count + label_row_count; ++i) {
        const Row &row = i < row_count ? rows[i] : label_rows[i - row_count];
        if (std::strcmp(row.module, module) == 0 && std::strcmp(row.owner, owner) == 0 &&
            std::strcmp(row.attr, attr) == 0) {
            return i < row_count ? captured[i].value : label_captured[i - row_count].value;
        }
    }
    return nullptr;
}

bool capture_originals() noexcept {
    struct Use {
        PyObject *Originals::*field;
        const char *module, *owner, *attr;
    };
    const Use uses[] = {
        {&Originals::ndarray, "numpy", "", "ndarray"},
        {&Originals::empty, "numpy", "", "empty"},
        {&Originals::uint8, "numpy", "", "uint8"},
        {&Originals::image_class, "PIL.Image", "", "Image"},
        {&Originals::frombuffer, "PIL.Image", "", "frombuffer"},
        {&Originals::Draw, "PIL.ImageDraw", "", "Draw"},
        {&Originals::map_buffer, "PIL._imaging", "", "map_buffer"},
        {&Originals::draw_class, "PIL.ImageDraw", "", "ImageDraw"},
        {&Originals::polygon, "PIL.ImageDraw", "ImageDraw", "polygon"},
        {&Originals::line, "PIL.ImageDraw", "ImageDraw", "line"},
    };
    for (const Use &use : uses) {
        if ((origs.*use.field = captured_value(use.module, use.owner, use.attr)) == nullptr) {
            return false;
        }
    }
    return true;
}

int row_unchanged(const Captured &c) noexcept {
    PyObject *ns = c.module_dict;
    if (c.owner != nullptr) {
        PyObject *owner = lookup(ns, c.owner_key);
        if (owner != c.owner) {
            return PyErr_Occurred() ? -1 : 0;
        }
        ns = class_dict(owner);
    }
    PyObject *value = lookup(ns, c.attr_key);
    if (value == nullptr && PyErr_Occurred()) {
        return -1;
    }
    if (value != c.value) {
        return 0;
    }
    if (c.import_func) {
        return value != nullptr && PyCFunction_Check(value) &&
               reinterpret_cast<PyCFunctionObject *>(value)->m_ml == builtin_import;
    }
    return 1;
}

// Rows that may name a module the release lacks (LABEL, GEOMETRY): such a
// row is kept as that module staying unimported.  False when a class of an
// imported module is missing, or with an exception set.
bool capture_optional_rows(const Row *from, Captured *out, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (capture_row(from[i], out[i]) > 0) {
            continue;
        }
        const char *module_name = from[i].module;
        Ref name = Ref::steal(PyErr_Occurred() ? nullptr : PyUnicode_InternFromString(module_name));
        Ref module(name ? Ref::steal(PyImport_GetModule(name.get())) : Ref());
        if (module || !name) {
            return false;
        }
        out[i] = Captured{nullptr, nullptr, nullptr, name.release(), nullptr, false};  // kept
    }
    return true;
}

// Tracks every namespace that a check of `count` captured rows reads.
bool track_rows(const Captured *rows_captured, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const Captured &c = rows_captured[i];
        if (c.module_dict != nullptr && !track_namespace(c.module_dict)) {
            return false;
        }
        if (c.owner != nullptr && !track_namespace(class_dict(c.owner))) {
            return false;
        }
    }
    return true;
}

// The namespaces that the watch checks read: the captured rows' modules
// and classes, the module's own globals and the table of imported modules.
bool track_namespaces() noexcept {
    return track_rows(captured, row_count) && track_rows(label_captured, label_row_count) &&
           track_rows(geometry_captured, geometry_row_count) && track_namespace(module_dict) &&
           track_namespace(PyImport_GetModuleDict());
}

// `check()` unless it passed at the current generation of the namespaces
// (namespaces.h); `*passed_at` keeps the generation at which it last passed
// with no namespace changed while it ran.
template <typename Check>
int unless_passed(std::uint64_t *passed_at, Check check) noexcept {
    const std::uint64_t now = namespaces_generation();
    if (*passed_at == now) {
        return 1;
    }
    int same = check();
    if (same > 0 && namespaces_generation() == now) {
        *passed_at = now;
    }
    return same;
}

std::uint64_t rows_passed_at = 0, label_rows_passed_at = 0, geometry_rows_passed_at = 0;

// 1 while the module named `name` is not imported, 0 once it is, -1 with
// an exception set.
int still_unimported(PyObject *name) noexcept {
    Ref module = Ref::steal(PyImport_GetModule(name));
    if (module) {
        return 0;
    }
    return PyErr_Occurred() ? -1 : 1;
}

int optional_rows_unchanged(const Captured *rows_captured, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const Captured &c = rows_captured[i];
        int same = 1;
        if (c.module_dict != nullptr) {
            same = row_unchanged(c);
        } else {
            // A module the release lacked at set-up: still not imported.
            same = still_unimported(c.attr_key);
        }
        if (same <= 0) {
            return same;
        }
    }
    return 1;
}

// The module being set up, and its type: the package's label drawing finds
// the module's label helpers as attributes of that type, on the entry that
// `sys.modules` (as captured) holds under the module's name.
PyObject *compiled_module = nullptr;
PyTypeObject *compiled_type = nullptr;
PyObject *compiled_name = nullptr;

// 1 while that entry is still the module, of its own type; 0 otherwise, -1
// with an exception set.
int compiled_module_found() noexcept {
    PyObject *modules = captured_value("sys", "", "modules");
    if (modules == nullptr || !PyDict_CheckExact(modules)) {
        return 0;
    }
    PyObject *entry = PyDict_GetItemWithError(modules, compiled_name);  // borrowed
    if (entry == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return entry == compiled_module && Py_TYPE(entry) == compiled_type;
}

// The C function of the method `name` of the immutable type `type`, when
// it takes one of the calling conventions `flags`; nullptr otherwise (no
// exception).
PyMethodDef *c_method(PyTypeObject *type, PyObject *name, std::initializer_list<int> flags) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) {
        return nullptr;  // its methods could be replaced
    }
#if PY_VERSION_HEX >= 0x030C0000
    Ref methods = Ref::steal(PyType_GetDict(type));  // a static type's tp_dict is not set
#else
    Ref methods = Ref::borrow(type->tp_dict);
#endif
    PyObject *method = methods ? PyDict_GetItemWithError(methods.get(), name) : nullptr;  // borrowed
    if (method == nullptr || Py_TYPE(method) != &PyMethodDescr_Type) {
        PyErr_Clear();
        return nullptr;
    }
    PyMethodDef *def = reinterpret_cast<PyMethodDescrObject *>(method)->d_method;
    for (int allowed : flags) {
        if (def->ml_flags == allowed) {
            return def;
        }
    }
    return nullptr;
}

// The cache's lock and mapping methods that the module calls itself;
// false when one is not of a form it knows.
bool capture_cache_methods(PyTypeObject *entries_type, PyTypeObject *lock_type) noexcept {
    origs.lock_acquire =
        c_method(lock_type, names.acquire, {METH_VARARGS | METH_KEYWORDS, METH_FASTCALL | METH_KEYWORDS});
    origs.lock_release = c_method(lock_type, names.release, {METH_NOARGS});
    origs.move_to_end = c_method(entries_type, names.move_to_end, {METH_FASTCALL | METH_KEYWORDS});
    origs.acquire_args = PyTuple_Pack(1, Py_False);  // kept for the life of the process
    if (origs.acquire_args == nullptr) {
        PyErr_Clear();
    }
    return origs.lock_acquire && origs.lock_release && origs.move_to_end && origs.acquire_args;
}

// The label drawing's caches, for the module to serve kept labels from
// (kept_label.cpp); where they are not as the package makes them, none are
// served.
void capture_label_caches() noexcept {
    PyObject *colours = captured_value("qelbo_sdk.visualize.utils", "", "_COLOURS");
    PyObject *cache = captured_value("qelbo_sdk.visualize.utils", "", "_LABELS");
    PyObject *resolve = captured_value("qelbo_sdk.visualize.palette", "", "get_rgba_color");
    PyObject *cache_class = captured_value("qelbo_sdk.visualize.utils", "", "_BoundedCache");
    // A cache of another class may look up its entries its own way.
    if (colours == nullptr || cache == nullptr || resolve == nullptr || !PyDict_CheckExact(colours) ||
        reinterpret_cast<PyObject *>(Py_TYPE(cache)) != cache_class) {
        return;
    }
    Ref state = Ref::steal(PyObject_GenericGetDict(cache, nullptr));
    PyObject *entries = state ? PyDict_GetItemWithError(state.get(), names.entries_) : nullptr;
    PyObject *lock = entries ? PyDict_GetItemWithError(state.get(), names.lock_) : nullptr;
    if (lock == nullptr || !PyDict_Check(entries) || !capture_cache_methods(Py_TYPE(entries), Py_TYPE(lock))) {
        PyErr_Clear();
        return;
    }
    // Kept for the life of the process, with the module that holds them.
    origs.ordered_dict = reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(entries)));
    origs.lock_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(lock)));
    // kept_label.cpp remembers a colour's resolution within a call while
    // the colour cache is unchanged.
    if (!track_namespace(colours)) {
        PyErr_Clear();
        return;
    }
    origs.label_colours = colours;
    origs.resolve_colour = resolve;
    origs.label_cache = cache;
}

// The label rows, and whether the package's own label helpers reach the
// module's: false leaves labels on the whole layer.
bool capture_label_helpers(PyObject *module) noexcept {
    if (!capture_optional_rows(label_rows, label_captured, label_row_count)) {
        return false;
    }
    compiled_module = module;  // the module of the set-up, kept for the life of the process
    compiled_type = Py_TYPE(module);
    compiled_name = PyModule_GetNameObject(module);  // kept
    if (compiled_name == nullptr || compiled_module_found() <= 0 ||
        !track_namespace(captured_value("sys", "", "modules"))) {
        return false;
    }
    Ref utils = module_named("qelbo_sdk.visualize.utils");
    PyObject *bound = utils ? PyDict_GetItemWithError(module_dict, names.utils) : nullptr;
    if (bound == nullptr || bound != utils.get()) {
        return false;
    }
    origs.font_class = captured_value("PIL.ImageFont", "", "FreeTypeFont");
    Ref font_module = module_named("PIL.ImageFont");
    origs.layout_class = font_module ? lookup(PyModule_GetDict(font_module.get()), "Layout") : nullptr;
    if (origs.font_class == nullptr || origs.layout_class == nullptr) {
        return false;
    }
    Py_INCREF(origs.layout_class);  // kept for the life of the process
    utils_put_text = captured_value("qelbo_sdk.visualize.utils", "", "put_text");
    utils_module = utils.release();  // kept for the life of the process
    capture_label_caches();
    return utils_put_text != nullptr;
}

// The method table entry of the interpreter's own __import__, to tell it
// from an import hook put in its place.
PyMethodDef *find_builtin_import() noexcept {
    Ref builtins = module_named("builtins");
    PyModuleDef *def = builtins ? PyModule_GetDef(builtins.get()) : nullptr;
    for (PyMethodDef *m = def ? def->m_methods : nullptr; m && m->ml_name; ++m) {
        if (std::strcmp(m->ml_name, "__import__") == 0) {
            return m;
        }
    }
    return nullptr;
}

bool capture_monitoring() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    Ref sys = module_named("sys");
    Ref monitoring(sys ? getattr(sys.get(), names.monitoring) : Ref());
    Ref get_tool(monitoring ? getattr(monitoring.get(), names.get_tool) : Ref());
    monitoring_get_tool = get_tool.release();
    return monitoring_get_tool != nullptr;
#else
    return true;
#endif
}

bool capture_library_modules() noexcept {
    PyObject *globals[] = {names.np, names.cv2, names.Image, names.ImageDraw};
    for (int i = 0; i < 4; ++i) {
        library_modules[i] = Py_XNewRef(PyDict_GetItemWithError(module_dict, globals[i]));
        if (library_modules[i] == nullptr) {
            return false;
        }
    }
    return true;
}

// Whether a profile, trace or monitoring hook is set for this thread.
int hooked() noexcept {
    PyThreadState *state = PyThreadState_Get();
    if (state->c_profilefunc != nullptr || state->c_tracefunc != nullptr) {
        return 1;
    }
    if (monitoring_get_tool == nullptr) {
        return 0;
    }
    for (long tool = 0; tool < 6; ++tool) {
        Ref id = Ref::steal(PyLong_FromLong(tool));
        Ref name(id ? call(monitoring_get_tool, {id.get()}) : Ref());
        if (!name) {
            return -1;
        }
        if (name.get() != Py_None) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

bool watch_capture(PyObject *module) noexcept {
    static_assert(sizeof(rows) > 0 && sizeof(imported_first) > 0 && sizeof(label_rows) > 0);
    enabled = labels_enabled = geometry_enabled = scan_verified = false;
    int verified = verified_pillow();
    if (verified <= 0) {
        return verified == 0;
    }
    for (std::size_t i = 0; i < row_count; ++i) {
        int got = capture_row(rows[i], captured[i]);
        if (got <= 0) {
            return got == 0;
        }
    }
    for (std::size_t i = 0; i < imported_count; ++i) {
        imported_names[i] = nullptr;
        if (release_key(imported_first[i].since) > pillow_key) {
            continue;  // that release's pipeline never imports it
        }
        if ((imported_names[i] = PyUnicode_InternFromString(imported_first[i].module)) == nullptr) {
            return false;
        }
    }
    builtin_import = find_builtin_import();
    if (PyErr_Occurred() || !capture_monitoring()) {
        return false;
    }
    if (!capture_library_modules()) {
        return !PyErr_Occurred();
    }
    enabled = builtin_import != nullptr && capture_originals();
    labels_enabled = enabled && capture_label_helpers(module);
    geometry_enabled = enabled && !PyErr_Occurred() &&
                       capture_optional_rows(geometry_rows, geometry_captured, geometry_row_count) &&
                       (origs.float64 = captured_value("numpy", "", "float64")) != nullptr;
    if (PyErr_Occurred() || (enabled && !track_namespaces())) {
        enabled = labels_enabled = geometry_enabled = false;
        return false;
    }
    return true;
}

int label_watch_unchanged(PyObject *utils, PyObject *put_text) noexcept {
    if (!labels_enabled || utils != utils_module || put_text != utils_put_text) {
        return 0;
    }
    return unless_passed(&label_rows_passed_at, [] {
        int same = optional_rows_unchanged(label_captured, label_row_count);
        return same > 0 ? compiled_module_found() : same;
    });
}

int geometry_watch_unchanged() noexcept {
    if (!geometry_enabled) {
        return 0;
    }
    int same = unless_passed(&geometry_rows_passed_at, [] {
        return optional_rows_unchanged(geometry_captured, geometry_row_count);
    });
    return same > 0 ? watch_unchanged() : same;
}

namespace {

// Everything watch_unchanged() checks but the hooks.
int rows_unchanged() noexcept {
    PyObject *globals[] = {names.np, names.cv2, names.Image, names.ImageDraw};
    for (int i = 0; i < 4; ++i) {
        PyObject *bound = PyDict_GetItemWithError(module_dict, globals[i]);  // borrowed
        if (bound != library_modules[i]) {
            return PyErr_Occurred() ? -1 : 0;
        }
    }
    for (std::size_t i = 0; i < row_count; ++i) {
        int same = row_unchanged(captured[i]);
        if (same <= 0) {
            return same;
        }
    }
    for (PyObject *name : imported_names) {
        if (name == nullptr) {
            continue;
        }
        Ref module = Ref::steal(PyImport_GetModule(name));
        if (!module) {
            return PyErr_Occurred() ? -1 : 0;
        }
    }
    return 1;
}

}  // namespace

int libraries_unchanged() noexcept {
    return enabled ? unless_passed(&rows_passed_at, rows_unchanged) : 0;
}

int watch_unchanged() noexcept {
    int same = libraries_unchanged();
    if (same <= 0) {
        return same;
    }
    int hook = hooked();
    return hook < 0 ? -1 : !hook;
}

const Originals &originals() noexcept { return origs; }

bool scan_behaviour(scan::Behaviour *out) noexcept {
    *out = scan_release;
    return enabled && scan_verified;
}

}  // namespace viz
