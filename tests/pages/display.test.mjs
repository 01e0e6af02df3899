// The display page in headless chromium, served by the real binary and
// pointed at the feed fixture. Run by tests/e2e/test_pages_display.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import * as H from "./display-lib/harness.mjs";

let server, fx, browser, pageURL;
H.sharedRig((rig) => ({ server, fx, browser, pageURL } = rig));

// A fresh page with the fixture as its feed and the given settings.
async function open(settings, viewport) {
  await fx.reset();
  const page = await H.newPage(browser, viewport);
  await H.openWithSettings(page, pageURL, { feed: fx.host, ...settings });
  return page;
}

// The feed fixture has no /events: its 404 is what an older server answers,
// and the page polls. Browsers log that refusal (and a stub that answers
// every path with JSON gets a word about the stream's type); expected here.
const noStream = (e) => (e.text.startsWith("Failed to load resource") && new URL(e.url || "http://x/").pathname === "/events") ||
  e.text.startsWith("EventSource's response has a MIME type");

async function done(page, allow) {
  H.assertNoConsoleErrors(page, (e) => noStream(e) || (allow && allow(e)));
  await page.close();
}

const fixtureFailure = (path) => (e) => e.text.startsWith("Failed to load resource") && e.url.startsWith(fx.url + path);
const waitView = (page, name, timeout) => H.waitFor(async () => (await H.view(page)) === name, `view ${name}`, timeout);
const waitText = (page, sel, text, timeout) =>
  H.waitFor(async () => (await H.textOf(page, sel)) === text, `${sel} = ${JSON.stringify(text)}`, timeout);

const SONG = {
  title: "Blue in Green", artist: "Miles Davis", album: "Kind of Blue", duration: 337, position: 60,
  track_number: 3, track_count: 5, zone: "Living Room", volume: 35,
};

describe("serving", () => {
  test("the binary serves the embedded page at its three addresses", async () => {
    const bytes = fs.readFileSync(H.PAGE_FILE);
    for (const p of ["/display", "/display/", "/display.html"]) {
      const r = await fetch(server.url + p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers.get("content-type"), "text/html; charset=utf-8", p);
      assert.ok(Buffer.from(await r.arrayBuffer()).equals(bytes), `${p} is the committed page`);
    }
    assert.ok(bytes.length < 1024 * 1024, "the page stays under 1 MB");
  });

  test("at /display it polls its own server; from a file it polls localhost:8765", async () => {
    const page = await H.newPage(browser);
    // The server also offers the event stream, which the page prefers; refused,
    // the page polls, and polling is what this test follows.
    await page.route(server.url + "/events*", (route) => route.fulfill({ status: 404, body: "" }));
    await H.openWithSettings(page, pageURL, null);
    const own = await page.waitForRequest((r) => r.url().startsWith(server.url + "/now"));
    assert.equal(new URL(own.url()).pathname, "/now");
    assert.equal(await page.title(), "Vantro Display");
    await waitView(page, "idle");
    await page.close();

    const local = await H.newPage(browser);
    const seen = [];
    await local.route("http://localhost:8765/**", (route) => {
      seen.push(route.request().url());
      route.fulfill({
        status: 200, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" },
        body: JSON.stringify(H.feed({ title: "From a file", artist: "Someone" })),
      });
    });
    await local.goto("file://" + H.PAGE_FILE);
    await waitText(local, "#title .track > span", "From a file");
    assert.equal(seen[0], "http://localhost:8765/now");
    await done(local);
  });
});

