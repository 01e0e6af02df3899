// Pure rules of the display page: no DOM, no timers, no storage. Everything
// the page decides from numbers and texts lives here so the browser tests
// can call it directly through window.VantroDisplay.
(function () {
  "use strict";

  const STORAGE_KEY = "vantro-display";
  const DEFAULT_PORT = "8765";
  const SOURCE_LABELS = { music: "Apple Music", spotify: "Spotify", roon: "Roon", plex: "Plex" };
  const SEP = "  \u00b7  ";
  const SHOW_KEYS = ["source", "pos", "album", "dots", "time", "topclock", "clock", "controls", "recent"];

  function defaults() {
    return {
      feed: "", source: "", zone: "", speed: 1, art: "top", theme: "dark", awake: "play", style: "classic",
      show: { source: true, pos: true, album: true, dots: true, time: true, topclock: false, clock: true, controls: true, recent: true },
    };
  }

  const ALLOWED = {
    source: ["", "music", "spotify", "roon", "plex"],
    speed: [-1, 0, 1, 2],
    art: ["top", "side", "off"],
    theme: ["dark", "light", "auto"],
    awake: ["play", "always", "off"],
    style: ["classic", "sleeve", "vinyl", "cassette"],
  };

  // Stored settings laid over the defaults; anything outside its allowed set
  // falls back to the default so an old or hand-edited entry cannot break the page.
  function normalizeSettings(raw) {
    const s = defaults();
    if (!raw || typeof raw !== "object" || Array.isArray(raw)) return s;
    if (typeof raw.feed === "string") s.feed = raw.feed;
    if (typeof raw.zone === "string") s.zone = raw.zone;
    for (const key of Object.keys(ALLOWED)) {
      if (ALLOWED[key].includes(raw[key])) s[key] = raw[key];
    }
    if (raw.show && typeof raw.show === "object") {
      for (const key of SHOW_KEYS) {
        if (typeof raw.show[key] === "boolean") s.show[key] = raw.show[key];
      }
    }
    return s;
  }

  function parseSettings(text) {
    try {
      return normalizeSettings(text ? JSON.parse(text) : null);
    } catch (_) {
      return defaults();
    }
  }

  // The base address of the feed, without a trailing "/" or "/now".
  // loc: { protocol, origin, pathname, port } of the page itself.
  function feedBase(setting, loc) {
    let a = String(setting || "").trim();
    if (!a) {
      const own = loc && loc.protocol === "http:" &&
        (String(loc.pathname || "").startsWith("/display") || loc.port === DEFAULT_PORT);
      a = own ? loc.origin : "http://localhost:" + DEFAULT_PORT;
    }
    if (!/^https?:\/\//i.test(a)) a = "http://" + a;
    a = a.replace(/\/+$/, "");
    if (a.endsWith("/now")) a = a.slice(0, -4);
    return a;
  }

  function withoutScheme(address) {
    return String(address).replace(/^https?:\/\//i, "");
  }

  function query(pairs) {
    const q = new URLSearchParams();
    for (const [k, v] of pairs) if (v !== undefined && v !== null && v !== "") q.append(k, String(v));
    const s = q.toString();
    return s ? "?" + s : "";
  }

  function nowURL(base, s) {
    return base + "/now" + query([["zone", s.zone], ["source", s.source]]);
  }

  function eventsURL(base, s) {
    return base + "/events" + query([["zone", s.zone], ["source", s.source]]);
  }

  function historyURL(base, s) {
    return base + "/history" + query([["limit", 4], s.zone ? ["zone", s.zone] : ["source", s.source]]);
  }

  function controlURL(base, s, action, value) {
    return base + "/control" + query([["action", action], ["value", value], ["zone", s.zone], ["source", s.source]]);
  }

  function sourceLabel(id) {
    return Object.prototype.hasOwnProperty.call(SOURCE_LABELS, id) ? SOURCE_LABELS[id] : String(id || "");
  }

  function isActive(feed) {
    return !!feed && (feed.state === "playing" || feed.state === "paused") && !!(feed.title || feed.text);
  }

  function idleStatus(feed) {
    if (feed && feed.error) return String(feed.error);
    if (feed && feed.state === "not_running") return "Player closed";
    return "Nothing playing";
  }

  // The follow choice as the idle view's top line names it.
  function followLabel(s) {
    if (s.zone) return "Roon \u00b7 " + s.zone;
    if (s.source) return sourceLabel(s.source);
    return "";
  }

  function positionPart(feed) {
    const n = (v) => (typeof v === "number" && isFinite(v) ? v : 0);
    if (feed.playlist) {
      let t = String(feed.playlist);
      if (n(feed.queue_index) !== 0) {
        t += "  " + n(feed.queue_index);
        if (n(feed.queue_count) !== 0) t += "/" + n(feed.queue_count);
      }
      return t;
    }
    if (n(feed.track_number) > 0) {
      return n(feed.track_count) > 0 ? feed.track_number + "/" + feed.track_count : "#" + feed.track_number;
    }
    if (n(feed.queue_remaining) > 0) {
      return feed.queue_remaining + (feed.queue_remaining === 1 ? " track left" : " tracks left");
    }
    return "";
  }

  function topLine(feed, show) {
    const parts = [];
    if (show.source) {
      if (feed.source) parts.push(sourceLabel(feed.source));
      if (feed.zone) parts.push(String(feed.zone));
    }
    if (show.pos) {
      const p = positionPart(feed);
      if (p) parts.push(p);
    }
    if (feed.state === "paused") parts.push("paused");
    return parts.join(SEP);
  }

  function titleLine(feed) {
    return String(feed.title || feed.text || "");
  }

  function secondLine(feed, show) {
    if (!feed.title) return "";
    const parts = [];
    if (feed.artist) parts.push(String(feed.artist));
    if (show.album && feed.album) parts.push(String(feed.album));
    return parts.join(SEP);
  }

  function duration(feed) {
    const d = Number(feed && feed.duration);
    return d > 0 && isFinite(d) ? d : 0;
  }

  // Where playback is now: the reported position moved on by the time since
  // the answer arrived while playing, never past a known end.
  function currentPosition(feed, arrivedMs, nowMs) {
    let p = Number(feed.position) || 0;
    if (feed.state === "playing") p += Math.max(0, nowMs - arrivedMs) / 1000;
    const d = duration(feed);
    if (d > 0 && p > d) p = d;
    return Math.max(0, p);
  }

  function two(n) {
    return (n < 10 ? "0" : "") + n;
  }

  function formatTime(seconds) {
    const t = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(t / 3600), m = Math.floor((t % 3600) / 60), s = t % 60;
    return h > 0 ? h + ":" + two(m) + ":" + two(s) : m + ":" + two(s);
  }

  function timeText(position, dur) {
    return dur > 0 ? formatTime(position) + " / " + formatTime(dur) : "live  " + formatTime(position);
  }

  function dotCount(rowWidth, windowWidth) {
    return Math.max(12, Math.round(rowWidth / Math.max(14, 0.0165 * windowWidth)));
  }

  // Which progress dot carries the position and how the dots before it are lit.
  function dotPlan(position, dur, n) {
    if (!(dur > 0)) return { place: n - 1, lit: [] };
    const place = Math.min(n - 1, Math.max(0, Math.round((position / dur) * (n - 1))));
    const lit = [];
    for (let k = 0; k < place; k++) lit.push(place === 1 ? 1 : 0.55 + (0.45 * k) / (place - 1));
    return { place, lit };
  }

  // Seconds of the k-th step (1-based) of a held skip button.
  function seekStep(k) {
    return k >= 7 ? 20 : 10;
  }

  function seekSchedule(steps, forward) {
    const out = [];
    for (let k = 1; k <= steps; k++) out.push((forward ? 1 : -1) * seekStep(k));
    return out;
  }

  const SCROLL_SPEEDS = { 0: 35, 1: 70, 2: 130 };

  // Timing of a line too wide for its box, or null when it stays still.
  function scrollTiming(textWidth, boxWidth, fontSize, speed) {
    if (!(textWidth > boxWidth + 2) || !SCROLL_SPEEDS[speed]) return null;
    const gap = 3 * fontSize;
    const distance = textWidth + gap;
    return { gap, distance, duration: distance / SCROLL_SPEEDS[speed] / 0.92, rest: 0.08 };
  }

  function clamp(v, lo, hi) {
    return Math.min(hi, Math.max(lo, v));
  }

  // Moves a value towards its goal by step / tau of the distance, at most all of it.
  function approach(value, goal, step, tau) {
    return value + (goal - value) * Math.min(1, step / tau);
  }

  function trackIdentity(feed) {
    return [feed.title || "", feed.artist || "", feed.album || ""].join("\u001f");
  }

  // Cuts to n characters (not UTF-16 units); a cut text ends in an ellipsis.
  function cutText(text, n) {
    const chars = Array.from(String(text || ""));
    return chars.length <= n ? chars.join("") : chars.slice(0, n - 1).join("") + "\u2026";
  }

  function cassetteLabel(feed) {
    const rest = [feed.artist, feed.album].filter((v) => v).join(" \u2014 ");
    return { title: cutText(feed.title || feed.text || "", 30), artist: cutText(rest, 42) };
  }

  function swayAngle(speed, angle) {
    const f = speed / 200, a = (angle * Math.PI) / 180;
    return 1.1 * f * Math.sin(a) + 0.35 * f * Math.sin(2 * a + 1.3);
  }

  // The turntable, in plan units.
  const DECK = { pivot: [870, 150], centre: [420, 410], arm: 591, outer: 334, inner: 166, rest: 88, drawOffset: 2.9, record: 346 };

  function grooveRadius(progress) {
    return DECK.outer - (DECK.outer - DECK.inner) * clamp(progress, 0, 1);
  }

  function grooveRings(trackCount) {
    const n = Math.min(24, Math.floor(Number(trackCount) || 0));
    const rings = [];
    for (let i = 1; i < n; i++) rings.push(DECK.outer - ((DECK.outer - DECK.inner) * i) / n);
    return rings;
  }

  // Direction of the arm (degrees, clockwise from the x axis, y pointing down)
  // that puts the stylus at radius r from the platter centre.
  function toneArmAngle(r) {
    const [px, py] = DECK.pivot, [cx, cy] = DECK.centre, L = DECK.arm;
    const dx = cx - px, dy = cy - py, d = Math.hypot(dx, dy);
    const q = clamp((d * d + L * L - r * r) / (2 * d * L), -1, 1);
    return (Math.atan2(dy, dx) * 180) / Math.PI - (Math.acos(q) * 180) / Math.PI;
  }

  // Distance of the stylus from the platter centre for an arm direction.
  function stylusRadius(angle) {
    const a = (angle * Math.PI) / 180;
    const x = DECK.pivot[0] + DECK.arm * Math.cos(a), y = DECK.pivot[1] + DECK.arm * Math.sin(a);
    return Math.hypot(x - DECK.centre[0], y - DECK.centre[1]);
  }

  function packRadii(p) {
    const q = clamp(p, 0, 1), lo = 34 * 34, span = 92 * 92 - 34 * 34;
    return { left: Math.sqrt(lo + span * (1 - q)), right: Math.sqrt(lo + span * q) };
  }

  function hubSpeed(tapeSpeed, radius) {
    return (tapeSpeed / radius) * 57.3;
  }

  // Entries of the follow choice: automatic, then what the server lists,
  // then the stored choice when the server does not list it now.
  function followChoices(targets, s) {
    const out = [{ value: "", label: "Auto (whatever is playing)", zone: "", source: "" }];
    for (const t of Array.isArray(targets) ? targets : []) {
      if (!t || (!t.zone && !t.source)) continue;
      if (t.zone) out.push({ value: "zone:" + t.zone, label: "Roon \u00b7 " + t.zone, zone: String(t.zone), source: "" });
      else out.push({ value: "source:" + t.source, label: sourceLabel(t.source), zone: "", source: String(t.source) });
    }
    const current = s.zone ? "zone:" + s.zone : s.source ? "source:" + s.source : "";
    if (current && !out.some((o) => o.value === current)) {
      out.push({
        value: current,
        label: (s.zone ? "Roon \u00b7 " + s.zone : sourceLabel(s.source)) + " (not seen now)",
        zone: s.zone, source: s.zone ? "" : s.source,
      });
    }
    return { options: out, selected: current };
  }

  // The tray icon's drawing as an SVG data: URI, in its 32-unit square:
  // dots at x = i * 8.4 + 3.4 on the baseline y = 22; the third raised to
  // y = 9.5 as an orange disc (playing) or ring (paused). The neutral dots
  // follow the browser's colour scheme as the tray's follow the taskbar.
  function iconSVG(state) {
    const dot = (i, extra) => `<circle cx='${(i * 8.4 + 0.1 + 3.3).toFixed(1)}' ${extra}/>`;
    const parts = [0, 1, 3].map((i) => dot(i, "cy='22' r='3.3'"));
    if (state === "playing") parts.push(dot(2, "cy='9.5' r='3.6' class='o'"));
    else if (state === "paused") parts.push(dot(2, "cy='9.5' r='2.55' class='r'"));
    else parts.push(dot(2, "cy='22' r='3.3'"));
    return "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'><style>circle{fill:#1a1a1a}" +
      "@media (prefers-color-scheme:dark){circle{fill:#fff}}circle.o{fill:#ff6a33}" +
      "circle.r{fill:none;stroke:#ff6a33;stroke-width:1.9}</style>" + parts.join("") + "</svg>";
  }

  function iconURI(state) {
    return "data:image/svg+xml," + encodeURIComponent(iconSVG(state));
  }

  function clockText(date) {
    return two(date.getHours()) + ":" + two(date.getMinutes());
  }

  window.VantroDisplay = {
    STORAGE_KEY, SOURCE_LABELS, SHOW_KEYS, DECK,
    defaults, normalizeSettings, parseSettings, feedBase, withoutScheme, nowURL, eventsURL, historyURL, controlURL,
    sourceLabel, isActive, idleStatus, followLabel, positionPart, topLine, titleLine, secondLine, duration,
    currentPosition, formatTime, timeText, dotCount, dotPlan, seekStep, seekSchedule, scrollTiming, clamp,
    approach, trackIdentity, cutText, cassetteLabel, swayAngle, grooveRadius, grooveRings, toneArmAngle,
    stylusRadius, packRadii, hubSpeed, followChoices, clockText, iconSVG, iconURI,
  };
})();
