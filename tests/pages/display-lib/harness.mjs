// Helpers of the display page's browser tests: the real server, the feed
// fixture, and Debian's chromium with every outside request stopped.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, afterEach, before } from "node:test";
import { fileURLToPath } from "node:url";
import { freePort } from "../lib/server.mjs";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const here = path.dirname(fileURLToPath(import.meta.url));
export const SRC = process.env.VANTRO_SRC || path.resolve(here, "../../..");
export const ARTIFACTS = path.join(SRC, "tests/pages/artifacts");
export const PAGE_FILE = path.join(SRC, "server/web/pages/display.html");
const PYTHON = "/usr/bin/python3";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `vantro-${tag}-`));
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    const t = setTimeout(() => child.kill("SIGKILL"), 3000);
    child.once("exit", () => {
      clearTimeout(t);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

// The real binary on loopback, without the announcement, and without Roon
// unless roonCore names a Core's address to dial (no discovery then either).
export async function startServer({ roonCore } = {}) {
  const bin = process.env.VANTRO_BIN;
  if (!bin) throw new Error("VANTRO_BIN is not set");
  const data = tempDir("display-data");
  const port = await freePort();
  const roon = roonCore ? ["-roon-core", roonCore] : ["-no-roon"];
  const child = spawn(bin, [...roon, "-no-bonjour", "-port", String(port), "-data", data], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`server exited early:\n${output}`);
    try {
      const r = await fetch(url + "/health");
      if (r.ok) break;
    } catch (_) { /* not up yet */ }
    if (Date.now() > deadline) {
      await stopChild(child);
      throw new Error(`server did not answer /health:\n${output}`);
    }
    await sleep(100);
  }
  return {
    url,
    port,
    async stop() {
      await stopChild(child);
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

// tests/fixtures/feed_fixture.py, steered over its /_fixture/ paths.
export async function startFixture() {
  const child = spawn(PYTHON, [path.join(SRC, "tests/fixtures/feed_fixture.py")], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once("line", (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
      else reject(new Error("fixture said: " + line));
    });
    child.once("exit", (code) => reject(new Error("fixture exited with " + code)));
  });
  const url = `http://127.0.0.1:${port}`;
  const post = async (p, body) => {
    const r = await fetch(url + p, { method: "POST", body: JSON.stringify(body || {}) });
    if (!r.ok) throw new Error(`fixture ${p}: ${r.status}`);
  };
  return {
    url,
    host: `127.0.0.1:${port}`,
    set: (p, answer) => post("/_fixture/set", { path: p, ...answer }),
    now: (body, extra) => post("/_fixture/set", { path: "/now", status: 200, body, ...(extra || {}) }),
    reset: () => post("/_fixture/reset"),
    clear: () => post("/_fixture/clear"),
    async requests(p) {
      const list = await (await fetch(url + "/_fixture/requests")).json();
      return p ? list.filter((r) => r.path === p) : list;
    },
    stop: () => stopChild(child),
  };
}

// tests/fixtures/fake_roon_core.py as a program on loopback, steered with
// JSON lines; zones: the Core's zone records at the start.
export async function startFakeCore(zones) {
  const child = spawn(PYTHON, [path.join(SRC, "tests/fixtures/fake_roon_core.py"), "--zones", JSON.stringify(zones || [])],
    { stdio: ["pipe", "pipe", "inherit"] });
  const rl = readline.createInterface({ input: child.stdout });
  const waiting = [];
  rl.on("line", (line) => {
    const w = waiting.shift();
    if (w) w(JSON.parse(line));
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const ready = await Promise.race([
    next(),
    new Promise((_, reject) => child.once("exit", (code) => reject(new Error("fake core exited with " + code)))),
  ]);
  if (!ready.ready) throw new Error("fake core said: " + JSON.stringify(ready));
  const command = (cmd) => {
    const answer = next();
    child.stdin.write(JSON.stringify(cmd) + "\n");
    return answer;
  };
  return {
    address: `127.0.0.1:${ready.port}`,
    changed: (body) => command({ cmd: "changed", body }),
    state: () => command({ cmd: "state" }),
    async stop() {
      child.stdin.end(JSON.stringify({ cmd: "quit" }) + "\n");
      await stopChild(child);
    },
  };
}

// A Roon zone record as the Core sends it, playing a track.
export function roonZone(id, name, title, fields) {
  return {
    zone_id: id, display_name: name, state: "playing", queue_items_remaining: 3,
    outputs: [{ output_id: id + "-out", volume: { type: "number", min: 0, max: 100, value: 40, step: 1 } }],
    now_playing: {
      seek_position: 3, length: 200, image_key: "k-" + title,
      one_line: { line1: title + " - Band" }, two_line: { line1: title, line2: "Band" },
      three_line: { line1: title, line2: "Band", line3: "Album" },
    },
    ...(fields || {}),
  };
}

// A feed object in the server's shape; fields given replace the defaults.
export function feed(fields) {
  const f = {
    album: "", album_artist: "", artist: "", artists: "", artwork_url: null, disc_number: 0, duration: 0.0,
    error: null, genre: "", id: "", playing: false, playlist: "", position: 0.0, progress: 0.0, queue_count: 0,
    queue_index: 0, queue_remaining: null, running: true, source: "roon", state: "playing", stream_title: "",
    text: "", text_ascii: "", title: "", track_count: 0, track_number: 0, updated: Date.now() / 1000, volume: null,
    year: null, zone: "",
    ...fields,
  };
  f.playing = f.state === "playing";
  f.running = f.state !== "not_running";
  return f;
}

const LOCAL = new Set(["127.0.0.1", "localhost", "[::1]"]);
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];

// Debian's chromium; playwright gives it a fresh temporary profile, and every
// page gets a context of its own (its own storage, its own clock). Nothing
// may leave the machine: every outside address is refused and remembered
// so the test can fail on it.
export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: FLAGS });
  return {
    browser,
    outside: [],
    async closePages() {
      for (const c of browser.contexts()) await c.close().catch(() => {});
    },
    close: () => browser.close(),
  };
}

// The real server, the feed fixture and one browser for a whole test file,
// handed to `take` once started. Pages are closed after each test (one that
// failed half-way must not leave a page polling the fixture); after the last,
// everything stops, and no request may have gone to an outside address.
export function sharedRig(take) {
  const rig = {};
  before(async () => {
    [rig.server, rig.fx] = await Promise.all([startServer(), startFixture()]);
    rig.browser = await launchBrowser();
    rig.pageURL = rig.server.url + "/display";
    take(rig);
  });
  afterEach(async () => {
    if (rig.browser) await rig.browser.closePages();
  });
  after(async () => {
    if (rig.browser) {
      assert.deepEqual(rig.browser.outside, [], "requests to outside addresses");
      await rig.browser.close();
    }
    await Promise.all([rig.server && rig.server.stop(), rig.fx && rig.fx.stop()]);
  });
}

// A page that remembers every console error and uncaught exception.
export async function newPage(b, viewport) {
  const context = await b.browser.newContext({ viewport: viewport || { width: 960, height: 540 } });
  await context.route("**/*", (route) => {
    const u = new URL(route.request().url());
    if (u.protocol !== "http:" && u.protocol !== "https:") return route.continue();
    if (LOCAL.has(u.hostname)) return route.continue();
    b.outside.push(u.href);
    return route.abort("blockedbyclient");
  });
  const page = await context.newPage();
  page.on("close", () => context.close().catch(() => {}));
  const errors = [];
  page.on("console", (m) => {
    if (m.type() === "error") errors.push({ text: m.text(), url: (m.location() || {}).url || "" });
  });
  page.on("pageerror", (e) => errors.push({ text: String(e && e.stack ? e.stack : e), url: "" }));
  page.consoleErrors = errors;
  return page;
}

// Fails on console errors, except failed loads the test caused on purpose
// (allow: a function of the error that says whether it was expected).
export function assertNoConsoleErrors(page, allow) {
  const bad = page.consoleErrors.filter((e) => !(allow && allow(e)));
  if (bad.length) throw new Error("console errors:\n" + bad.map((e) => `${e.text} @ ${e.url}`).join("\n"));
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `display-${name}.png`) });
}

// Settings as the page keeps them, stored before the page first runs: the
// storage is written from another document of the same origin, so no page
// polls with what an earlier test left behind.
export async function openWithSettings(page, url, settings) {
  const u = new URL(url);
  await page.goto(u.protocol.startsWith("http") ? u.origin + "/health" : url);
  await page.evaluate(([k, v]) => {
    if (v === null) localStorage.removeItem(k);
    else localStorage.setItem(k, v);
  }, ["vantro-display", settings === null ? null : typeof settings === "string" ? settings : JSON.stringify(settings)]);
  await page.goto(url);
}

export async function waitFor(fn, what, timeout = 8000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(100);
  }
}

export const textOf = (page, sel) => page.$eval(sel, (e) => e.textContent);
export const view = (page) => page.evaluate(() => document.body.dataset.view || "");
export { sleep };