describe("views", () => {
  test("logo view: Starting before any answer, Looking after failed polls", async () => {
    const page = await H.newPage(browser);
    await fx.reset();
    await fx.set("/now", { status: 503, body: { error: "down" }, delay: 4 });
    await H.openWithSettings(page, pageURL, { feed: fx.host });
    await waitView(page, "logo");
    assert.equal(await H.textOf(page, "#logo-word"), "Starting");
    assert.equal(await H.textOf(page, "#logo-sub"), "for Vantro at " + fx.host);
    assert.equal(await H.textOf(page, "#topline"), "");
    await H.screenshot(page, "logo-starting");
    await waitText(page, "#logo-word", "Looking");
    assert.equal(await H.view(page), "logo");
    await H.screenshot(page, "logo-looking");
    await done(page, fixtureFailure("/now"));
  });

  test("once answered, one failed poll keeps the picture and the second shows Looking", async () => {
    const page = await open({});
    await fx.now(H.feed(SONG));
    await waitView(page, "play");
    await fx.clear();
    await fx.set("/now", { status: 503, body: {}, delay: 1.0 });
    await H.waitFor(async () => (await fx.requests("/now")).length >= 1, "a failing poll");
    await H.sleep(1600);
    assert.equal(await H.view(page), "play", "one failure keeps the last picture");
    await waitView(page, "logo", 8000);
    assert.equal(await H.textOf(page, "#logo-word"), "Looking");
    await done(page, fixtureFailure("/now"));
  });

  test("idle view: status line, recently played list and the follow choice", async () => {
    const page = await open({ zone: "Kitchen" });
    await fx.now(H.feed({ state: "stopped", title: "Old song", source: "roon" }));
    await fx.set("/history", {
      body: {
        items: [
          { title: "<b>Song One</b>", artist: "Band", album: "X", source: "roon", zone: "Kitchen", played_at: "2024-05-01T18:04:09Z" },
          { title: "Song Two", artist: "", album: "", source: "roon", zone: "Kitchen", played_at: "2024-05-01T17:00:00Z" },
        ],
      },
    });
    await page.reload();
    await waitView(page, "idle");
    await waitText(page, "#idle-status", "Nothing playing");
    assert.equal(await H.textOf(page, "#topline"), "Roon \u00b7 Kitchen");
    await H.waitFor(async () => (await page.$$("#recent li")).length === 2, "two recent rows");
    const rows = await page.$$eval("#recent li", (lis) => lis.map((li) => [li.querySelector("b").textContent, li.textContent]));
    assert.equal(rows[0][0], "<b>Song One</b>", "server texts are inserted as text");
    assert.match(rows[0][1], /^\d\d:\d\d<b>Song One<\/b>  \u00b7  Band$/);
    assert.match(rows[1][1], /^\d\d:\d\dSong Two$/);
    assert.match(await H.textOf(page, "#idle-time"), /^\d\d:\d\d$/);
    const hist = (await fx.requests("/history"))[0];
    assert.deepEqual(hist.query, { limit: "4", zone: "Kitchen" });
    const now = (await fx.requests("/now"))[0];
    assert.deepEqual(now.query, { zone: "Kitchen" });
    await H.screenshot(page, "idle");

    const music = "Apple Music is only available in Vantro for Mac";
    await fx.now(H.feed({ source: "music", state: "not_running", error: music }));
    await page.reload();
    await waitText(page, "#idle-status", music, 6000);
    await fx.now(H.feed({ source: "none", state: "not_running" }));
    await page.reload();
    await waitText(page, "#idle-status", "Player closed", 6000);
    await done(page);
  });

  test("playing view: texts, cover, dots and time", async () => {
    const page = await open({});
    await fx.now(H.feed({ ...SONG, artwork_url: fx.url + "/artwork?id=teal" }));
    await page.reload();
    await waitView(page, "play");
    assert.equal(await H.textOf(page, "#title .track > span"), "Blue in Green");
    assert.equal(await H.textOf(page, "#subtitle .track > span"), "Miles Davis  \u00b7  Kind of Blue");
    assert.equal(await H.textOf(page, "#topline"), "Roon  \u00b7  Living Room  \u00b7  3/5");
    await H.waitFor(() => page.$eval("#cover", (i) => i.complete && i.naturalWidth > 0 && !i.classList.contains("gone")), "cover");
    assert.equal(await page.$eval("#cover", (i) => i.getAttribute("src")), fx.url + "/artwork?id=teal");
    assert.match(await H.textOf(page, "#time"), /^1:0\d \/ 5:37$/);
    const lit = await page.$$eval("#dot-row i.lit", (d) => d.length);
    const place = Number(await page.$eval("#dots", (d) => d.dataset.place));
    assert.equal(lit, place, "the dots before the position are lit");
    assert.ok(place > 0 && place < 12);
    await H.screenshot(page, "playing");

    await fx.now(H.feed({ ...SONG, state: "paused", position: 100 }));
    await page.reload();
    await waitText(page, "#topline", "Roon  \u00b7  Living Room  \u00b7  3/5  \u00b7  paused", 6000);
    assert.ok(await page.$eval("#lifted", (d) => d.classList.contains("ring")), "paused shows a ring");
    assert.equal(await H.textOf(page, "#time"), "1:40 / 5:37");

    await fx.now(H.feed({ title: "Radio Paradise", artist: "", duration: 0, position: 42, source: "plex" }));
    await page.reload();
    await H.waitFor(async () => (await H.textOf(page, "#time")).startsWith("live  0:4"), "live time", 6000);
    assert.equal(await page.$$eval("#dot-row i.lit", (d) => d.length), 0);
    const dots = await page.$eval("#dots", (d) => [Number(d.dataset.place), Number(d.dataset.count)]);
    assert.equal(dots[0], dots[1] - 1, "the lifted dot stands at the right end");
    assert.equal(await H.textOf(page, "#subtitle .track > span"), "");
    await H.screenshot(page, "playing-live");

    await fx.now(H.feed({ text: "Artist - Long Piece", duration: 3720, position: 3000, state: "paused" }));
    await page.reload();
    await waitText(page, "#time", "50:00 / 1:02:00", 6000);
    assert.equal(await H.textOf(page, "#title .track > span"), "Artist - Long Piece");
    await done(page);
  });

  test("a long title scrolls, and stays still with an ellipsis when scrolling is off", async () => {
    const long = "An extraordinarily long title that cannot possibly fit on one line";
    const page = await open({});
    await fx.now(H.feed({ title: long, artist: "A" }));
    await page.reload();
    await waitView(page, "play");
    await H.waitFor(() => page.$eval("#title", (e) => e.classList.contains("scroll")), "scrolling title");
    const anim = await page.$eval("#title", (e) => ({
      dur: parseFloat(e.style.getPropertyValue("--dur")), dist: parseFloat(e.style.getPropertyValue("--dist")),
      font: parseFloat(getComputedStyle(e).fontSize), width: e.querySelector(".track > span").getBoundingClientRect().width,
    }));
    assert.ok(Math.abs(anim.dist - (anim.width + 3 * anim.font)) < 0.5, "distance is width plus a gap of three font sizes");
    assert.ok(Math.abs(anim.dur - anim.dist / 70 / 0.92) < 0.01, "Normal speed moves at 70 px/s after the rest");
    assert.equal(await page.$eval("#subtitle", (e) => e.classList.contains("scroll")), false);
    await page.evaluate(() => {
      const s = JSON.parse(localStorage.getItem("vantro-display"));
      s.speed = -1;
      localStorage.setItem("vantro-display", JSON.stringify(s));
    });
    await page.reload();
    await waitView(page, "play");
    assert.equal(await page.$eval("#title", (e) => e.classList.contains("scroll")), false);
    assert.equal(await page.$eval("#title", (e) => getComputedStyle(e).textOverflow), "ellipsis");
    await done(page);
  });
});

