// Debian's chromium, headless, with a fresh profile, driven by playwright-core.
// Nothing may leave the machine: every request to an address other than
// loopback is refused and remembered, so a test can fail on it.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { tempDir } from "./server.mjs";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const here = path.dirname(fileURLToPath(import.meta.url));
export const SRC = process.env.VANTRO_SRC || path.resolve(here, "../../..");
export const ARTIFACTS = path.join(SRC, "tests/pages/artifacts");

export const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const LOCAL = new Set(["127.0.0.1", "localhost", "[::1]"]);

// options: colorScheme ("dark" or "light"), viewport, permissions (e.g.
// ["clipboard-read", "clipboard-write"]), fulfil (a function of a URL that
// may return a playwright fulfil answer for an outside address, e.g. an empty
// stylesheet for a web font).
export async function launchBrowser({ colorScheme = "dark", viewport = { width: 900, height: 1000 }, permissions = [],
  fulfil } = {}) {
  const profile = tempDir("pages-profile");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: FLAGS,
    viewport,
    colorScheme,
    ignoreDefaultArgs: ["--enable-automation"],
  });
  if (permissions.length) await context.grantPermissions(permissions);
  const outside = [];
  await context.route("**/*", (route) => {
    const u = new URL(route.request().url());
    if (u.protocol !== "http:" && u.protocol !== "https:") return route.continue();
    if (LOCAL.has(u.hostname)) return route.continue();
    const answer = fulfil && fulfil(u);
    if (answer) return route.fulfill(answer);
    outside.push(u.href);
    return route.abort("blockedbyclient");
  });
  return {
    context,
    outside,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A new page that remembers every console error and uncaught exception in
// page.consoleErrors ({text, url}).
export async function newPage(browser) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("console", (m) => {
    if (m.type() === "error") errors.push({ text: m.text(), url: (m.location() || {}).url || "" });
  });
  page.on("pageerror", (e) => errors.push({ text: String(e && e.stack ? e.stack : e), url: "" }));
  page.consoleErrors = errors;
  return page;
}

// Fails on console errors except those allow(error) accepts (failed loads a
// test caused on purpose).
export function assertNoConsoleErrors(page, allow) {
  const bad = page.consoleErrors.filter((e) => !(allow && allow(e)));
  if (bad.length) throw new Error("console errors:\n" + bad.map((e) => `${e.text} @ ${e.url}`).join("\n"));
}

// Saves a full-page screenshot as tests/pages/artifacts/<name>.png.
export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// The computed value of a CSS property of the first element matching selector.
export function style(page, selector, property) {
  return page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p), property);
}
