// The display page with a pushed feed: the stream from /events where it is
// offered, polling where it is not, and the page's own clock in between;
// with the finishing touches that no picture shows (the tab's icon, reduced
// motion, double clicks, no outside requests). Run by tests/e2e/test_pages_display.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import * as H from "./display-lib/harness.mjs";

let server, fx, browser, pageURL;
H.sharedRig((rig) => ({ server, fx, browser, pageURL } = rig));

const SONG = {
  title: "Blue in Green", artist: "Miles Davis", album: "Kind of Blue", duration: 337, position: 60,
  track_number: 3, track_count: 5, zone: "Living Room", volume: 35,
};
const failedLoad = (...paths) => (e) => e.text.startsWith("Failed to load resource") &&
  paths.some((p) => new URL(e.url || "http://x/").pathname === p);
const waitView = (page, name, timeout) => H.waitFor(async () => (await H.view(page)) === name, `view ${name}`, timeout);
const waitTitle = (page, text, timeout) =>
  H.waitFor(async () => (await H.textOf(page, "#title .track > span")) === text, `title ${text}`, timeout);
const feedMode = (page) => page.evaluate(() => document.body.dataset.feed || "");

// A feed server of the test's own that keeps /events open and sends what the
// test pushes, in the format of the real one: "data: <feed JSON>" and a blank
// line per event, comment lines as heartbeats. /now answers the last feed.
async function startStream() {
  const s = { feed: H.feed(SONG), streams: new Set(), log: [], eventsStatus: 200 };
  const srv = http.createServer((req, res) => {
    const u = new URL(req.url, "http://x");
    s.log.push({ path: u.pathname, query: Object.fromEntries(u.searchParams), t: Date.now() });
    const head = { "Access-Control-Allow-Origin": "*", "Cache-Control": "no-store" };
    if (u.pathname === "/events") {
      if (s.eventsStatus !== 200) {
        res.writeHead(s.eventsStatus, { ...head, "Content-Type": "application/json" });
        return res.end('{"error":"too many streams"}');
      }
      res.writeHead(200, { ...head, "Content-Type": "text/event-stream" });
      res.write(": hello\n\n");
      res.write(`data: ${JSON.stringify(s.feed)}\n\n`);
      s.streams.add(res);
      req.on("close", () => s.streams.delete(res));
      return;
    }
    if (u.pathname === "/now") {
      res.writeHead(200, { ...head, "Content-Type": "application/json" });
      return res.end(JSON.stringify(s.feed));
    }
    if (u.pathname === "/history") {
      res.writeHead(200, { ...head, "Content-Type": "application/json" });
      return res.end('{"items":[]}');
    }
    res.writeHead(404, { ...head, "Content-Type": "application/json" });
    res.end('{"error":"not found"}');
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  const port = srv.address().port;
  return Object.assign(s, {
    host: `127.0.0.1:${port}`,
    push(fields) {
      s.feed = H.feed(fields);
      for (const res of s.streams) res.write(`data: ${JSON.stringify(s.feed)}\n\n`);
    },
    heartbeat() {
      for (const res of s.streams) res.write(": keep-alive\n\n");
    },
    dropStreams() {
      for (const res of s.streams) res.destroy();
      s.streams.clear();
    },
    count: (p, since = 0) => s.log.filter((r) => r.path === p && r.t >= since).length,
    stop: () => new Promise((r) => {
      for (const res of s.streams) res.destroy();
      srv.close(r);
      srv.closeAllConnections();
    }),
  });
}

describe("pushed feed", () => {
  test("a server without /events is polled, and the page follows its changes", async () => {
    await fx.reset();
    await fx.now(H.feed(SONG));
    const page = await H.newPage(browser);
    await H.openWithSettings(page, pageURL, { feed: fx.host });
    await waitTitle(page, "Blue in Green");
    await fx.now(H.feed({ ...SONG, title: "Flamenco Sketches" }));
    await waitTitle(page, "Flamenco Sketches", 6000);
    assert.equal(await feedMode(page), "poll");
    const events = await fx.requests("/events");
    assert.equal(events.length, 1, "the stream is asked for once, then left for a minute");
    assert.ok((await fx.requests("/now")).length >= 2, "the feed is polled");
    H.assertNoConsoleErrors(page, failedLoad("/events"));
  });

  test("a refused stream hands over to polling", async () => {
    await fx.reset();
    await fx.now(H.feed(SONG));
    const page = await H.newPage(browser);
    let refused = 0;
    await page.route((u) => u.pathname === "/events", (route) => {
      refused++;
      return route.abort("connectionrefused");
    });
    await H.openWithSettings(page, pageURL, { feed: fx.host });
    await waitTitle(page, "Blue in Green");
    await fx.now(H.feed({ ...SONG, title: "All Blues", state: "paused" }));
    await waitTitle(page, "All Blues", 8000);
    assert.equal(refused, 1);
    assert.equal(await feedMode(page), "poll");
    H.assertNoConsoleErrors(page, failedLoad("/events"));
  });

  test("events drive the page, polling rests, and the progress moves on its own clock", async () => {
    const s = await startStream();
    try {
      const page = await H.newPage(browser);
      await H.openWithSettings(page, pageURL, { feed: s.host, zone: "Living Room" });
      await waitTitle(page, "Blue in Green");
      await H.waitFor(async () => (await feedMode(page)) === "events", "the stream in use");
      const events = s.log.filter((r) => r.path === "/events");
      assert.deepEqual(events[0].query, { zone: "Living Room" }, "the stream carries the follow choice");

      const quietFrom = Date.now();
      s.push({ ...SONG, title: "So What", position: 10, duration: 300 });
      await waitTitle(page, "So What", 2000);
      // Between events the position runs on: 10 s at the event, more later.
      await H.waitFor(async () => /^0:1[2-9] \/ 5:00$/.test(await H.textOf(page, "#time")), "the position moving on", 6000);
      s.heartbeat();
      await H.sleep(3500);
      assert.equal(s.count("/now", quietFrom + 500), 0, "no polling while the stream is open");
      assert.equal(await feedMode(page), "events");

      s.push({ ...SONG, title: "So What", position: 200, duration: 300, state: "paused" });
      await H.waitFor(async () => (await H.textOf(page, "#time")) === "3:20 / 5:00", "paused position");
      await H.sleep(1200);
      assert.equal(await H.textOf(page, "#time"), "3:20 / 5:00", "a paused position stands still");

      // A dropped stream: polling takes over at once, the stream is tried again soon.
      const dropAt = Date.now();
      s.dropStreams();
      await H.waitFor(() => s.count("/now", dropAt) >= 1, "a poll after the drop", 4000);
      await H.waitFor(() => s.count("/events", dropAt) >= 1, "the stream opened again", 8000);
      await H.waitFor(async () => (await feedMode(page)) === "events", "the stream in use again", 4000);
      s.push({ ...SONG, title: "Freddie Freeloader" });
      await waitTitle(page, "Freddie Freeloader", 2000);
      H.assertNoConsoleErrors(page, failedLoad("/events"));
    } finally {
      await s.stop();
    }
  });

  test("a server at its stream limit is polled, and asked for the stream again only later", async () => {
    const s = await startStream();
    s.eventsStatus = 503;
    try {
      const page = await H.newPage(browser);
      await H.openWithSettings(page, pageURL, { feed: s.host });
      await waitTitle(page, "Blue in Green");
      s.feed = H.feed({ ...SONG, title: "Polled" });
      await waitTitle(page, "Polled", 6000);
      await H.sleep(3500);
      assert.equal(s.count("/events"), 1, "no second stream within seconds of a refusal");
      assert.equal(await feedMode(page), "poll");
      H.assertNoConsoleErrors(page, failedLoad("/events"));
    } finally {
      await s.stop();
    }
  });

  test("events from a stub stream reach the page where EventSource is offered", async () => {
    // The server's stream as playwright hands it over: the whole body at once.
    await fx.reset();
    await fx.now(H.feed({ ...SONG, title: "From polling" }));
    const page = await H.newPage(browser);
    let served = 0;
    await page.route((u) => u.pathname === "/events", (route) => {
      served++;
      route.fulfill({
        status: 200, contentType: "text/event-stream", headers: { "Access-Control-Allow-Origin": "*" },
        body: `: hi\n\ndata: ${JSON.stringify(H.feed({ ...SONG, title: "From the stream" }))}\n\n`,
      });
    });
    await page.addInitScript(() => {
      window.__titles = [];
      new MutationObserver(() => {
        const t = document.querySelector("#title .track > span");
        if (t && window.__titles[window.__titles.length - 1] !== t.textContent) window.__titles.push(t.textContent);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await H.openWithSettings(page, pageURL, { feed: fx.host });
    await H.waitFor(() => page.evaluate(() => window.__titles.includes("From the stream")), "the streamed title");
    assert.ok(served >= 1);
    H.assertNoConsoleErrors(page, failedLoad("/events"));
  });

  test("without EventSource the page polls as it always has", async () => {
    await fx.reset();
    await fx.now(H.feed(SONG));
    const page = await H.newPage(browser);
    await page.addInitScript(() => { delete window.EventSource; });
    await H.openWithSettings(page, pageURL, { feed: fx.host });
    await waitTitle(page, "Blue in Green");
    await fx.now(H.feed({ ...SONG, title: "Blue in Green (take 2)" }));
    await waitTitle(page, "Blue in Green (take 2)", 6000);
    assert.equal((await fx.requests("/events")).length, 0);
    H.assertNoConsoleErrors(page);
  });
});

describe("finishing touches", () => {
  test("the tab's icon is the tray's drawing and follows the playing state", async () => {
    await fx.reset();
    await fx.now(H.feed({ source: "none", state: "stopped" }));
    const page = await H.newPage(browser);
    await H.openWithSettings(page, pageURL, { feed: fx.host });
    await waitView(page, "idle");
    const icon = () => page.$eval('link[rel="icon"]', (l) => decodeURIComponent(l.getAttribute("href")));
    const idle = await icon();
    assert.match(idle, /^data:image\/svg\+xml,<svg /);
    assert.deepEqual([...idle.matchAll(/cx='([\d.]+)' cy='([\d.]+)'/g)].map((m) => [m[1], m[2]]).sort(),
      [["11.8", "22"], ["20.2", "22"], ["28.6", "22"], ["3.4", "22"]]);
    await fx.now(H.feed(SONG));
    await H.waitFor(async () => /cx='20.2' cy='9.5' r='3.6' class='o'/.test(await icon()), "the lifted orange disc", 6000);
    await fx.now(H.feed({ ...SONG, state: "paused" }));
    await H.waitFor(async () => /cx='20.2' cy='9.5' r='2.55' class='r'/.test(await icon()), "the ring", 6000);
    // The drawing renders: the orange ring shows in a picture of the icon.
    const png = await page.evaluate(async () => {
      const img = new Image();
      img.src = document.querySelector('link[rel="icon"]').href;
      await img.decode();
      const c = document.createElement("canvas");
      c.width = c.height = 32;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0, 32, 32);
      return [...g.getImageData(17, 9, 1, 1).data, ...g.getImageData(20, 9, 1, 1).data];
    });
    assert.deepEqual(png.slice(0, 3), [255, 106, 51], "a pixel on the ring is orange");
    assert.equal(png[7], 0, "the ring's centre is empty");
    H.assertNoConsoleErrors(page, failedLoad("/events"));
  });

  test("reduced motion leaves no decorative animation running", async () => {
    const running = (page) => page.evaluate(() => document.getAnimations()
      .filter((a) => a.playState === "running")
      // A long line still scrolls: that is how it is read.
      .filter((a) => !["marquee", "fade-edge"].includes(a.animationName))
      .map((a) => a.animationName || a.transitionProperty || a.constructor.name));
    await fx.reset();
    await fx.set("/now", { status: 503, body: {} });
    const page = await H.newPage(browser);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await H.openWithSettings(page, pageURL, { feed: fx.host });
    await waitView(page, "logo");
    await H.sleep(300);
    assert.deepEqual(await running(page), [], "logo view");

    await fx.now(H.feed({ source: "none", state: "stopped" }));
    await waitView(page, "idle", 8000);
    await H.sleep(2500);
    assert.deepEqual(await running(page), [], "idle view");

    await fx.now(H.feed({ ...SONG, title: "A title far too long to fit in one line on this little window at all",
      artwork_url: fx.url + "/artwork?id=teal" }));
    await waitView(page, "play", 8000);
    await fx.now(H.feed({ ...SONG, position: 200, artwork_url: fx.url + "/artwork?id=crimson" }));
    await H.waitFor(async () => (await H.textOf(page, "#title .track > span")) === "Blue in Green", "the next track", 8000);
    await H.sleep(200);
    assert.deepEqual(await running(page), [], "classic playing view, through a cover change and a dot move");

    for (const style of ["vinyl", "cassette", "sleeve"]) {
      await page.evaluate((st) => {
        const s = JSON.parse(localStorage.getItem("vantro-display"));
        s.style = st;
        localStorage.setItem("vantro-display", JSON.stringify(s));
      }, style);
      await page.reload();
      await waitView(page, "play");
      const svg = `#deck [data-style="${style}"]`;
      await page.waitForSelector(svg);
      await H.sleep(500);
      assert.equal(await page.$eval(svg, (s) => s.dataset.speed || "0"), "0", `${style}: nothing turns`);
      if (style === "cassette") assert.equal(await page.$eval(svg, (s) => s.dataset.tape), "0", "the tape stands");
      // The turning parts stand still (the tone arm may follow the progress).
      const turned = () => page.$eval(svg, (s) => [...s.querySelectorAll(".hub")].map((h) => h.style.transform).join() +
        "|" + s.dataset.speed + "|" + (s.dataset.tape || ""));
      const before = await turned();
      await H.sleep(400);
      assert.equal(await turned(), before, `${style}: the drawing stands still`);
      assert.deepEqual(await running(page), [], style);
    }
    H.assertNoConsoleErrors(page, failedLoad("/events", "/now"));
  });

  test("a double click on a control does not toggle full screen", async () => {
    await fx.reset();
    await fx.now(H.feed(SONG));
    const page = await H.newPage(browser);
    await H.openWithSettings(page, pageURL, { feed: fx.host });
    await waitView(page, "play");
    await page.mouse.move(300, 300);
    await page.mouse.move(340, 330);
    await H.waitFor(() => page.$eval("#controls", (c) => c.classList.contains("on")), "the controls");
    await fx.clear();
    await page.dblclick("#ctl-play");
    const row = await (await page.$("#vol-row")).boundingBox();
    await page.mouse.dblclick(row.x + row.width / 2, row.y + row.height / 2);
    await H.sleep(500);
    assert.equal(await page.evaluate(() => !!document.fullscreenElement), false, "still not full screen");
    assert.equal((await fx.requests("/control")).filter((r) => r.query.action === "playpause").length, 2,
      "both presses reach the player");
    H.assertNoConsoleErrors(page, failedLoad("/events"));
  });

  test("the page asks nothing of any host but the server it follows", async () => {
    await fx.reset();
    const page = await H.newPage(browser);
    const hosts = new Set();
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (u.protocol === "http:" || u.protocol === "https:") hosts.add(u.host);
    });
    await H.openWithSettings(page, pageURL, null);
    await waitView(page, "idle");
    for (const style of ["sleeve", "vinyl", "cassette"]) {
      await page.evaluate((st) => localStorage.setItem("vantro-display", JSON.stringify({ style: st })), style);
      await page.reload();
      await waitView(page, "idle");
    }
    await page.evaluate(() => document.fonts.ready);
    const fonts = await page.evaluate(() => [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`));
    assert.ok(fonts.includes('"JetBrains Mono" 400') || fonts.includes("JetBrains Mono 400"), `the page's font is loaded: ${fonts}`);
    assert.deepEqual([...hosts], [new URL(server.url).host]);
    H.assertNoConsoleErrors(page, failedLoad("/events"));
  });
});

// The whole road with the real server: the fake Core sends a "Changed" for
// the followed zone and the page's title changes through /events. Measured,
// not judged: the median of 20 changes is printed. Until the server offers
// /events (it answers 404) the test is skipped.
describe("change to screen", () => {
  test("a zone change reaches the page's title through /events (median of 20, printed)", async (t) => {
    const core = await H.startFakeCore([H.roonZone("z1", "Kitchen", "Song 0")]);
    let real;
    try {
      real = await H.startServer({ roonCore: core.address });
      const probe = await fetch(real.url + "/events?zone=Kitchen", { signal: AbortSignal.timeout(5000) }).catch((e) => e);
      if (probe instanceof Error || probe.status === 404) {
        t.skip(`the server does not offer /events yet (${probe instanceof Error ? probe.message : "404"})`);
        return;
      }
      await probe.body.cancel().catch(() => {});
      await H.waitFor(async () => (await (await fetch(real.url + "/now?zone=Kitchen")).json()).title === "Song 0",
        "the Core's zone in the feed", 20000);

      const page = await H.newPage(browser);
      await page.addInitScript(() => {
        window.__seen = {};
        new MutationObserver(() => {
          const t = document.querySelector("#title .track > span");
          if (t && !(t.textContent in window.__seen)) window.__seen[t.textContent] = performance.timeOrigin + performance.now();
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
      await H.openWithSettings(page, real.url + "/display", { zone: "Kitchen" });
      await H.waitFor(() => page.evaluate(() => "Song 0" in window.__seen), "the first track");
      await H.waitFor(async () => (await feedMode(page)) === "events", "the page on the stream");

      const took = [];
      for (let i = 1; i <= 20; i++) {
        const title = `Song ${i}`;
        const sent = performance.timeOrigin + performance.now();
        await core.changed({ zones_changed: [H.roonZone("z1", "Kitchen", title)] });
        const seen = await H.waitFor(() => page.evaluate((x) => window.__seen[x], title), title, 10000);
        took.push(seen - sent);
        await H.sleep(150);
      }
      assert.equal(await feedMode(page), "events", "every change came through the stream");
      took.sort((a, b) => a - b);
      const median = (took[9] + took[10]) / 2;
      const line = `change to screen through /events: median ${median.toFixed(1)} ms, ` +
        `min ${took[0].toFixed(1)} ms, max ${took[19].toFixed(1)} ms over 20 changes`;
      t.diagnostic(line);
      console.log(line);
      H.assertNoConsoleErrors(page);
    } finally {
      if (real) await real.stop();
      await core.stop();
    }
  });
});