describe("settings", () => {
  test("changes made in the panel persist across a reload", async () => {
    const page = await open({});
    await fx.now(H.feed(SONG));
    await fx.set("/zones", {
      body: { targets: [
        { id: "", label: "Auto", source: "", zone: "" },
        { id: "roon:Kitchen", label: "Kitchen", source: "roon", state: "playing", zone: "Kitchen" },
        { id: "plex", label: "Plex", source: "plex", state: "stopped", zone: "" },
      ] },
    });
    await page.reload();
    await waitView(page, "play");
    await page.click("#gear");
    await H.waitFor(() => page.$$eval("#follow option", (o) => o.length === 3), "follow choices");
    assert.deepEqual(await page.$$eval("#follow option", (o) => o.map((x) => x.textContent)),
      ["Auto (whatever is playing)", "Roon \u00b7 Kitchen", "Plex"]);
    await page.selectOption("#follow", "zone:Kitchen");
    await page.click('.seg[data-setting="style"] button:has-text("Turntable")');
    await page.click('.seg[data-setting="theme"] button:has-text("Light")');
    await page.click('.sw:has-text("Progress dots") input');
    await H.screenshot(page, "settings-panel");
    await page.keyboard.press("Escape");
    await H.waitFor(() => page.$eval("#panel", (p) => !p.classList.contains("open")), "panel closed");

    await page.reload();
    await waitView(page, "play");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("vantro-display")));
    assert.equal(stored.style, "vinyl");
    assert.equal(stored.theme, "light");
    assert.equal(stored.zone, "Kitchen");
    assert.equal(stored.source, "");
    assert.equal(stored.show.dots, false);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    assert.ok(await page.$eval("#play", (p) => p.classList.contains("decked")));
    const last = (await fx.requests("/now")).pop();
    assert.deepEqual(last.query, { zone: "Kitchen" });
    await page.click("#gear");
    assert.equal(await page.$eval('.seg[data-setting="style"] button[aria-pressed="true"]', (b) => b.textContent), "Turntable");
    assert.equal(await page.$eval('.sw:has-text("Progress dots") input', (i) => i.checked), false);
    await H.waitFor(() => page.$eval("#follow", (s) => s.value === "zone:Kitchen"), "follow choice kept");
    await done(page);
  });

  test("stored values outside their allowed sets fall back to the defaults", async () => {
    const page = await open({ style: "disco", speed: 7, art: "left", show: { dots: "yes", clock: false } });
    await fx.now(H.feed(SONG));
    await page.reload();
    await waitView(page, "play");
    assert.equal(await page.$eval("#play", (p) => p.classList.contains("decked")), false, "style is Classic");
    await page.click("#gear");
    const pressed = await page.$$eval('.seg button[aria-pressed="true"]', (b) => b.map((x) => x.textContent));
    assert.deepEqual(pressed, ["Top", "Classic", "Normal", "Dark", "While playing"]);
    assert.equal(await page.$eval('.sw:has-text("Progress dots") input', (i) => i.checked), true);
    assert.equal(await page.$eval('.sw:has-text("Clock when nothing plays") input', (i) => i.checked), false);
    await H.screenshot(page, "settings-defaults");
    await done(page);
  });

  test("a feed address written as host:port/now/ is used without the path", async () => {
    await fx.reset();
    const page = await H.newPage(browser);
    await H.openWithSettings(page, pageURL, { feed: `  ${fx.host}/now/ ` });
    await H.waitFor(async () => (await fx.requests("/now")).length > 0, "a poll at the fixture");
    // Every poll goes to /now at the root (a failed stream may add a poll at once).
    const polls = (await fx.requests()).map((r) => r.path).filter((p) => p !== "/history" && p !== "/events");
    assert.deepEqual([...new Set(polls)], ["/now"]);
    await H.waitFor(async () => (await fx.requests("/events")).length === 1, "the stream asked for at the same address");
    assert.equal(await page.evaluate(() => VantroDisplay.feedBase(" 10.0.0.5:8765/now/ ", location)), "http://10.0.0.5:8765");
    await done(page);
  });

  test("the feed address field takes effect at once", async () => {
    const page = await H.newPage(browser);
    await fx.reset();
    await H.openWithSettings(page, pageURL, { feed: "127.0.0.1:9" });
    await waitView(page, "logo", 10000);
    await page.click("#gear");
    await page.fill("#feed", fx.url + "/");
    await page.press("#feed", "Enter");
    await page.click("#panel-close");
    await waitView(page, "idle", 8000);
    await H.waitFor(async () => (await fx.requests("/zones")).length > 0, "the follow choices are reloaded from the new address");
    await done(page, (e) => e.text.startsWith("Failed to load resource") && e.url.startsWith("http://127.0.0.1:9/"));
  });
});

