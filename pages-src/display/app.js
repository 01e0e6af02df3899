// The display page: polls the feed, picks the view, draws it, and runs the
// controls, the settings panel, full screen and keep-awake.
(function () {
  "use strict";
  const V = window.VantroDisplay;
  const $ = (id) => document.getElementById(id);
  const ASSETS = { record: "@asset:record.jpg", sleeve: "@asset:sleeve.jpg", video: "@asset:awake.mp4" };
  const HTTPS_TEXT = "This page is on https; open it as a file or from Vantro instead.";
  const SVG = "http://www.w3.org/2000/svg";
  const SEP = "  \u00b7  ";
  const perfNow = () => performance.now();

  // ---- settings ------------------------------------------------------------
  function loadSettings() {
    try {
      return V.parseSettings(window.localStorage.getItem(V.STORAGE_KEY));
    } catch (_) {
      return V.defaults();
    }
  }
  const S = loadSettings();
  function saveSettings() {
    try {
      window.localStorage.setItem(V.STORAGE_KEY, JSON.stringify(S));
    } catch (_) { /* private mode or full: the page still works for this visit */ }
  }
  const base = () => V.feedBase(S.feed, window.location);

  // ---- running state -------------------------------------------------------
  const st = { feed: null, arrived: 0, reachable: false, failures: 0, error: "", view: "" };

  // ---- polling -------------------------------------------------------------
  let pollTimer = 0, pollSeq = 0;
  async function poll() {
    clearTimeout(pollTimer);
    pollTimer = 0;
    const seq = ++pollSeq;
    const pushed = live.serial;
    const abort = new AbortController();
    const limit = setTimeout(() => abort.abort(), 10000);
    let obj = null;
    try {
      const r = await fetch(V.nowURL(base(), S), { cache: "no-store", signal: abort.signal });
      if (r.ok) {
        const j = await r.json();
        if (j && typeof j === "object" && !Array.isArray(j)) obj = j;
      }
    } catch (_) { /* counted below */ }
    clearTimeout(limit);
    // A newer poll, or an event that came while this one was under way, has
    // the fresher feed.
    if (seq !== pollSeq || pushed !== live.serial) return;
    if (obj) {
      takeFeed(obj);
    } else {
      st.failures++;
      if (st.failures >= 2) {
        st.reachable = false;
        st.error = window.location.protocol === "https:" ? HTTPS_TEXT : "";
      }
    }
    render();
    updateAwake();
    schedulePoll();
  }
  function schedulePoll() {
    clearTimeout(pollTimer);
    pollTimer = 0;
    if (live.open) return;
    pollTimer = setTimeout(poll, st.reachable && st.feed && st.feed.state === "playing" ? 1500 : 3000);
  }
  function takeFeed(obj) {
    st.feed = obj;
    st.arrived = perfNow();
    st.reachable = true;
    st.failures = 0;
    st.error = "";
  }

  // ---- pushed feed ---------------------------------------------------------
  // Where the browser has EventSource the feed is taken from "/events": each
  // event is the feed object, sent at connect and on every change, and the
  // polling above rests while the stream is open. Any error (an older server
  // without the route, a server at its stream limit, a lost connection)
  // closes the stream and hands back to polling; the stream is tried again
  // later, soon when it had been working and after a minute when it never
  // opened, so an older server is not asked over and over. The server's
  // heartbeats are comments that never reach the page, so a stream quiet for
  // longer than a quiet feed plausibly is gets opened afresh: that also
  // catches a connection that died without a word.
  const RETRY_SOON = 3000, RETRY_LATER = 60000, QUIET = 90000;
  const live = { es: null, open: false, serial: 0, retry: 0, quiet: 0 };
  function connectEvents() {
    clearTimeout(live.retry);
    live.retry = 0;
    closeEvents();
    if (typeof window.EventSource !== "function") return;
    let es;
    try {
      es = new EventSource(V.eventsURL(base(), S));
    } catch (_) {
      return;
    }
    live.es = es;
    let heard = false;
    es.onmessage = (e) => {
      if (live.es !== es) return;
      let obj = null;
      try {
        obj = JSON.parse(e.data);
      } catch (_) { /* not a feed object: keep the last one */ }
      if (!obj || typeof obj !== "object" || Array.isArray(obj)) return;
      heard = true;
      clearTimeout(live.quiet);
      live.quiet = setTimeout(connectEvents, QUIET);
      if (!live.open) {
        live.open = true;
        document.body.dataset.feed = "events";
        schedulePoll();
      }
      live.serial++;
      takeFeed(obj);
      render();
      updateAwake();
    };
    es.onerror = () => {
      if (live.es !== es) return;
      closeEvents();
      live.retry = setTimeout(connectEvents, heard ? RETRY_SOON : RETRY_LATER);
      poll();
    };
  }
  function closeEvents() {
    clearTimeout(live.quiet);
    live.quiet = 0;
    if (live.es) {
      live.es.onmessage = null;
      live.es.onerror = null;
      live.es.close();
      live.es = null;
    }
    if (live.open) {
      live.open = false;
      document.body.dataset.feed = "poll";
    }
  }

  // ---- views ---------------------------------------------------------------
  const views = { logo: $("logo"), idle: $("idle"), play: $("play") };
  const topline = $("topline"), topclock = $("topclock");

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // The tab's icon is the tray icon's drawing: four dots, the third lifted
  // as an orange disc while playing and as a ring while paused.
  const favicon = document.querySelector('link[rel="icon"]');
  let faviconState = "";
  function updateFavicon(view) {
    const state = view === "play" ? st.feed.state : "idle";
    if (!favicon || state === faviconState) return;
    faviconState = state;
    favicon.href = V.iconURI(state);
  }

  function render() {
    const view = !st.reachable ? "logo" : V.isActive(st.feed) ? "play" : "idle";
    updateFavicon(view);
    if (view !== st.view) {
      st.view = view;
      for (const k in views) views[k].classList.toggle("on", k === view);
      document.body.dataset.view = view;
    }
    if (view === "logo") renderLogo();
    else if (view === "idle") renderIdle();
    else renderPlay();
    updateControls();
    ensureLoop();
  }

  // Dot glyphs, 5 columns by 7 rows.
  const GLYPHS = {
    V: ["X...X", "X...X", "X...X", "X...X", "X...X", ".X.X.", "..X.."],
    A: [".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"],
    N: ["X...X", "XX..X", "XX..X", "X.X.X", "X..XX", "X..XX", "X...X"],
    T: ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."],
    R: ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    O: [".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
  };
  function buildLogo() {
    const svg = $("logo-mark"), P = 10, R = 3.7, word = "VANTRO";
    const cols = word.length * 6 - 1;
    const total = cols + 1 + 11;
    svg.setAttribute("viewBox", `0 ${-P * 1.2} ${total * P} ${P * 8.2}`);
    const dot = (x, y, cls, opacity) => {
      const c = document.createElementNS(SVG, "circle");
      c.setAttribute("cx", x * P + P / 2);
      c.setAttribute("cy", y * P + P / 2);
      c.setAttribute("r", R);
      c.setAttribute("class", cls);
      if (opacity !== undefined) c.setAttribute("opacity", opacity.toFixed(3));
      svg.appendChild(c);
      return c;
    };
    [...word].forEach((ch, i) => {
      GLYPHS[ch].forEach((row, y) => {
        [...row].forEach((bit, x) => {
          const col = i * 6 + x;
          if (bit === "X") dot(col, y, "lit", 0.55 + (0.45 * col) / (cols - 1));
        });
      });
    });
    for (let k = 0; k < 11; k++) dot(cols + 1 + k, 6, "unlit");
    const hop = dot(cols + 1, 6 - 1.05, "hop");
    hop.setAttribute("r", R * 1.15);
  }

  function renderLogo() {
    setText(topline, "");
    setText(topclock, "");
    setText($("logo-word"), st.failures === 0 ? "Starting" : "Looking");
    setText($("logo-sub"), st.error || "for Vantro at " + V.withoutScheme(base()));
  }

  function renderIdle() {
    const now = new Date();
    const time = $("idle-time");
    setText(time, V.clockText(now));
    time.style.visibility = S.show.clock ? "" : "hidden";
    let date = "";
    if (S.show.clock) {
      try {
        date = now.toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short" });
      } catch (_) {
        date = now.toDateString();
      }
    }
    setText($("idle-date"), date);
    setText($("idle-status"), V.idleStatus(st.feed));
    views.idle.classList.toggle("error", !!(st.feed && st.feed.error));
    setText(topline, S.show.source ? V.followLabel(S) : "");
    setText(topclock, "");
    const list = $("recent");
    list.style.display = S.show.recent ? "" : "none";
    if (S.show.recent) loadRecent();
  }

  // ---- recently played -----------------------------------------------------
  const recent = { key: null, at: -Infinity, items: [], busy: false };
  function loadRecent() {
    const key = [base(), S.zone, S.source].join("\u001f");
    const now = perfNow();
    if (recent.busy || (recent.key === key && now - recent.at < 30000)) return;
    if (recent.key !== key) {
      recent.items = [];
      drawRecent();
    }
    recent.key = key;
    recent.at = now;
    recent.busy = true;
    fetch(V.historyURL(base(), S), { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : null))
      .then((j) => (j && Array.isArray(j.items) ? j.items.slice(0, 4) : []), () => [])
      .then((items) => {
        recent.busy = false;
        if (recent.key !== key) return;
        recent.items = items;
        drawRecent();
      });
  }
  function drawRecent() {
    const list = $("recent");
    list.textContent = "";
    for (const it of recent.items) {
      if (!it || typeof it !== "object") continue;
      const li = document.createElement("li");
      const when = document.createElement("span");
      when.className = "when";
      const d = new Date(it.played_at);
      when.textContent = isNaN(d.getTime()) ? "--:--" : V.clockText(d);
      const b = document.createElement("b");
      b.textContent = String(it.title || "");
      li.append(when, b);
      if (it.artist) {
        const by = document.createElement("span");
        by.className = "by";
        by.textContent = SEP + it.artist;
        li.append(by);
      }
      list.append(li);
    }
  }

  // ---- playing view --------------------------------------------------------
  const play = views.play, coverEl = $("cover"), titleEl = $("title"), subEl = $("subtitle");
  const dotsEl = $("dots"), dotRow = $("dot-row"), lifted = $("lifted"), timeEl = $("time"), bottom = $("bottom");

  function layoutClasses(deck) {
    const w = window.innerWidth, h = window.innerHeight;
    const c = {
      "art-top": !deck && S.art === "top",
      "art-side": !deck && S.art === "side",
      tall: !deck && w <= 0.8 * h,
      nocover: !deck && (S.art === "off" || !cover.shown),
      decked: !!deck,
      "deck-under": !!deck && (deck.under || w <= 1.25 * h),
      "deck-right": !!deck && !(deck.under || w <= 1.25 * h),
    };
    play.style.setProperty("--ratio", deck ? String(deck.ratio) : "1");
    let key = "";
    for (const k in c) {
      play.classList.toggle(k, c[k]);
      if (c[k]) key += k + " ";
    }
    return key;
  }

  function renderPlay() {
    const f = st.feed, now = perfNow();
    const dur = V.duration(f), pos = V.currentPosition(f, st.arrived, now);
    play.classList.toggle("paused", f.state === "paused");
    setText(topline, V.topLine(f, S.show));
    let clock = "";
    if (S.show.topclock) {
      try {
        clock = new Date().toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
      } catch (_) {
        clock = V.clockText(new Date());
      }
    }
    setText(topclock, clock);

    const deck = activeDeck();
    const layout = layoutClasses(deck);
    const art = S.art === "off" ? "" : String(f.artwork_url || "");
    let textFeed = f;
    if (deck) {
      deck.update(f, art, dur > 0 ? pos / dur : 0, now / 1000);
      textFeed = deck.changer.feed || f;
    } else {
      setCover(art);
    }
    setLine(titleEl, V.titleLine(textFeed), layout);
    setLine(subEl, V.secondLine(textFeed, S.show), layout);

    const showDots = S.show.dots && !deck;
    dotsEl.classList.toggle("gone", !showDots);
    timeEl.classList.toggle("gone", !S.show.time);
    bottom.classList.toggle("gone", !showDots && !S.show.time);
    if (showDots) drawDots(pos, dur, f.state === "paused");
    if (S.show.time) setText(timeEl, V.timeText(pos, dur));
  }

  // A line wider than its box scrolls; measured again only when something
  // that changes its width or its motion has changed.
  function setLine(node, text, layout) {
    const key = [text, S.speed, S.style, S.art, window.innerWidth, window.innerHeight, layout, fontsVersion].join("\u001f");
    if (node._key === key) return;
    node._key = key;
    node.classList.remove("scroll");
    node.textContent = "";
    const track = document.createElement("span");
    track.className = "track";
    const txt = document.createElement("span");
    txt.textContent = text;
    const dup = document.createElement("span");
    dup.className = "dup";
    dup.setAttribute("aria-hidden", "true");
    dup.textContent = text;
    track.append(txt, dup);
    node.append(track);
    const width = txt.getBoundingClientRect().width;
    const t = V.scrollTiming(width, node.clientWidth, parseFloat(getComputedStyle(node).fontSize) || 16, S.speed);
    if (t) {
      node.style.setProperty("--dist", t.distance + "px");
      node.style.setProperty("--dur", t.duration + "s");
      node.style.setProperty("--gap-px", t.gap + "px");
      node.classList.add("scroll");
    }
  }

  function drawDots(pos, dur, paused) {
    const rowW = dotsEl.clientWidth;
    const n = V.dotCount(rowW, window.innerWidth);
    if (dotRow.children.length !== n) {
      dotRow.textContent = "";
      for (let k = 0; k < n; k++) dotRow.appendChild(document.createElement("i"));
    }
    const plan = V.dotPlan(pos, dur, n);
    for (let k = 0; k < n; k++) {
      const d = dotRow.children[k];
      const lit = k < plan.lit.length;
      d.classList.toggle("lit", lit);
      d.classList.toggle("at", k === plan.place);
      d.style.opacity = lit ? plan.lit[k].toFixed(3) : "";
    }
    const size = dotRow.firstElementChild ? dotRow.firstElementChild.offsetWidth : 10;
    const left = size / 2 + (n > 1 ? (plan.place / (n - 1)) * (rowW - size) : 0);
    // The first place is taken at once; only later moves glide.
    const first = !lifted.style.left;
    if (first) lifted.style.transition = "none";
    lifted.style.left = left.toFixed(1) + "px";
    if (first) {
      void lifted.offsetWidth;
      lifted.style.transition = "";
    }
    lifted.classList.toggle("ring", paused);
    dotsEl.dataset.place = plan.place;
    dotsEl.dataset.count = n;
  }

  // Classic cover: the next picture loads in the background, the old one
  // fades out, and the new one fades in.
  const cover = { wanted: null, shown: "", timer: 0 };
  function setCover(url) {
    if (url === cover.wanted) return;
    cover.wanted = url;
    clearTimeout(cover.timer);
    if (!url) {
      hideCover();
      return;
    }
    const img = new Image();
    img.onload = () => {
      if (cover.wanted !== url) return;
      if (cover.shown) {
        coverEl.classList.remove("now");
        coverEl.classList.add("out");
        cover.timer = setTimeout(() => {
          coverEl.src = url;
          coverEl.classList.remove("out");
        }, 250);
      } else {
        coverEl.classList.add("now");
        coverEl.classList.remove("out", "gone");
        coverEl.src = url;
        void coverEl.offsetWidth;
        coverEl.classList.remove("now");
      }
      cover.shown = url;
      render();
    };
    img.onerror = () => {
      if (cover.wanted === url) hideCover();
    };
    img.src = url;
  }
  function hideCover() {
    const had = !!cover.shown;
    cover.shown = "";
    coverEl.classList.add("gone");
    coverEl.removeAttribute("src");
    if (had && st.view === "play") render();
  }

  // ---- player styles -------------------------------------------------------
  const decks = {};
  const deckHost = $("deck");
  function activeDeck() {
    if (S.style === "classic") {
      for (const k in decks) decks[k].root.style.display = "none";
      return null;
    }
    if (!decks[S.style]) decks[S.style] = window.VantroDecks.create(S.style, deckHost, ASSETS);
    for (const k in decks) decks[k].root.style.display = k === S.style ? "" : "none";
    return decks[S.style];
  }
  const motionQuery = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  let rafId = 0, lastFrame = 0;
  function onView() {
    return st.view === "play" && document.visibilityState !== "hidden";
  }
  function ensureLoop() {
    const want = S.style !== "classic" && onView();
    if (want && !rafId) {
      lastFrame = 0;
      rafId = requestAnimationFrame(frame);
    } else if (!want && rafId) {
      cancelAnimationFrame(rafId);
      rafId = 0;
    }
  }
  function frame(ts) {
    rafId = requestAnimationFrame(frame);
    const dt = lastFrame ? Math.min(0.1, Math.max(0, (ts - lastFrame) / 1000)) : 0;
    lastFrame = ts;
    const deck = decks[S.style];
    if (deck) deck.frame(dt, perfNow() / 1000, onView(), !!(motionQuery && motionQuery.matches));
  }

  // ---- controls ------------------------------------------------------------
  const controls = $("controls");
  const ctl = { shown: false, hideTimer: 0, lastTouch: -Infinity, guardUntil: 0, dropClick: false, dropTimer: 0, mouse: null, hold: null, vol: null };
  const panel = $("panel");
  const panelOpen = () => panel.classList.contains("open");

  function controlsAllowed() {
    const f = st.feed;
    return S.show.controls && st.reachable && !!f && (f.state === "playing" || f.state === "paused") && !panelOpen();
  }
  function showControls() {
    if (!controlsAllowed()) return false;
    if (!ctl.shown) {
      ctl.shown = true;
      controls.classList.add("on");
      document.body.classList.add("controls-on");
      controls.setAttribute("aria-hidden", "false");
      drawControls();
    }
    pokeControls();
    return true;
  }
  function pokeControls() {
    clearTimeout(ctl.hideTimer);
    ctl.hideTimer = setTimeout(() => {
      if (ctl.hold || (ctl.vol && ctl.vol.drag)) pokeControls();
      else hideControls();
    }, 3000);
  }
  function hideControls() {
    clearTimeout(ctl.hideTimer);
    stopHold();
    ctl.shown = false;
    controls.classList.remove("on");
    document.body.classList.remove("controls-on");
    controls.setAttribute("aria-hidden", "true");
  }
  function updateControls() {
    if (!ctl.shown) return;
    if (!controlsAllowed()) hideControls();
    else drawControls();
  }

  function dotIcon(svg, rows, lit) {
    const P = 10;
    svg.setAttribute("viewBox", `0 0 ${rows[0].length * P} ${rows.length * P}`);
    svg.style.setProperty("--rows", rows.length);
    svg.textContent = "";
    rows.forEach((row, y) => [...row].forEach((bit, x) => {
      if (bit !== "X" && !lit) return;
      const c = document.createElementNS(SVG, "circle");
      c.setAttribute("cx", x * P + P / 2);
      c.setAttribute("cy", y * P + P / 2);
      c.setAttribute("r", 3.8);
      if (bit !== "X") c.setAttribute("class", "off");
      svg.appendChild(c);
    }));
  }
  const ICONS = {
    next: ["X...X...X", "XX..XX..X", "XXX.XXX.X", "XX..XX..X", "X...X...X"],
    prev: ["X...X...X", "X..XX..XX", "X.XXX.XXX", "X..XX..XX", "X...X...X"],
    play: ["X....", "XX...", "XXX..", "XXXX.", "XXX..", "XX...", "X...."],
    pause: ["XX.XX", "XX.XX", "XX.XX", "XX.XX", "XX.XX", "XX.XX", "XX.XX"],
  };
  let iconState = "";
  const VOL_DOTS = 24;
  function drawControls() {
    const f = st.feed;
    // The volume row stands above the progress line, which stays in sight.
    let below = "";
    if (st.view === "play" && !bottom.classList.contains("gone")) {
      const gap = parseFloat(getComputedStyle(bottom).marginTop) || 0;
      below = Math.max(0, window.innerHeight - bottom.getBoundingClientRect().top + gap).toFixed(0) + "px";
    }
    if (controls.style.paddingBottom !== below) controls.style.paddingBottom = below;
    const want = f && f.state === "playing" ? "pause" : "play";
    if (want !== iconState) {
      iconState = want;
      dotIcon($("ctl-play").querySelector("svg"), ICONS[want]);
    }
    const vol = $("vol"), row = $("vol-row");
    if (row.children.length !== VOL_DOTS) for (let k = 0; k < VOL_DOTS; k++) row.appendChild(document.createElement("i"));
    const has = f && typeof f.volume === "number";
    vol.classList.toggle("none", !has);
    let value = has ? f.volume : null;
    if (has && ctl.vol && (ctl.vol.drag || perfNow() < ctl.vol.until)) value = ctl.vol.value;
    const lit = has ? Math.round((V.clamp(value, 0, 100) / 100) * VOL_DOTS) : 0;
    for (let k = 0; k < VOL_DOTS; k++) row.children[k].classList.toggle("lit", k < lit);
    setText(vol.querySelector(".vol-label"), has ? "VOL" : "NO VOLUME");
    setText($("vol-value"), has ? String(Math.round(value)) : "");
  }

  function blocked() {
    return perfNow() < ctl.guardUntil;
  }

  function moveShownPosition(seconds) {
    const f = st.feed, now = perfNow();
    const d = V.duration(f);
    let p = V.currentPosition(f, st.arrived, now) + seconds;
    if (d > 0) p = Math.min(p, d - 1);
    f.position = Math.max(0, p);
    st.arrived = now;
    render();
  }

  function startHold(e, dir) {
    if (e.button > 0 || blocked() || !ctl.shown) return;
    e.preventDefault();
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch (_) { /* capture is a nicety */ }
    stopHold();
    pokeControls();
    const hold = { dir, steps: 0, active: false, timer: 0, iv: 0 };
    const step = () => {
      hold.steps++;
      const secs = V.seekStep(hold.steps);
      sendCommand("seekby", dir * secs);
      if (st.feed) moveShownPosition(dir * secs);
      notice((dir > 0 ? "\u00bb " : "\u00ab ") + secs + " s");
      pokeControls();
    };
    hold.timer = setTimeout(() => {
      hold.active = true;
      step();
      hold.iv = setInterval(step, 400);
    }, 500);
    ctl.hold = hold;
  }
  function stopHold() {
    const h = ctl.hold;
    if (!h) return null;
    ctl.hold = null;
    clearTimeout(h.timer);
    clearInterval(h.iv);
    return h;
  }
  function endHold(e) {
    const h = stopHold();
    if (!h) return;
    if (!h.active && e.type === "pointerup") sendCommand(h.dir > 0 ? "next" : "prev");
    pokeControls();
  }
  for (const [id, dir] of [["ctl-prev", -1], ["ctl-next", 1]]) {
    const b = $(id);
    b.addEventListener("pointerdown", (e) => startHold(e, dir));
    b.addEventListener("pointerup", endHold);
    b.addEventListener("pointercancel", endHold);
    b.addEventListener("contextmenu", (e) => e.preventDefault());
  }
  $("ctl-play").addEventListener("click", () => {
    if (blocked() || !ctl.shown || !st.feed) return;
    const f = st.feed, now = perfNow();
    f.position = V.currentPosition(f, st.arrived, now);
    st.arrived = now;
    f.state = f.state === "playing" ? "paused" : "playing";
    f.playing = f.state === "playing";
    render();
    pokeControls();
    sendCommand("playpause");
  });

  const volRow = $("vol-row");
  function volumeAt(e) {
    const r = volRow.getBoundingClientRect();
    return Math.round(V.clamp((e.clientX - r.left) / Math.max(1, r.width), 0, 1) * 100);
  }
  volRow.addEventListener("pointerdown", (e) => {
    if (e.button > 0 || blocked() || !ctl.shown || !st.feed || typeof st.feed.volume !== "number") return;
    e.preventDefault();
    try {
      volRow.setPointerCapture(e.pointerId);
    } catch (_) { /* capture is a nicety */ }
    ctl.vol = { value: volumeAt(e), until: perfNow() + 4000, drag: true };
    drawControls();
    pokeControls();
  });
  volRow.addEventListener("pointermove", (e) => {
    if (!ctl.vol || !ctl.vol.drag) return;
    ctl.vol.value = volumeAt(e);
    ctl.vol.until = perfNow() + 4000;
    drawControls();
    pokeControls();
  });
  const volEnd = (e) => {
    if (!ctl.vol || !ctl.vol.drag) return;
    ctl.vol.drag = false;
    ctl.vol.until = perfNow() + 4000;
    if (e.type === "pointerup") sendCommand("volume", ctl.vol.value);
    drawControls();
    pokeControls();
  };
  volRow.addEventListener("pointerup", volEnd);
  volRow.addEventListener("pointercancel", volEnd);

  let followUpPoll = 0;
  function sendCommand(action, value) {
    fetch(V.controlURL(base(), S, action, value), { cache: "no-store" })
      .then((r) => r.json().catch(() => null))
      .then(
        (j) => {
          if (!j || j.ok !== true) notice(j && j.error ? String(j.error) : "Not possible");
        },
        () => notice("Vantro not reachable"),
      )
      .then(() => {
        clearTimeout(followUpPoll);
        followUpPoll = setTimeout(poll, 500);
      });
  }

  let noticeTimer = 0;
  function notice(text) {
    const n = $("notice");
    n.textContent = text;
    n.classList.add("on");
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => n.classList.remove("on"), 2200);
  }

  // Pointer and touch: a touch shows the controls without acting, and the
  // mouse pointer hides when it rests.
  let cursorTimer = 0;
  function wakeCursor() {
    document.body.classList.remove("nocursor");
    clearTimeout(cursorTimer);
    cursorTimer = setTimeout(() => {
      if (!panelOpen()) document.body.classList.add("nocursor");
    }, 3000);
  }
  const inPanel = (t) => panel.contains(t) || $("gear").contains(t);
  document.addEventListener("mousemove", (e) => {
    const now = perfNow();
    const last = ctl.mouse;
    if (!last) {
      ctl.mouse = { x: e.clientX, y: e.clientY };
      return;
    }
    if (Math.hypot(e.clientX - last.x, e.clientY - last.y) < 3) return;
    ctl.mouse = { x: e.clientX, y: e.clientY };
    if (now - ctl.lastTouch < 1500) return;
    wakeCursor();
    if (!inPanel(e.target)) showControls();
  });
  document.addEventListener("pointerdown", (e) => {
    retryAwake();
    if (e.pointerType === "mouse") return;
    ctl.lastTouch = perfNow();
    if (inPanel(e.target)) return;
    if (!ctl.shown) {
      if (showControls()) {
        ctl.guardUntil = perfNow() + 500;
        ctl.dropClick = true;
        clearTimeout(ctl.dropTimer);
        ctl.dropTimer = setTimeout(() => { ctl.dropClick = false; }, 1000);
      }
    } else {
      pokeControls();
    }
  }, true);
  document.addEventListener("pointermove", (e) => {
    if (e.pointerType !== "mouse") ctl.lastTouch = perfNow();
  }, true);
  document.addEventListener("click", (e) => {
    if (!ctl.dropClick) return;
    ctl.dropClick = false;
    if (inPanel(e.target)) return;
    e.stopPropagation();
    e.preventDefault();
  }, true);

  // ---- settings panel ------------------------------------------------------
  const SWITCHES = [
    ["source", "Source and zone"], ["pos", "Album or playlist position"], ["album", "Album after the artist"],
    ["dots", "Progress dots"], ["time", "Elapsed / total time"], ["topclock", "Clock in the corner"],
    ["clock", "Clock when nothing plays"], ["controls", "Controls on mouse move"], ["recent", "Recently played when nothing plays"],
  ];
  const SEGMENTS = {
    art: [["top", "Top"], ["side", "Side"], ["off", "Off"]],
    style: [["classic", "Classic"], ["sleeve", "Record"], ["vinyl", "Turntable"], ["cassette", "Cassette"]],
    speed: [[-1, "Off"], [0, "Slow"], [1, "Normal"], [2, "Fast"]],
    theme: [["dark", "Dark"], ["light", "Light"], ["auto", "Auto"]],
    awake: [["play", "While playing"], ["always", "Always"], ["off", "Off"]],
  };

  function buildPanel() {
    const box = $("switches");
    for (const [key, label] of SWITCHES) {
      const row = document.createElement("label");
      row.className = "sw";
      const span = document.createElement("span");
      span.textContent = label;
      const input = document.createElement("input");
      input.type = "checkbox";
      input.dataset.show = key;
      input.checked = !!S.show[key];
      input.addEventListener("change", () => {
        S.show[key] = input.checked;
        saveSettings();
        if (key === "recent") recent.at = -Infinity;
        render();
      });
      row.append(span, input);
      box.append(row);
    }
    for (const seg of document.querySelectorAll(".seg")) {
      const key = seg.dataset.setting;
      for (const [value, label] of SEGMENTS[key]) {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = label;
        b.dataset.value = String(value);
        b.addEventListener("click", () => {
          S[key] = value;
          saveSettings();
          markSegments();
          if (key === "theme") applyTheme();
          if (key === "awake") updateAwake();
          render();
        });
        seg.append(b);
      }
    }
    markSegments();
    const feed = $("feed");
    feed.value = S.feed;
    feed.addEventListener("change", () => {
      S.feed = feed.value;
      saveSettings();
      st.failures = 0;
      // Another server: whether it has the stream is not known yet.
      connectEvents();
      poll();
      loadZones();
    });
    $("follow").addEventListener("change", () => {
      const o = followOptions.find((x) => x.value === $("follow").value);
      if (!o) return;
      S.zone = o.zone;
      S.source = o.zone ? "" : o.source;
      saveSettings();
      // A stream carries the query it was opened with; one waiting for its
      // retry takes the new query when it is opened.
      if (live.es) connectEvents();
      poll();
    });
    drawFollow();
  }
  function markSegments() {
    for (const seg of document.querySelectorAll(".seg")) {
      const cur = String(S[seg.dataset.setting]);
      for (const b of seg.children) b.setAttribute("aria-pressed", b.dataset.value === cur ? "true" : "false");
    }
  }

  let zoneTargets = [], followOptions = [], zoneSeq = 0;
  function drawFollow() {
    const sel = $("follow");
    const { options, selected } = V.followChoices(zoneTargets, S);
    followOptions = options;
    sel.textContent = "";
    for (const o of options) {
      const opt = document.createElement("option");
      opt.value = o.value;
      opt.textContent = o.label;
      sel.append(opt);
    }
    sel.value = selected;
  }
  function loadZones() {
    const seq = ++zoneSeq;
    fetch(base() + "/zones", { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error("status"))))
      .then((j) => {
        if (seq !== zoneSeq || !j || !Array.isArray(j.targets)) return;
        zoneTargets = j.targets;
        drawFollow();
      })
      .catch(() => { /* the choices stay as they were */ });
  }

  function openPanel() {
    panel.classList.add("open");
    panel.setAttribute("aria-hidden", "false");
    hideControls();
    document.body.classList.remove("nocursor");
    drawFollow();
    loadZones();
  }
  function closePanel() {
    panel.classList.remove("open");
    panel.setAttribute("aria-hidden", "true");
    wakeCursor();
  }
  $("gear").addEventListener("click", () => (panelOpen() ? closePanel() : openPanel()));
  $("panel-close").addEventListener("click", closePanel);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && panelOpen()) closePanel();
  });

  // ---- appearance, full screen, keep-awake ---------------------------------
  const lightQuery = window.matchMedia ? window.matchMedia("(prefers-color-scheme: light)") : null;
  function applyTheme() {
    const t = S.theme === "auto" ? (lightQuery && lightQuery.matches ? "light" : "dark") : S.theme;
    document.documentElement.dataset.theme = t;
  }
  if (lightQuery && lightQuery.addEventListener) lightQuery.addEventListener("change", applyTheme);

  function toggleFullscreen() {
    const d = document, root = d.documentElement;
    try {
      let p;
      if (d.fullscreenElement || d.webkitFullscreenElement) p = (d.exitFullscreen || d.webkitExitFullscreen).call(d);
      else {
        const req = root.requestFullscreen || root.webkitRequestFullscreen;
        if (req) p = req.call(root);
      }
      if (p && p.catch) p.catch(() => {});
    } catch (_) { /* not offered here */ }
  }
  $("fullscreen").addEventListener("click", toggleFullscreen);
  // A double click on a control is two presses of it, not a wish for full
  // screen.
  document.addEventListener("dblclick", (e) => {
    if (inPanel(e.target) || (e.target.closest && e.target.closest(".ctl, #vol"))) return;
    toggleFullscreen();
  });

  const awake = { lock: null, asking: false, video: null, lockFailed: false };
  function awakeWanted() {
    if (document.visibilityState === "hidden") return false;
    if (S.awake === "always") return true;
    return S.awake === "play" && st.reachable && !!st.feed && st.feed.state === "playing";
  }
  function awakeVideo() {
    if (!awake.video) {
      const v = document.createElement("video");
      v.muted = true;
      v.loop = true;
      v.playsInline = true;
      v.setAttribute("muted", "");
      v.setAttribute("playsinline", "");
      v.setAttribute("aria-hidden", "true");
      v.style.cssText = "position:fixed;left:0;bottom:0;width:1px;height:1px;opacity:0.01;pointer-events:none;";
      try {
        const bytes = atob(ASSETS.video.split(",")[1]);
        const buf = new Uint8Array(bytes.length);
        for (let i = 0; i < bytes.length; i++) buf[i] = bytes.charCodeAt(i);
        v.src = URL.createObjectURL(new Blob([buf], { type: "video/mp4" }));
      } catch (_) {
        v.src = ASSETS.video;
      }
      document.body.appendChild(v);
      awake.video = v;
    }
    return awake.video;
  }
  function updateAwake() {
    const want = awakeWanted();
    const canLock = "wakeLock" in navigator && !awake.lockFailed;
    if (canLock) {
      if (want && !awake.lock && !awake.asking) {
        awake.asking = true;
        navigator.wakeLock.request("screen").then(
          (lock) => {
            awake.asking = false;
            awake.lock = lock;
            lock.addEventListener("release", () => {
              if (awake.lock === lock) awake.lock = null;
            });
            if (!awakeWanted()) updateAwake();
          },
          () => {
            awake.asking = false;
            awake.lockFailed = true;
            updateAwake();
          },
        );
      } else if (!want && awake.lock) {
        const lock = awake.lock;
        awake.lock = null;
        lock.release().catch(() => {});
      }
      return;
    }
    if (want) {
      const v = awakeVideo();
      if (v.paused) {
        const p = v.play();
        if (p && p.catch) p.catch(() => { /* waits for a gesture; retried on the next touch */ });
      }
    } else if (awake.video && !awake.video.paused) {
      awake.video.pause();
    }
  }
  function retryAwake() {
    if (awakeWanted()) updateAwake();
  }
  document.addEventListener("click", retryAwake);
  document.addEventListener("touchend", retryAwake, { passive: true });

  // ---- start ---------------------------------------------------------------
  // The fonts are part of the page; lines are measured again once they are in.
  let fontsVersion = 0;
  function watchFonts() {
    if (document.fonts && document.fonts.addEventListener) {
      document.fonts.addEventListener("loadingdone", () => {
        fontsVersion++;
        if (st.view === "play") render();
      });
    }
  }

  document.addEventListener("visibilitychange", () => {
    updateAwake();
    render();
  });
  window.addEventListener("resize", () => render());
  setInterval(() => {
    if (st.reachable) render();
  }, 500);

  applyTheme();
  buildLogo();
  dotIcon($("ctl-prev").querySelector("svg"), ICONS.prev);
  dotIcon($("ctl-next").querySelector("svg"), ICONS.next);
  buildPanel();
  watchFonts();
  wakeCursor();
  render();
  document.body.dataset.feed = "poll";
  poll();
  connectEvents();
})();
