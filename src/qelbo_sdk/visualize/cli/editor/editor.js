// The zone editor's page: draws and edits the zones and lines of one regions file on one frame.
//
// The regions are kept as in the file (points in fractions of the frame's width and height,
// "name"/"label", "color", "outline" present only where the region has its own), so that what
// is saved is what was loaded except where the user changed it. Every change pushes a copy of
// the regions on the undo stack first.
"use strict";

(() => {
  const HANDLE_RADIUS = 4.5;      // screen pixels, whatever the zoom
  const HANDLE_RADIUS_SELECTED = 6;
  const HIT_DISTANCE = 8;         // screen pixels within which a point or an edge is hit
  const SNAP_DISTANCE = 6;        // screen pixels within which a placed point goes onto the frame's edge
  // This page's own id: the server stops once every page it has seen is gone, not when one tab of two closes.
  const PAGE_ID = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");
  const ALIVE_EVERY = 10000;      // ms between signs of life (the server waits far longer for one)
  const PREVIEW_DELAY = 200;      // ms after the last change before a preview is asked for
  const UNDO_LIMIT = 500;
  const MAX_SCALE = 64;
  const LINE_THICKNESS = 2;       // the command's defaults, for the approximate drawing
  const LABEL_SIZE = 20;          // until the server says which options it draws with

  const $ = (id) => document.getElementById(id);
  const canvas = $("canvas");
  const ctx = canvas.getContext("2d");
  const stage = $("stage");
  const frameImage = $("frame-image");
  let previewImage = $("preview-image");  // replaced by each preview once it is decoded

  const ed = {
    W: 1, H: 1,
    defaults: { fill: "#00c8005a", outline: null, line: "#00c800ff", label: "#ffffffff" },
    showLabels: true,
    lineThickness: LINE_THICKNESS,
    labelSize: LABEL_SIZE,
    rois: "",
    doc: { polygons: [], lines: [] },
    undo: [], redo: [],
    editKey: null,              // consecutive edits of one field share one undo step
    saved: null,                // the regions as last saved or loaded, as sent
    savedTo: "",                // the file of the last save this session
    mode: "select",
    pending: [],                // points of the zone or line being drawn
    sel: null,                  // {kind: "polygon" | "line", index, vertex: number | null}
    view: { scale: 1, tx: 0, ty: 0, fitted: true },
    cursor: null,               // last pointer position on the canvas, screen pixels
    hover: null,
    drag: null,
    spaceHeld: false,
    preview: false, previewSeq: 0, previewTimer: 0, previewUrl: null, previewReady: false,
    loaded: false, stopped: false, saving: false, reportedDirty: false,
  };

  // ---- numbers and colours

  const round6 = (v) => Math.round(v * 1e6) / 1e6 + 0;  // + 0: no -0 in the file
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  function parseColor(text) {
    const m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(text || "");
    if (!m) return { r: 128, g: 128, b: 128, a: 255 };
    const n = parseInt(m[1], 16);
    return { r: n >> 16, g: (n >> 8) & 255, b: n & 255, a: m[2] ? parseInt(m[2], 16) : 255 };
  }
  const hex2 = (v) => v.toString(16).padStart(2, "0");
  const colorText = (c) => "#" + hex2(c.r) + hex2(c.g) + hex2(c.b) + hex2(c.a);
  const cssColor = (text) => {
    const c = parseColor(text);
    return `rgba(${c.r}, ${c.g}, ${c.b}, ${(c.a / 255).toFixed(3)})`;
  };
  const opaque = (text) => colorText({ ...parseColor(text), a: 255 });

  const fillOf = (p) => p.color ?? ed.defaults.fill;
  const outlineOf = (p) => p.outline ?? ed.defaults.outline ?? opaque(fillOf(p));
  const lineColorOf = (l) => l.color ?? ed.defaults.line;
  const baseName = (path) => String(path || "").split(/[\\/]/).pop();
  const regionList = (kind) => (kind === "polygon" ? ed.doc.polygons : ed.doc.lines);
  const regionOf = (sel) => (sel ? regionList(sel.kind)[sel.index] : null);
  const labelOf = (kind, item, index) => (kind === "polygon" ? (item.name ?? "") : (item.label ?? `line_${index + 1}`));

  // ---- view: fractions <-> screen pixels of the canvas

  const toScreen = (p) => [ed.view.tx + p[0] * ed.W * ed.view.scale, ed.view.ty + p[1] * ed.H * ed.view.scale];
  const toFraction = (sx, sy) => [(sx - ed.view.tx) / ed.view.scale / ed.W, (sy - ed.view.ty) / ed.view.scale / ed.H];

  // A point placed by a click or a drag, kept on the frame: outside it, or near an edge, it goes onto the edge
  // (a corner of the frame is then easy to hit; zoom in to place a point just inside an edge).
  function ontoFrame(f) {
    const snap = (v, size) => (v * size < SNAP_DISTANCE ? 0 : (1 - v) * size < SNAP_DISTANCE ? 1 : v);
    return [snap(f[0], ed.W * ed.view.scale), snap(f[1], ed.H * ed.view.scale)];
  }

  function canvasSize() {
    const r = stage.getBoundingClientRect();
    return [Math.max(1, r.width), Math.max(1, r.height)];
  }

  // Room left around the fitted frame: more at the top, where the hint is.
  const PAD = 16, PAD_TOP = 44;

  function fitScale() {
    const [cw, ch] = canvasSize();
    return Math.max(1e-3, Math.min((cw - 2 * PAD) / ed.W, (ch - PAD - PAD_TOP) / ed.H));
  }

  function fit() {
    const [cw, ch] = canvasSize();
    const s = fitScale();
    ed.view = { scale: s, tx: (cw - ed.W * s) / 2, ty: PAD_TOP + (ch - PAD - PAD_TOP - ed.H * s) / 2, fitted: true };
    draw();
  }

  function zoomAt(factor, sx, sy) {
    const v = ed.view;
    const scale = clamp(v.scale * factor, Math.min(fitScale(), 1) / 4, MAX_SCALE);
    const k = scale / v.scale;
    ed.view = { scale, tx: sx - (sx - v.tx) * k, ty: sy - (sy - v.ty) * k, fitted: false };
    draw();
  }

  function zoomCentre(factor) {
    const [cw, ch] = canvasSize();
    zoomAt(factor, cw / 2, ch / 2);
  }

  function resize() {
    const [cw, ch] = canvasSize();
    const dpr = window.devicePixelRatio || 1;
    canvas.width = Math.round(cw * dpr);
    canvas.height = Math.round(ch * dpr);
    if (ed.view.fitted) fit(); else draw();
  }

  // ---- drawing

  function pathOf(points, close) {
    ctx.beginPath();
    points.forEach((p, i) => {
      const [x, y] = toScreen(p);
      if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    });
    if (close) ctx.closePath();
  }

  function drawLabel(text, at, color) {
    if (!text || !ed.showLabels) return;
    const size = clamp(ed.labelSize * ed.view.scale, 9, 64);
    ctx.font = `${size}px system-ui, "DejaVu Sans", sans-serif`;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.lineWidth = Math.max(2, size / 6);
    ctx.strokeStyle = "rgba(0, 0, 0, 0.55)";
    ctx.strokeText(text, at[0], at[1]);
    ctx.fillStyle = color;
    ctx.fillText(text, at[0], at[1]);
  }

  function centroid(points) {
    let x = 0, y = 0;
    for (const p of points) { const s = toScreen(p); x += s[0]; y += s[1]; }
    return [x / points.length, y / points.length];
  }

  function drawRegions() {
    const scale = ed.view.scale;
    const labelColor = cssColor(ed.defaults.label);
    ed.doc.polygons.forEach((p) => {
      pathOf(p.points, true);
      ctx.fillStyle = cssColor(fillOf(p));
      ctx.fill();
      ctx.lineWidth = Math.max(1, scale);
      ctx.strokeStyle = cssColor(outlineOf(p));
      ctx.stroke();
    });
    ed.doc.polygons.forEach((p) => drawLabel(p.name ?? "", centroid(p.points), labelColor));
    ed.doc.lines.forEach((l, i) => {
      pathOf(l.points, false);
      ctx.lineWidth = Math.max(1, ed.lineThickness * scale);
      ctx.lineCap = "round";
      ctx.strokeStyle = cssColor(lineColorOf(l));
      ctx.stroke();
      const [a, b] = [toScreen(l.points[0]), toScreen(l.points[1])];
      drawLabel(labelOf("line", l, i), [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2 - 12], labelColor);
    });
  }

  function handle(p, radius, fill) {
    const [x, y] = toScreen(p);
    ctx.beginPath();
    ctx.arc(x, y, radius, 0, 2 * Math.PI);
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = "#0b1320";
    ctx.stroke();
  }

  function drawHandles() {
    const selected = regionOf(ed.sel);
    const hover = ed.hover;
    for (const kind of ["polygon", "line"]) {
      regionList(kind).forEach((item, index) => {
        if (item === selected) return;
        const hot = hover && hover.kind === kind && hover.index === index;
        item.points.forEach((p, v) => {
          const over = hot && hover.type === "vertex" && hover.vertex === v;
          handle(p, over ? HANDLE_RADIUS_SELECTED : HANDLE_RADIUS - 1, over ? "#ffffff" : "rgba(255, 255, 255, 0.7)");
        });
      });
    }
    if (selected) {
      const close = ed.sel.kind === "polygon";
      pathOf(selected.points, close);
      ctx.lineWidth = 2;
      ctx.setLineDash([6, 4]);
      ctx.strokeStyle = "#4f9dff";
      ctx.stroke();
      ctx.setLineDash([]);
      selected.points.forEach((p, v) => {
        const chosen = ed.sel.vertex === v;
        handle(p, chosen ? HANDLE_RADIUS_SELECTED + 1 : HANDLE_RADIUS_SELECTED, chosen ? "#ffcc66" : "#4f9dff");
      });
    }
    if (hover && hover.type === "edge" && !ed.drag) {
      const item = regionList(hover.kind)[hover.index];
      if (item) handle(hover.at, HANDLE_RADIUS, "rgba(79, 157, 255, 0.6)");
    }
  }

  function drawPending() {
    if (!ed.pending.length) return;
    const points = ed.cursor ? [...ed.pending, ontoFrame(toFraction(...ed.cursor))] : ed.pending;
    pathOf(points, false);
    ctx.lineWidth = 2;
    ctx.strokeStyle = "#ffcc66";
    ctx.setLineDash([5, 4]);
    ctx.stroke();
    ctx.setLineDash([]);
    if (ed.mode === "zone" && ed.pending.length >= 2) {
      pathOf(points, true);
      ctx.fillStyle = "rgba(255, 204, 102, 0.15)";
      ctx.fill();
    }
    const closing = ed.mode === "zone" && nearFirstPending();
    ed.pending.forEach((p, i) => handle(p, i === 0 && closing ? HANDLE_RADIUS_SELECTED + 2 : HANDLE_RADIUS_SELECTED,
      i === 0 ? "#ffffff" : "#ffcc66"));
  }

  function draw() {
    const dpr = canvas.width / Math.max(1, canvasSize()[0]);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const [cw, ch] = canvasSize();
    ctx.clearRect(0, 0, cw, ch);
    const v = ed.view;
    const w = ed.W * v.scale, h = ed.H * v.scale;
    canvas.dataset.frame = `${v.tx} ${v.ty} ${w} ${h}`;
    $("zoom-level").textContent = `${Math.round(v.scale * 100)}%`;
    if (!ed.loaded) return;
    const background = ed.preview && ed.previewReady ? previewImage : frameImage;
    ctx.imageSmoothingEnabled = v.scale < 2;
    if (background.complete && background.naturalWidth) ctx.drawImage(background, v.tx, v.ty, w, h);
    ctx.lineWidth = 1;
    ctx.strokeStyle = "#363b45";
    ctx.strokeRect(v.tx - 0.5, v.ty - 0.5, w + 1, h + 1);
    if (background !== previewImage) drawRegions();  // the preview draws them itself
    drawHandles();
    drawPending();
  }

  // ---- hit testing, in screen pixels

  function segmentDistance(p, a, b) {
    const dx = b[0] - a[0], dy = b[1] - a[1];
    const len2 = dx * dx + dy * dy;
    const t = len2 ? clamp(((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len2, 0, 1) : 0;
    return [Math.hypot(p[0] - a[0] - t * dx, p[1] - a[1] - t * dy), t];
  }

  function inside(p, points) {
    let hit = false;
    for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
      const [xi, yi] = toScreen(points[i]), [xj, yj] = toScreen(points[j]);
      if ((yi > p[1]) !== (yj > p[1]) && p[0] < ((xj - xi) * (p[1] - yi)) / (yj - yi) + xi) hit = !hit;
    }
    return hit;
  }

  // The regions from the top down: the selected one, then lines (drawn last), then zones, later ones first.
  function topDown() {
    const order = [];
    for (let i = ed.doc.lines.length - 1; i >= 0; i--) order.push({ kind: "line", index: i });
    for (let i = ed.doc.polygons.length - 1; i >= 0; i--) order.push({ kind: "polygon", index: i });
    if (ed.sel) {
      const k = order.findIndex((r) => r.kind === ed.sel.kind && r.index === ed.sel.index);
      if (k > 0) order.unshift(order.splice(k, 1)[0]);
    }
    return order;
  }

  function hitTest(s) {
    const order = topDown();
    for (const r of order) {
      const pts = regionList(r.kind)[r.index].points;
      for (let v = 0; v < pts.length; v++) {
        const q = toScreen(pts[v]);
        if (Math.hypot(q[0] - s[0], q[1] - s[1]) <= HIT_DISTANCE) return { ...r, type: "vertex", vertex: v };
      }
    }
    for (const r of order) {
      const pts = regionList(r.kind)[r.index].points;
      const edges = r.kind === "polygon" ? pts.length : 1;
      for (let e = 0; e < edges; e++) {
        const a = toScreen(pts[e]), b = toScreen(pts[(e + 1) % pts.length]);
        const [d] = segmentDistance(s, a, b);
        if (d <= HIT_DISTANCE / 1.5) {
          if (r.kind === "line") return { ...r, type: "body" };
          return { ...r, type: "edge", edge: e, at: toFraction(s[0], s[1]) };
        }
      }
    }
    for (const r of order) {
      if (r.kind === "polygon" && inside(s, regionList(r.kind)[r.index].points)) return { ...r, type: "body" };
    }
    return null;
  }

  function nearFirstPending() {
    if (ed.pending.length < 3 || !ed.cursor) return false;
    const q = toScreen(ed.pending[0]);
    return Math.hypot(q[0] - ed.cursor[0], q[1] - ed.cursor[1]) <= HIT_DISTANCE;
  }

  // ---- undo, redo and changes

  const snapshot = () => ({ doc: JSON.stringify(ed.doc), sel: ed.sel ? { ...ed.sel } : null });

  function pushUndo() {
    ed.undo.push(snapshot());
    if (ed.undo.length > UNDO_LIMIT) ed.undo.shift();
    ed.redo = [];
    ed.editKey = null;
  }

  function beginEdit(key) {
    if (ed.editKey !== key) {
      pushUndo();
      ed.editKey = key;
    }
  }

  function restore(from, to) {
    if (!from.length) return;
    to.push(snapshot());
    const s = from.pop();
    ed.drag = null;  // a drag under way ends here: its region may be gone
    ed.doc = JSON.parse(s.doc);
    ed.sel = s.sel && regionList(s.sel.kind)[s.sel.index] ? s.sel : null;
    ed.editKey = null;
    changed(true);
  }

  const undo = () => {
    if (ed.pending.length) { ed.pending.pop(); updateHint(); draw(); return; }
    restore(ed.undo, ed.redo);
  };
  const redo = () => restore(ed.redo, ed.undo);

  function payload() {
    const pick = (item, keys) => {
      const out = {};
      for (const k of keys) if (item[k] !== undefined) out[k] = item[k];
      return out;
    };
    return {
      units: "fraction",
      polygons: ed.doc.polygons.map((p) => pick(p, ["name", "points", "color", "outline"])),
      lines: ed.doc.lines.map((l) => pick(l, ["label", "points", "color"])),
    };
  }

  const isDirty = () => ed.saved !== null && JSON.stringify(payload()) !== ed.saved;

  // Tells the server this page is open, and whether it holds unsaved changes (for what the command says at
  // the end).
  function sayAlive() {
    ed.reportedDirty = isDirty();
    post("alive", JSON.stringify({ page: PAGE_ID, changed: ed.reportedDirty })).catch(() => {});
  }

  function updateDirty() {
    const dirty = isDirty();
    if (ed.loaded && dirty !== ed.reportedDirty) sayAlive();
    $("dirty").hidden = !dirty;
    $("save").classList.toggle("primary", dirty);
    document.title = `${dirty ? "* " : ""}${baseName(ed.rois) || "regions"} \u2014 qelbo-viz-roi editor`;
    $("undo").disabled = !ed.undo.length && !ed.pending.length;
    $("redo").disabled = !ed.redo.length;
  }

  // After any change of the regions: the list (rebuilt when regions came, went or moved), the canvas, the preview.
  function changed(structure) {
    setStatus("", "");  // what it said was about the regions before this change
    if (structure) renderList(); else refreshList();
    updateDirty();
    updateHint();
    draw();
    schedulePreview();
  }

  // ---- making and editing regions

  function setMode(mode) {
    ed.mode = mode;
    ed.pending = [];
    for (const m of ["select", "zone", "line"]) {
      $(`mode-${m}`).classList.toggle("active", m === mode);
      $(`mode-${m}`).setAttribute("aria-pressed", String(m === mode));
    }
    canvas.classList.toggle("mode-select", mode === "select");
    updateHint();
    updateDirty();
    draw();
  }

  function addPending(s) {
    const last = ed.pending[ed.pending.length - 1];
    if (last) {
      const q = toScreen(last);
      if (Math.hypot(q[0] - s[0], q[1] - s[1]) < 2) return;  // a double click: one point, not two
    }
    ed.pending.push(ontoFrame(toFraction(s[0], s[1]).map(round6)));
    if (ed.mode === "line" && ed.pending.length === 2) finishPending();
    updateHint();
    updateDirty();
    draw();
  }

  function finishPending() {
    if (ed.mode === "zone" && ed.pending.length < 3) {
      setStatus("A zone needs at least 3 points.", "error");
      return;
    }
    pushUndo();
    const kind = ed.mode === "zone" ? "polygon" : "line";
    regionList(kind).push({ points: ed.pending });
    ed.pending = [];
    ed.sel = { kind, index: regionList(kind).length - 1, vertex: null };
    setMode("select");
    changed(true);
    const item = listItem(ed.sel);
    if (item) item.scrollIntoView({ block: "nearest" });
    setStatus(`${kind === "polygon" ? "Zone" : "Line"} added: press Enter to type its name, or Save to keep it.`, "");
  }

  function select(sel, fromList) {
    ed.sel = sel;
    for (const li of document.querySelectorAll("li.region")) li.classList.remove("selected");
    const li = listItem(sel);
    if (li) {
      li.classList.add("selected");
      if (!fromList) li.scrollIntoView({ block: "nearest" });
    }
    updateHint();
    draw();
  }

  function deleteSelection() {
    const sel = ed.sel;
    const item = regionOf(sel);
    if (!item) return;
    if (sel.vertex !== null) {
      if (sel.kind === "line") { setStatus("A line's ends cannot be deleted; delete the line instead.", "error"); return; }
      if (item.points.length <= 3) { setStatus("A zone keeps at least 3 points.", "error"); return; }
      pushUndo();
      item.points.splice(sel.vertex, 1);
      ed.sel = { ...sel, vertex: null };
      changed(true);
      return;
    }
    deleteRegion(sel.kind, sel.index);
  }

  function deleteRegion(kind, index) {
    pushUndo();
    regionList(kind).splice(index, 1);
    if (ed.sel && ed.sel.kind === kind) {
      if (ed.sel.index === index) ed.sel = null;
      else if (ed.sel.index > index) ed.sel = { ...ed.sel, index: ed.sel.index - 1 };
    }
    changed(true);
  }

  function moveRegion(kind, index, step) {
    const list = regionList(kind);
    const to = index + step;
    if (to < 0 || to >= list.length) return;
    pushUndo();
    [list[index], list[to]] = [list[to], list[index]];
    ed.sel = { kind, index: to, vertex: null };
    changed(true);
  }

  function nudge(dx, dy) {
    const item = regionOf(ed.sel);
    if (!item) return;
    beginEdit(`nudge:${ed.sel.kind}:${ed.sel.index}:${ed.sel.vertex}`);
    const move = (p) => [round6(p[0] + dx / ed.W), round6(p[1] + dy / ed.H)];
    if (ed.sel.vertex !== null) item.points[ed.sel.vertex] = move(item.points[ed.sel.vertex]);
    else item.points = item.points.map(move);
    const key = ed.editKey;
    changed(false);
    ed.editKey = key;
  }

  // ---- pointer

  const eventPoint = (e) => {
    const r = canvas.getBoundingClientRect();
    return [e.clientX - r.left, e.clientY - r.top];
  };

  function onPointerDown(e) {
    if (ed.stopped || !ed.loaded) return;
    canvas.focus({ preventScroll: true });
    const s = eventPoint(e);
    ed.cursor = s;
    if (e.button === 1 || e.button === 2 || (e.button === 0 && ed.spaceHeld)) {
      e.preventDefault();
      ed.drag = { type: "pan", start: s, tx: ed.view.tx, ty: ed.view.ty };
      canvas.classList.add("panning");
      canvas.setPointerCapture(e.pointerId);
      return;
    }
    if (e.button !== 0) return;
    if (ed.mode === "zone" && nearFirstPending()) { finishPending(); return; }
    if (ed.mode === "zone" || ed.mode === "line") { addPending(s); return; }
    const hit = hitTest(s);
    if (!hit) {
      if (!ed.sel) setStatus("Nothing to select here: Z draws a zone, L a line.", "");
      select(null);
      return;
    }
    const item = regionList(hit.kind)[hit.index];
    select({ kind: hit.kind, index: hit.index, vertex: hit.type === "vertex" ? hit.vertex : null });
    ed.drag = { type: hit.type, hit, start: s, startFrac: toFraction(s[0], s[1]),
                points: item.points.map((p) => p.slice()), moved: false };
    canvas.setPointerCapture(e.pointerId);
  }

  function onPointerMove(e) {
    const s = eventPoint(e);
    ed.cursor = s;
    showCursor(s);
    const d = ed.drag;
    if (d && d.type === "pan") {
      ed.view = { ...ed.view, tx: d.tx + s[0] - d.start[0], ty: d.ty + s[1] - d.start[1], fitted: false };
      draw();
      return;
    }
    if (d) {
      if (!d.moved && Math.hypot(s[0] - d.start[0], s[1] - d.start[1]) < 1) return;
      const item = regionList(d.hit.kind)[d.hit.index];
      if (!item) { ed.drag = null; return; }
      if (!d.moved) {
        pushUndo();
        d.moved = true;
        if (d.type === "edge") {
          // The new point goes where the edge was grabbed, between the edge's two ends.
          item.points.splice(d.hit.edge + 1, 0, d.hit.at.map(round6));
          d.points = item.points.map((p) => p.slice());
          d.type = "vertex";
          d.hit = { ...d.hit, type: "vertex", vertex: d.hit.edge + 1 };
          ed.sel = { kind: d.hit.kind, index: d.hit.index, vertex: d.hit.vertex };
        }
      }
      const f = toFraction(s[0], s[1]);
      const dx = f[0] - d.startFrac[0], dy = f[1] - d.startFrac[1];
      const moved = (p) => [round6(p[0] + dx), round6(p[1] + dy)];
      if (d.type === "vertex") {
        item.points = d.points.map((p) => p.slice());
        item.points[d.hit.vertex] = ontoFrame(moved(d.points[d.hit.vertex]));
        showFraction(item.points[d.hit.vertex]);  // where the point is, not the pointer
      } else {
        item.points = d.points.map(moved);
      }
      draw();
      return;
    }
    const before = ed.hover;
    ed.hover = ed.mode === "select" && ed.loaded ? hitTest(s) : null;
    canvas.classList.toggle("over-handle", !!ed.hover && ed.hover.type === "vertex");
    canvas.classList.toggle("over-edge", !!ed.hover && ed.hover.type === "edge");
    canvas.classList.toggle("over-region", !!ed.hover && ed.hover.type === "body");
    if (ed.pending.length || before || ed.hover) draw();
  }

  function onPointerUp(e) {
    const d = ed.drag;
    ed.drag = null;
    canvas.classList.remove("panning");
    if (canvas.hasPointerCapture(e.pointerId)) canvas.releasePointerCapture(e.pointerId);
    if (d && d.type !== "pan" && d.moved) changed(true);
  }

  function showCursor(s) {
    if (!ed.loaded) return;
    showFraction(toFraction(s[0], s[1]));
  }

  function showFraction(f) {
    $("cursor").textContent = `x ${f[0].toFixed(4)}  y ${f[1].toFixed(4)}  (${Math.floor(f[0] * ed.W)}, ${Math.floor(f[1] * ed.H)} px)`;
  }

  function onWheel(e) {
    e.preventDefault();
    const unit = e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? 400 : 1;
    zoomAt(Math.exp(-e.deltaY * unit * 0.0015), ...eventPoint(e));
  }

  // ---- keyboard

  const isTyping = (t) => t && (t.isContentEditable || t.tagName === "TEXTAREA" ||
    (t.tagName === "INPUT" && !["button", "checkbox", "color", "range", "radio"].includes(t.type)));

  function onKeyDown(e) {
    if (ed.stopped || !ed.loaded) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (mod && key === "s") { e.preventDefault(); save(); return; }
    if (isTyping(e.target)) {
      if (e.key === "Escape" || e.key === "Enter") { e.preventDefault(); canvas.focus({ preventScroll: true }); }
      return;
    }
    if (mod) {
      if (key === "z" && !e.shiftKey) { e.preventDefault(); undo(); }
      else if ((key === "z" && e.shiftKey) || key === "y") { e.preventDefault(); redo(); }
      return;
    }
    if (e.altKey) return;
    const tag = e.target && e.target.tagName;
    if (tag === "INPUT" || tag === "SELECT") return;  // a slider's arrows, a colour's keys
    if (tag === "BUTTON" && (e.key === "Enter" || e.key === " ")) return;  // the button's own keys
    const step = e.shiftKey ? 10 : 1;
    switch (key) {
      case " ": e.preventDefault(); ed.spaceHeld = true; break;
      case "Escape":
        if (ed.pending.length) { ed.pending = []; updateHint(); updateDirty(); draw(); }
        else if (ed.mode !== "select") setMode("select");
        else select(null);
        break;
      case "Enter":
        e.preventDefault();
        if (ed.pending.length) finishPending();
        else if (ed.sel) { const li = listItem(ed.sel); if (li) li.querySelector(".region-name").focus(); }
        break;
      case "Delete": case "Backspace":
        e.preventDefault();
        if (ed.pending.length) { ed.pending.pop(); updateHint(); updateDirty(); draw(); }
        else deleteSelection();
        break;
      case "ArrowLeft": e.preventDefault(); nudge(-step, 0); break;
      case "ArrowRight": e.preventDefault(); nudge(step, 0); break;
      case "ArrowUp": e.preventDefault(); nudge(0, -step); break;
      case "ArrowDown": e.preventDefault(); nudge(0, step); break;
      case "v": setMode("select"); break;
      case "z": setMode("zone"); break;
      case "l": setMode("line"); break;
      case "p": togglePreview(); break;
      case "+": case "=": zoomCentre(1.25); break;
      case "-": case "_": zoomCentre(0.8); break;
      case "0": fit(); break;
      default: return;
    }
  }

  function onKeyUp(e) {
    if (e.key === " ") ed.spaceHeld = false;
  }

  function updateHint() {
    const n = ed.pending.length;
    let text;
    if (ed.mode === "zone") {
      text = n === 0
        ? "Click to add the points of a zone; click the first point or press Enter to close it; Esc cancels."
        : `${n} point${n === 1 ? "" : "s"}: click the first point or press Enter to close the zone` +
          `${n < 3 ? " (3 points or more)" : ""}; Backspace removes the last point; Esc cancels.`;
    } else if (ed.mode === "line") {
      text = n === 0 ? "Click the two ends of a line; Esc cancels." : "Click the other end of the line; Esc cancels.";
    } else if (ed.sel) {
      text = ed.sel.vertex !== null
        ? "Drag the point to move it; arrows nudge it one pixel (Shift: 10); Delete removes it; Esc deselects."
        : "Drag a point to move it, an edge to add a point, the inside to move it all; Enter names it; " +
          "Delete removes it; Esc deselects.";
    } else {
      text = "Click a zone or line to select it; Z draws a zone, L a line. " +
        "Wheel zooms; drag with the right or middle button, or with Space held, to pan.";
    }
    if (ed.preview) text = `Preview: the frame as the command draws it (P turns it off). ${text}`;
    $("hint").textContent = text;
  }

  // ---- the list of regions

  const listItem = (sel) => (sel ? document.querySelector(
    `li.region[data-kind="${sel.kind}"][data-index="${sel.index}"]`) : null);

  const opacityText = (a) => `${Math.round((a / 255) * 100)}%`;

  function colorField(label, kind, index, key, fallback) {
    const node = $("color-template").content.firstElementChild.cloneNode(true);
    node.dataset.key = key;
    node.classList.add(`color-${kind === "line" ? "line" : key === "color" ? "fill" : "outline"}`);
    node.querySelector(".color-label").textContent = label;
    const rgb = node.querySelector(".color-rgb");
    const alpha = node.querySelector(".color-alpha");
    const value = node.querySelector(".color-alpha-value");
    const reset = node.querySelector(".color-default");
    const show = () => {
      const item = regionList(kind)[index];
      const own = item[key] !== undefined;
      const c = parseColor(own ? item[key] : fallback(item));
      rgb.value = "#" + hex2(c.r) + hex2(c.g) + hex2(c.b);
      alpha.value = String(c.a);
      value.textContent = opacityText(c.a);
      alpha.title = `opacity ${opacityText(c.a)} (alpha ${c.a} of 255)`;
      node.classList.toggle("is-default", !own);
      reset.disabled = !own;
      reset.textContent = own ? "default" : "(default)";
    };
    const edit = () => {
      beginEdit(`color:${kind}:${index}:${key}`);
      const c = parseColor(rgb.value);
      c.a = clamp(parseInt(alpha.value, 10) || 0, 0, 255);
      regionList(kind)[index][key] = colorText(c);
      const editKey = ed.editKey;
      changed(false);
      ed.editKey = editKey;
    };
    rgb.addEventListener("input", edit);
    alpha.addEventListener("input", edit);
    rgb.addEventListener("change", () => { ed.editKey = null; });
    alpha.addEventListener("change", () => { ed.editKey = null; });
    reset.addEventListener("click", () => {
      pushUndo();
      delete regionList(kind)[index][key];
      changed(true);
    });
    node.refresh = show;
    show();
    return node;
  }

  function renderList() {
    for (const kind of ["polygon", "line"]) {
      const list = $(kind === "polygon" ? "zone-list" : "line-list");
      list.replaceChildren();
      regionList(kind).forEach((item, index) => {
        const li = $("region-template").content.firstElementChild.cloneNode(true);
        li.dataset.kind = kind;
        li.dataset.index = String(index);
        const name = li.querySelector(".region-name");
        const key = kind === "polygon" ? "name" : "label";
        name.value = item[key] ?? "";
        name.placeholder = kind === "polygon" ? "name (none)" : `label (line_${index + 1})`;
        name.setAttribute("aria-label", kind === "polygon" ? `name of zone ${index + 1}` : `label of line ${index + 1}`);
        name.addEventListener("focus", () => select({ kind, index, vertex: null }, true));
        name.addEventListener("input", () => {
          beginEdit(`${key}:${kind}:${index}`);
          if (name.value === "") delete item[key]; else item[key] = name.value;
          const editKey = ed.editKey;
          changed(false);
          ed.editKey = editKey;
        });
        name.addEventListener("change", () => { ed.editKey = null; });
        const colors = li.querySelector(".region-colors");
        if (kind === "polygon") {
          colors.append(colorField("fill", kind, index, "color", () => ed.defaults.fill));
          colors.append(colorField("outline", kind, index, "outline", (p) => ed.defaults.outline ?? opaque(fillOf(p))));
        } else {
          colors.append(colorField("colour", kind, index, "color", () => ed.defaults.line));
        }
        const up = li.querySelector(".move-up"), down = li.querySelector(".move-down");
        up.disabled = index === 0;
        down.disabled = index === regionList(kind).length - 1;
        up.addEventListener("click", () => moveRegion(kind, index, -1));
        down.addEventListener("click", () => moveRegion(kind, index, 1));
        li.querySelector(".delete").addEventListener("click", () => deleteRegion(kind, index));
        li.addEventListener("click", (e) => {
          if (e.target.closest("input, button")) return;
          select({ kind, index, vertex: null }, true);
        });
        if (ed.sel && ed.sel.kind === kind && ed.sel.index === index) li.classList.add("selected");
        list.append(li);
      });
    }
    const zones = ed.doc.polygons.length, lines = ed.doc.lines.length;
    $("zone-count").textContent = String(zones);
    $("line-count").textContent = String(lines);
    $("zone-empty").hidden = zones > 0;
    $("line-empty").hidden = lines > 0;
    refreshList();
  }

  // The values shown in the list, without rebuilding it (so a field being typed in keeps its focus).
  function refreshList() {
    for (const li of document.querySelectorAll("li.region")) {
      const kind = li.dataset.kind, index = Number(li.dataset.index);
      const item = regionList(kind)[index];
      if (!item) continue;
      const swatch = li.querySelector(".region-swatch");
      if (kind === "polygon") {
        swatch.style.background = cssColor(fillOf(item));
        swatch.style.borderColor = cssColor(outlineOf(item));
      } else {
        swatch.style.background = cssColor(lineColorOf(item));
        swatch.style.borderColor = "transparent";
      }
      const n = item.points.length;
      li.querySelector(".region-points").textContent = kind === "polygon" ? `${n} points` : "";
      for (const field of li.querySelectorAll(".color-field")) field.refresh();
    }
  }

  // ---- talking to the server

  function setStatus(text, kind) {
    const status = $("status");
    status.textContent = text;
    status.title = text;
    status.className = kind || "";
  }

  async function errorText(response) {
    try {
      const body = await response.json();
      if (body && body.error) return body.error;
    } catch (_) { /* not JSON */ }
    return `HTTP ${response.status}`;
  }

  const post = (name, body) => fetch(name, {
    method: "POST", headers: { "Content-Type": "application/json" }, body, cache: "no-store",
  });

  function setPreviewState(state, text) {
    const el = $("preview-state");
    el.dataset.state = state;
    el.textContent = text;
  }

  function togglePreview() {
    ed.preview = !ed.preview;
    $("preview-toggle").setAttribute("aria-pressed", String(ed.preview));
    updateHint();
    if (ed.preview) {
      schedulePreview(0);
    } else {
      clearTimeout(ed.previewTimer);
      ed.previewSeq++;  // a preview still on its way is not shown
      ed.previewReady = false;
      setPreviewState("off", "");
    }
    draw();
  }

  function schedulePreview(delay = PREVIEW_DELAY) {
    if (!ed.preview || ed.stopped) return;
    clearTimeout(ed.previewTimer);
    ed.previewSeq++;
    setPreviewState("updating", "updating\u2026");
    ed.previewTimer = setTimeout(requestPreview, delay);
  }

  async function requestPreview() {
    const seq = ++ed.previewSeq;
    try {
      const response = await post("preview", JSON.stringify(payload()));
      if (seq !== ed.previewSeq) return;
      if (!response.ok) {
        const text = await errorText(response);
        if (seq !== ed.previewSeq) return;
        setPreviewState("error", "preview failed");
        setStatus(`Preview: ${text}`, "error");
        return;
      }
      const url = URL.createObjectURL(await response.blob());
      // Decoded apart from the image shown, so that the last preview stays on the frame meanwhile; a preview
      // overtaken by a newer one gives its memory back.
      const image = new Image();
      image.id = "preview-image";
      image.alt = "";
      image.hidden = true;
      image.src = url;
      try {
        await image.decode();
      } catch (err) {
        URL.revokeObjectURL(url);
        throw err;
      }
      if (seq !== ed.previewSeq) { URL.revokeObjectURL(url); return; }
      previewImage.replaceWith(image);
      previewImage = image;
      if (ed.previewUrl) URL.revokeObjectURL(ed.previewUrl);
      ed.previewUrl = url;
      ed.previewReady = true;
      setPreviewState("ready", "");
      draw();
    } catch (err) {
      if (seq !== ed.previewSeq) return;
      setPreviewState("error", "preview failed");
      setStatus(`Preview: ${err.message || err}`, "error");
    }
  }

  async function save() {
    if (ed.stopped || ed.saving) return;
    const body = JSON.stringify(payload());
    ed.saving = true;
    setStatus("saving\u2026", "");
    try {
      const response = await post("save", body);
      if (!response.ok) { setStatus(`Not saved: ${await errorText(response)}`, "error"); return; }
      const result = await response.json();
      ed.saved = body;
      ed.savedTo = result.saved;
      $("info-rois").textContent = baseName(ed.rois);
      const z = result.zones, l = result.lines;
      setStatus(`saved to ${baseName(result.saved)} (${z} zone${z === 1 ? "" : "s"}, ${l} line${l === 1 ? "" : "s"})`, "ok");
      $("status").title = result.saved;
    } catch (err) {
      setStatus(`Not saved: ${err.message || err}`, "error");
    } finally {
      ed.saving = false;
      updateDirty();
    }
  }

  async function done() {
    if (ed.stopped) return;
    const unsaved = isDirty();
    if (unsaved && !window.confirm("The regions have unsaved changes. Stop the editor without saving them?")) return;
    let detail = !ed.savedTo ? "Nothing was saved." : `The regions are saved in ${ed.savedTo}` +
      `${unsaved ? "; the changes after the last save were not saved." : "."}`;
    try {
      const response = await post("done", JSON.stringify({ page: PAGE_ID, changed: isDirty() }));
      if (!response.ok) detail = `${detail} The server answered: ${await errorText(response)}`;
    } catch (err) {
      detail = `${detail} The server could not be reached (${err.message || err}); it may have stopped already.`;
    }
    ed.stopped = true;
    clearTimeout(ed.previewTimer);
    $("stopped-detail").textContent = detail;
    $("stopped").hidden = false;
    document.title = "stopped \u2014 qelbo-viz-roi editor";
  }

  function showNotes(notes) {
    const list = $("notes");
    for (const text of notes || []) {
      const li = document.createElement("li");
      const span = document.createElement("span");
      span.textContent = text;
      const close = document.createElement("button");
      close.type = "button";
      close.textContent = "\u00d7";
      close.title = "Dismiss";
      close.addEventListener("click", () => li.remove());
      li.append(span, close);
      list.append(li);
    }
  }

  function loadImage(img, src) {
    return new Promise((resolve, reject) => {
      img.onload = () => resolve();
      img.onerror = () => reject(new Error(`cannot load ${src}`));
      img.src = src;
    });
  }

  function regionsFrom(data) {
    const copy = (item, keys) => {
      const out = {};
      for (const k of keys) if (item[k] !== undefined && item[k] !== null) out[k] = item[k];
      out.points = (item.points || []).map((p) => [p[0], p[1]]);
      return out;
    };
    return {
      polygons: (data.polygons || []).map((p) => copy(p, ["name", "color", "outline"])),
      lines: (data.lines || []).map((l) => copy(l, ["label", "color"])),
    };
  }

  async function start() {
    try {
      const response = await fetch(`state?page=${PAGE_ID}`, { cache: "no-store" });
      if (!response.ok) throw new Error(await errorText(response));
      const state = await response.json();
      ed.W = state.frame.width;
      ed.H = state.frame.height;
      ed.defaults = { ...ed.defaults, ...(state.defaults || {}) };
      ed.showLabels = state.show_labels !== false;
      ed.lineThickness = state.line_thickness || LINE_THICKNESS;
      ed.labelSize = state.label_size || LABEL_SIZE;
      ed.rois = state.rois || "";
      ed.doc = regionsFrom(state.regions || {});
      $("info-input").textContent = `${state.input || "road scene"} \u00b7 ${ed.W} \u00d7 ${ed.H}`;
      $("info-rois").textContent = `${baseName(ed.rois)}${state.created ? " (new file)" : ""}`;
      $("info-rois").title = ed.rois;
      showNotes(state.notes);
      await loadImage(frameImage, "frame.png");
      ed.saved = JSON.stringify(payload());
      ed.loaded = true;
      document.body.dataset.ready = "true";
      renderList();
      updateDirty();
      updateHint();
      fit();
    } catch (err) {
      setStatus(`Cannot load the editor: ${err.message || err}`, "error");
    }
  }

  // ---- wiring

  const button = (id, action) => $(id).addEventListener("click", () => {
    action();
    if (!ed.stopped && document.activeElement === $(id)) canvas.focus({ preventScroll: true });
  });
  button("mode-select", () => setMode("select"));
  button("mode-zone", () => setMode("zone"));
  button("mode-line", () => setMode("line"));
  button("undo", undo);
  button("redo", redo);
  button("zoom-in", () => zoomCentre(1.25));
  button("zoom-out", () => zoomCentre(0.8));
  button("zoom-fit", fit);
  button("preview-toggle", togglePreview);
  button("save", save);
  $("done").addEventListener("click", done);

  canvas.addEventListener("pointerdown", onPointerDown);
  canvas.addEventListener("pointermove", onPointerMove);
  canvas.addEventListener("pointerup", onPointerUp);
  canvas.addEventListener("pointercancel", onPointerUp);
  canvas.addEventListener("pointerleave", () => {
    if (ed.drag) return;
    ed.cursor = null;
    ed.hover = null;
    $("cursor").textContent = "";
    draw();
  });
  canvas.addEventListener("wheel", onWheel, { passive: false });
  canvas.addEventListener("contextmenu", (e) => e.preventDefault());
  canvas.addEventListener("mousedown", (e) => { if (e.button === 1) e.preventDefault(); });
  canvas.addEventListener("auxclick", (e) => e.preventDefault());
  document.addEventListener("keydown", onKeyDown);
  document.addEventListener("keyup", onKeyUp);
  window.addEventListener("blur", () => { ed.spaceHeld = false; });

  window.addEventListener("beforeunload", (e) => {
    if (!ed.stopped && isDirty()) {
      e.preventDefault();
      e.returnValue = "";
    }
  });
  window.addEventListener("pagehide", () => {
    if (!ed.stopped) {
      navigator.sendBeacon("bye", new Blob([JSON.stringify({ page: PAGE_ID, changed: isDirty() })], { type: "text/plain" }));
    }
  });
  // Signs of life, so that the server knows which pages are still open (a killed browser says no goodbye).
  setInterval(() => {
    if (!ed.stopped) sayAlive();
  }, ALIVE_EVERY);

  new ResizeObserver(resize).observe(stage);
  setMode("select");
  setPreviewState("off", "");
  start();
})();