describe("controls", () => {
  // The page's timers run on a paused clock that the test moves on.
  async function controlsPage(song) {
    await fx.reset();
    const page = await H.newPage(browser);
    await page.clock.install();
    await fx.now(H.feed(song || { ...SONG, duration: 3600, position: 600 }));
    await H.openWithSettings(page, pageURL, { feed: fx.host });
    await waitView(page, "play");
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 3000);
    return page;
  }
  async function showByMouse(page) {
    await page.mouse.move(600, 300);
    await page.mouse.move(640, 320);
    await H.waitFor(() => page.$eval("#controls", (c) => c.classList.contains("on")), "controls shown");
  }
  async function centre(page, sel) {
    const b = await (await page.$(sel)).boundingBox();
    return [b.x + b.width / 2, b.y + b.height / 2];
  }
  const actions = async () => (await fx.requests("/control")).map((r) => [r.query.action, r.query.value]);

  test("holding next seeks in steps of 10 s and then 20 s; a tap skips", async () => {
    const page = await controlsPage();
    await showByMouse(page);
    await H.screenshot(page, "controls");
    await page.mouse.move(...(await centre(page, "#ctl-next")));
    await fx.clear();
    await page.mouse.down();
    // One step at 0.5 s, then one every 0.4 s: nine steps within 4 s.
    const sent = [];
    for (let k = 0, at = 0; ; k++) {
      const next = k === 0 ? 500 : 400;
      if (at + next > 4000) break;
      await page.clock.runFor(next);
      at += next;
      await H.waitFor(async () => (await actions()).length === k + 1, `step ${k + 1}`);
      sent.push(Number((await actions())[k][1]));
      if (k === 0) assert.match(await H.textOf(page, "#time"), /^10:1\d \/ 1:00:00$/, "a step moves the shown position at once");
    }
    await page.clock.runFor(4000 - 3700 - 1);
    await page.mouse.up();
    assert.deepEqual(sent, [10, 10, 10, 10, 10, 10, 20, 20, 20]);
    assert.ok((await actions()).every(([a]) => a === "seekby"));
    assert.equal(await H.textOf(page, "#notice"), "\u00bb 20 s");

    await fx.clear();
    await page.mouse.down();
    await page.clock.runFor(300);
    await page.mouse.up();
    await H.waitFor(async () => (await actions()).length >= 1, "a skip");
    assert.deepEqual(await actions(), [["next", undefined]]);

    await page.mouse.move(...(await centre(page, "#ctl-prev")));
    await fx.clear();
    await page.mouse.down();
    await page.clock.runFor(500);
    await H.waitFor(async () => (await actions()).length === 1, "a step back");
    await page.clock.runFor(400);
    await page.mouse.up();
    await H.waitFor(async () => (await actions()).length >= 2, "two steps back");
    assert.deepEqual(await actions(), [["seekby", "-10"], ["seekby", "-10"]]);
    await done(page);
  });

  test("play/pause flips at once, volume drags, and a refusal shows its error", async () => {
    const page = await controlsPage();
    await showByMouse(page);
    await fx.set("/control", { status: 400, body: { ok: false, error: "Nothing to control" } });
    await fx.clear();
    await page.click("#ctl-play");
    await waitText(page, "#notice", "Nothing to control");
    assert.match(await H.textOf(page, "#topline"), /paused$/);
    assert.deepEqual(await actions(), [["playpause", undefined]]);

    await fx.set("/control", { status: 200, body: { ok: true, source: "roon" } });
    await fx.clear();
    const row = await (await page.$("#vol-row")).boundingBox();
    await page.mouse.move(row.x + row.width * 0.2, row.y + row.height / 2);
    await page.mouse.down();
    await page.mouse.move(row.x + row.width * 0.75, row.y + row.height / 2, { steps: 4 });
    assert.equal(await H.textOf(page, "#vol-value"), "75");
    await page.mouse.up();
    await H.waitFor(async () => (await actions()).length >= 1, "a volume command");
    assert.deepEqual(await actions(), [["volume", "75"]]);
    await done(page, fixtureFailure("/control"));
  });

  test("a first touch only shows the controls, and taps right after it are ignored", async () => {
    const page = await controlsPage(SONG);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 1 });
    const tap = async ([x, y]) => {
      await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y }] });
      await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    };
    await fx.clear();
    const next = [960 * (5 / 6), 270];
    await tap(next);
    await H.waitFor(() => page.$eval("#controls", (c) => c.classList.contains("on")), "controls shown by touch");
    await page.clock.runFor(400);
    await tap(next);
    await H.sleep(400);
    assert.deepEqual(await actions(), [], "no skip from the touch that showed the controls or one right after");
    await page.clock.runFor(200);
    await tap(next);
    await H.waitFor(async () => (await actions()).length >= 1, "a skip after the guard");
    assert.deepEqual(await actions(), [["next", undefined]]);
    await done(page);
  });
});

