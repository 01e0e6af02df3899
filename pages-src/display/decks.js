// The player styles: Record (sleeve), Turntable (vinyl) and Cassette. Each
// draws into one SVG in plan units and is driven by the page: update() with
// every rendered feed object, frame() once per screen frame while on view.
(function () {
  "use strict";
  const V = window.VantroDisplay;
  const NS = "http://www.w3.org/2000/svg";
  let serial = 0;

  function el(tag, attrs, parent) {
    const e = document.createElementNS(NS, tag);
    for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }

  function fmt(v) {
    return Math.round(v * 1000) / 1000;
  }

  function easeInOut(t) {
    t = V.clamp(t, 0, 1);
    return t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2;
  }

  // Track change-overs shared by every style: the first track is shown at
  // once; a later one starts a 1.5 s change-over whose new cover and texts
  // take over 0.65 s in.
  const CHANGE = 1.5, SWAP = 0.65;
  class Changer {
    constructor(apply) {
      this.apply = apply;
      this.id = null;
      this.feed = null;
      this.cover = null;
      this.pending = null;
      this.start = -Infinity;
    }
    take(feed, cover, now) {
      const id = V.trackIdentity(feed);
      if (this.id === null) {
        this.id = id;
        this.show(feed, cover);
      } else if (id !== this.id) {
        this.id = id;
        if (!this.pending || now - this.start >= SWAP) this.start = now;
        this.pending = { feed, cover };
      } else if (this.pending) {
        this.pending = { feed, cover };
      } else {
        this.feed = feed;
        if (cover !== this.cover) this.show(feed, cover);
      }
    }
    show(feed, cover) {
      this.feed = feed;
      this.cover = cover;
      this.apply(feed, cover);
    }
    // Seconds into the change-over, or null outside one.
    tick(now) {
      const t = now - this.start;
      if (this.pending && t >= SWAP) {
        const p = this.pending;
        this.pending = null;
        this.show(p.feed, p.cover);
      }
      return t >= 0 && t < CHANGE + 0.2 ? t : null;
    }
    changing(now) {
      const t = now - this.start;
      return t >= 0 && t < CHANGE;
    }
  }

  function setHref(img, url) {
    if (url) {
      img.setAttribute("href", url);
      img.style.display = "";
    } else {
      img.removeAttribute("href");
      img.style.display = "none";
    }
  }

  function hideOnError(img) {
    img.addEventListener("error", () => { img.style.display = "none"; });
    return img;
  }

  // A style is a box with the plan's proportions holding stacked SVG layers
  // in plan units. Turning parts are layers of their own, turned with CSS
  // transforms, so a frame costs the compositor and not a repaint.
  function deckBox(host, w, h, kind) {
    const box = document.createElement("div");
    box.className = "deck-box";
    box.dataset.style = kind;
    box.style.width = `min(100cqw, calc(100cqh * ${fmt(w / h)}))`;
    box.style.aspectRatio = `${w} / ${h}`;
    host.appendChild(box);
    let serialLocal = 0;
    const layer = (cls, viewBox) => {
      const svg = el("svg", { viewBox: viewBox || `0 0 ${w} ${h}`, class: "layer " + (cls || ""), "aria-hidden": "true" });
      box.appendChild(svg);
      return svg;
    };
    const origin = (x, y) => `${fmt((x / w) * 100)}% ${fmt((y / h) * 100)}%`;
    return { box, layer, origin, ratio: w / h, id: (name) => `vd${++serial}-${name}-${++serialLocal}` };
  }

  // Writes a style or attribute only when its text changes.
  function setter() {
    const last = new WeakMap();
    return (node, key, value) => {
      let m = last.get(node);
      if (!m) last.set(node, (m = {}));
      if (m[key] === value) return;
      m[key] = value;
      if (key === "transform" || key === "opacity") node.style.setProperty(key, value);
      else node.setAttribute(key, value);
    };
  }

  // Record: the sleeve with the cover, the record half out of it.
  function createSleeve(host, assets) {
    const W = 900, H = 600, OUT = 580, IN = 300;
    const { box, ratio, layer, origin, id } = deckBox(host, W, H, "sleeve");
    const set = setter();
    const slide = document.createElement("div");
    slide.className = "layer slide";
    box.appendChild(slide);
    const mk = (cls) => {
      const svg = el("svg", { viewBox: `0 0 ${W} ${H}`, class: "layer " + cls, "aria-hidden": "true" }, slide);
      svg.style.transformOrigin = origin(OUT, 300);
      return svg;
    };
    const shadowId = id("shadow"), discClip = id("disc"), labelClip = id("label");
    const under = mk("");
    const uf = el("filter", { id: shadowId, x: "-20%", y: "-20%", width: "140%", height: "140%" }, el("defs", {}, under));
    el("feGaussianBlur", { stdDeviation: 12 }, uf);
    el("circle", { cx: OUT + 6, cy: 312, r: 262, fill: "#000", opacity: 0.45, filter: `url(#${shadowId})` }, under);
    const photo = mk("turn");
    el("circle", { cx: OUT, cy: 300, r: 265 }, el("clipPath", { id: discClip }, el("defs", {}, photo)));
    el("image", { href: assets.record, x: OUT - 265, y: 35, width: 530, height: 530, "clip-path": `url(#${discClip})` }, photo);
    const label = mk("turn");
    el("circle", { cx: OUT, cy: 300, r: 84 }, el("clipPath", { id: labelClip }, el("defs", {}, label)));
    el("circle", { cx: OUT, cy: 300, r: 84, fill: "#a8342a" }, label);
    const labelImg = hideOnError(el("image", { x: OUT - 92, y: 208, width: 184, height: 184, preserveAspectRatio: "xMidYMid slice", "clip-path": `url(#${labelClip})` }, label));
    el("circle", { cx: OUT, cy: 300, r: 84, fill: "none", stroke: "rgba(0,0,0,0.35)", "stroke-width": 2 }, label);
    el("circle", { cx: OUT, cy: 300, r: 6, fill: "#0b0b0c" }, label);

    const sleeve = layer("");
    const sf = el("filter", { id: shadowId + "s", x: "-20%", y: "-20%", width: "140%", height: "140%" }, el("defs", {}, sleeve));
    el("feDropShadow", { dx: 0, dy: 14, stdDeviation: 16, "flood-color": "#000", "flood-opacity": 0.45 }, sf);
    const card = el("g", { filter: `url(#${shadowId}s)`, style: "isolation:isolate" }, sleeve);
    el("rect", { x: 20, y: 20, width: 560, height: 560, fill: "#2c2b2a" }, card);
    const sleeveImg = hideOnError(el("image", { x: 20, y: 20, width: 560, height: 560, preserveAspectRatio: "xMidYMid slice" }, card));
    el("image", { href: assets.sleeve, x: 20, y: 20, width: 560, height: 560, preserveAspectRatio: "none", style: "mix-blend-mode:multiply" }, card);
    el("rect", { x: 20.5, y: 20.5, width: 559, height: 559, fill: "none", stroke: "rgba(0,0,0,0.3)" }, card);

    const changer = new Changer((feed, cover) => {
      setHref(labelImg, cover);
      setHref(sleeveImg, cover);
    });
    const s = { speed: 0, angle: 0, playing: false };

    return {
      root: box, changer, ratio, under: true,
      update(feed, cover, progress, now) {
        changer.take(feed, cover, now);
        s.playing = feed.state === "playing";
      },
      frame(dt, now, onView, still) {
        const t = changer.tick(now);
        const changing = changer.changing(now);
        s.speed = still ? 0 : V.approach(s.speed, s.playing && onView && !changing ? 200 : 0, dt, 0.45);
        s.angle = (s.angle + s.speed * dt) % 360;
        let inSleeve = 0;
        if (t !== null && !still) {
          if (t < 0.6) inSleeve = easeInOut(t / 0.6);
          else if (t < 0.9) inSleeve = 1;
          else inSleeve = 1 - easeInOut((t - 0.9) / 0.7);
        }
        set(slide, "transform", `translateX(${fmt((-(OUT - IN) / W) * 100 * inSleeve)}%)`);
        set(photo, "transform", `rotate(${fmt(V.swayAngle(s.speed, s.angle))}deg)`);
        set(label, "transform", `rotate(${fmt(s.angle)}deg)`);
        set(box, "data-changing", changing ? "1" : "0");
        set(box, "data-speed", String(Math.round(s.speed)));
      },
    };
  }

  // Turntable: plinth, platter with strobe ring, record, tone arm, knob, light.
  function createVinyl(host) {
    const W = 1000, H = 820;
    const D = V.DECK, [cx, cy] = D.centre, [px, py] = D.pivot;
    const { box, ratio, layer, origin, id } = deckBox(host, W, H, "vinyl");
    const set = setter();

    const base = layer("");
    let defs = el("defs", {}, base);
    const wood = id("wood"), metal = id("metal"), blur = id("blur");
    let g = el("linearGradient", { id: wood, x1: 0, y1: 0, x2: 1, y2: 0.35 }, defs);
    [["0", "#6b4325"], ["0.35", "#8a5a33"], ["0.6", "#74482a"], ["1", "#5a371f"]].forEach(([o, c]) => el("stop", { offset: o, "stop-color": c }, g));
    g = el("radialGradient", { id: metal, cx: 0.5, cy: 0.5, r: 0.5 }, defs);
    [["0", "#3a3a3d"], ["0.92", "#2a2a2c"], ["0.97", "#58585c"], ["1", "#202022"]].forEach(([o, c]) => el("stop", { offset: o, "stop-color": c }, g));
    el("feGaussianBlur", { stdDeviation: 6 }, el("filter", { id: blur, x: "-10%", y: "-10%", width: "120%", height: "120%" }, defs));
    el("rect", { x: 8, y: 8, width: 984, height: 804, rx: 30, fill: `url(#${wood})` }, base);
    const grain = el("g", { stroke: "#3e2614", "stroke-opacity": 0.22, fill: "none" }, base);
    for (let i = 0; i < 26; i++) {
      const y = 30 + i * 30 + (i % 3) * 5;
      el("path", { d: `M 20 ${y} C 260 ${y - 12}, 520 ${y + 14}, 980 ${y - 4}`, "stroke-width": 1 + (i % 4) * 0.6 }, grain);
    }
    el("rect", { x: 8, y: 8, width: 984, height: 804, rx: 30, fill: "none", stroke: "rgba(255,255,255,0.12)", "stroke-width": 3 }, base);
    el("circle", { cx: cx + 4, cy: cy + 10, r: 382, fill: "rgba(0,0,0,0.45)", filter: `url(#${blur})` }, base);
    el("circle", { cx, cy, r: 380, fill: `url(#${metal})` }, base);
    // Knob and status light right of the platter, clear of the arm's rest.
    el("circle", { cx: 950, cy: 560, r: 30, fill: "#1d1d1f", stroke: "#4a4a4e", "stroke-width": 3 }, base);
    el("rect", { x: 947, y: 534, width: 6, height: 18, rx: 3, fill: "#d8d8dc" }, base);
    const light = el("circle", { class: "status-light", cx: 950, cy: 640, r: 10, fill: "#3a2a24", stroke: "#111", "stroke-width": 2 }, base);
    el("circle", { cx: 868, cy: 630, r: 14, fill: "#2a2a2c", stroke: "#555", "stroke-width": 2 }, base);
    el("circle", { cx: px, cy: py, r: 54, fill: "#232325", stroke: "#56565a", "stroke-width": 3 }, base);

    // The turning part: strobe ring, record, grooves, rings and label.
    const spin = layer("turn");
    spin.style.transformOrigin = origin(cx, cy);
    defs = el("defs", {}, spin);
    const vinylG = id("vinyl"), labelClip = id("label");
    g = el("radialGradient", { id: vinylG, cx: 0.5, cy: 0.5, r: 0.5 }, defs);
    [["0", "#19191b"], ["0.85", "#111112"], ["1", "#1c1c1e"]].forEach(([o, c]) => el("stop", { offset: o, "stop-color": c }, g));
    el("circle", { cx, cy, r: 150 }, el("clipPath", { id: labelClip }, defs));
    const strobe = el("g", { fill: "#9a9aa0" }, spin);
    for (let i = 0; i < 120; i++) el("rect", { x: cx - 3, y: cy - 378, width: 6, height: 13, transform: `rotate(${i * 3} ${cx} ${cy})` }, strobe);
    const record = el("g", { class: "record" }, spin);
    el("circle", { cx, cy, r: D.record, fill: `url(#${vinylG})` }, record);
    const grooves = el("g", { fill: "none", stroke: "#2e2e31", "stroke-opacity": 0.7, "stroke-width": 1.2 }, record);
    for (let r = D.inner; r <= D.outer; r += 3.5) el("circle", { cx, cy, r }, grooves);
    const rings = el("g", { class: "rings", fill: "none", stroke: "#3a3a3e", "stroke-width": 2.2 }, record);
    el("circle", { cx, cy, r: 150, fill: "#b23a2c" }, record);
    const labelImg = hideOnError(el("image", { x: cx - 162, y: cy - 162, width: 324, height: 324, preserveAspectRatio: "xMidYMid slice", "clip-path": `url(#${labelClip})` }, record));
    el("circle", { cx, cy, r: 150, fill: "none", stroke: "rgba(0,0,0,0.4)", "stroke-width": 2 }, record);

    // Light on the grooves stays put while the record turns.
    const still = layer("");
    const sheen = id("sheen");
    el("feGaussianBlur", { stdDeviation: 28 }, el("filter", { id: sheen, x: "-30%", y: "-30%", width: "160%", height: "160%" }, el("defs", {}, still)));
    const shine = el("g", { fill: "#fff", opacity: 0.09, filter: `url(#${sheen})` }, still);
    const p = (a, r) => `${fmt(cx + r * Math.cos((a * Math.PI) / 180))} ${fmt(cy + r * Math.sin((a * Math.PI) / 180))}`;
    for (const [a0, a1] of [[200, 235], [20, 55]]) {
      el("path", { d: `M ${p(a0, 175)} L ${p(a0, 325)} A 325 325 0 0 1 ${p(a1, 325)} L ${p(a1, 175)} A 175 175 0 0 0 ${p(a0, 175)} Z` }, shine);
    }
    el("circle", { cx, cy, r: 8, fill: "#c9c9cc" }, still);

    // Tone arm, drawn along +x from the pivot; the headshell bends back so
    // the stylus sits on the arm's direction while the tube is turned 2.9°.
    const sx = fmt(D.arm * Math.cos((-D.drawOffset * Math.PI) / 180)), sy = fmt(D.arm * Math.sin((-D.drawOffset * Math.PI) / 180));
    const armShape = (parent, attrs) => {
      const a = el("g", Object.assign({ transform: `translate(${px} ${py})` }, attrs), parent);
      el("rect", { x: -120, y: -26, width: 70, height: 52, rx: 10 }, a);
      el("rect", { x: -60, y: -9, width: 590, height: 18, rx: 9 }, a);
      el("path", { d: `M 520 -9 L ${sx - 20} ${sy - 14} L ${sx + 16} ${sy - 18} L ${sx + 22} ${sy + 12} L ${sx - 14} ${sy + 16} L 520 9 Z` }, a);
      return a;
    };
    const shadow = layer("turn");
    shadow.style.transformOrigin = origin(px, py);
    const shadowBlur = el("feGaussianBlur", { stdDeviation: 12 }, el("filter", { id: blur + "a", x: "-10%", y: "-10%", width: "120%", height: "120%" }, el("defs", {}, shadow)));
    armShape(shadow, { fill: "#000", opacity: 0.5, filter: `url(#${blur}a)` });
    const arm = layer("turn");
    arm.style.transformOrigin = origin(px, py);
    const armG = armShape(arm, { fill: "#c9c9ce", stroke: "#7c7c82", "stroke-width": 2 });
    el("circle", { cx: sx, cy: sy, r: 4, fill: "#ff5a1f" }, armG);
    const cap = layer("");
    el("circle", { cx: px, cy: py, r: 26, fill: "#9c9ca2", stroke: "#5a5a5e", "stroke-width": 3 }, cap);

    let ringCount = -1;
    function drawRings(count) {
      const list = V.grooveRings(count);
      if (list.length === ringCount) return;
      ringCount = list.length;
      rings.textContent = "";
      for (const r of list) el("circle", { cx, cy, r: fmt(r) }, rings);
    }

    const changer = new Changer((feed, cover) => {
      setHref(labelImg, cover);
      drawRings(feed.track_count);
    });
    const s = { speed: 0, angle: 0, arm: D.rest, lift: 1, playing: false, progress: 0 };

    return {
      root: box, changer, ratio, under: false,
      update(feed, cover, progress, now) {
        changer.take(feed, cover, now);
        s.playing = feed.state === "playing";
        s.progress = progress;
      },
      frame(dt, now, onView, still) {
        const t = changer.tick(now);
        const changing = changer.changing(now);
        s.speed = still ? 0 : V.approach(s.speed, s.playing && onView ? 200 : 0, dt, 0.45);
        s.angle = (s.angle + s.speed * dt) % 360;
        const engaged = onView && !changing && (s.playing || s.progress > 0);
        const goal = engaged ? V.toneArmAngle(V.grooveRadius(s.progress)) : D.rest;
        s.arm = still ? goal : V.approach(s.arm, goal, dt, Math.abs(goal - s.arm) > 2 ? 0.35 : 0.9);
        const r = V.stylusRadius(s.arm);
        const lifted = r > D.record || r < 150 || !s.playing || Math.abs(goal - s.arm) > 1.2;
        s.lift = still ? (lifted ? 1 : 0) : V.approach(s.lift, lifted ? 1 : 0, dt, 0.25);

        set(spin, "transform", `rotate(${fmt(s.angle)}deg)`);
        let fade = 1;
        if (t !== null && !still && t >= 0.5 && t < 0.9) fade = t < SWAP ? 1 - 0.85 * ((t - 0.5) / (SWAP - 0.5)) : 0.15 + 0.85 * ((t - SWAP) / (0.9 - SWAP));
        set(spin, "opacity", String(fmt(fade)));
        const turn = `rotate(${fmt(s.arm + D.drawOffset)}deg)`;
        set(arm, "transform", `${turn} scale(${fmt(1 + 0.035 * s.lift)})`);
        const ox = ((8 + 14 * s.lift) / W) * 100, oy = ((10 + 18 * s.lift) / H) * 100;
        set(shadow, "transform", `translate(${fmt(ox)}%, ${fmt(oy)}%) ${turn}`);
        set(shadowBlur, "stdDeviation", String(Math.round((6 + 6 * s.lift) * 2) / 2));
        set(light, "fill", s.speed > 20 ? "#ff5a1f" : "#3a2a24");
        set(box, "data-changing", changing ? "1" : "0");
        set(box, "data-arm", String(fmt(s.arm)));
        set(box, "data-lift", String(Math.round(s.lift * 100) / 100));
        set(box, "data-speed", String(Math.round(s.speed)));
      },
    };
  }

  // Cassette: shell, paper label, window with two tape packs and hubs.
  function createCassette(host) {
    const W = 1000, H = 635, HL = [385, 315], HR = [615, 315];
    const { box, ratio, layer, id } = deckBox(host, W, H, "cassette");
    const set = setter();
    const base = layer("");
    const defs = el("defs", {}, base);
    const shell = id("shell"), windowClip = id("win"), coverClip = id("cover"), dotsP = id("dots");
    const g = el("linearGradient", { id: shell, x1: 0, y1: 0, x2: 0, y2: 1 }, defs);
    [["0", "#3a3a3e"], ["1", "#242427"]].forEach(([o, c]) => el("stop", { offset: o, "stop-color": c }, g));
    el("rect", { x: 270, y: 236, width: 460, height: 158, rx: 24 }, el("clipPath", { id: windowClip }, defs));
    el("rect", { x: 80, y: 140, width: 130, height: 130, rx: 4 }, el("clipPath", { id: coverClip }, defs));
    const pat = el("pattern", { id: dotsP, width: 14, height: 14, patternUnits: "userSpaceOnUse" }, defs);
    el("circle", { cx: 7, cy: 7, r: 3, fill: "#c8bfae" }, pat);

    el("rect", { x: 8, y: 8, width: 984, height: 619, rx: 34, fill: `url(#${shell})`, stroke: "#111", "stroke-width": 3 }, base);
    for (const [x, y] of [[40, 40], [960, 40], [40, 595], [960, 595], [500, 590]]) {
      el("circle", { cx: x, cy: y, r: 11, fill: "#1b1b1d", stroke: "#55555a", "stroke-width": 2 }, base);
      el("path", { d: `M ${x - 6} ${y} H ${x + 6} M ${x} ${y - 6} V ${y + 6}`, stroke: "#55555a", "stroke-width": 2 }, base);
    }
    // The head area at the foot, with the tape showing through.
    el("path", { d: "M 210 627 L 262 496 H 738 L 790 627 Z", fill: "#2e2e32", stroke: "#151517", "stroke-width": 2 }, base);
    for (const x of [300, 455, 545, 700]) el("rect", { x: x - 22, y: 560, width: 44, height: 40, rx: 6, fill: "#121214" }, base);
    el("path", { d: "M 270 586 H 730", stroke: "#5a3b28", "stroke-width": 6 }, base);

    // Paper label.
    el("rect", { x: 56, y: 46, width: 888, height: 430, rx: 16, fill: "#efe8da" }, base);
    el("rect", { x: 56, y: 46, width: 888, height: 70, rx: 16, fill: "#ff5a1f" }, base);
    el("rect", { x: 56, y: 96, width: 888, height: 20, fill: "#ff5a1f" }, base);
    el("rect", { x: 56, y: 116, width: 888, height: 6, fill: "#1a1a1c" }, base);
    const txt = (attrs, text, cls) => {
      const e = el("text", Object.assign({ class: cls || "cas-mono" }, attrs), base);
      e.textContent = text;
      return e;
    };
    txt({ x: 88, y: 100, "font-size": 54, "font-weight": 700, fill: "#1a1a1c" }, "A");
    txt({ x: 912, y: 92, "font-size": 22, "text-anchor": "end", fill: "#1a1a1c", "letter-spacing": 2 }, "TYPE I \u00b7 NORMAL \u00b7 C90");
    el("rect", { x: 80, y: 140, width: 130, height: 130, rx: 4, fill: `url(#${dotsP})` }, base);
    const coverImg = hideOnError(el("image", { x: 80, y: 140, width: 130, height: 130, preserveAspectRatio: "xMidYMid slice", "clip-path": `url(#${coverClip})` }, base));
    for (const y of [188, 228]) el("path", { d: `M 232 ${y} H 912`, stroke: "#cfc6b4", "stroke-width": 1.5 }, base);
    const title = txt({ x: 236, y: 180, "font-size": 38, fill: "#1f2a5a" }, "", "cas-hand");
    const artist = txt({ x: 236, y: 222, "font-size": 26, fill: "#1f2a5a" }, "", "cas-hand");
    txt({ x: 500, y: 452, "font-size": 20, "text-anchor": "middle", fill: "#6d665a", "letter-spacing": 4 }, "SIDE A \u00b7 45 MIN");
    [["0", 270], ["15", 316], ["30", 362]].forEach(([m, y]) => txt({ x: 250, y, "font-size": 17, "text-anchor": "end", fill: "#6d665a" }, m));
    [["45", 270], ["30", 316], ["15", 362]].forEach(([m, y]) => txt({ x: 750, y, "font-size": 17, fill: "#6d665a" }, m));

    // The window with the tape packs; the hubs turn in layers of their own.
    el("rect", { x: 270, y: 236, width: 460, height: 158, rx: 24, fill: "#141416" }, base);
    const win = el("g", { "clip-path": `url(#${windowClip})` }, base);
    const packL = el("circle", { class: "pack-l", cx: HL[0], cy: HL[1], r: 92, fill: "#3d2a1e", stroke: "#2a1c13", "stroke-width": 1.5 }, win);
    const packR = el("circle", { class: "pack-r", cx: HR[0], cy: HR[1], r: 34, fill: "#3d2a1e", stroke: "#2a1c13", "stroke-width": 1.5 }, win);
    const hub = ([hx, hy]) => {
      const h = el("svg", { viewBox: "-30 -30 60 60", class: "hub turn", "aria-hidden": "true" });
      Object.assign(h.style, {
        left: `${fmt(((hx - 30) / W) * 100)}%`, top: `${fmt(((hy - 30) / H) * 100)}%`,
        width: `${fmt((60 / W) * 100)}%`, height: `${fmt((60 / H) * 100)}%`,
      });
      el("circle", { r: 30, fill: "#e9e4da" }, h);
      el("circle", { r: 19, fill: "#141416" }, h);
      for (let i = 0; i < 6; i++) el("rect", { x: -3, y: -21, width: 6, height: 8, fill: "#e9e4da", transform: `rotate(${i * 60})` }, h);
      box.appendChild(h);
      return h;
    };
    const hubL = hub(HL), hubR = hub(HR);
    const glass = layer("");
    el("rect", { x: 270, y: 236, width: 460, height: 158, rx: 24, fill: "rgba(255,255,255,0.05)", stroke: "#0c0c0d", "stroke-width": 4 }, glass);

    function fit(node, text, max) {
      node.textContent = text;
      node.removeAttribute("textLength");
      node.removeAttribute("lengthAdjust");
      try {
        if (text && node.getComputedTextLength() > max) {
          node.setAttribute("textLength", max);
          node.setAttribute("lengthAdjust", "spacingAndGlyphs");
        }
      } catch (_) { /* not laid out yet */ }
    }

    const changer = new Changer((feed, cover) => {
      const label = V.cassetteLabel(feed);
      fit(title, label.title, 676);
      fit(artist, label.artist, 676);
      setHref(coverImg, cover);
    });
    const s = { p: null, tape: 0, angL: 0, angR: 0, playing: false, progress: 0 };

    return {
      root: box, changer, ratio, under: false,
      update(feed, cover, progress, now) {
        changer.take(feed, cover, now);
        s.playing = feed.state === "playing";
        s.progress = V.clamp(progress, 0, 1);
        if (s.p === null) s.p = s.progress;
      },
      frame(dt, now, onView, still) {
        changer.tick(now);
        const changing = changer.changing(now);
        if (s.p === null) s.p = s.progress;
        if (still) {
          s.p = s.progress;
          s.tape = 0;
        } else {
          s.p = changing ? V.approach(s.p, 0, dt, 0.25) : V.approach(s.p, s.progress, dt, 0.6);
          s.tape = V.approach(s.tape, changing ? -2600 : s.playing && onView ? 95 : 0, dt, 0.3);
        }
        const r = V.packRadii(s.p);
        s.angL = (s.angL + V.hubSpeed(s.tape, r.left) * dt) % 360;
        s.angR = (s.angR + V.hubSpeed(s.tape, r.right) * dt) % 360;
        set(packL, "r", String(Math.round(r.left * 20) / 20));
        set(packR, "r", String(Math.round(r.right * 20) / 20));
        set(hubL, "transform", `rotate(${fmt(s.angL)}deg)`);
        set(hubR, "transform", `rotate(${fmt(s.angR)}deg)`);
        set(box, "data-changing", changing ? "1" : "0");
        set(box, "data-tape", String(Math.round(s.tape)));
      },
    };
  }

  function create(kind, host, assets) {
    if (kind === "sleeve") return createSleeve(host, assets);
    if (kind === "vinyl") return createVinyl(host);
    if (kind === "cassette") return createCassette(host);
    return null;
  }

  window.VantroDecks = { create, Changer };
})();