describe("keep-awake and full screen", () => {
  test("a wake lock is taken while wanted and released when not", async () => {
    const page = await H.newPage(browser);
    await page.addInitScript(() => {
      window.__locks = [];
      Object.defineProperty(navigator, "wakeLock", { configurable: true, value: {
        request: async (type) => {
          window.__locks.push("request " + type);
          return { release: async () => window.__locks.push("release"), addEventListener() {} };
        },
      } });
    });
    await fx.reset();
    await fx.now(H.feed(SONG));
    await H.openWithSettings(page, pageURL, { feed: fx.host });
    await waitView(page, "play");
    await H.waitFor(() => page.evaluate(() => window.__locks.join() === "request screen"), "a lock while playing");
    await fx.now(H.feed({ ...SONG, state: "paused" }));
    await H.waitFor(() => page.evaluate(() => window.__locks.join() === "request screen,release"), "released when paused", 6000);
    await page.click("#gear");
    await page.click('.seg[data-setting="awake"] button:has-text("Always")');
    await H.waitFor(() => page.evaluate(() => window.__locks.length === 3), "a lock for Always");
    assert.equal(await page.evaluate(() => document.querySelector("video")), null, "no video where a lock is offered");
    await done(page);
  });

  test("without a wake lock the silent video plays in a loop, and full screen toggles", async () => {
    const page = await H.newPage(browser);
    await page.addInitScript(() => { delete Navigator.prototype.wakeLock; });
    await fx.reset();
    await H.openWithSettings(page, pageURL, { feed: fx.host, awake: "always" });
    await waitView(page, "idle");
    await H.waitFor(() => page.evaluate(() => {
      const v = document.querySelector("video");
      return !!v && !v.paused && v.loop && v.muted && v.currentTime > 0;
    }), "the video playing", 8000);
    await page.click("#gear");
    await page.click('.seg[data-setting="awake"] button:has-text("Off")');
    await H.waitFor(() => page.evaluate(() => document.querySelector("video").paused), "the video paused");

    await page.click("#fullscreen");
    await H.waitFor(() => page.evaluate(() => !!document.fullscreenElement), "full screen");
    await page.click("#panel-close");
    await page.dblclick("#screen", { position: { x: 200, y: 200 } });
    await H.waitFor(() => page.evaluate(() => !document.fullscreenElement), "full screen left");
    await done(page);
  });
});

describe("styles", () => {
  const A = { title: "First Song", artist: "Band A", album: "Album A", duration: 200, position: 20, track_count: 12 };
  const B = { title: "Second Song", artist: "Band B", album: "Album B", duration: 240, position: 0, track_count: 30 };

  for (const [style, name] of [["sleeve", "record"], ["vinyl", "turntable"], ["cassette", "cassette"]]) {
    test(`${name}: the first track at once, a new track with a change-over`, async () => {
      const page = await open({ style });
      await fx.now(H.feed({ ...A, artwork_url: fx.url + "/artwork?id=teal" }));
      await page.reload();
      await waitView(page, "play");
      const svg = `#deck [data-style="${style}"]`;
      await H.waitFor(() => page.$eval(svg, (s) => s.dataset.changing !== undefined), "the first frame");
      assert.equal(await page.$eval(svg, (s) => s.dataset.changing), "0", "no change-over for the first track");
      const hrefs = () => page.$$eval(`${svg} image[href*="/artwork"]`, (i) => i.map((x) => x.getAttribute("href")));
      assert.ok((await hrefs()).every((h) => h.endsWith("id=teal")) && (await hrefs()).length > 0);
      assert.equal(await H.textOf(page, "#title .track > span"), "First Song");
      await H.screenshot(page, `style-${name}`);

      await fx.now(H.feed({ ...B, artwork_url: fx.url + "/artwork?id=crimson" }));
      await H.waitFor(() => page.$eval(svg, (s) => s.dataset.changing === "1"), "a change-over", 6000);
      await H.sleep(250);
      await H.screenshot(page, `style-${name}-changing`);
      await H.waitFor(() => page.$eval(svg, (s) => s.dataset.changing === "0"), "the change-over ends", 4000);
      assert.ok((await hrefs()).every((h) => h.endsWith("id=crimson")));
      assert.equal(await H.textOf(page, "#title .track > span"), "Second Song");
      const layout = await page.$eval("#play", (p) => (p.classList.contains("deck-under") ? "under" : "right"));
      assert.equal(layout, style === "sleeve" ? "under" : "right");
      await done(page);
    });
  }

  test("turntable: rings between tracks, the arm on the groove and lifted when paused", async () => {
    const page = await open({ style: "vinyl" });
    await fx.now(H.feed({ ...A, position: 100 }));
    await page.reload();
    await waitView(page, "play");
    const svg = '#deck [data-style="vinyl"]';
    await page.waitForSelector(svg);
    assert.equal(await page.$$eval(`${svg} .rings circle`, (c) => c.length), 11);
    const goal = await page.evaluate(() => VantroDisplay.toneArmAngle(VantroDisplay.grooveRadius(0.5)));
    await H.waitFor(async () => Math.abs(Number(await page.$eval(svg, (s) => s.dataset.arm)) - goal) < 1, "arm on the groove");
    await H.waitFor(async () => Number(await page.$eval(svg, (s) => s.dataset.lift)) < 0.05, "arm lowered");
    await H.screenshot(page, "style-turntable-playing");

    await fx.now(H.feed({ ...A, position: 100, state: "paused" }));
    await H.waitFor(async () => Number(await page.$eval(svg, (s) => s.dataset.lift)) > 0.9, "arm lifted", 6000);
    await H.waitFor(async () => Number(await page.$eval(svg, (s) => s.dataset.speed)) < 1, "record stopped", 6000);

    await fx.now(H.feed({ ...A, title: "Other", track_count: 30 }));
    await H.waitFor(async () => (await page.$$eval(`${svg} .rings circle`, (c) => c.length)) === 23, "rings of 24", 6000);
    await done(page);
  });

  test("cassette: full left pack at the start, full right pack at the end", async () => {
    const radii = (page) => page.$eval('#deck [data-style="cassette"]', (s) =>
      [Number(s.querySelector(".pack-l").getAttribute("r")), Number(s.querySelector(".pack-r").getAttribute("r"))]);
    const page = await open({ style: "cassette" });
    await fx.now(H.feed({ ...A, position: 0, state: "paused" }));
    await page.reload();
    await waitView(page, "play");
    await page.waitForSelector('#deck [data-style="cassette"]');
    await H.sleep(200);
    assert.deepEqual(await radii(page), [92, 34]);
    await fx.now(H.feed({ ...A, position: 200, state: "paused" }));
    await H.waitFor(async () => {
      const [l, r] = await radii(page);
      return Math.abs(l - 34) < 0.2 && Math.abs(r - 92) < 0.2;
    }, "packs wound to the right", 12000);
    await H.screenshot(page, "style-cassette-end");
    assert.equal(await page.$eval('#deck [data-style="cassette"] text.cas-hand', (t) => t.textContent), "First Song");
    await done(page);
  });
});

describe("pure rules", () => {
  test("page helpers agree with the rules", async () => {
    const page = await H.newPage(browser);
    await page.route("http://localhost:8765/**", (r) => r.fulfill({ status: 200, contentType: "application/json",
      headers: { "Access-Control-Allow-Origin": "*" }, body: "{}" }));
    await page.goto("file://" + H.PAGE_FILE + "?rules");
    const r = await page.evaluate(() => {
      const V = window.VantroDisplay;
      const loc = (href) => {
        const u = new URL(href);
        return { protocol: u.protocol, origin: u.origin, pathname: u.pathname, port: u.port };
      };
      return {
        feeds: [
          V.feedBase("", loc("http://192.168.1.9:9000/display")),
          V.feedBase("", loc("http://192.168.1.9:8765/other")),
          V.feedBase("", loc("http://192.168.1.9:9000/other")),
          V.feedBase("", loc("https://example.test/display")),
          V.feedBase("", loc("file:///tmp/display.html")),
          V.feedBase("https://h:1//", loc("file:///x")),
          V.feedBase("h:1/now", loc("file:///x")),
        ],
        times: [0, 59.9, 61, 3599, 3600, 3720, 36000].map(V.formatTime),
        live: V.timeText(42, 0),
        dots: [V.dotCount(100, 1280), V.dotCount(1180, 1280), V.dotCount(3000, 1000)],
        plan: V.dotPlan(50, 100, 12),
        hold: V.seekSchedule(9, true),
        back: V.seekSchedule(2, false),
        scroll: V.scrollTiming(500, 400, 20, 0),
        still: [V.scrollTiming(401, 400, 20, 1), V.scrollTiming(900, 400, 20, -1)],
        cut: [V.cutText("x".repeat(30), 30), V.cutText("y".repeat(31), 30), V.cassetteLabel({ title: "", text: "T", artist: "A", album: "B" })],
        arm: [V.stylusRadius(V.toneArmAngle(334)), V.stylusRadius(V.toneArmAngle(166)), V.toneArmAngle(2000)],
        rings: [V.grooveRings(12).length, V.grooveRings(30).length, V.grooveRings(1).length, V.grooveRings(2)],
        packs: [V.packRadii(0), V.packRadii(1), V.packRadii(0.5)],
        hub: V.hubSpeed(95, 34),
        approach: [V.approach(0, 10, 0.05, 0.45), V.approach(0, 10, 1, 0.45)],
        top: [
          V.topLine({ source: "roon", zone: "Den", playlist: "Mix", queue_index: 2, queue_count: 9, state: "paused" }, V.defaults().show),
          V.topLine({ source: "plex", track_number: 4, track_count: 0 }, V.defaults().show),
          V.topLine({ source: "spotify", queue_remaining: 1 }, V.defaults().show),
          V.topLine({ source: "xyz", queue_remaining: 3 }, { source: true, pos: true }),
          V.topLine({ source: "roon", zone: "Den", track_number: 1, track_count: 2 }, { source: false, pos: false }),
        ],
        second: [
          V.secondLine({ title: "T", artist: "", album: "B" }, { album: true }),
          V.secondLine({ title: "T", artist: "A", album: "B" }, { album: false }),
          V.secondLine({ title: "", text: "x", artist: "A" }, { album: true }),
        ],
        settings: [
          V.normalizeSettings({ source: "none", zone: 5, feed: "h", speed: "1", awake: "always", show: { recent: false } }),
          V.parseSettings("{broken"),
        ],
        follow: V.followChoices([{ id: "", source: "", zone: "" }, { source: "roon", zone: "Den" }], { zone: "Gone", source: "" }),
      };
    });
    assert.deepEqual(r.feeds, ["http://192.168.1.9:9000", "http://192.168.1.9:8765", "http://localhost:8765",
      "http://localhost:8765", "http://localhost:8765", "https://h:1", "http://h:1"]);
    assert.deepEqual(r.times, ["0:00", "0:59", "1:01", "59:59", "1:00:00", "1:02:00", "10:00:00"]);
    assert.equal(r.live, "live  0:42");
    assert.deepEqual(r.dots, [12, 56, 182]);
    assert.equal(r.plan.place, 6);
    assert.equal(r.plan.lit.length, 6);
    assert.equal(r.plan.lit[0], 0.55);
    assert.equal(r.plan.lit[5], 1);
    assert.deepEqual(r.hold, [10, 10, 10, 10, 10, 10, 20, 20, 20]);
    assert.deepEqual(r.back, [-10, -10]);
    assert.deepEqual(r.scroll, { gap: 60, distance: 560, duration: 560 / 35 / 0.92, rest: 0.08 });
    assert.deepEqual(r.still, [null, null]);
    assert.deepEqual(r.cut, ["x".repeat(30), "y".repeat(29) + "\u2026", { title: "T", artist: "A \u2014 B" }]);
    assert.ok(Math.abs(r.arm[0] - 334) < 1e-6 && Math.abs(r.arm[1] - 166) < 1e-6, "the stylus lands on the radius asked for");
    assert.ok(Number.isFinite(r.arm[2]), "an unreachable radius is held to the arm's reach");
    assert.deepEqual(r.rings.slice(0, 3), [11, 23, 0]);
    assert.deepEqual(r.rings[3], [250]);
    assert.deepEqual(r.packs.slice(0, 2), [{ left: 92, right: 34 }, { left: 34, right: 92 }]);
    assert.ok(Math.abs(r.packs[2].left - r.packs[2].right) < 1e-9);
    assert.ok(Math.abs(r.hub - (95 / 34) * 57.3) < 1e-9);
    assert.ok(Math.abs(r.approach[0] - 10 * (0.05 / 0.45)) < 1e-9);
    assert.equal(r.approach[1], 10);
    assert.deepEqual(r.top, [
      "Roon  \u00b7  Den  \u00b7  Mix  2/9  \u00b7  paused", "Plex  \u00b7  #4", "Spotify  \u00b7  1 track left",
      "xyz  \u00b7  3 tracks left", "",
    ]);
    assert.deepEqual(r.second, ["B", "A", ""]);
    assert.equal(r.settings[0].source, "");
    assert.equal(r.settings[0].zone, "");
    assert.equal(r.settings[0].feed, "h");
    assert.equal(r.settings[0].speed, 1);
    assert.equal(r.settings[0].awake, "always");
    assert.equal(r.settings[0].show.recent, false);
    assert.equal(r.settings[0].show.dots, true);
    assert.equal(r.settings[1].style, "classic");
    assert.deepEqual(r.follow.options.map((o) => o.label), ["Auto (whatever is playing)", "Roon \u00b7 Den", "Roon \u00b7 Gone (not seen now)"]);
    assert.equal(r.follow.selected, "zone:Gone");
    await done(page);
  });
});
